// The driver's main module: entry point, the logging protocol's five
// operations, the busy lock, the queue of texts that could not be written at
// once, the flushes the firmware's own events ask for, and the unload
// handler.
//
// File services are called only at TPL_CALLBACK or below, and only by the
// holder of the busy flag. A WriteLog that cannot write (called above
// TPL_CALLBACK, or while another operation holds the flag) queues its text;
// whoever holds the flag next writes the queue before anything else.
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "driver/driver.h"

#include "print/console.h"
#include "uefi/scoped.h"
#include "uefi/services.h"
#include "volume/volume.h"

LOGGER_STATE gLogger;

const LOGGER_PROTOCOL gLoggerProtocol = {
    "VuvovuvuDriver", "1.0.45v1", OpenLog, SetAutoFlush, WriteLog, FlushLog, CloseLog,
};

namespace {

constexpr UINT64 kOpenMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
static_assert(kOpenMode == 0x8000000000000003ull, "open mode");

LOG_QUEUE &Queue() { return gLogger.Queue; }

// Close always releases the handle; its status has no use to the callers.
void CloseAndClear(EFI_FILE_PROTOCOL *&File) {
  if (File == nullptr) return;
  (void)File->Close(File);
  File = nullptr;
}

// The caller's TPL. Raising to TPL_HIGH_LEVEL is allowed from any level.
EFI_TPL CallerTpl() {
  const EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// Every joined line is copied, so 16 bytes a turn where there are 16.
__attribute__((noinline)) void CopyBytes(CHAR8 *Dest, const CHAR8 *From, UINTN Count) {
  UINTN I = 0;
  for (; Count - I >= 16; I += 16) {
    UINT64 Words[2];
    __builtin_memcpy(Words, From + I, sizeof Words);
    __builtin_memcpy(Dest + I, Words, sizeof Words);
  }
  for (; I < Count; ++I) Dest[I] = From[I];
}

// Once the log is closed for an OS loader, or boot services are gone,
// every operation answers at once.
bool Withdrawn() { return gLogger.BootServicesGone || (gLogger.HandingOff && gLogFile == nullptr); }

// FlushLog and CloseLog, with a log open. They never wait: the holder of the
// flag is the code their caller interrupted, which cannot go on until they
// return.
EFI_STATUS AcquireLogLockForFile() {
  if (Withdrawn()) return EFI_UNSUPPORTED;
  if (gLogFile == nullptr) return EFI_NOT_READY;  // the busy lock is not touched
  return TryAcquireLogLock(&gLogLock);
}

// One Write of Size bytes; a write that stores back fewer bytes than asked
// is not a success, whatever its status says.
EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size, UINTN *Written) {
  UINTN Done = Size;
  EFI_STATUS Status = File->Write(File, &Done, Bytes);
  if (Done > Size) Done = Size;  // never trust more than was handed over
  *Written = Done;
  if (Succeeded(Status) && Done != Size) Status = EFI_DEVICE_ERROR;
  return Status;
}

// Whatever part of Bytes reached the file is due a flush, by auto-flush or
// the periodic one, and leaves a line open when it stops inside one.
EFI_STATUS WriteToLog(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size) {
  UINTN Written = 0;
  const EFI_STATUS Status = WriteAll(File, Bytes, Size, &Written);
  if (Written > 0) {
    gLogger.Unflushed = TRUE;
    gLogger.LineOpen = Bytes[Written - 1] != '\n';
  }
  return Status;
}

// Ends a line that a Write left open, so that no later text joins it.
EFI_STATUS CloseOpenLine(EFI_FILE_PROTOCOL *File) {
  if (!gLogger.LineOpen) return EFI_SUCCESS;
  return WriteToLog(File, "\n", 1);
}

// A text and, when it lacks one, its line feed, in one Write when they fit
// the line buffer. A line an earlier Write left open is ended first, and
// the text is not written when that could not be done; when the Write
// stores only part, the line is ended after what reached the file. The
// first failure is the result.
EFI_STATUS WriteLine(EFI_FILE_PROTOCOL *File, const CHAR8 *Text, UINTN Length) {
  EFI_STATUS Status = CloseOpenLine(File);
  if (gLogger.LineOpen) return Status;
  CHAR8 Line[LINE_BUFFER_BYTES];
  const CHAR8 *Bytes = Text;
  UINTN Size = Length;
  if (Text[Length - 1] != '\n' && Length < sizeof Line) {
    CopyBytes(Line, Text, Length);
    Line[Length] = '\n';
    Bytes = Line;
    Size = Length + 1;
  }
  const EFI_STATUS Wrote = WriteToLog(File, Bytes, Size);
  if (Succeeded(Status)) Status = Wrote;
  const EFI_STATUS Ended = CloseOpenLine(File);
  return Succeeded(Status) ? Ended : Status;
}

void NoteDeferred(EFI_STATUS Status) {
  if (!Succeeded(Status) && Succeeded(gLogger.Deferred)) gLogger.Deferred = Status;
}

// An operation's own failure comes first; else it reports what a queued
// write left behind, once.
EFI_STATUS WithDeferred(EFI_STATUS Status) {
  if (!Succeeded(Status)) return Status;
  const EFI_STATUS Deferred = gLogger.Deferred;
  gLogger.Deferred = EFI_SUCCESS;
  return Deferred;
}

// Queues a text with its line feed; false when it does not fit whole.
// Called at TPL_NOTIFY.
bool Enqueue(const CHAR8 *Text, UINTN Length) {
  LOG_QUEUE &Q = Queue();
  const UINTN Need = Length + (Text[Length - 1] != '\n' ? 1 : 0);
  if (Q.Bytes == nullptr || QUEUE_BYTES - Q.Used < Need) return false;
  CopyBytes(Q.Bytes + Q.Used, Text, Length);
  if (Need > Length) Q.Bytes[Q.Used + Length] = '\n';
  __asm__ volatile("" ::: "memory");  // the text is whole before Used shows it
  Q.Used = Q.Used + Need;
  return true;
}

bool QueueEmpty() { return Queue().Head == Queue().Used; }

// Writes whatever waits, in order, as one Write per batch; texts queued by
// notifications meanwhile are written by the next turn. A batch that fails
// is dropped and its status kept for the next operation to report; one that
// stops inside a line gets the line ended. Holder of the flag only, with
// something queued.
void DrainQueue(EFI_FILE_PROTOCOL *File) {
  LOG_QUEUE &Q = Queue();
  for (;;) {
    // Only the holder moves Head; the bytes below Used are whole, as an
    // enqueue stores Used last.
    const UINTN From = Q.Head;
    const UINTN To = Q.Used;
    NoteDeferred(CloseOpenLine(File));
    if (!gLogger.LineOpen) {
      NoteDeferred(WriteToLog(File, Q.Bytes + From, To - From));
      NoteDeferred(CloseOpenLine(File));
    }
    RaisedTpl Raised(TPL_NOTIFY);
    if (Q.Used == To) {
      Q.Head = 0;
      Q.Used = 0;
      return;
    }
    Q.Head = To;
  }
}

EFI_STATUS FlushFile(EFI_FILE_PROTOCOL *File) {
  const EFI_STATUS Status = File->Flush(File);
  if (Succeeded(Status)) gLogger.Unflushed = FALSE;
  return Status;
}

void SignalDrain() {
  // Without the event the queue still goes out with the next operation or
  // the periodic flush.
  if (gLogger.Events[DRAIN_EVENT] != nullptr) (void)gBS->SignalEvent(gLogger.Events[DRAIN_EVENT]);
}

// Frees the flag, but not while texts wait: the holder writes them first
// (with the flush auto-flush asks for), so none waits for a later event.
// The flag is freed with a plain store, atomic against the notifications it
// races with; a text queued between the last look and the store found the
// flag taken, so the drain event is signalled again for it.
void ReleaseAfterDraining() {
  while (gLogFile != nullptr && !QueueEmpty()) {
    DrainQueue(gLogFile);
    if (gAutoFlush != 0) NoteDeferred(FlushFile(gLogFile));
  }
  gLogLock.Busy = 0;
  if (!QueueEmpty()) SignalDrain();
}

// Makes File the log unless a notification function opened one while File
// was being opened; then File is closed and false returned. The first log
// brings the queue, kept until the image goes: no pool call is needed when
// a log closes, at a reset or at ExitBootServices (whose notifications may
// not change the memory map).
bool PublishLogFile(EFI_FILE_PROTOCOL *File, BOOLEAN LineOpen) {
  // Without a queue the log still works; only texts that cannot be written
  // at once are refused.
  PoolBuffer Unused(Queue().Bytes == nullptr ? AllocateBootPool(QUEUE_BYTES) : nullptr);
  bool Published = false;
  {
    RaisedTpl Raised(TPL_NOTIFY);
    Published = gLogFile == nullptr;
    if (Published) {
      gLogFile = File;
      if (Queue().Bytes == nullptr) Queue().Bytes = static_cast<CHAR8 *>(Unused.Release());
      gLogger.Unflushed = FALSE;
      gLogger.LineOpen = LineOpen;
    }
  }
  if (!Published) CloseAndClear(File);
  return Published;
}

// Whether the file, positioned at its end, ends inside a line: an earlier
// run's Write stopped short. The file is left at its end; an error means
// it may not be.
EFI_STATUS EndsInsideALine(EFI_FILE_PROTOCOL *File, BOOLEAN *LineOpen) {
  *LineOpen = FALSE;
  UINT64 Size = 0;
  EFI_STATUS Status = File->GetPosition(File, &Size);
  if (!Succeeded(Status) || Size == 0) return Status;
  Status = File->SetPosition(File, Size - 1);
  if (!Succeeded(Status)) return Status;
  CHAR8 Last = '\n';
  UINTN One = 1;
  // A byte that cannot be read tells nothing; the file is put back at its end.
  if (!Succeeded(File->Read(File, &One, &Last)) || One != 1) return File->SetPosition(File, EFI_FILE_POSITION_END);
  *LineOpen = Last != '\n';
  return EFI_SUCCESS;
}

// Creates or opens FileName under Root for reading and writing, positioned
// at its end so an existing log is appended to. *File and *LineOpen are
// written only on success.
EFI_STATUS OpenLogFileForAppend(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, EFI_FILE_PROTOCOL **File,
                                BOOLEAN *LineOpen) {
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Opened, FileName, kOpenMode, 0);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (!Succeeded(Status)) return Status;
  // Writing from offset 0 would mix this run into the old bytes; a file we
  // cannot position at its end is not used at all.
  Status = Opened->SetPosition(Opened, EFI_FILE_POSITION_END);
  if (Succeeded(Status)) Status = EndsInsideALine(Opened, LineOpen);
  if (!Succeeded(Status)) return Status;
  *File = Owner.Release();
  return EFI_SUCCESS;
}

