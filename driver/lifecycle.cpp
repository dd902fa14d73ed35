// Entry and unload, the events that write and flush the log without a
// client (the drain, the periodic flush), and the ends of boot services: a
// reset, and the hand-off to an OS through ExitBootServices.
#include "driver/lifecycle.h"

#include "driver/capture.h"
#include "driver/clock.h"
#include "driver/disk_guard.h"
#include "driver/driver.h"
#include "driver/network.h"
#include "driver/options.h"
#include "driver/serializer.h"
#include "print/console.h"
#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "volume/volume.h"

LOGGER_STATE gLogger;

namespace {

// Closes the log for good unless an operation below holds the flag (it
// cannot finish, and its handle is in use). Nobody is left to report to.
bool CloseIfFree(bool Flush) {
  if (!Succeeded(TryAcquireLogLock(&gLogger.Lock))) return false;
  if (LogIsOpen()) (void)TakeLogAway(Flush);
  ForgetDeferred();
  ReleaseLogLock(&gLogger.Lock);  // a log opened meanwhile may have texts waiting
  return true;
}

// Writes, flushes and closes the log for good, before a reset or the end of
// boot services: only from TPL_CALLBACK or below, and not after
// ExitBootServices, when the log is closed already and no file service is
// left. An operation of ours that the caller interrupted may be inside a
// Write, and it will never go on: the outputs are flushed as they stand,
// without the flag (the one exception to the holder's rule), and what
// waits in the queue is lost.
void FinishLog() {
  if (gLogger.BootServicesGone || !LogIsOpen() || CallerTpl() > TPL_CALLBACK) return;
  RaisedTpl Raised(TPL_CALLBACK);  // no timer or drain of ours in between
  // The file system holds its own lock above us: a flush cannot land in
  // the middle of its work. Another program's Block I/O call under way
  // is not the file system's: the disk's driver would be entered again.
  if (!CloseIfFree(/*Flush=*/true) && !LogDiskBusy()) (void)FlushOutputs(/*OnlyPending=*/false);
}

// What the drain event and the periodic flush do, without waiting.
// The firmware signals neither after ExitBootServices.
void WriteWaiting(bool FlushAnyway) {
  if (!LogIsOpen()) return;
  if (FlushAnyway ? QueueEmpty() && !OutputsPending() : !DrainDue()) return;
  if (!Succeeded(TryAcquireLogLock(&gLogger.Lock))) return;  // the holder writes the queue
  if (LogIsOpen()) {
    NoteDeferred(DrainQueue());
    if (FlushAnyway || gLogger.AutoFlush != 0) NoteDeferred(FlushOutputs(/*OnlyPending=*/true));
  }
  ReleaseLogLock(&gLogger.Lock);
}

void RegisterForReset() {
  EFI_RESET_NOTIFICATION_PROTOCOL *Reset = nullptr;
  if (!Succeeded(LocateProtocolOf(&Reset))) return;
  // A warning still registered it: it must be unregistered before the image goes.
  if (SucceededOrWarned(Reset->RegisterResetNotify(Reset, OnReset))) gLogger.ResetNotify = Reset;
}

// Fails only for a function that is not registered: then nothing calls it.
void UnregisterReset() {
  if (gLogger.ResetNotify == nullptr) return;
  (void)gLogger.ResetNotify->UnregisterResetNotify(gLogger.ResetNotify, OnReset);
  gLogger.ResetNotify = nullptr;
}

// The event's place in gLogger is a member, not a pointer: the loader has
// nothing to relocate in it, and the record stays small.
struct EVENT_SPEC {
  EFI_EVENT_NOTIFY Notify;
  const EFI_GUID *Group;
  EFI_EVENT LOGGER_STATE::*Event;
  UINT32 Type;
  UINT8 Tpl;
};
static_assert(TPL_NOTIFY <= 0xFF, "a TPL of the table fits its byte");
constexpr EVENT_SPEC kEvents[] = {
    {OnDrainEvent, nullptr, &LOGGER_STATE::DrainEvent, EVT_NOTIFY_SIGNAL, TPL_CALLBACK},
    {OnFlushTimer, nullptr, &LOGGER_STATE::FlushTimer, EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK},
    {OnBeforeExitBootServices, &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, &LOGGER_STATE::BeforeExitEvent,
     EVT_NOTIFY_SIGNAL, TPL_CALLBACK},
    {OnExitBootServices, nullptr, &LOGGER_STATE::ExitEvent, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY},
};
constexpr EVENT_SPEC kResetProtocolEvent = {OnResetProtocolInstalled, nullptr, &LOGGER_STATE::ResetProtocolEvent,
                                            EVT_NOTIFY_SIGNAL, TPL_CALLBACK};

// Made with CreateEventEx, which without a group is CreateEvent.
EFI_EVENT CreateLoggerEvent(const EVENT_SPEC &E) {
  EFI_EVENT Event = nullptr;
  // A warning still made the event; it must be closed like any other.
  if (!SucceededOrWarned(gBS->CreateEventEx(E.Type, E.Tpl, E.Notify, nullptr, E.Group, &Event))) Event = nullptr;
  gLogger.*E.Event = Event;
  return Event;
}

void CloseEventAndClear(EFI_EVENT &Event) {
  // CloseEvent fails only for an event that is not one; nothing to undo.
  if (Event != nullptr) (void)gBS->CloseEvent(Event);
  Event = nullptr;
}

// The events and registrations that keep the log safe. Each one that
// cannot be made leaves the driver working without that safety net.
void CreateNotifications() {
  for (const EVENT_SPEC &E : kEvents) (void)CreateLoggerEvent(E);
  // A timer that cannot be set never fires and holds nothing.
  if (gLogger.FlushTimer != nullptr &&
      !SucceededOrWarned(gBS->SetTimer(gLogger.FlushTimer, TimerPeriodic, FLUSH_PERIOD_100NS)))
    CloseEventAndClear(gLogger.FlushTimer);
  // Without it, texts are written as they come.
  gLogger.PeriodicFlush = gLogger.FlushTimer != nullptr;

  RegisterForReset();
  if (gLogger.ResetNotify != nullptr) return;
  EFI_EVENT Appeared = CreateLoggerEvent(kResetProtocolEvent);
  if (Appeared != nullptr && !SucceededOrWarned(RegisterProtocolNotifyOf<EFI_RESET_NOTIFICATION_PROTOCOL>(
                                 Appeared, &gLogger.ResetProtocolRegistration)))
    CloseEventAndClear(gLogger.ResetProtocolEvent);  // never signalled, holds nothing
}

// Undoes CreateNotifications, so that nothing of the image is called after
// it is gone. The protocol notification goes first: it could register again.
void ReleaseNotifications() {
  CloseEventAndClear(gLogger.ResetProtocolEvent);
  UnregisterReset();
  for (const EVENT_SPEC &E : kEvents) CloseEventAndClear(gLogger.*E.Event);
}

// The log goes to the disk and is closed while boot services still work,
// at the caller's TPL: in front of an OS loader's ExitBootServices, or in
// the group the firmware signals before it. Once only: the firmware's first
// ExitBootServices usually fails, as the file work changed the memory map,
// and nothing may change it again before the loader's retry.
void HandOff() {
  if (gLogger.HandingOff || gLogger.BootServicesGone) return;
  gLogger.HandingOff = TRUE;
  // Nothing of the capture stays in the console's path (unless another
  // program's patch holds ours there: then it passes calls on).
  StopCapture();
  FinishLog();
  NetworkFinish(/*Reset=*/false);
  // The OS may reuse this image's memory: a reset must not call into it.
  UnregisterReset();
}

void UpdateBootServicesCrc() {
  gBS->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  // Fails only for a null or empty buffer; a table without a valid CRC is
  // still the table.
  if (Succeeded(gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &Crc))) gBS->Hdr.CRC32 = Crc;
}

