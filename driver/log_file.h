// The log file itself: opened for append, written a line at a time with its
// line end, flushed and closed. Every function here calls file services:
// for the holder of the busy flag only (driver/serializer.h), but for the
// opening, whose handle is not the log until it is published.
#pragma once

#include "driver/state.h"

// "[" seconds "." milliseconds "] " and "[" tag "] ".
constexpr UINTN PREFIX_BYTES = 1 + 20 + 1 + 3 + 2 + 1 + LOGGER_TAG_MAX + 2;
// The prefix of a line accepted now into Prefix (PREFIX_BYTES); its length.
UINTN BuildPrefix(CHAR8 *Prefix);

// Where an opened log file ends, for the log to go on from there.
struct LOG_END {
  UINT64 Size;       // the file's size
  UINT64 Room;       // what its volume may still take for it (the reserve kept)
  BOOLEAN LineOpen;  // it ends inside a line: an earlier run's Write stopped short
};
// The volume's reserve, which the log never takes: its last 1 MiB, or its
// last 5 % when that is smaller, in whole blocks.
constexpr UINT64 RESERVE_MAX = 1u << 20;
constexpr UINT32 ROTATED_MAX = 9;  // NAME.1 to NAME.9: one digit

// Creates or opens FileName under Root for reading and writing, at its end
// so an existing log is appended to. *File and *End are written only on
// success.
[[nodiscard]] EFI_STATUS OpenLogFileForAppend(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, EFI_FILE_PROTOCOL **File,
                                              LOG_END *End);

// Writes Size bytes to the log in one Write, or in as few as its size limit
// and its volume's reserve allow, cut at line ends: what would pass the
// reserve, or the limit with rotation off, is refused with EFI_VOLUME_FULL
// before any of it is written; at the limit with rotation on the file is
// rotated (RotateLog) and the rest goes to the new one. Fewer bytes stored
// back than asked is a failure, and leaves the line open when what landed
// stops inside one. Holder only.
[[nodiscard]] EFI_STATUS WriteToLog(const CHAR8 *Bytes, UINTN Size);

// Ends a line a Write left open; nothing to do when none is.
[[nodiscard]] EFI_STATUS CloseOpenLine();

// A prefix, a text of Length bytes and, when it lacks one, its line feed.
// A line an earlier Write left open is ended first, and nothing is written
// when that could not be done; a line cut short is ended. The first failure
// is the result; *Landed the bytes of Text that reached the file.
[[nodiscard]] EFI_STATUS WriteLine(const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Text, UINTN Length,
                                   UINTN *Landed);

// What the log may still take before its size limit or its volume's
// reserve, whichever is nearer.
UINT64 LogBytesLeft();

[[nodiscard]] EFI_STATUS FlushFile(EFI_FILE_PROTOCOL *File);

// Close releases the handle whatever it returns.
void CloseAndClear(EFI_FILE_PROTOCOL *&File);

void CopyBytes(CHAR8 *Dest, const CHAR8 *From, UINTN Count);
UINTN AsciiLength(const CHAR8 *Text);