// Opens FileName under Root as the log; the status OpenLog reports.
EFI_STATUS OpenAndPublish(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName) {
  EFI_FILE_PROTOCOL *File = nullptr;
  BOOLEAN LineOpen = FALSE;
  const EFI_STATUS Status = OpenLogFileForAppend(Root, FileName, &File, &LineOpen);
  if (!Succeeded(Status)) return Status;
  return PublishLogFile(File, LineOpen) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

// Takes the log away from the protocol and closes it after writing what
// waits. Holder of the flag only. The Close's status is the result.
EFI_STATUS CloseHeldLog(bool Flush) {
  EFI_FILE_PROTOCOL *const File = gLogFile;
  // The log is taken away only with its queue empty: once it is gone a
  // notification may open the next one, whose texts share the queue.
  for (;;) {
    if (!QueueEmpty()) DrainQueue(File);
    // The next log may be this file again: its first line must not join
    // ours. While the log is ours: the line is its.
    NoteDeferred(CloseOpenLine(File));
    RaisedTpl Raised(TPL_NOTIFY);
    if (QueueEmpty()) {
      gLogFile = nullptr;
      break;
    }
  }
  // Close reports what matters; a failed flush shows up there or is lost
  // with the handle either way.
  if (Flush) (void)File->Flush(File);
  const EFI_STATUS Status = File->Close(File);
  gLogger.Unflushed = FALSE;
  return Status;
}

// Closes the log for good unless an operation below holds the flag (it
// cannot finish, and its handle is in use). Nobody is left to report to.
bool CloseIfFree(bool Flush) {
  if (!Succeeded(TryAcquireLogLock(&gLogLock))) return false;
  if (gLogFile != nullptr) (void)CloseHeldLog(Flush);
  gLogger.Deferred = EFI_SUCCESS;
  ReleaseAfterDraining();  // a log opened meanwhile may have texts waiting
  return true;
}

void FreeQueue() {
  PoolBuffer Bytes(Queue().Bytes);
  Queue() = LOG_QUEUE{};
}

// Writes, flushes and closes the log for good, before a reset or the end of
// boot services: only from TPL_CALLBACK or below, and not after
// ExitBootServices, when the log is closed already and no file service is
// left. An operation of ours that the caller interrupted may be inside a
// Write, and it will never go on: the file is flushed as it stands, and
// what waits in the queue is lost.
void FinishLog() {
  if (gLogger.BootServicesGone || gLogFile == nullptr || CallerTpl() > TPL_CALLBACK) return;
  RaisedTpl Raised(TPL_CALLBACK);  // no timer or drain of ours in between
  // The file system holds its own lock above us: a flush cannot land in
  // the middle of its work.
  if (!CloseIfFree(/*Flush=*/true)) (void)FlushFile(gLogFile);
}

// What the drain event and the periodic flush do, without waiting.
// The firmware signals neither after ExitBootServices.
void WriteWaiting(bool FlushAnyway) {
  if (gLogFile == nullptr) return;
  if (QueueEmpty() && !(FlushAnyway && gLogger.Unflushed)) return;
  if (!Succeeded(TryAcquireLogLock(&gLogLock))) return;  // the holder writes the queue
  if (gLogFile != nullptr) {
    if (!QueueEmpty()) DrainQueue(gLogFile);
    if (gLogger.Unflushed && (FlushAnyway || gAutoFlush != 0)) NoteDeferred(FlushFile(gLogFile));
  }
  ReleaseAfterDraining();
}

void RegisterForReset() {
  EFI_RESET_NOTIFICATION_PROTOCOL *Reset = nullptr;
  if (!Succeeded(LocateProtocolOf(&Reset))) return;
  // A warning still registered it: it must be unregistered before the image goes.
  if (SucceededOrWarned(Reset->RegisterResetNotify(Reset, OnReset))) gLogger.ResetNotify = Reset;
}

struct EVENT_SPEC {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  const EFI_GUID *Group;
};
constexpr EVENT_SPEC kEvents[EVENT_COUNT] = {
    {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDrainEvent, nullptr},
    {EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFlushTimer, nullptr},
    {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnBeforeExitBootServices, &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES},
    {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, nullptr},
    {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnResetProtocolInstalled, nullptr},
};

// Made with CreateEventEx, which without a group is CreateEvent.
EFI_EVENT CreateLoggerEvent(UINTN Which) {
  const EVENT_SPEC &E = kEvents[Which];
  EFI_EVENT Event = nullptr;
  // A warning still made the event; it must be closed like any other.
  if (!SucceededOrWarned(gBS->CreateEventEx(E.Type, E.Tpl, E.Notify, nullptr, E.Group, &Event))) Event = nullptr;
  gLogger.Events[Which] = Event;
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
  for (UINTN Which = 0; Which < RESET_PROTOCOL_EVENT; ++Which) (void)CreateLoggerEvent(Which);
  EFI_EVENT &Timer = gLogger.Events[FLUSH_TIMER];
  // A timer that cannot be set never fires and holds nothing.
  if (Timer != nullptr && !SucceededOrWarned(gBS->SetTimer(Timer, TimerPeriodic, FLUSH_PERIOD_100NS)))
    CloseEventAndClear(Timer);

  RegisterForReset();
  if (gLogger.ResetNotify != nullptr) return;
  EFI_EVENT Appeared = CreateLoggerEvent(RESET_PROTOCOL_EVENT);
  if (Appeared != nullptr && !SucceededOrWarned(RegisterProtocolNotifyOf<EFI_RESET_NOTIFICATION_PROTOCOL>(
                                 Appeared, &gLogger.ResetProtocolRegistration)))
    CloseEventAndClear(gLogger.Events[RESET_PROTOCOL_EVENT]);  // never signalled, holds nothing
}

// Undoes CreateNotifications, so that nothing of the image is called after
// it is gone. The protocol notification goes first: it could register again.
void UnregisterReset() {
  if (gLogger.ResetNotify == nullptr) return;
  // Fails only for a function that is not registered: then nothing calls it.
  (void)gLogger.ResetNotify->UnregisterResetNotify(gLogger.ResetNotify, OnReset);
  gLogger.ResetNotify = nullptr;
}

void ReleaseNotifications() {
  CloseEventAndClear(gLogger.Events[RESET_PROTOCOL_EVENT]);
  UnregisterReset();
  for (EFI_EVENT &Event : gLogger.Events) CloseEventAndClear(Event);
}

// The log goes to the disk and is closed while boot services still work,
// at the caller's TPL: in front of an OS loader's ExitBootServices, or in
// the group the firmware signals before it. Once only: the firmware's first
// ExitBootServices usually fails, as the file work changed the memory map,
// and nothing may change it again before the loader's retry.
void HandOff() {
  if (gLogger.HandingOff || gLogger.BootServicesGone) return;
  gLogger.HandingOff = TRUE;
  FinishLog();
  // The OS may reuse this image's memory: a reset must not call into it.
  UnregisterReset();
}

// A loader that gives up after a failed ExitBootServices leaves boot
// services running: the driver takes up its work again.
void ResumeAfterHandOff() {
  gLogger.HandingOff = FALSE;
  RegisterForReset();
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
  gLogger.ExitBootServices = gBS->ExitBootServices;
  gBS->ExitBootServices = ExitBootServicesHook;
  UpdateBootServicesCrc();
}

// False when an image put its own hook in front of ours: it calls ours, so
// this image must stay.
bool UnhookExitBootServices() {
  if (gLogger.ExitBootServices == nullptr) return true;
  RaisedTpl Raised(TPL_HIGH_LEVEL);
  if (gBS->ExitBootServices != ExitBootServicesHook) return false;
  gBS->ExitBootServices = gLogger.ExitBootServices;
  gLogger.ExitBootServices = nullptr;
  UpdateBootServicesCrc();
  return true;
}

}  // namespace

