// The busy flag, the queue, deferred failures and the log's hand-over; the
// rules they keep are at the head of driver/serializer.h.
#include "driver/serializer.h"

#include "driver/disk_guard.h"
#include "driver/outputs.h"
#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "uefi/services.h"

void InitLogLock(LOG_LOCK *Lock, EFI_TPL Tpl) {
  Lock->Busy = 0;
  Lock->Tpl = Tpl;
}

EFI_STATUS TryAcquireLogLock(LOG_LOCK *Lock) {
  RaisedTpl Raised(Lock->Tpl);
  if (Raised.Previous() > TPL_CALLBACK) return EFI_UNSUPPORTED;
  // Another program's Block I/O call on the log's disk, interrupted, is a
  // holder too: the disk's driver is in the middle of it.
  if (Lock->Busy != 0 || LogDiskBusy()) return EFI_ACCESS_DENIED;
  Lock->Busy = 1;
  return EFI_SUCCESS;
}

void ReleaseLogLock(LOG_LOCK *Lock) {
  for (;;) {
    if (DrainDue()) {
      NoteDeferred(DrainQueue());
      if (gLogger.AutoFlush != 0) NoteDeferred(FlushOutputs(false));
    }
    AbandonFailedLog();
    // A text queued after the last look is seen here, before the flag is
    // free: it is written by this holder, not left for a later event.
    RaisedTpl Raised(Lock->Tpl);
    if (!DrainDue()) {
      Lock->Busy = 0;
      return;
    }
  }
}

bool QueueEmpty() { return gLogger.Queue.Head == gLogger.Queue.Used; }

bool DrainDue() {
  if (QueueEmpty()) return false;
  return gLogger.AutoFlush != 0 || gLogger.PeriodicFlush == FALSE ||
         gLogger.Queue.Used - gLogger.Queue.Head >= QUEUE_BYTES / 2;
}

namespace {

// Each drained output that is on, in the table's order.
template <typename DO>
void ForEachDrained(DO Do) {
  ForEachOutput<FEED::Drained>([&Do](const LOG_OUTPUT &O) {
    if (O.On()) Do(O);
  });
}

// The text's lines, the prefix before each, and its line feed at the
// queue's end; false when they do not fit whole. At TPL_NOTIFY.
bool Append(const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Text, UINTN Length) {
  LOG_QUEUE &Q = gLogger.Queue;
  if (Q.Bytes == nullptr || Length > QUEUE_BYTES - Q.Used) return false;
  const UINTN Lines = PrefixLength > 0 ? LinesFrom(Text, 0, Length) : 1;
  const UINTN Need = PrefixLength * Lines + Length + (Text[Length - 1] != '\n' ? 1 : 0);
  if (QUEUE_BYTES - Q.Used < Need) return false;
  CHAR8 *At = Q.Bytes + Q.Used;
  for (UINTN From = 0; From < Length;) {
    const UINTN To = PrefixLength > 0 ? LineEnd(Text, From, Length) : Length;
    CopyBytes(At, Prefix, PrefixLength);
    CopyBytes(At + PrefixLength, Text + From, To - From);
    At += PrefixLength + (To - From);
    From = To;
  }
  Q.Bytes[Q.Used + Need - 1] = '\n';
  __asm__ volatile("" ::: "memory");  // the text is whole before Used shows it
  Q.Used = Q.Used + Need;
  return true;
}

// Holder only: a text that does not fit even an empty queue.
EFI_STATUS WriteOverlong(const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Text, UINTN Length) {
  // What waited is older: its failure is reported before this text's.
  NoteDeferred(DrainQueue());
  // With prefixes a line at a time, each with its own; none after one that
  // failed (a warning put it out whole): an output refuses what it was
  // handed and did not put out, the lines never handed over are refused
  // here.
  EFI_STATUS First = EFI_SUCCESS;
  ForEachDrained([&](const LOG_OUTPUT &O) {
    for (UINTN From = 0; From < Length;) {
      const UINTN To = PrefixLength > 0 ? LineEnd(Text, From, Length) : Length;
      UINTN Landed = 0;
      const EFI_STATUS Status = O.WriteUnqueued(Prefix, PrefixLength, Text + From, To - From, &Landed);
      KeepFailure(First, Status);
      if (EFI_ERROR(Status)) {
        if (To < Length) O.Counters->Refused += LinesFrom(Text, To, Length);
        return;
      }
      From = To;
    }
  });
  return First;
}

// The outputs of their own (the network) take a text as it is accepted;
// true when one did.
bool OwnOutputsTake(const CHAR8 *Text, UINTN Length, bool Important) {
  bool Taken = false;
  ForEachOutput<FEED::Accepted, &LOG_OUTPUT::Take>([&](const LOG_OUTPUT &O) {
    if (O.On()) O.Take(Text, Length, Important), Taken = true;
  });
  return Taken;
}

}  // namespace