void HookExitBootServices() {
  RaisedTpl Raised(TPL_HIGH_LEVEL);  // nobody sees the table half changed
  gLogger.FirmwareExitBootServices = gBS->ExitBootServices;
  gBS->ExitBootServices = ExitBootServicesHook;
  UpdateBootServicesCrc();
}

// False when an image put its own hook in front of ours: it calls ours, so
// this image must stay.
bool UnhookExitBootServices() {
  if (gLogger.FirmwareExitBootServices == nullptr) return true;
  RaisedTpl Raised(TPL_HIGH_LEVEL);
  if (gBS->ExitBootServices != ExitBootServicesHook) return false;
  gBS->ExitBootServices = gLogger.FirmwareExitBootServices;
  gLogger.FirmwareExitBootServices = nullptr;
  UpdateBootServicesCrc();
  return true;
}

// What the entry made, given back when the image goes: a failed entry and
// the unload share it. Our ExitBootServices hook must be in front.
void ReleaseImage() {
  (void)UnhookExitBootServices();
  NetworkStop();
  FreeQueue();
  ReleaseNotifications();
  CloseAndClear(gLogger.BootRoot);
}

}  // namespace

void ResetLoggerState() {
  gLogger = LOGGER_STATE{};
  (void)ParseLoadOptions(nullptr, 0, &gOptions);  // the defaults
}

