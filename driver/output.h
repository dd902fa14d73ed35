// The outputs under the queue: one record of operations per output, and the
// table of them, so that the drain, the flushes, the close, a reset and the
// hand-off reach every output the same way and a new output is a file of
// its own and one row here.
//
// Two kinds, by what feeds them (LOG_OUTPUT::Feed):
// - FEED::Accepted gets the caller's text as it is accepted, before it is
//   queued, at the caller's TPL and with or without a log (the console
//   echo). Only On and Write are called; the other operations are null.
// - FEED::Drained gets what the queue holds, in the order it was accepted,
//   from the holder of the busy flag at TPL_CALLBACK or below (the log
//   file; an output with a backlog of its own keeps what it takes there and
//   sends it when it may).
// The rules every output keeps, and its callers with it:
// - An operation is called at Tpl or below, never above: an output says
//   the highest TPL its device allows. A drained one's are called by the
//   flag's holder only, so never two at once, nor from a notification that
//   interrupted one; they may call firmware services up to Tpl.
// - No operation but On is called on an output that is off. On turns true
//   only when a log is published; an output turns itself off when its
//   device may not be called again (a pulled stick, a device that stopped
//   answering) and from then on holds no handle and makes no call.
//   A log may be open with any drained output off, the file among them:
//   whether a log is open is the serializer's to say (LogIsOpen), not any
//   output's.
// - Write gets whole lines, each with its line feed (a drained batch), or
//   the caller's text with its NUL at Bytes[Size] (an accepted one).
//   *Landed is the bytes that reached the output whole; an output counts in
//   its own Counters what it put out and the lines it could not, so the
//   caller counts only lines it never handed over (no room to wait). The
//   counters are cleared when a log is published. The status is the first
//   failure, for the serializer to report once (a deferred failure).
// - WriteUnqueued is the one exception to whole lines: a text too long for
//   the queue, handed over as its prefix and its text, a line at a time
//   when there is a prefix; the output adds the line feed it lacks.
// - A drained output that took bytes it has not yet put out whole (a file
//   not flushed, a backlog not sent) says so in Pending; Flush puts them out.
// - EndLine, called while the log is still ours, finishes what a failed
//   Write left half done (a line without its line feed), so the next log's
//   first line cannot join it. Close, after the log is taken away, puts out
//   what it kept when Flush (else it may drop it), lets its handles go and
//   turns the output off; its status is CloseLog's.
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
  EFI_STATUS (*Close)(bool Flush);
};

// The console echo: at the caller's TPL, up to TPL_NOTIFY.
extern const LOG_OUTPUT gEchoOutput;
// The log file: file services, at TPL_CALLBACK or below.
extern const LOG_OUTPUT gFileOutput;

// Every output, in the order each text reaches them: the echo first, as
// the caller waits for it; then the drained ones, in the order they are
// written.
inline constexpr const LOG_OUTPUT *OutputTable[] = {&gEchoOutput, &gFileOutput};

// Whether String is the text the echo is handing the console at this
// moment. Any TPL, no firmware call.
bool EchoIsShowing(const CHAR16 *String);