void QueueAccepted(const CHAR8 *Text, UINTN Length, EFI_TPL Caller, bool Important, ACCEPTING *A) {
  // Its time is when it was accepted; the prefixes do not change meanwhile.
  A->PrefixLength = BuildPrefix(A->Prefix);
  A->Done = true;
  A->Queued = false;
  // The log may have been closed by whoever we interrupted.
  A->Status = NoLogStatus();
  if (!LogIsOpen()) return;
  // The outputs of their own take it in the same raised step as the queue,
  // so a notification's text cannot come between: one order for all. Taken
  // whole when no file has the log.
  if (OwnOutputsTake(Text, Length, Important) && gLogger.LogFile == nullptr) {
    A->Status = EFI_SUCCESS;
    return;
  }
  // Only a caller that could take the flag writes, or hears of a failure
  // a queued write left.
  A->CanWrite = Caller <= TPL_CALLBACK && gLogger.Lock.Busy == 0;
  A->Queued = Append(A->Prefix, A->PrefixLength, Text, Length);
  A->Due = DrainDue();
  A->Done = A->Queued && A->CanWrite && !A->Due;
  if (A->Done) A->Status = WithDeferred(EFI_SUCCESS);
}

EFI_STATUS FinishAccepted(const CHAR8 *Text, UINTN Length, ACCEPTING *A) {
  const CHAR8 *Prefix = A->Prefix;
  const UINTN PrefixLength = A->PrefixLength;
  bool Queued = A->Queued;
  const bool Due = A->Due;
  // Due, or no room: a caller that may takes the flag and writes.
  if (!A->CanWrite || !Succeeded(TryAcquireLogLock(&gLogger.Lock))) {
    // The drain event writes it at TPL_CALLBACK, once due; else it waits for
    // the batch to fill or the periodic flush.
    if (Queued && Due && gLogger.DrainEvent != nullptr) (void)gBS->SignalEvent(gLogger.DrainEvent);
    if (Queued) return EFI_SUCCESS;
    const UINTN Lines = LinesFrom(Text, 0, Length);
    ForEachDrained([Lines](const LOG_OUTPUT &O) { O.Counters->Refused += Lines; });
    return EFI_OUT_OF_RESOURCES;
  }
  // A queued text was taken: a notification that closed the log meanwhile
  // wrote it first.
  EFI_STATUS Status = Queued ? EFI_SUCCESS : NoLogStatus();
  if (LogIsOpen()) {
    Status = EFI_SUCCESS;
    if (!Queued) {
      NoteDeferred(DrainQueue());
      RaisedTpl Raised(TPL_NOTIFY);
      Queued = Append(Prefix, PrefixLength, Text, Length);
    }
    if (!Queued) Status = WriteOverlong(Prefix, PrefixLength, Text, Length);
    // A failed batch is reported after any failure older than it, so it
    // waits its turn with them; what did not land whole is not flushed.
    EFI_STATUS Drained = EFI_SUCCESS;
    if (DrainDue()) {
      Drained = DrainQueue();
      NoteDeferred(Drained);
    }
    if (Succeeded(Status) && Succeeded(Drained) && gLogger.AutoFlush != 0) Status = FlushOutputs(false);
    Status = WithDeferred(Status);
  }
  ReleaseLogLock(&gLogger.Lock);
  return Status;
}

bool QueueLine(const CHAR8 *Tag, UINTN TagLength, const CHAR8 *Line, UINTN Size) {
  if (!LogIsOpen()) return false;
  // An output of its own (the network) takes it as it takes a client's text.
  const bool Taken = OwnOutputsTake(Line, Size, /*Important=*/false);
  if (gLogger.LogFile == nullptr) return Taken;
  CHAR8 Prefix[PREFIX_BYTES + LOGGER_TAG_MAX];
  const UINTN PrefixLength = BuildPrefix(Prefix, /*WithTag=*/false);
  CopyBytes(Prefix + PrefixLength, Tag, TagLength);
  if (!Append(Prefix, PrefixLength + TagLength, Line, Size)) return false;
  // Signalled from here it runs once the caller's TPL drops below its own.
  if (DrainDue() && gLogger.DrainEvent != nullptr)
    (void)gBS->SignalEvent(gLogger.DrainEvent);  // fails only for no event
  return true;
}

EFI_STATUS DrainQueue() {
  EFI_STATUS First = EFI_SUCCESS;
  if (QueueEmpty()) return First;
  LOG_QUEUE &Q = gLogger.Queue;
  for (;;) {
    // Only the holder moves Head; the bytes below Used are whole, and every
    // text in them ends its line.
    const UINTN From = Q.Head;
    const UINTN To = Q.Used;
    ForEachDrained([&](const LOG_OUTPUT &O) {
      UINTN Landed = 0;
      KeepFailure(First, O.Write(Q.Bytes + From, To - From, &Landed));
    });
    RaisedTpl Raised(TPL_NOTIFY);
    if (Q.Used == To) {
      Q.Head = 0;
      Q.Used = 0;
      return First;
    }
    Q.Head = To;
  }
}

