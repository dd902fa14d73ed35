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

// Without unaligned loads (RISC-V), a fixed-size __builtin_memcpy through a
// temporary becomes a call to this. Where nothing calls it, the link drops
// it.
__attribute__((no_builtin)) void *memmove(void *Dest, const void *Src, UINTN Count) {
  auto *D = static_cast<volatile UINT8 *>(Dest);
  const auto *S = static_cast<const UINT8 *>(Src);
  if (D < S) {
    while (Count--) *D++ = *S++;
  } else {
    while (Count--) D[Count] = S[Count];
  }
  return Dest;
}

}  // extern "C"