void ResumeAfterHandOff() {
  gLogger.HandingOff = FALSE;
  RegisterForReset();
}

EFI_STATUS OpenBootVolumeRoot(EFI_HANDLE ImageHandle, EFI_FILE_PROTOCOL **Root) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = HandleProtocolOf(ImageHandle, &Loaded);
  if (!Succeeded(Status)) return Status;

  ScopedFile Owner;
  bool HasFileSystem = false;
  Status = OpenVolumeRoot(Loaded->DeviceHandle, &Owner, &HasFileSystem);
  if (!Succeeded(Status)) return Status;
  *Root = Owner.Release();
  return EFI_SUCCESS;
}

void EFIAPI OnDrainEvent(EFI_EVENT, void *) { WriteWaiting(/*FlushAnyway=*/false); }

void EFIAPI OnFlushTimer(EFI_EVENT, void *) { WriteWaiting(/*FlushAnyway=*/true); }

EFI_STATUS EFIAPI ExitBootServicesHook(EFI_HANDLE ImageHandle, UINTN MapKey) {
  HandOff();
  const EFI_STATUS Status = gLogger.FirmwareExitBootServices(ImageHandle, MapKey);
  // Also where our exit notification could not run (a caller above its TPL).
  if (Status == EFI_SUCCESS) gLogger.BootServicesGone = TRUE;
  return Status;
}

void EFIAPI OnBeforeExitBootServices(EFI_EVENT, void *) { HandOff(); }

// No file or pool call here: the loader holds the memory map, and the
// platform's own notifications may have stopped the disks already. The
// hook, or the group before, has closed the log.
void EFIAPI OnExitBootServices(EFI_EVENT, void *) {
  // Someone reached the firmware's ExitBootServices past the hook: the
  // reset function must still go, or the OS's reset would call into
  // memory that is no longer this image.
  if (!gLogger.HandingOff) UnregisterReset();
  gLogger.BootServicesGone = TRUE;
}

void EFIAPI OnResetProtocolInstalled(EFI_EVENT, void *) {
  if (gLogger.ResetNotify == nullptr) RegisterForReset();
}

void EFIAPI OnReset(EFI_RESET_TYPE, EFI_STATUS, UINTN, void *) {
  FinishLog();
  NetworkFinish(/*Reset=*/true);
}

