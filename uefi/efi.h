// UEFI declarations used by the logger, written from the published UEFI
// layouts. Only what this project calls is given a real prototype; the other
// table slots are kept as opaque pointers so that every offset matches the
// firmware's tables.
#pragma once

// The UEFI x64 calling convention is the Microsoft one. On the image target
// it is the default already; on the host it makes the tests call the driver
// exactly as firmware clients do. Variable arguments of an EFIAPI function
// are the Microsoft list there too.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
using VA_LIST = __builtin_ms_va_list;
// Valid only inside a function marked EFIAPI: the compiler rejects the Microsoft form in a
// function of the host's own convention. Last is the final named parameter before the ellipsis.
#define VA_START(Ap, Last) __builtin_ms_va_start(Ap, Last)
#define VA_END(Ap) __builtin_ms_va_end(Ap)
#else
#define EFIAPI
using VA_LIST = __builtin_va_list;
// Here EFIAPI is empty, so an EFIAPI function already has the compiler's ordinary variable
// argument list and the plain builtins fit it.
#define VA_START(Ap, Last) __builtin_va_start(Ap, Last)
#define VA_END(Ap) __builtin_va_end(Ap)
#endif
// One macro serves both kinds of list because the builtin accepts either. Type must be the
// promoted type: a UINT8, BOOLEAN or CHAR16 argument travels as an int and has to be fetched as
// one.
#define VA_ARG(Ap, Type) __builtin_va_arg(Ap, Type)

using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT8 = signed char;
using INT16 = short;
using INT32 = int;
using INT64 = long long;
using UINTN = unsigned long long;
using INTN = long long;
using BOOLEAN = unsigned char;
using CHAR8 = char;
using CHAR16 = char16_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_TPL = UINTN;

// UINTN is fixed at 64 bits, as long is not the same width under every 64-bit ABI. A 32-bit target
// stops here instead of building tables with wrong offsets.
static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is pointer-sized");
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1, "UEFI base types");

