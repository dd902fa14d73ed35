// The busy flag, the queue, deferred failures and the log's hand-over; the
// rules they keep are at the head of driver/serializer.h.
#include "driver/serializer.h"

#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "uefi/services.h"

LOG_LOCK gLogLock;
LOG_QUEUE gLogQueue;
EFI_EVENT gDrainEvent;
EFI_STATUS gDeferred;
BOOLEAN gHandingOff;
BOOLEAN gBootServicesGone;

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
  for (;;) {
    if (!QueueEmpty()) {
      DrainQueue();
      if (gAutoFlush != 0) NoteDeferred(FlushFile(gLogFile));
    }
    // A text queued after the last look is seen here, before the flag is
    // free: it is written by this holder, not left for a later event.
    RaisedTpl Raised(Lock->Tpl);
    if (QueueEmpty()) {
      Lock->Busy = 0;
      return;
    }
  }
}

bool QueueEmpty() { return gLogQueue.Head == gLogQueue.Used; }

EFI_STATUS QueueText(const CHAR8 *Text, UINTN Length) {
  LOG_QUEUE &Q = gLogQueue;
  const UINTN Need = Length + (Text[Length - 1] != '\n' ? 1 : 0);
  {
    RaisedTpl Raised(TPL_NOTIFY);
    // The log may have been closed by whoever we interrupted.
    if (gLogFile == nullptr) return EFI_NOT_READY;
    if (Q.Bytes == nullptr || QUEUE_BYTES - Q.Used < Need) return EFI_OUT_OF_RESOURCES;
    CopyBytes(Q.Bytes + Q.Used, Text, Length);
    if (Need > Length) Q.Bytes[Q.Used + Length] = '\n';
    __asm__ volatile("" ::: "memory");  // the text is whole before Used shows it
    Q.Used = Q.Used + Need;
  }
  // Without the event the queue still goes out with the next operation or
  // the periodic flush.
  if (gDrainEvent != nullptr) (void)gBS->SignalEvent(gDrainEvent);
  return EFI_SUCCESS;
}

void DrainQueue() {
  LOG_QUEUE &Q = gLogQueue;
  EFI_FILE_PROTOCOL *const File = gLogFile;
  for (;;) {
    // Only the holder moves Head; the bytes below Used are whole.
    const UINTN From = Q.Head;
    const UINTN To = Q.Used;
    // A batch that fails is dropped, its status kept for the next operation
    // to report; one that stops inside a line gets the line ended.
    NoteDeferred(CloseOpenLine(File));
    if (!gLineOpen) {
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

void NoteDeferred(EFI_STATUS Status) {
  if (!Succeeded(Status) && Succeeded(gDeferred)) gDeferred = Status;
}

EFI_STATUS WithDeferred(EFI_STATUS Own) {
  if (!Succeeded(Own)) return Own;
  const EFI_STATUS Deferred = gDeferred;
  gDeferred = EFI_SUCCESS;
  return Deferred;
}

bool PublishLog(EFI_FILE_PROTOCOL *File, BOOLEAN LineOpen) {
  // The first log brings the queue, kept until the image goes: no pool call
  // is needed when a log closes, at a reset or at ExitBootServices. Without
  // it the log still works; only texts that cannot be written at once are
  // refused.
  PoolBuffer Unused(gLogQueue.Bytes == nullptr ? AllocateBootPool(QUEUE_BYTES) : nullptr);
  bool Published = false;
  {
    RaisedTpl Raised(TPL_NOTIFY);
    Published = gLogFile == nullptr;
    if (Published) {
      gLogFile = File;
      if (gLogQueue.Bytes == nullptr) gLogQueue.Bytes = static_cast<CHAR8 *>(Unused.Release());
      gUnflushed = FALSE;
      gLineOpen = LineOpen;
    }
  }
  if (!Published) CloseAndClear(File);
  return Published;
}

EFI_STATUS TakeLogAway(bool Flush) {
  EFI_FILE_PROTOCOL *const File = gLogFile;
  // Once the log is gone a notification may open the next one, whose texts
  // share the queue, and which may be this same file.
  for (;;) {
    if (!QueueEmpty()) DrainQueue();
    // The next log's first line must not join ours; while the log is ours,
    // the open line is its.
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
  gUnflushed = FALSE;
  return Status;
}

void FreeQueue() {
  PoolBuffer Bytes(gLogQueue.Bytes);
  gLogQueue = LOG_QUEUE{};
}

bool Withdrawn() { return gBootServicesGone || (gHandingOff && gLogFile == nullptr); }