UINTN AsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') ++Length;
  return Length;
}

void InitLogLock(LOG_LOCK *Lock, EFI_TPL Tpl) {
  Lock->Busy = 0;
  Lock->Tpl = Tpl;
}

EFI_STATUS TryAcquireLogLock(LOG_LOCK *Lock) {
  RaisedTpl Raised(Lock->Tpl);
  if (Raised.Previous() > TPL_CALLBACK) return EFI_UNSUPPORTED;
  if (Lock->Busy != 0) return EFI_ACCESS_DENIED;
  Lock->Busy = 1;
  return EFI_SUCCESS;
}

void ReleaseLogLock(LOG_LOCK *Lock) {
  RaisedTpl Raised(Lock->Tpl);
  Lock->Busy = 0;
}

EFI_STATUS OpenBootVolumeRoot(EFI_HANDLE ImageHandle, EFI_FILE_PROTOCOL **Root) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = HandleProtocolOf(ImageHandle, &Loaded);
  if (!Succeeded(Status)) return Status;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  Status = HandleProtocolOf(Loaded->DeviceHandle, &FileSystem);
  if (!Succeeded(Status)) return Status;

  EFI_FILE_PROTOCOL *Opened = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Opened);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (!Succeeded(Status)) return Status;
  *Root = Owner.Release();
  return EFI_SUCCESS;
}

