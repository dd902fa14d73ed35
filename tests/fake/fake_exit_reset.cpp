// The ends of boot services: the memory map and ExitBootServices with its
// notifications, the reset notification protocol and ResetSystem.
#include <cstring>

#include "fake_internal.h"

namespace fake {

namespace {

// The map is 8 descriptors of 48 bytes, 384 in all. Callers have to step by the returned
// DescriptorSize, not by sizeof(EFI_MEMORY_DESCRIPTOR).
constexpr UINTN kDescriptorSize = 48;
constexpr UINTN kDescriptors = 8;

EFI_STATUS EFIAPI FakeGetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize,
                                   UINT32 *Version) {
  EFI_STATUS S;
  if (I().Inject(Fn::GetMemoryMap, &S)) return I().Done(Fn::GetMemoryMap, S);
  *DescriptorSize = kDescriptorSize;
  *Version = 1;
  const UINTN Needed = kDescriptors * kDescriptorSize;
  // A null Map counts as too small whatever *Size says, so a caller can probe for the size and
  // call again. *Key is not written on this path.
  if (*Size < Needed || Map == nullptr) {
    *Size = Needed;
    return I().Done(Fn::GetMemoryMap, EFI_BUFFER_TOO_SMALL);
  }
  *Size = Needed;
  std::memset(Map, 0, Needed);
  *Key = I().MapKey;
  return I().Done(Fn::GetMemoryMap, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeExitBootServices(EFI_HANDLE Image, UINTN Key) {
  auto &F = I();
  EFI_STATUS S;
  // An injected failure returns before the counter, so ExitCalls leaves such calls out.
  if (F.Inject(Fn::ExitBootServices, &S)) return F.Done(Fn::ExitBootServices, S);
  ++F.ExitCalls;
  // The last chance to use boot services, memory allocation among them.
  if (F.Fw.SignalBeforeExitGroup) {
    // All group members are marked before any of them runs, so that Dispatch can order them by
    // TPL.
    for (auto &Ev : F.Events)
      if (!Ev->Closed && Ev->InGroup && GuidEqual(Ev->Group, EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES))
        Ev->Pending = true;
    F.Dispatch();
  }
  // Compared only after the notifications: one that changes MapKey makes the caller's key stale,
  // and the caller must fetch the map again.
  if (Image == nullptr || Key != F.MapKey) return F.Done(Fn::ExitBootServices, EFI_INVALID_PARAMETER);
  F.Exit();
  return F.Done(Fn::ExitBootServices, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeRegisterResetNotify(EFI_RESET_NOTIFICATION_PROTOCOL *, EFI_RESET_SYSTEM Function) {
  EFI_STATUS S;
  if (I().Inject(Fn::RegisterResetNotify, &S)) return I().Done(Fn::RegisterResetNotify, S);
  auto &Fns = I().ResetFns;
  if (Function == nullptr) return I().Done(Fn::RegisterResetNotify, EFI_INVALID_PARAMETER);
  // A function is held at most once, so a reset calls it once.
  for (EFI_RESET_SYSTEM Known : Fns)
    if (Known == Function) return I().Done(Fn::RegisterResetNotify, EFI_ALREADY_STARTED);
  Fns.push_back(Function);
  return I().Done(Fn::RegisterResetNotify, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeUnregisterResetNotify(EFI_RESET_NOTIFICATION_PROTOCOL *, EFI_RESET_SYSTEM Function) {
  EFI_STATUS S;
  if (I().Inject(Fn::UnregisterResetNotify, &S)) return I().Done(Fn::UnregisterResetNotify, S);
  auto &Fns = I().ResetFns;
  for (auto It = Fns.begin(); It != Fns.end(); ++It)
    if (*It == Function) {
      // Erasing invalidates It, so the loop must end here.
      Fns.erase(It);
      return I().Done(Fn::UnregisterResetNotify, EFI_SUCCESS);
    }
  return I().Done(Fn::UnregisterResetNotify, EFI_INVALID_PARAMETER);
}

void EFIAPI FakeResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN Size, void *Data) {
  auto &F = I();
  auto Fns = F.ResetFns;  // a function may unregister itself
  ++F.NotifyDepth;
  // A function registered during this loop first runs at the next reset, because the loop walks a
  // copy.
  for (EFI_RESET_SYSTEM Function : Fns) Function(Type, Status, Size, Data);
  --F.NotifyDepth;
  ++F.Resets;
}

}  // namespace

void ServeExitAndReset(Firmware::Impl &F) {
  F.Bs.GetMemoryMap = FakeGetMemoryMap;
  F.Bs.ExitBootServices = FakeExitBootServices;
  F.Rs.ResetSystem = FakeResetSystem;
  F.ResetProto.RegisterResetNotify = FakeRegisterResetNotify;
  F.ResetProto.UnregisterResetNotify = FakeUnregisterResetNotify;
}

void Firmware::Impl::Exit() {
  // The loader holds the memory map: nothing in these notifications may
  // allocate or free.
  InExitNotifications = true;
  for (auto &Ev : Events)
    if (!Ev->Closed && Ev->Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) Ev->Pending = true;
  if (Fw.DisksStopBeforeExitNotifications) Fw.DisksStopped = true;
  // The floor TPL_CALLBACK lets only the notifications above it run; those at TPL_CALLBACK wait
  // for the second pass, when the disks have stopped.
  Dispatch(TPL_CALLBACK);
  Fw.DisksStopped = true;
  Dispatch();
  InExitNotifications = false;
  // Set last, since notifications may still call other boot services until then.
  BootServicesExited = true;
}

EFI_STATUS Firmware::ExitBootServices() {
  EFI_STATUS S = EFI_INVALID_PARAMETER;
  // S starts as EFI_INVALID_PARAMETER to enter the loop. A stale key gets one retry with a fresh
  // map; a second refusal is returned.
  for (int Try = 0; Try < 2 && S == EFI_INVALID_PARAMETER; ++Try) {
    alignas(8) UINT8 Map[kDescriptors * kDescriptorSize];
    UINTN Size = sizeof Map, Key = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    EFI_BOOT_SERVICES *Bs = BootServices();
    S = Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key, &DescriptorSize, &Version);
    if (S != EFI_SUCCESS) return S;
    S = Bs->ExitBootServices(ImageHandle(), Key);
  }
  return S;
}

int Firmware::ExitCalls() const { return P->ExitCalls; }
bool Firmware::BootServicesExited() const { return P->BootServicesExited; }

void Firmware::InstallResetNotification() {
  const std::string Key = Impl::Key(&EFI_RESET_NOTIFICATION_PROTOCOL_GUID);
  P->Protocols[{&P->ResetToken, Key}] = &P->ResetProto;
  // Only events registered for this GUID are marked; Dispatch runs them now if their TPL is above
  // the current one.
  for (auto &[Guid, Ev] : P->ProtocolNotifies)
    if (Guid == Key) Ev->Pending = true;
  P->Dispatch();
}

size_t Firmware::ResetFunctions() const { return P->ResetFns.size(); }

// Goes through the table, so a ResetSystem pointer replaced there is the one called.
void Firmware::ResetSystem(EFI_RESET_TYPE Type) { P->St.RuntimeServices->ResetSystem(Type, EFI_SUCCESS, 0, nullptr); }

int Firmware::Resets() const { return P->Resets; }

}  // namespace fake
