// The logging protocol's five operations, as clients call them.
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "driver/driver.h"
#include "driver/network.h"
#include "driver/outputs.h"
#include "driver/serializer.h"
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
// flag is the code their caller interrupted. The caller's TPL comes first,
// as OpenLog's does.
EFI_STATUS AcquireLogLockForFile() {
  if (Unavailable(TPL_CALLBACK)) return EFI_UNSUPPORTED;
  if (!LogIsOpen()) return NoLogStatus();  // the busy lock is not touched
  return TryAcquireLogLock(&gLogger.Lock);
}

// Opens FileName under Root as the log; the status OpenLog reports. Opened
// again when a log was taken away meanwhile (PublishLog).
EFI_STATUS OpenAndPublish(EFI_FILE_PROTOCOL *Root, EFI_HANDLE Volume, const CHAR16 *FileName) {
  for (;;) {
    const UINTN TakenAway = gLogger.LogsTakenAway;
    EFI_FILE_PROTOCOL *File = nullptr;
    LOG_END End{};
    const EFI_STATUS Status = OpenLogFileForAppend(Root, FileName, &File, &End);
    if (!Succeeded(Status)) return Status;
    const PUBLISHED Published = PublishLog(File, End, FileName, Volume, TakenAway);
    if (Published != PUBLISHED::OpenAgain) return Published == PUBLISHED::Done ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  }
}

}  // namespace

EFI_STATUS EFIAPI OpenLog(const CHAR16 *FileName) {
  // Not Unavailable: a log may open again after a failed ExitBootServices.
  if (gLogger.BootServicesGone) return EFI_UNSUPPORTED;
  const EFI_TPL Tpl = CallerTpl();
  if (Tpl > TPL_CALLBACK) return EFI_UNSUPPORTED;
  if (LogIsOpen()) return EFI_ALREADY_STARTED;
  if (FileName == nullptr || FileName[0] == u'\0') return EFI_INVALID_PARAMETER;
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
  Status = NetworkOpen(FileName, Status);
  ConsoleSay("OpenLog %x\n", Status);
  if (Succeeded(Status) && (gLogger.Settings.Prefixes & LOGGER_PREFIX_WALL_CLOCK) != 0) WriteWallClock();
  return Status;
}

EFI_STATUS EFIAPI SetAutoFlush(BOOLEAN Enable) {
  if (Unavailable(TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (!LogIsOpen()) return NoLogStatus();
  gLogger.AutoFlush = Enable;
  return EFI_SUCCESS;
}

EFI_STATUS LogText(const CHAR8 *Text, bool Echo, bool Important) {
  // Measured before the raise: a text may be as long as the caller likes.
  const UINTN Length = Text != nullptr ? AsciiLength(Text) : 0;
  ACCEPTING A;
  {
    // One raise tells the caller's TPL and keeps the queue whole: a line
    // with a log open costs this pair of calls and no other.
    RaisedTpl Raised(TPL_HIGH_LEVEL);
    if (Raised.Previous() > TPL_NOTIFY) return EFI_UNSUPPORTED;
    if (Length == 0) return EFI_INVALID_PARAMETER;
    QueueAccepted(Text, Length, Raised.Previous(), Important, &A);
  }
  // The outputs fed at once see the text with or without a log, at the
  // caller's TPL; what they show is theirs, and the console's status has
  // nowhere to go.
  if (Echo) {
    ForEachOutput<FEED::Accepted, &LOG_OUTPUT::Write>([&](const LOG_OUTPUT &O) {
      UINTN Shown = 0;
      if (O.On()) (void)O.Write(Text, Length, &Shown);
    });
  }
  return A.Done ? A.Status : FinishAccepted(Text, Length, &A);
}

EFI_STATUS EFIAPI WriteLog(const CHAR8 *Text) {
  // No echo either: the console may allocate, and the loader holds the map.
  if (Withdrawn()) return EFI_UNSUPPORTED;
  // The caller's TPL, then the text: LogText's.
  return LogText(Text, EchoShows(/*Important=*/false));
}

EFI_STATUS EFIAPI FlushLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) return Locked;

  EFI_STATUS Status = EFI_NOT_READY;
  if (LogIsOpen()) {
    NoteDeferred(DrainQueue());
    Status = WithDeferred(FlushOutputs(/*OnlyPending=*/false));
  }
  ReleaseLogLock(&gLogger.Lock);
  return Status;
}

EFI_STATUS EFIAPI CloseLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) {
    // The tool has heard why its log went: from now on there is none. A
    // log a notification opened meanwhile has no failure to forget.
    if (Locked == gLogger.Log.Lost) gLogger.Log.Lost = EFI_SUCCESS;
    return Locked;
  }

  EFI_STATUS Status = EFI_NOT_READY;
  if (LogIsOpen()) Status = WithDeferred(TakeLogAway(/*Flush=*/true));
  gLogger.Log.Lost = EFI_SUCCESS;  // a failure that came now is CloseLog's to report
  ForgetDeferred();
  ReleaseLogLock(&gLogger.Lock);  // a log opened meanwhile may have texts waiting
  return Status;
}
