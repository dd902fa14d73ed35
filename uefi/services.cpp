// Pool memory, busy waits and the untyped protocol lookups through the
// boot services.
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

EFI_STATUS LocateProtocolAt(const EFI_GUID *Guid, void **Found) {
  *Found = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(Guid, nullptr, Found);
  if (!Succeeded(Status)) *Found = nullptr;
  return Status;
}

EFI_STATUS HandleProtocolAt(EFI_HANDLE Handle, const EFI_GUID *Guid, void **Found) {
  *Found = nullptr;
  const EFI_STATUS Status = gBS->HandleProtocol(Handle, Guid, Found);
  if (!Succeeded(Status)) *Found = nullptr;
  return Status;
}
