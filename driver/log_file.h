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

// Creates or opens FileName under Root for reading and writing, at its end
// so an existing log is appended to; *LineOpen tells whether it ends inside
// a line. *File and *LineOpen are written only on success.
[[nodiscard]] EFI_STATUS OpenLogFileForAppend(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, EFI_FILE_PROTOCOL **File,
                                              BOOLEAN *LineOpen);

// One Write of Size bytes; fewer stored back than asked is a failure, and
// leaves the line open when what landed stops inside one.
[[nodiscard]] EFI_STATUS WriteToLog(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size);

// Ends a line a Write left open; nothing to do when none is.
[[nodiscard]] EFI_STATUS CloseOpenLine(EFI_FILE_PROTOCOL *File);

// A prefix, a text of Length bytes and, when it lacks one, its line feed.
// A line an earlier Write left open is ended first, and nothing is written
// when that could not be done; a line cut short is ended. The first failure
// is the result; *Landed the bytes of Text that reached the file.
[[nodiscard]] EFI_STATUS WriteLine(EFI_FILE_PROTOCOL *File, const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Text,
                                   UINTN Length, UINTN *Landed);

[[nodiscard]] EFI_STATUS FlushFile(EFI_FILE_PROTOCOL *File);

// Close releases the handle whatever it returns.
void CloseAndClear(EFI_FILE_PROTOCOL *&File);

void CopyBytes(CHAR8 *Dest, const CHAR8 *From, UINTN Count);
UINTN AsciiLength(const CHAR8 *Text);
