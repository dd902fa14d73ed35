// The logging protocol's five operations, as clients call them.
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "driver/driver.h"
#include "driver/serializer.h"
#include "driver/syslog.h"
#include "print/console.h"
#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "volume/volume.h"

const LOGGER_PROTOCOL gLoggerProtocol = {
    // LOGGER_VERSION: the text of VERSION, from the build.
    "VuvovuvuDriver", LOGGER_VERSION, OpenLog, SetAutoFlush, WriteLog, FlushLog, CloseLog,
};

namespace {

// FlushLog and CloseLog, with a log open. They never wait: the holder of the
// flag is the code their caller interrupted.
EFI_STATUS AcquireLogLockForFile() {
  if (Withdrawn()) return EFI_UNSUPPORTED;
  if (!LogIsOpen()) return EFI_NOT_READY;  // the busy lock is not touched
  return TryAcquireLogLock(&gLogger.Lock);
}

// Opens FileName under Root as the log; the status OpenLog reports. Opened
// again when a log was taken away meanwhile (PublishLog).
EFI_STATUS OpenAndPublish(EFI_FILE_PROTOCOL *Root, EFI_HANDLE Volume, const CHAR16 *FileName) {
  for (;;) {
    const UINTN TakenAway = gLogger.LogsTakenAway;
    EFI_FILE_PROTOCOL *File = nullptr;
    BOOLEAN LineOpen = FALSE;
    const EFI_STATUS Status = OpenLogFileForAppend(Root, FileName, &File, &LineOpen);
    if (!Succeeded(Status)) return Status;
    const PUBLISHED Published = PublishLog(File, LineOpen, FileName, Volume, TakenAway);
    if (Published != PUBLISHED::OpenAgain) return Published == PUBLISHED::Done ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  }
}

// With a target, the network takes the log too, or alone when no volume
// took it: then the log's name is what Query tells of it.
EFI_STATUS OpenOnNetwork(const CHAR16 *FileName, EFI_STATUS FileStatus) {
  RaisedTpl Raised(TPL_NOTIFY);
  if (!Succeeded(FileStatus)) {
    if (LogIsOpen()) return EFI_ALREADY_STARTED;  // a notification opened one meanwhile
    gLogger.Info = LOGGER_LOG_INFO{};
    gLogger.Info.Open = TRUE;
    for (UINTN I = 0; I + 1 < LOGGER_FILE_NAME_CHARS && FileName[I] != u'\0'; ++I)
      gLogger.Info.FileName[I] = FileName[I];
  }
  gLogger.Syslog.LogOpen = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI OpenLog(const CHAR16 *FileName) {
  if (gLogger.BootServicesGone) return EFI_UNSUPPORTED;
  if (LogIsOpen()) return EFI_ALREADY_STARTED;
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
  // takes the log either; one that lost to a log opened meanwhile says so.
  const EFI_STATUS Own = gLogger.BootRoot != nullptr ? OpenAndPublish(gLogger.BootRoot, gLogger.BootVolume, FileName)
                                                     : EFI_NOT_FOUND;
  if (Own == EFI_ALREADY_STARTED) return Own;
  EFI_STATUS Status = Own;
  if (!Succeeded(Own)) {
    ScopedFile Root;
    EFI_HANDLE Volume = nullptr;
    Status = getfsstat(&Root, &Volume);
    if (Root.Get() != nullptr) {
      Status = OpenAndPublish(Root.Get(), Volume, FileName);
      Root.Close();  // the log, once open, does not need its root
    } else if (EFI_ERROR(Own) && Own != EFI_WRITE_PROTECTED) {
      // The name, most likely: the own volume tells best what to mend. A
      // read-only own volume is what the search is for.
      Status = Own;
    } else if (!EFI_ERROR(Status)) {
      Status = EFI_NOT_FOUND;  // no volume could take the log
    }
  }
  if (SyslogCanTake() && Status != EFI_ALREADY_STARTED) Status = OpenOnNetwork(FileName, Status);
  ConsolePrint(u"OpenLog %x\n", Status);
  if (Succeeded(Status) && (gLogger.Prefixes & LOGGER_PREFIX_WALL_CLOCK) != 0) WriteWallClock();
  return Status;
}

EFI_STATUS EFIAPI SetAutoFlush(BOOLEAN Enable) {
  if (Withdrawn()) return EFI_UNSUPPORTED;
  if (!LogIsOpen()) return EFI_NOT_READY;
  gLogger.AutoFlush = Enable;
  return EFI_SUCCESS;
}

bool EchoShows(bool Important) {
  return gLogger.EchoMode == LOGGER_ECHO_ALL || (gLogger.EchoMode == LOGGER_ECHO_IMPORTANT && Important);
}

EFI_STATUS LogText(const CHAR8 *Text, bool Echo, bool Important) {
  // The echo shows the text up to its NUL or the console's cut.
  const UINTN Shown = Echo ? ConsoleEcho(Text) : 0;
  if (!LogIsOpen()) return EFI_NOT_READY;
  const UINTN Length = Shown > 0 && Text[Shown] == '\0' ? Shown : Shown + AsciiLength(Text + Shown);
  SyslogAccept(Text, Length, Important);
  // On the network alone, the text is taken once in the backlog.
  if (gLogger.LogFile == nullptr && gLogger.Syslog.LogOpen) return EFI_SUCCESS;
  return AcceptText(Text, Length);
}

EFI_STATUS EFIAPI WriteLog(const CHAR8 *Text) {
  // No echo either: the console may allocate, and the loader holds the map.
  if (Withdrawn()) return EFI_UNSUPPORTED;
  if (Text == nullptr || Text[0] == '\0') return EFI_INVALID_PARAMETER;
  return LogText(Text, EchoShows(/*Important=*/false));
}

EFI_STATUS EFIAPI FlushLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) return Locked;

  // The network's backlog goes out by itself, in the background.
  EFI_STATUS Status = gLogger.Syslog.LogOpen ? EFI_SUCCESS : EFI_NOT_READY;
  if (gLogger.LogFile != nullptr) {
    NoteDeferred(DrainQueue());
    Status = WithDeferred(FlushFile(gLogger.LogFile));
  }
  ReleaseLogLock(&gLogger.Lock);
  return Status;
}

EFI_STATUS EFIAPI CloseLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) return Locked;

  // What waits in the network's backlog is still sent.
  EFI_STATUS Status = gLogger.Syslog.LogOpen ? EFI_SUCCESS : EFI_NOT_READY;
  gLogger.Syslog.LogOpen = FALSE;
  if (gLogger.LogFile != nullptr) Status = WithDeferred(TakeLogAway(/*Flush=*/true));
  ForgetDeferred();
  ReleaseLogLock(&gLogger.Lock);  // a log opened meanwhile may have texts waiting
  return Status;
}