// A BOOLEAN is a plain byte, so other nonzero values can arrive from firmware. Test one for being
// nonzero; comparing it with TRUE would miss a 2.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
// Sets the top bit over the code, so EfiError(14) is 0x800000000000000E. The low part alone does
// not identify a status: error 3 is EFI_UNSUPPORTED while plain 3 is EFI_WARN_WRITE_FAILURE.
constexpr EFI_STATUS EfiError(UINTN Code) { return EFI_ERROR_BIT | Code; }
// Looks at the top bit only, so a warning counts as no error. Code that must have full success
// compares with EFI_SUCCESS instead, as Succeeded in uefi/firmware.h does.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiError(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiError(20);
constexpr EFI_STATUS EFI_ABORTED = EfiError(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EfiError(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EfiError(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiError(24);
// Warnings are small nonzero values with the top bit clear: neither equal to EFI_SUCCESS nor
// caught by EFI_ERROR. A caller has to decide which of the two tests it means.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// The first three fields are integers in the processor's byte order and Data4 is a run of bytes in
// written order. On a little-endian machine a Data1 of 0x5B1B31A1 lies in memory as A1 31 1B 5B.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Compares field by field, which keeps it usable in constant expressions, where memory cannot be
// compared as raw bytes. The fields fill all 16 bytes, so no padding is left out of the
// comparison.
constexpr bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (int I = 0; I < 8; ++I)
    if (A.Data4[I] != B.Data4[I]) return false;
  return true;
}

// Being inline, each GUID is one object for the whole program, with one address. ProtocolGuid::Get
// in uefi/firmware.h hands out that address, and it stays valid for as long as the image is
// loaded.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// This GUID, EFI_FILE_INFO_ID and the device path GUID differ only in the last digit of Data1 (3,
// 2 and 1), so a mix-up is easy to overlook. This one and the next go to GetInfo and SetInfo to
// choose the record, and are not protocols.
inline constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID = {
    0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
// No interface struct is declared for this GUID here, so it serves the calls that take a bare
// GUID, not the typed lookups keyed on an interface type.
inline constexpr EFI_GUID EFI_USB_IO_PROTOCOL_GUID = {
    0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

inline constexpr EFI_GUID EFI_RESET_NOTIFICATION_PROTOCOL_GUID = {
    0x9DA34AE0, 0xEAF9, 0x4BBF, {0x8E, 0xC3, 0xFD, 0x60, 0x22, 0x6C, 0x44, 0xBE}};
// Names an event group, to be passed as CreateEventEx's EventGroup; it is not a protocol to look
// up.
inline constexpr EFI_GUID EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES = {
    0x8BE0E274, 0x3970, 0x4B44, {0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC}};

// A larger number is a higher priority. RaiseTPL may only go up or stay level, which is why
// finding the current level by raising has to use the highest one.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// The fixed UINT32 base gives the enum its 4-byte size in calls and structs. It also lets it hold
// values beyond those listed, which firmware may report, so a switch over it needs a default.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
};
static_assert(EfiBootServicesData == 4, "memory type numbering");

// The numbers come from position alone: ByProtocol is 2. Reordering the names would compile and
// ask the firmware for a different search.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown };

// An interface opened this way needs no matching CloseProtocol, but nothing tells the caller when
// it is uninstalled either.
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

// Type bits are combined: a timer with a notify function is EVT_TIMER | EVT_NOTIFY_SIGNAL,
// 0x80000200. EVT_SIGNAL_EXIT_BOOT_SERVICES contains the EVT_NOTIFY_SIGNAL bit, so it must be
// recognised by its whole value and not by that bit.
constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Selects how SetTimer reads TriggerTime: as a repeating period or as one delay from now. Half a
// second is 5000000 units in either case.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
using EFI_EVENT_NOTIFY = void(EFIAPI *)(EFI_EVENT Event, void *Context);
// Timer periods are in units of 100 ns.
constexpr UINT64 EFI_TIMER_TICKS_PER_SECOND = 10000000;

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Create is valid only together with read and write, making 0x8000000000000003 the full mode for a
// new file.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
// The same number as EFI_FILE_MODE_READ, but it belongs in Open's Attributes argument. Both
// arguments are UINT64, so the compiler will not notice them swapped.
constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001ull;  // a file attribute
// A marker for SetPosition meaning the end of the file, not a real offset. Seeking there before a
// write appends.
constexpr UINT64 EFI_FILE_POSITION_END = 0xFFFFFFFFFFFFFFFFull;

// The fields pack to 24 bytes without padding, so the first slot of a services table is at offset
// 24. CRC32 covers HeaderSize bytes with the field itself taken as zero, so it goes stale when any
// slot is replaced and must then be recomputed that way.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header layout");

// Length is two bytes, low byte first, and not a UINT16, so the struct has an alignment of 1.
// Nodes are packed end to end and may start at odd addresses. Length counts this header too:
// {0x0C, 0x00} is a node of 12 bytes, 8 of them data.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");

// The pads are spelled out so that Nanosecond falls at offset 8 and TimeZone at 12. TimeZone is
// signed minutes, and 2047 stands for an unspecified zone, so it must be checked before it is used
// as an offset.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");

// The label runs on past its declared single character, so a record is read into a larger buffer.
// The compiler puts 7 bytes of padding after ReadOnly to align VolumeSize at 16.
struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
static_assert(__builtin_offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16, "EFI_FILE_SYSTEM_INFO layout");
static_assert(__builtin_offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32, "EFI_FILE_SYSTEM_INFO layout");
static_assert(__builtin_offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36, "label starts at byte 36");
// Use this and not sizeof for buffer sums: sizeof is rounded up to 40, while the label begins at
// 36. A label of 11 characters and its NUL needs 36 + 24 = 60 bytes.
constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_INFO = __builtin_offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel);

struct EFI_FILE_INFO {
  UINT64 Size;  // of the record, its name's NUL included
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
static_assert(__builtin_offsetof(EFI_FILE_INFO, Attribute) == 72, "EFI_FILE_INFO layout");
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileName) == 80, "EFI_FILE_INFO layout");
// The fixed part is 80 bytes where sizeof would say 88. The record for a five-character name takes
// 80 + 12 = 92 bytes with the NUL. A GetInfo buffer that is too small yields EFI_BUFFER_TOO_SMALL
// and the needed size in *BufferSize.
constexpr UINTN SIZE_OF_EFI_FILE_INFO = __builtin_offsetof(EFI_FILE_INFO, FileName);

struct EFI_FILE_PROTOCOL;
using EFI_FILE_OPEN = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                           const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This);
using EFI_FILE_READ = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
using EFI_FILE_WRITE = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
using EFI_FILE_SET_POSITION = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINT64 Position);
using EFI_FILE_GET_POSITION = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
using EFI_FILE_GET_INFO = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                               UINTN *BufferSize, void *Buffer);
using EFI_FILE_SET_INFO = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                               UINTN BufferSize, void *Buffer);
using EFI_FILE_FLUSH = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This);

