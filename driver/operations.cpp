// The logging protocol's five operations, as clients call them.
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "driver/driver.h"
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
// flag is the code their caller interrupted.
EFI_STATUS AcquireLogLockForFile() {
  if (Withdrawn()) return EFI_UNSUPPORTED;
  if (gLogFile == nullptr) return EFI_NOT_READY;  // the busy lock is not touched
  return TryAcquireLogLock(&gLogLock);
}

// Opens FileName under Root as the log; the status OpenLog reports.
EFI_STATUS OpenAndPublish(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName) {
  EFI_FILE_PROTOCOL *File = nullptr;
  BOOLEAN LineOpen = FALSE;
  const EFI_STATUS Status = OpenLogFileForAppend(Root, FileName, &File, &LineOpen);
  if (!Succeeded(Status)) return Status;
  return PublishLog(File, LineOpen) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

}  // namespace

EFI_STATUS EFIAPI OpenLog(const CHAR16 *FileName) {
  if (gBootServicesGone) return EFI_UNSUPPORTED;
  if (gLogFile != nullptr) return EFI_ALREADY_STARTED;
  if (FileName == nullptr || FileName[0] == u'\0') return EFI_INVALID_PARAMETER;
  const EFI_TPL Tpl = CallerTpl();
  if (Tpl > TPL_CALLBACK) return EFI_UNSUPPORTED;
  if (gHandingOff) {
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
      if (!PublishLog(File, LineOpen)) return EFI_ALREADY_STARTED;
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

  // Above TPL_CALLBACK, or inside another operation, the text waits.
  if (!Succeeded(TryAcquireLogLock(&gLogLock))) return QueueText(Text, Length);
  EFI_STATUS Status = EFI_NOT_READY;
  // The log may have been closed meanwhile.
  if (gLogFile != nullptr) {
    // What was queued before this text goes first.
    if (!QueueEmpty()) DrainQueue();
    Status = WriteLine(gLogFile, Text, Length);
    if (Succeeded(Status) && gAutoFlush != 0) Status = FlushFile(gLogFile);
    Status = WithDeferred(Status);
  }
  ReleaseLogLock(&gLogLock);
  return Status;
}

EFI_STATUS EFIAPI FlushLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) return Locked;

  EFI_STATUS Status = EFI_NOT_READY;
  if (gLogFile != nullptr) {
    if (!QueueEmpty()) DrainQueue();
    Status = WithDeferred(FlushFile(gLogFile));
  }
  ReleaseLogLock(&gLogLock);
  return Status;
}

EFI_STATUS EFIAPI CloseLog() {
  const EFI_STATUS Locked = AcquireLogLockForFile();
  if (!Succeeded(Locked)) return Locked;

  EFI_STATUS Status = EFI_NOT_READY;
  if (gLogFile != nullptr) Status = WithDeferred(TakeLogAway(/*Flush=*/true));
  gDeferred = EFI_SUCCESS;    // nothing of this log is left to report on
  ReleaseLogLock(&gLogLock);  // a log opened meanwhile may have texts waiting
  return Status;
}