void EFIAPI OnDrainEvent(EFI_EVENT, void *) { WriteWaiting(/*FlushAnyway=*/false); }

void EFIAPI OnFlushTimer(EFI_EVENT, void *) { WriteWaiting(/*FlushAnyway=*/true); }

EFI_STATUS EFIAPI ExitBootServicesHook(EFI_HANDLE ImageHandle, UINTN MapKey) {
  HandOff();
  const EFI_STATUS Status = gLogger.ExitBootServices(ImageHandle, MapKey);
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

void EFIAPI OnReset(EFI_RESET_TYPE, EFI_STATUS, UINTN, void *) { FinishLog(); }

extern "C" EFI_STATUS EFIAPI LoggerDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  EFI_HANDLE Handle = ImageHandle;

  // One log per machine: a second copy would write the same file through
  // handles of its own, each overwriting the other's lines.
  LOGGER_PROTOCOL *Running = nullptr;
  if (Succeeded(LocateProtocolOf(&Running))) {
    ConsolePrint(u"Logger already started, this copy stays unloaded\n");
    return EFI_ALREADY_STARTED;
  }

  EFI_STATUS Status = OpenBootVolumeRoot(ImageHandle, &gBootRoot);
  if (!Succeeded(Status)) {
    ConsolePrint(u"Failed to get root file system\n");
    return Status;
  }

  ConsolePrint(u"Starting logger\n");

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = HandleProtocolOf(ImageHandle, &Loaded);
  if (!Succeeded(Status)) {
    ConsolePrint(u"Initialize Logging failed with Status %X\n", Status);
  } else {
    Loaded->Unload = LoggerUnload;
    // Ready before the interface can be found: a client woken by the
    // installation may call straight in.
    InitLogLock(&gLogLock, TPL_NOTIFY);
    CreateNotifications();
    HookExitBootServices();
    Status = InstallProtocolOf(&Handle, &gLoggerProtocol);
    if (Succeeded(Status)) return EFI_SUCCESS;
    // A warning may still have installed the interface; it must not stay
    // reachable in an image that is about to go. Its status changes nothing.
    if (SucceededOrWarned(Status)) (void)UninstallProtocolOf(Handle, &gLoggerProtocol);
  }

  // The firmware unloads a driver whose entry fails; its handles and
  // events would outlive it, a log that a client woken by the installation
  // opened too.
  if (gLogFile != nullptr) (void)CloseIfFree(/*Flush=*/false);
  (void)UnhookExitBootServices();  // nothing could hook in front of ours meanwhile
  FreeQueue();
  ReleaseNotifications();
  CloseAndClear(gBootRoot);
  return Status;
}