void NoteDeferred(EFI_STATUS Status) { KeepFailure(gLogger.Deferred, Status); }

EFI_STATUS FlushOutputs(bool OnlyPending) {
  EFI_STATUS First = EFI_SUCCESS;
  ForEachDrained([&](const LOG_OUTPUT &O) {
    if (!OnlyPending || O.Pending()) KeepFailure(First, O.Flush());
  });
  return First;
}

bool OutputsPending() {
  bool Pending = false;
  ForEachDrained([&Pending](const LOG_OUTPUT &O) { Pending = Pending || O.Pending(); });
  return Pending;
}

EFI_STATUS WithDeferred(EFI_STATUS Own) {
  if (!Succeeded(Own)) return Own;
  const EFI_STATUS Deferred = gLogger.Deferred;
  gLogger.Deferred = EFI_SUCCESS;
  return Deferred;
}

void ForgetDeferred() { gLogger.Deferred = EFI_SUCCESS; }

PUBLISHED PublishLog(EFI_FILE_PROTOCOL *File, const LOG_END &End, const CHAR16 *FileName, EFI_HANDLE Volume,
                     UINTN TakenAway) {
  // The first log brings the queue, kept until the image goes: no pool call
  // is needed when a log closes, at a reset or at ExitBootServices. Without
  // it the log still works; only texts that cannot be written at once are
  // refused.
  PoolBuffer Unused(gLogger.Queue.Bytes == nullptr ? AllocateBootPool(QUEUE_BYTES) : nullptr);
  const EFI_HANDLE Disk = FindLogDisk(Volume);
  PUBLISHED Published = PUBLISHED::LogOpen;
  {
    RaisedTpl Raised(TPL_NOTIFY);
    if (!LogIsOpen()) Published = gLogger.LogsTakenAway == TakenAway ? PUBLISHED::Done : PUBLISHED::OpenAgain;
    if (Published == PUBLISHED::Done) {
      if (gLogger.Queue.Bytes == nullptr) gLogger.Queue.Bytes = static_cast<CHAR8 *>(Unused.Release());
      ForEachOutput<FEED::Drained>([](const LOG_OUTPUT &O) { *O.Counters = OUTPUT_COUNTERS{}; });
      StartFileOutput(File, End);
      gLogger.Log = LOGGER_LOG_INFO{};
      gLogger.Log.Open = TRUE;
      gLogger.Log.OnOwnVolume = Volume == gLogger.BootVolume;
      for (UINTN I = 0; I + 1 < LOGGER_FILE_NAME_CHARS && FileName[I] != u'\0'; ++I)
        gLogger.Log.FileName[I] = FileName[I];
      gLogger.LogVolume = Volume;
      GuardLogDisk(Disk);
    }
  }
  if (Published != PUBLISHED::Done) CloseAndClear(File);
  return Published;
}

EFI_STATUS TakeLogAway(bool Flush) {
  EFI_STATUS Status = EFI_SUCCESS;
  // Once the log is gone a notification may open the next one, whose texts
  // share the queue, and which may be this same file.
  for (;;) {
    NoteDeferred(DrainQueue());
    // The next log's first line must not join ours; while the log is ours,
    // the open line is its.
    ForEachDrained([](const LOG_OUTPUT &O) { NoteDeferred(O.EndLine()); });
    RaisedTpl Raised(TPL_NOTIFY);
    if (QueueEmpty()) {
      gLogger.Log.Open = FALSE;
      gLogger.Settings = LOG_SETTINGS{};
      gLogger.LogsTakenAway = gLogger.LogsTakenAway + 1;
      // Query tells why a failed device took the log.
      Status = gLogger.Log.Lost = gLogger.FileFailure;
      (void)LogDiskReleased();  // an overtaken guard passes calls on, and keeps the image
      ForEachOutput<FEED::Drained>([](const LOG_OUTPUT &O) { O.Detach(); });
      ForEachOutput<FEED::Accepted, &LOG_OUTPUT::Detach>([](const LOG_OUTPUT &O) { O.Detach(); });
      break;
    }
  }
  ForEachOutput<FEED::Drained>([&](const LOG_OUTPUT &O) { KeepFailure(Status, O.Close(Flush)); });
  return Status;
}

void AbandonFailedLog() {
  if (!LogIsOpen() || Succeeded(gLogger.FileFailure)) return;
  // Its status is the failure, which the caller has already.
  (void)TakeLogAway(false);
  ForgetDeferred();
}

EFI_STATUS NoLogStatus() { return gLogger.Log.Lost != 0 ? gLogger.Log.Lost : EFI_NOT_READY; }

void FreeQueue() {
  PoolBuffer Bytes(gLogger.Queue.Bytes);
  gLogger.Queue = LOG_QUEUE{};
}

bool Unavailable(EFI_TPL Limit) { return Withdrawn() || CallerTpl() > Limit; }

bool Withdrawn() { return gLogger.BootServicesGone || (gLogger.HandingOff && !LogIsOpen()); }
