/* What a client's own UEFI toolchain typically defines before it includes
 * our header: the usual base names, spelled the usual way. */
#ifndef TEST_SDK_TYPEDEFS_H_
#define TEST_SDK_TYPEDEFS_H_
typedef unsigned long long UINT64;
typedef unsigned int UINT32;
typedef unsigned short UINT16;
typedef unsigned char UINT8;
typedef UINT64 UINTN;
typedef UINTN EFI_STATUS;
typedef unsigned short CHAR16;
typedef char CHAR8;
typedef unsigned char BOOLEAN;
typedef void *EFI_HANDLE;
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#define EFIAPI __attribute__((ms_abi))
#endif