EFI_STATUS EFIAPI LoggerUnload(EFI_HANDLE ImageHandle) {
  // No notification of ours or of a client at TPL_CALLBACK runs until the
  // image is withdrawn, and OpenLog refuses callers above it: no log can be
  // opened that would outlive the image.
  RaisedTpl Raised(TPL_CALLBACK);
  // The boot services would call into an image that is gone, through the
  // image that hooked ExitBootServices in front of ours.
  if (gLogger.ExitBootServices != nullptr && gBS->ExitBootServices != ExitBootServicesHook) return EFI_ACCESS_DENIED;
  // An operation of ours under way below would return into an image that
  // is gone: it stays loaded, log and all.
  if (!CloseIfFree(/*Flush=*/false)) return EFI_ACCESS_DENIED;

  LOGGER_PROTOCOL *Interface = nullptr;
  EFI_STATUS Status = GetProtocolOf(ImageHandle, ImageHandle, &Interface);
  if (!SucceededOrWarned(Status)) {
    ConsolePrint(u"Vuvovuvu Unload OpenProtocol: 0x%x\n", Status);
    return Status;
  }

  Status = UninstallProtocolOf(ImageHandle, Interface);
  if (!SucceededOrWarned(Status)) {
    ConsolePrint(u"Vuvovuvu UninstallProtocolInterface: 0x%x\n", Status);
    return Status;
  }

  // Withdrawn: nothing can reach the queue, the root or the notifications.
  (void)UnhookExitBootServices();  // ours is in front: checked above, at this TPL
  FreeQueue();
  ReleaseNotifications();
  CloseAndClear(gBootRoot);
  return Status;
}

