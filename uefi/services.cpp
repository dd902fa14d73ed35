// Pool memory and busy waits through the boot services.
#include "uefi/services.h"

#include "uefi/firmware.h"

void *AllocateBootPool(UINTN Size) {
  void *Buffer = nullptr;
  // An error may leave anything in Buffer; a warning still allocated it.
  if (!SucceededOrWarned(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

void StallSeconds(INT32 Seconds) {
  // 32-bit signed product, widened with its sign (wrapping, not UB).
  const INT32 Micro = static_cast<INT32>(static_cast<UINT32>(Seconds) * 1000000u);
  // A short Stall only shortens the wait before the next attempt.
  (void)gBS->Stall(static_cast<UINTN>(static_cast<INT64>(Micro)));
}
