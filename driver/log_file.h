// The log file itself: opened for append, then an output under the queue
// (a row of driver/outputs.h), written a batch at a time, flushed and
// closed by the holder of the busy flag only. The opening is the one
// exception: its handle is not the log until it is published.
#pragma once

#include "driver/state.h"

// "[" seconds "." milliseconds "] " and "[" tag "] ".
constexpr UINTN PREFIX_BYTES = 1 + 20 + 1 + 3 + 2 + 1 + LOGGER_TAG_MAX + 2;
// The prefix of a line accepted now into Prefix (PREFIX_BYTES); its length.
// Without the client's tag for a line that is not the client's.
UINTN BuildPrefix(CHAR8 *Prefix, bool WithTag = true);

// Where an opened log file ends, for the log to go on from there.
struct LOG_END {
  UINT64 Size;       // the file's size
  UINT64 Room;       // what its volume may still take for it, the reserve kept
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

// The log file becomes the output of the log being published: at
// TPL_NOTIFY, no firmware call.
inline void StartFileOutput(EFI_FILE_PROTOCOL *File, const LOG_END &End) {
  gLogger.LogFile = File;
  gLogger.Unflushed = FALSE;
  gLogger.UnflushedLines = 0;
  gLogger.LineOpen = End.LineOpen;
  gLogger.FileSize = End.Size;
  gLogger.Room = End.Room;
}

// What the log may still take before its size limit or its volume's
// reserve, whichever is nearer.
UINT64 LogBytesLeft();

// The file's operations as an output (driver/output.h): at TPL_CALLBACK or
// below, by the holder of the busy flag.
inline bool FileOn() { return gLogger.LogFile != nullptr; }
// The batch and a text too long to queue go the same way, the batch
// without a prefix.
[[nodiscard]] EFI_STATUS FileWriteUnqueued(const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Text, UINTN Length,
                                           UINTN *Landed);
[[nodiscard]] inline EFI_STATUS FileWrite(const CHAR8 *Bytes, UINTN Size, UINTN *Landed) {
  return FileWriteUnqueued(nullptr, 0, Bytes, Size, Landed);
}
inline bool FilePending() { return gLogger.Unflushed != FALSE; }
[[nodiscard]] EFI_STATUS FileFlush();
[[nodiscard]] EFI_STATUS FileEndLine();
void FileDetach();
[[nodiscard]] EFI_STATUS FileClose(bool Flush);

// Close releases the handle whatever it returns.
void CloseAndClear(EFI_FILE_PROTOCOL *&File);

void CopyBytes(CHAR8 *Dest, const CHAR8 *From, UINTN Count);
UINTN AsciiLength(const CHAR8 *Text);
