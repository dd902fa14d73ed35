// The one way to the outputs under the queue (driver/output.h): the busy
// flag, the queue of texts accepted and not yet written, the failures they
// leave for the next operation to report, and the log's hand-over from one
// holder to the next.
//
// The execution model: one processor. Code runs at a TPL and is interrupted
// only by notification functions at a higher TPL, which run to their end
// before it goes on. From that, and enforced where named:
// - Every operation looks at its caller's TPL first (Unavailable): above
//   TPL_NOTIFY it answers at once, having called nothing but the raise to
//   TPL_HIGH_LEVEL that tells the TPL; above TPL_CALLBACK so do OpenLog,
//   FlushLog and CloseLog, which need file services. WriteLog and
//   WriteFormatted (LogText) keep that raise for the queue's first step;
//   WriteFormatted formats before it, calling nothing.
// - The flag is tested and set at TPL_NOTIFY, as high as any caller may be:
//   the test-and-set is whole (TryAcquireLogLock).
// - A drained output (the file, and every output of the table fed by the
//   drain) is called by the flag's holder only, at TPL_CALLBACK or below
//   and never above its own Tpl; a caller above TPL_CALLBACK never takes
//   the flag. An accepted output (the echo) is called by the caller, at its
//   TPL, once its text is queued, with or without a log.
// - A caller that finds the flag held has interrupted its holder, which
//   cannot go on until the caller returns: nothing waits for the flag. Its
//   text is queued (QueueAccepted), its flush or close refused.
// - Every text goes through the queue, so each drained output gets them in
//   the order they were accepted, gathered into few Writes. The queue
//   changes at TPL_NOTIFY only, and a text is whole before Used shows it:
//   the holder writes [Head, Used) while notifications append.
// - What waits is written when it is due (DrainDue), and in any case by the
//   periodic flush, FlushLog, CloseLog, a reset and the hand-off to an OS.
//   The holder writes what is due before it lets the flag go, and lets it go
//   at TPL_NOTIFY with nothing due: no due text is left behind
//   (ReleaseLogLock).
// - A non-empty queue means a log is open: a text is queued only with a log
//   open, and the log is taken away only with the queue empty (TakeLogAway).
//   Whether a log is open is the Log record's, not any output's: a log
//   stays open with an output that turned itself off.
// - When the log is taken away, at TPL_NOTIFY, each drained output sets
//   aside what it holds (Detach) and the settings of the second interface
//   go back to their defaults; the outputs close what they set aside after
//   that, so a log published meanwhile starts clean.
// - A failure an output reports is kept for the next operation to report,
//   once, the oldest first, but an error before any warning (lines were
//   refused): only NoteDeferred, WithDeferred and ForgetDeferred touch it.
// The exceptions, each where it is:
// - OpenLog opens and searches without the flag: its handles are not the
//   log until published, at TPL_NOTIFY and only when there is none
//   (PublishLog), and none was taken away meanwhile: that one's texts may
//   stand past where the handle was put.
// - A text too long for the queue is handed to the drained outputs by its
//   caller, once it holds the flag, as a prefix and a text (WriteUnqueued)
//   rather than as whole lines.
// - A line of the console capture is queued from inside any program's call
//   of the console, at TPL_NOTIFY, without the flag and without the echo
//   (QueueLine): it is not an operation, and is refused, not waited for,
//   when there is no room.
// - A reset or the hand-off that finds the flag held flushes the drained
//   outputs without it (FinishLog): its holder will never go on, and what
//   it has written so far is all that can be saved.
// - The drain event and the periodic flush give up at once when the flag
//   is held (WriteWaiting): its holder writes what waits.
// - Another program's Block I/O call on the log's disk under way (counted
//   by driver/disk_guard.h) keeps the flag from being taken, as a holder
//   would: what comes meanwhile waits in the queue, and a reset then
//   flushes nothing.
#pragma once

#include "driver/log_file.h"
#include "driver/output.h"
#define LOGGER_CHAR16_TYPE char16_t  // the driver's CHAR16
#include "vuvovuvu/logger_protocol.h"

void InitLogLock(LOG_LOCK *Lock, EFI_TPL Tpl);
// EFI_SUCCESS with the flag taken; EFI_ACCESS_DENIED when it is held;
// EFI_UNSUPPORTED for a caller above TPL_CALLBACK. Never waits.
[[nodiscard]] EFI_STATUS TryAcquireLogLock(LOG_LOCK *Lock);
// Writes what waits (flushed with auto-flush on), then frees the flag.
void ReleaseLogLock(LOG_LOCK *Lock);