EFI_STATUS EFIAPI OpenLog(const CHAR16 *FileName) {
  if (gLogger.BootServicesGone) return EFI_UNSUPPORTED;
  if (gLogFile != nullptr) return EFI_ALREADY_STARTED;
  if (FileName == nullptr || FileName[0] == u'\0') return EFI_INVALID_PARAMETER;
  const EFI_TPL Tpl = CallerTpl();
  if (Tpl > TPL_CALLBACK) return EFI_UNSUPPORTED;
  if (gLogger.HandingOff) {
    // Between a loader's failed ExitBootServices and its retry only
    // notifications run, and a new log would change the memory map again.
    if (Tpl > TPL_APPLICATION) return EFI_UNSUPPORTED;
    ResumeAfterHandOff();
  }

  // A failed open on the own volume is reported only when no USB volume
  // takes the log either.
  EFI_STATUS Own = EFI_NOT_FOUND;
  if (gBootRoot != nullptr) {
    EFI_FILE_PROTOCOL *File = nullptr;
    BOOLEAN LineOpen = FALSE;
    Own = OpenLogFileForAppend(gBootRoot, FileName, &File, &LineOpen);
    if (Succeeded(Own)) {
      if (!PublishLogFile(File, LineOpen)) return EFI_ALREADY_STARTED;
      ConsolePrint(u"OpenLog %x\n", EFI_SUCCESS);
      return EFI_SUCCESS;
    }
  }

  ScopedFile Root;
  EFI_STATUS Status = getfsstat(&Root);
  if (Root.Get() != nullptr) {
    Status = OpenAndPublish(Root.Get(), FileName);
    Root.Close();  // the log, once open, does not need its root
  } else if (EFI_ERROR(Own) && Own != EFI_WRITE_PROTECTED) {
    // The name, most likely: the own volume tells best what to mend. A
    // read-only own volume is what the search is for.
    Status = Own;
  } else if (!EFI_ERROR(Status)) {
    Status = EFI_NOT_FOUND;  // no volume could take the log
  }
  ConsolePrint(u"OpenLog %x\n", Status);
  return Status;
}

