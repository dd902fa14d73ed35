// The outputs under the queue: the record of operations each output is, and
// the rules they keep, so that the drain, the flushes, the close, a reset
// and the hand-off reach every output the same way. The outputs themselves
// are the rows of OutputTable (driver/outputs.h): a new output is a file of
// its own, its header and one row there.
//
// Two kinds, by what feeds them (LOG_OUTPUT::Feed):
// - FEED::Accepted gets the caller's text as it is accepted, before it is
//   queued, at the caller's TPL and with or without a log (the console
//   echo). Only On and Write are called; the other operations and Counters
//   are null. One that keeps the log with a backlog of its own (the
//   network: its lines carry no prefix but their importance and moment)
//   has Take instead of Write, called with each text an open log accepts,
//   echoed or not, and with the line's importance; it is called at the
//   moment of acceptance, so it stamps the lines itself. Its Detach, at
//   TPL_NOTIFY with no firmware call, ends its part in the log (what it
//   keeps is still sent); when it takes a text and no file has the log, the
//   queue does not get it.
// - FEED::Drained gets what the queue holds, in the order it was accepted,
//   from the holder of the busy flag at TPL_CALLBACK or below (the log
//   file; an output with a backlog of its own keeps what it takes there and
//   sends it when it may).
// The rules every output keeps, and its callers with it:
// - An operation is called at Tpl or below, never above: an output says
//   the highest TPL its device allows. A drained one's are called by the
//   flag's holder only, so never two at once, nor from a notification that
//   interrupted one; they may call firmware services up to Tpl. The one
//   exception: a reset or the hand-off that finds the flag held calls
//   Flush without it (the holder will never go on), so Flush must leave
//   the output whole even in the middle of any other of its operations.
// - No operation but On, Detach and Close is called on an output that is
//   off. On turns true only when a log is published; an output turns
//   itself off when its device may not be called again (a pulled stick, a
//   device that stopped answering) and from then on makes no call on it.
//   A log may be open with any drained output off, the file among them:
//   whether a log is open is the serializer's to say (LogIsOpen), not any
//   output's.
// - Write gets whole lines, each with its line feed (a drained batch), or
//   the caller's text with its NUL at Bytes[Size] (an accepted one).
//   *Landed is the bytes of Bytes that reached the output; an output counts
//   in its own Counters what it put out and the lines it could not, so the
//   caller counts only lines it never handed over (no room to wait). The
//   counters are cleared when a log is published. The status is the first
//   error, else the first warning (KeepFailure), for the serializer to
//   report once (a deferred failure).
// - WriteUnqueued is the one exception to whole lines: a text too long for
//   the queue, handed over as its prefix and its text, a line at a time
//   when there is a prefix; the output adds the line feed it lacks. After
//   one that failed (a warning put its line out whole), the text's later
//   lines are not handed over.
// - A drained output that took bytes it has not yet put out whole (a file
//   not flushed, a backlog not sent) says so in Pending; Flush puts them out.
// - EndLine, called while the log is still ours, finishes what a failed
//   Write left half done (a line without its line feed), so the next log's
//   first line cannot join it.
// - Detach is called at TPL_NOTIFY, with no firmware call, the moment the
//   log is taken away: the output sets aside what it holds for that log and
//   is off, so a log published right after starts clean. Close, later and
//   at Tpl or below, puts out what was set aside when Flush (else it may
//   drop it) and lets it go; with nothing set aside it makes no call and
//   succeeds. Its status is CloseLog's.
// - The driver's own console output is marked Own, and tells the text it is
//   handing the console now (EchoIsShowing): a capture of the console tells
//   the driver's echo from a text it should log, and never logs a line
//   twice, while a notification's own text in the middle of an echo is
//   still told apart.
#pragma once

#include "uefi/efi.h"

// What an output put out and could not, since its log was published.
struct OUTPUT_COUNTERS {
  UINT64 Written;  // bytes that reached it: texts, prefixes and line feeds
  UINT64 Refused;  // lines of the log it did not put out whole
};

enum class FEED : UINT8 { Accepted, Drained };

struct LOG_OUTPUT {
  FEED Feed;
  BOOLEAN Own;  // the driver's own console output
  EFI_TPL Tpl;  // the highest TPL any of its operations may be called at
  OUTPUT_COUNTERS *Counters;
  // Whether it takes texts now.
  bool (*On)();
  EFI_STATUS (*Write)(const CHAR8 *Bytes, UINTN Size, UINTN *Landed);
  EFI_STATUS (*WriteUnqueued)(const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Text, UINTN Length, UINTN *Landed);
  bool (*Pending)();
  EFI_STATUS (*Flush)();
  EFI_STATUS (*EndLine)();
  void (*Detach)();
  EFI_STATUS (*Close)(bool Flush);
  // An accepted output that keeps the log, not only shows it.
  void (*Take)(const CHAR8 *Text, UINTN Length, bool Important);
};

// Whether String is the text the echo is handing the console at this
// moment. Any TPL, no firmware call.
bool EchoIsShowing(const CHAR16 *String);

// Of calls made one after another, the first error, else the first warning:
// an error refused lines, which a warning before it must not hide.
inline void KeepFailure(EFI_STATUS &First, EFI_STATUS Status) {
  if (First == EFI_SUCCESS || (!EFI_ERROR(First) && EFI_ERROR(Status))) First = Status;
}

// Past the line of Text that starts at From: its line feed, or Length.
inline UINTN LineEnd(const CHAR8 *Text, UINTN From, UINTN Length) {
  while (From < Length && Text[From++] != '\n') {
  }
  return From;
}

// The line feeds among Size bytes, counted by words (driver/log_file.cpp).
UINTN LineFeeds(const CHAR8 *Bytes, UINTN Size);

// The lines of Text (Length > 0) from From on, as an output gets them: a
// missing last line feed ends one too.
inline UINTN LinesFrom(const CHAR8 *Text, UINTN From, UINTN Length) {
  return (Text[Length - 1] != '\n' ? 1 : 0) + LineFeeds(Text + From, Length - From);
}