// 25 texts of a full console line (319 bytes and a line feed): far more
// than notifications write between two chances to drain, small enough to
// take from the pool with the first log.
constexpr UINTN QUEUE_BYTES = 8192;

// Any caller, in two steps: the text of Length bytes, its prefix and its
// line feed into the log. Raised to TPL_NOTIFY or above, the caller having
// run at Caller: the prefix; with a log open, the outputs of their own (the
// network) take it, Important as they tell it, and when no file has the log
// that is all; else it is queued. Done when that is all, with the status.
// Else the rest, at the caller's TPL: EFI_SUCCESS once queued (or written,
// for one too long to queue), or the failure a queued write left, for a
// caller that could write; EFI_OUT_OF_RESOURCES when it had to wait and did
// not fit whole; EFI_NOT_READY with no log; with auto-flush on, the Flush's
// status.
struct ACCEPTING {
  CHAR8 Prefix[PREFIX_BYTES];
  UINTN PrefixLength;
  EFI_STATUS Status;  // once Done
  bool Queued, CanWrite, Due, Done;
};
void QueueAccepted(const CHAR8 *Text, UINTN Length, EFI_TPL Caller, bool Important, ACCEPTING *A);
[[nodiscard]] EFI_STATUS FinishAccepted(const CHAR8 *Text, UINTN Length, ACCEPTING *A);
// At TPL_NOTIFY, from a notification or a console call of any program: one
// line that is not a client's (Size bytes with its line feed, no other), its
// time prefix and Tag before it, into the queue, for the drain to write.
// False with no log open or no room.
bool QueueLine(const CHAR8 *Tag, UINTN TagLength, const CHAR8 *Line, UINTN Size);
bool QueueEmpty();
// With auto-flush on, over half the queue, or with no periodic flush to
// bound the wait.
bool DrainDue();
// Holder only: writes what waits, in order, one Write per batch; the first
// failure, for the caller to report or keep.
[[nodiscard]] EFI_STATUS DrainQueue();
// Holder only: each drained output that is on flushed (OnlyPending: those
// with something to put out); the first failure.
[[nodiscard]] EFI_STATUS FlushOutputs(bool OnlyPending);
// Whether a drained output that is on has something to put out.
bool OutputsPending();

// Keeps a queued write's failure for the next operation to report, unless
// an older one waits that is an error or this is not (gLogger.Deferred);
// only these three touch it.
void NoteDeferred(EFI_STATUS Status);
// An operation's own failure comes first; else it reports what a queued
// write left behind, once.
[[nodiscard]] EFI_STATUS WithDeferred(EFI_STATUS Own);
// The log is gone: nothing of it is left to report on.
void ForgetDeferred();

// A log a notification opened, wrote and took away while File was being
// opened may be File's own file, written past where File stands: File must
// be opened again (gLogger.LogsTakenAway tells).
enum class PUBLISHED { Done, LogOpen, OpenAgain };
// Makes File the log unless one is open (a notification opened it while
// File was being opened), or one was taken away since LogsTakenAway was
// TakenAway: then File is closed. The name and the volume are what Query
// tells of it.
PUBLISHED PublishLog(EFI_FILE_PROTOCOL *File, const LOG_END &End, const CHAR16 *FileName, EFI_HANDLE Volume,
                     UINTN TakenAway);
// Holder only: writes what waits, takes the log away and closes it; the
// Close's status, or the device failure, with no call on the file after it.
[[nodiscard]] EFI_STATUS TakeLogAway(bool Flush);
// Holder only: a log whose device failed is taken away with no call on its
// file (its handle too is left: Close would write to the dead device); what
// waits, and what was written but never flushed, is counted refused. Query
// tells it (Lost) until CloseLog or the next log.
void AbandonFailedLog();
// What an operation that needs a log returns without one: the failure that
// took the last one away, else EFI_NOT_READY.
EFI_STATUS NoLogStatus();
void FreeQueue();

// An OS loader's ExitBootServices has begun, or has run: either way, once
// the log is closed every operation answers at once.
bool Withdrawn();
// Every operation's first look: true when it answers EFI_UNSUPPORTED at
// once, as the log is closed for an OS or the caller runs above Limit. It
// calls nothing but the raise to TPL_HIGH_LEVEL that tells the caller's
// TPL, and not even that once boot services are gone.
bool Unavailable(EFI_TPL Limit);
// A log is open: texts are accepted for the drained outputs, whichever of
// them is on.
inline bool LogIsOpen() { return gLogger.Log.Open != FALSE; }