// Firmware finds each function by its position, so fields may not be moved, removed or inserted.
// Close and Delete share one type, so exchanging them would compile; the offset checks below catch
// it.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  // Closes the handle even when the file could not be removed, which is reported as
  // EFI_WARN_DELETE_FAILURE. Do not call Close on the handle afterwards.
  EFI_FILE_CLOSE Delete;
  // *BufferSize is the capacity going in and the bytes read coming out, so it must be set again
  // before each call. At the end of a file the call succeeds with 0 bytes.
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // These last four slots exist only from revision 2 of the protocol. An older object ends at byte
  // 88, so Revision must be checked before any of them is touched or the whole struct is copied.
  void *OpenEx;
  void *ReadEx;
  void *WriteEx;
  void *FlushEx;
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 8, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Close) == 16, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 32, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Write) == 40, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Delete) == 24, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, SetInfo) == 72, "EFI_FILE_PROTOCOL layout");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Flush) == 80, "EFI_FILE_PROTOCOL layout");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120, "EFI_FILE_PROTOCOL revision 2 size");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
using EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                         EFI_FILE_PROTOCOL **Root);
// OpenVolume returns a new handle to the root directory, which the caller owns and must close.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "SFS layout");

// Block I/O: only the slots the driver's guard over the log's disk patches
// have prototypes.
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
using EFI_LBA = UINT64;
struct EFI_BLOCK_IO_PROTOCOL;
using EFI_BLOCK_READ = EFI_STATUS(EFIAPI *)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                            void *Buffer);
using EFI_BLOCK_WRITE = EFI_STATUS(EFIAPI *)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                             void *Buffer);
using EFI_BLOCK_FLUSH = EFI_STATUS(EFIAPI *)(EFI_BLOCK_IO_PROTOCOL *This);
// BufferSize in the block calls is in bytes and must be a whole number of blocks. ReadBlocks and
// WriteBlocks have the same signature, so only the offset checks would show them exchanged, and a
// mistake there would turn reads into writes.
struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  void *Media;
  void *Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24, "Block I/O layout");
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, WriteBlocks) == 32, "Block I/O layout");
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40, "Block I/O layout");

struct EFI_SYSTEM_TABLE;
using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle);
using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Padding follows both Revision and LoadOptionsSize, to align the pointers after them.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  // A count of bytes, not characters. The options are raw data, so a reader must stop at this size
  // and not rely on a closing NUL.
  UINT32 LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Filled in by the image itself if it can be unloaded; while it is null, UnloadImage refuses a
  // started image.
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24, "loaded image layout");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56, "loaded image layout");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88, "loaded image layout");

inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorRow) == 16, "text output mode layout");

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using EFI_TEXT_STRING = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
using EFI_TEXT_SET_CURSOR_POSITION = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                                          UINTN Row);
// OutputString takes a NUL-terminated string. Mode points at state the console keeps up to date,
// so clients read the cursor there and move it through SetCursorPosition.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void *Reset;
  EFI_TEXT_STRING OutputString;
  void *TestString;
  void *QueryMode;
  void *SetMode;
  void *SetAttribute;
  void *ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  void *EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "text output layout");
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56, "text output layout");
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72, "text output layout");

using EFI_RESET_SYSTEM = void(EFIAPI *)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                        void *ResetData);

struct EFI_RESET_NOTIFICATION_PROTOCOL;
using EFI_REGISTER_RESET_NOTIFY = EFI_STATUS(EFIAPI *)(EFI_RESET_NOTIFICATION_PROTOCOL *This,
                                                       EFI_RESET_SYSTEM ResetFunction);
// Registering takes a function with the signature of ResetSystem and no context pointer, so a
// handler must reach its state through globals. Unregistering needs the same function pointer
// again.
struct EFI_RESET_NOTIFICATION_PROTOCOL {
  EFI_REGISTER_RESET_NOTIFY RegisterResetNotify;
  EFI_REGISTER_RESET_NOTIFY UnregisterResetNotify;
};
static_assert(__builtin_offsetof(EFI_RESET_NOTIFICATION_PROTOCOL, UnregisterResetNotify) == 8, "reset notify layout");

// Ten slots follow the 24-byte header before ResetSystem, which puts it at 24 + 10 * 8 = 104. That
// single check proves their number but not the order of the opaque ones.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *Time, void *Capabilities);
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;
  void *SetVirtualAddressMap;
  void *ConvertPointer;
  void *GetVariable;
  void *GetNextVariableName;
  void *SetVariable;
  void *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;
  void *QueryVariableInfo;
};
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104, "runtime services layout");

// Only handed from GetMemoryMap to ExitBootServices; its layout is not read.
struct EFI_MEMORY_DESCRIPTOR;

// Only PCI configuration reads are used: the class code tells a USB host
// controller.
struct EFI_PCI_IO_PROTOCOL;
// Count is in units of the width, so with this one it is a number of bytes: reading 3 at
// PCI_CLASS_CODE_OFFSET fetches the whole class code.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 { EfiPciIoWidthUint8 };
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count, void *Buffer);
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
struct EFI_PCI_IO_PROTOCOL {
  void *PollMem;
  void *PollIo;
  // Each pair stands for a read and a write function, kept as arrays only to hold Pci at 8 + 8 +
  // 16 + 16 = 48.
  void *Mem[2];
  void *Io[2];
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
};
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48, "PCI I/O layout");
// The class code: programming interface, subclass, base class.
constexpr UINT32 PCI_CLASS_CODE_OFFSET = 0x09;
// Compare this with the third byte read and PCI_SUBCLASS_USB with the second. Both must match, as
// subclass numbers are reused under other base classes.
constexpr UINT8 PCI_CLASS_SERIAL_BUS = 0x0C;
constexpr UINT8 PCI_SUBCLASS_USB = 0x03;