extern "C" EFI_STATUS EFIAPI LoggerDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  EFI_HANDLE Handle = ImageHandle;

  // One log per machine: a second copy would write the same file through
  // handles of its own, each overwriting the other's lines.
  LOGGER_PROTOCOL *Running = nullptr;
  if (Succeeded(LocateProtocolOf(&Running))) {
    ConsoleSay("Logger already started, this copy stays unloaded\n");
    return EFI_ALREADY_STARTED;
  }

  EFI_STATUS Status = OpenBootVolumeRoot(ImageHandle, &gLogger.BootRoot);
  if (!Succeeded(Status)) {
    ConsoleSay("Failed to get root file system\n");
    return Status;
  }

  ConsoleSay("Starting logger\n");

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = HandleProtocolOf(ImageHandle, &Loaded);
  if (!Succeeded(Status)) {
    ConsoleSay("Initialize Logging failed with Status %X\n", Status);
  } else {
    Loaded->Unload = LoggerUnload;
    gLogger.BootVolume = Loaded->DeviceHandle;
    // A refused word is reported and left at its default: the rest works.
    (void)ParseLoadOptions(Loaded->LoadOptions, Loaded->LoadOptionsSize, &gOptions);
    (void)SetLogLimit(gOptions.LimitBytes, gOptions.Keep < ROTATED_MAX ? gOptions.Keep : ROTATED_MAX);
    // Ready before the interface can be found: a client woken by the
    // installation may call straight in.
    InitLogLock(&gLogger.Lock, TPL_NOTIFY);
    StartClock();
    NetworkStart();
    CreateNotifications();
    HookExitBootServices();
    Status = InstallProtocolOf(&Handle, &gLoggerProtocol);
    if (Succeeded(Status)) {
      Status = InstallProtocolOf(&Handle, &gLoggerExProtocol);
      if (Succeeded(Status)) {
        // Without a console there is nothing to capture; the log works alike.
        if (gOptions.Capture) (void)StartCapture();
        return EFI_SUCCESS;
      }
      // A warning may still have installed the interface; it must not stay
      // reachable in an image that is about to go. Its status changes nothing.
      if (SucceededOrWarned(Status)) (void)UninstallProtocolOf(Handle, &gLoggerExProtocol);
      (void)UninstallProtocolOf(Handle, &gLoggerProtocol);
    } else if (SucceededOrWarned(Status)) {
      (void)UninstallProtocolOf(Handle, &gLoggerProtocol);
    }
  }

  // The firmware unloads a driver whose entry fails; its handles and
  // events would outlive it, a log that a client woken by the installation
  // opened too.
  if (LogIsOpen()) (void)CloseIfFree(/*Flush=*/false);
  ReleaseImage();  // nothing could hook in front of ours meanwhile
  return Status;
}

EFI_STATUS EFIAPI LoggerUnload(EFI_HANDLE ImageHandle) {
  // No notification of ours or of a client at TPL_CALLBACK runs until the
  // image is withdrawn, and OpenLog refuses callers above it: no log can be
  // opened that would outlive the image.
  RaisedTpl Raised(TPL_CALLBACK);
  // The boot services would call into an image that is gone, through the
  // image that hooked ExitBootServices in front of ours.
  if (gLogger.FirmwareExitBootServices != nullptr && gBS->ExitBootServices != ExitBootServicesHook)
    return EFI_ACCESS_DENIED;
  // The same for the console, through a patch in front of the capture's.
  // Else the capture ends here, its last row in the log: a refusal below
  // leaves the driver loaded without it.
  if (CaptureOvertaken()) return EFI_ACCESS_DENIED;
  StopCapture();
  // An operation of ours under way below, or another program's disk call
  // through the guard's forwarders, would return into an image that is
  // gone: it stays loaded, log and all. So it does, without its log, while
  // another program's patch stands in front of the guard's.
  if (!CloseIfFree(/*Flush=*/false) || !LogDiskReleased()) return EFI_ACCESS_DENIED;

  LOGGER_PROTOCOL *Interface = nullptr;
  EFI_STATUS Status = GetProtocolOf(ImageHandle, ImageHandle, &Interface);
  if (!SucceededOrWarned(Status)) {
    ConsoleSay("Vuvovuvu Unload OpenProtocol: 0x%x\n", Status);
    return Status;
  }

  // The second interface first: it must not stay reachable once the first
  // is gone. A warning passes, and comes back unless the first has one.
  const EFI_STATUS Second = UninstallProtocolOf(ImageHandle, &gLoggerExProtocol);
  Status = SucceededOrWarned(Second) ? UninstallProtocolOf(ImageHandle, Interface) : Second;
  if (!SucceededOrWarned(Status)) {
    ConsoleSay("Vuvovuvu UninstallProtocolInterface: 0x%x\n", Status);
    return Status;
  }
  if (Succeeded(Status)) Status = Second;

  // Withdrawn: nothing can reach the queue, the root or the notifications.
  ReleaseImage();  // ours is in front: checked above, at this TPL
  return Status;
}