EFI_STATUS EFIAPI SetAutoFlush(BOOLEAN Enable) {
  if (Withdrawn()) return EFI_UNSUPPORTED;
  if (gLogFile == nullptr) return EFI_NOT_READY;
  gAutoFlush = Enable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteLog(const CHAR8 *Text) {
  // No echo either: the console may allocate, and the loader holds the map.
  if (Withdrawn()) return EFI_UNSUPPORTED;
  if (Text == nullptr || Text[0] == '\0') return EFI_INVALID_PARAMETER;

  // The echo shows the text up to its NUL or the console's cut.
  const UINTN Shown = ConsoleEcho(Text);
  if (gLogFile == nullptr) return EFI_NOT_READY;
  const UINTN Length = Text[Shown] == '\0' ? Shown : Shown + AsciiLength(Text + Shown);

  {
    RaisedTpl Raised(gLogLock.Tpl);
    // The log may have been closed by whoever we interrupted.
    if (gLogFile == nullptr) return EFI_NOT_READY;
    if (Raised.Previous() > TPL_CALLBACK || gLogLock.Busy != 0) {
      if (!Enqueue(Text, Length)) return EFI_OUT_OF_RESOURCES;
      SignalDrain();
      return EFI_SUCCESS;
    }
    gLogLock.Busy = 1;
  }

  EFI_FILE_PROTOCOL *File = gLogFile;
  // What was queued before this text goes first.
  if (!QueueEmpty()) DrainQueue(File);
  EFI_STATUS Status = WriteLine(File, Text, Length);
  if (Succeeded(Status) && gAutoFlush != 0) Status = FlushFile(File);
  Status = WithDeferred(Status);
  ReleaseAfterDraining();
  return Status;
}

EFI_STATUS EFIAPI FlushLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) return Locked;

  EFI_STATUS Status = EFI_NOT_READY;
  if (gLogFile != nullptr) {
    if (!QueueEmpty()) DrainQueue(gLogFile);
    Status = WithDeferred(FlushFile(gLogFile));
  }
  ReleaseAfterDraining();
  return Status;
}

EFI_STATUS EFIAPI CloseLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) return Locked;

  EFI_STATUS Status = EFI_NOT_READY;
  if (gLogFile != nullptr) Status = WithDeferred(CloseHeldLog(/*Flush=*/true));
  gLogger.Deferred = EFI_SUCCESS;  // nothing of this log is left to report on
  ReleaseAfterDraining();          // a log opened meanwhile may have texts waiting
  return Status;
}