using EFI_EXIT_BOOT_SERVICES = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, UINTN MapKey);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Returns the previous level, which must go back to RestoreTPL. Nested raises are undone in
  // reverse order.
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
  void(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);
  void *AllocatePages;
  void *FreePages;
  // The key is good only until the map next changes, and an allocation can change it;
  // ExitBootServices then fails and the map must be fetched again. Entries are DescriptorSize
  // bytes apart, whatever size a descriptor is thought to have.
  EFI_STATUS(EFIAPI *GetMemoryMap)
  (UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize,
   UINT32 *DescriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(void *Buffer);
  EFI_STATUS(EFIAPI *CreateEvent)
  (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void *NotifyContext, EFI_EVENT *Event);
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  void *WaitForEvent;
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
  // An unsignalled event gives EFI_NOT_READY, which EFI_ERROR counts as an error although nothing
  // has failed.
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);
  // *Handle is read as well as written: null asks for a new handle, so an uninitialised variable
  // must not be passed.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)
  (EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, void *Interface);
  void *ReinstallProtocolInterface;
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  void *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
  void *LocateHandle;
  // Moves *DevicePath on to the part that was not matched, so pass a copy of the pointer if the
  // start is still needed.
  EFI_STATUS(EFIAPI *LocateDevicePath)
  (const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  void *InstallConfigurationTable;
  EFI_STATUS(EFIAPI *LoadImage)
  (BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer,
   UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  void *GetNextMonotonicCount;
  EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
  // Timeout is in seconds, and 0 turns the watchdog off.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);
  EFI_STATUS(EFIAPI *ConnectController)
  (EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
   BOOLEAN Recursive);
  void *DisconnectController;
  EFI_STATUS(EFIAPI *OpenProtocol)
  (EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
   UINT32 Attributes);
  void *CloseProtocol;
  void *OpenProtocolInformation;
  void *ProtocolsPerHandle;
  // The buffer comes from pool and belongs to the caller, who releases it with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)
  (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;
  EFI_STATUS(EFIAPI *CalculateCrc32)(const void *Data, UINTN DataSize, UINT32 *Crc32);
  void *CopyMem;
  void *SetMem;
  // With an EventGroup given, Type must be EVT_NOTIFY_SIGNAL and not
  // EVT_SIGNAL_EXIT_BOOT_SERVICES, since the group already says when to signal.
  EFI_STATUS(EFIAPI *CreateEventEx)
  (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void *NotifyContext,
   const EFI_GUID *EventGroup, EFI_EVENT *Event);
};
// Slots are 8 bytes each after the header, so an offset is 24 + 8 * index: Stall, at index 28, is
// at 248. A slot added or lost shifts the later ones, and the first check to fail names the field.
#define EFI_BS_SLOT(Field, Offset) \
  static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Field) == (Offset), "boot services slot " #Field)
EFI_BS_SLOT(RaiseTPL, 24);
EFI_BS_SLOT(RestoreTPL, 32);
EFI_BS_SLOT(GetMemoryMap, 56);
EFI_BS_SLOT(AllocatePool, 64);
EFI_BS_SLOT(FreePool, 72);
EFI_BS_SLOT(CreateEvent, 80);
EFI_BS_SLOT(SetTimer, 88);
EFI_BS_SLOT(SignalEvent, 104);
EFI_BS_SLOT(CloseEvent, 112);
EFI_BS_SLOT(CheckEvent, 120);
EFI_BS_SLOT(InstallProtocolInterface, 128);
EFI_BS_SLOT(UninstallProtocolInterface, 144);
EFI_BS_SLOT(HandleProtocol, 152);
EFI_BS_SLOT(RegisterProtocolNotify, 168);
EFI_BS_SLOT(LocateDevicePath, 184);
EFI_BS_SLOT(LoadImage, 200);
EFI_BS_SLOT(StartImage, 208);
EFI_BS_SLOT(UnloadImage, 224);
EFI_BS_SLOT(ExitBootServices, 232);
EFI_BS_SLOT(Stall, 248);
EFI_BS_SLOT(SetWatchdogTimer, 256);
EFI_BS_SLOT(ConnectController, 264);
EFI_BS_SLOT(OpenProtocol, 280);
EFI_BS_SLOT(LocateHandleBuffer, 312);
EFI_BS_SLOT(LocateProtocol, 320);
EFI_BS_SLOT(CalculateCrc32, 344);
EFI_BS_SLOT(CreateEventEx, 368);
#undef EFI_BS_SLOT
// 24 + 44 * 8 = 376, so CreateEventEx at 368 is the last slot.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376, "boot services table size");

// FirmwareRevision is followed by 4 bytes of padding. The consoles and BootServices may not be
// used once ExitBootServices has succeeded, and gBS, being a separate copy, does not become null
// by itself; RuntimeServices remains usable.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  void *ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 64, "system table layout");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "system table layout");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "system table layout");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "system table size");
