// The compiler may emit calls to these even in freestanding code (struct
// copies, zeroing); the image has no C library to provide them.
#include "uefi/efi.h"

extern "C" {

__attribute__((no_builtin)) void *memset(void *Dest, int Value, UINTN Count) {
  auto *D = static_cast<volatile UINT8 *>(Dest);
  while (Count--) *D++ = static_cast<UINT8>(Value);
  return Dest;
}

__attribute__((no_builtin)) void *memcpy(void *Dest, const void *Src, UINTN Count) {
  auto *D = static_cast<volatile UINT8 *>(Dest);
  const auto *S = static_cast<const UINT8 *>(Src);
  while (Count--) *D++ = *S++;
  return Dest;
}

}  // extern "C"
