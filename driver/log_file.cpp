// The log file, an output under the queue: opened for append, written a
// batch at a time, flushed and closed.
#include "driver/log_file.h"

#include "driver/clock.h"
#include "print/print.h"

#include "uefi/firmware.h"
#include "uefi/scoped.h"

namespace {

constexpr UINT64 kOpenMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
static_assert(kOpenMode == 0x8000000000000003ull, "open mode");

// Whether the file, at its end, ends inside a line: an earlier run's Write
// stopped short. The file is left at its end; an error means it may not be.
EFI_STATUS EndsInsideALine(EFI_FILE_PROTOCOL *File, BOOLEAN *LineOpen) {
  *LineOpen = FALSE;
  UINT64 Size = 0;
  EFI_STATUS Status = File->GetPosition(File, &Size);
  if (!Succeeded(Status) || Size == 0) return Status;
  Status = File->SetPosition(File, Size - 1);
  if (!Succeeded(Status)) return Status;
  CHAR8 Last = '\n';
  UINTN One = 1;
  // A byte that cannot be read tells nothing; the file is put back at its end.
  if (!Succeeded(File->Read(File, &One, &Last)) || One != 1) return File->SetPosition(File, EFI_FILE_POSITION_END);
  *LineOpen = Last != '\n';
  return EFI_SUCCESS;
}

// One Write; never trusts more than was handed over. One that stopped short
// failed, whatever it says: a warning would pass for a text taken.
EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size, UINTN *Written) {
  UINTN Done = Size;
  EFI_STATUS Status = File->Write(File, &Done, Bytes);
  if (Done > Size) Done = Size;
  *Written = Done;
  if (SucceededOrWarned(Status) && Done != Size) Status = EFI_DEVICE_ERROR;
  return Status;
}

// One Write of Size bytes; fewer stored back than asked is a failure, and
// leaves the line open when what landed stops inside one. *Put: the bytes
// that landed.
EFI_STATUS WriteToLog(const CHAR8 *Bytes, UINTN Size, UINTN *Put) {
  const EFI_STATUS Status = WriteAll(gLogger.LogFile, Bytes, Size, Put);
  // Whatever part reached the file is due a flush, by auto-flush or the
  // periodic one.
  if (*Put > 0) {
    gLogger.FileCounters.Written += *Put;
    gLogger.Unflushed = TRUE;
    gLogger.LineOpen = Bytes[*Put - 1] != '\n';
  }
  return Status;
}

// Ends a line a Write left open; nothing to do when none is.
EFI_STATUS CloseOpenLine() {
  if (!gLogger.LineOpen) return EFI_SUCCESS;
  UINTN Put = 0;
  return WriteToLog("\n", 1, &Put);
}

void Keep(EFI_STATUS &First, EFI_STATUS Status) {
  if (Succeeded(First)) First = Status;
}

}  // namespace

// The prefix, then the text in one Write. When the volume is too full for
// it, the lines from the first one not in the file go a Write each until
// one does not fit: every line the disk can hold lands, whole and in
// order; not after a Write that stopped inside a line, nor for a text of
// one line that did not fit, as that Write was the same. A line an earlier
// Write left open is ended first, and nothing is written when that could
// not be done; a line cut short is ended, and so is a text without its
// line feed. The lines not in the file whole are refused: those past what
// landed, and the last when its line feed is not there. The first failure
// is the result.
EFI_STATUS FileWriteUnqueued(const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Bytes, UINTN Size, UINTN *Landed) {
  *Landed = 0;
  EFI_STATUS First = CloseOpenLine();
  UINTN From = 0;  // the first byte of Bytes not in the file
  if (!gLogger.LineOpen) {
    UINTN Put = 0;
    const EFI_STATUS Wrote = PrefixLength > 0 ? WriteToLog(Prefix, PrefixLength, &Put) : EFI_SUCCESS;
    Keep(First, Wrote);
    bool LineByLine = false;
    for (UINTN To = Size; Succeeded(Wrote) && From < Size; To = LineEnd(Bytes, From, Size)) {
      const EFI_STATUS Status = WriteToLog(Bytes + From, To - From, &Put);
      Keep(First, Status);
      *Landed += Put;
      From += Put;
      if (!Succeeded(Status) && (LineByLine || Status != EFI_VOLUME_FULL || gLogger.LineOpen ||
                                 (From == 0 && LineEnd(Bytes, 0, Size) == Size)))
        break;
      LineByLine = LineByLine || !Succeeded(Status);
    }
    Keep(First, CloseOpenLine());
  }
  if (!Succeeded(First)) {
    const bool LastWhole = From == Size && !gLogger.LineOpen;
    gLogger.FileCounters.Refused += LinesFrom(Bytes, From, Size) - (Bytes[Size - 1] != '\n' && LastWhole ? 1 : 0);
  }
  return First;
}

EFI_STATUS FileFlush() {
  const EFI_STATUS Status = gLogger.LogFile->Flush(gLogger.LogFile);
  if (Succeeded(Status)) gLogger.Unflushed = FALSE;
  return Status;
}

void FileDetach() {
  gLogger.ClosingFile = gLogger.LogFile;
  gLogger.LogFile = nullptr;
  gLogger.Unflushed = FALSE;
}

EFI_STATUS FileClose(bool Flush) {
  EFI_FILE_PROTOCOL *const File = gLogger.ClosingFile;
  if (File == nullptr) return EFI_SUCCESS;
  gLogger.ClosingFile = nullptr;
  // Close reports what matters; a failed flush shows up there or is lost
  // with the handle either way.
  if (Flush) (void)File->Flush(File);
  return File->Close(File);
}

EFI_STATUS FileEndLine() { return CloseOpenLine(); }

EFI_STATUS OpenLogFileForAppend(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, EFI_FILE_PROTOCOL **File,
                                BOOLEAN *LineOpen) {
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Opened, FileName, kOpenMode, 0);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (!Succeeded(Status)) return Status;
  // Writing from offset 0 would mix this run into the old bytes; a file we
  // cannot position at its end is not used at all.
  Status = Opened->SetPosition(Opened, EFI_FILE_POSITION_END);
  if (Succeeded(Status)) Status = EndsInsideALine(Opened, LineOpen);
  if (!Succeeded(Status)) return Status;
  *File = Owner.Release();
  return EFI_SUCCESS;
}

UINTN BuildPrefix(CHAR8 *Prefix, bool WithTag) {
  CHAR8 *Out = Prefix;
  if ((gLogger.Settings.Prefixes & LOGGER_PREFIX_TIME) != 0) {
    // The milliseconds' digits, at least four, split three from the end:
    // "[sssss.mmm] " with the seconds padded to five places.
    CHAR8 Digits[20];
    UINTN Count = 0;
    UINT64 Value = MillisecondsSinceStart();
    do {
      const UINT64 Tenth = TenthOf(Value);
      Digits[Count++] = static_cast<CHAR8>('0' + (Value - 10 * Tenth));
      Value = Tenth;
    } while (Value != 0 || Count < 4);
    *Out++ = '[';
    for (UINTN I = Count; I < 8; ++I) *Out++ = ' ';
    while (Count > 3) *Out++ = Digits[--Count];
    *Out++ = '.';
    while (Count > 0) *Out++ = Digits[--Count];
    *Out++ = ']';
    *Out++ = ' ';
  }
  if (WithTag && (gLogger.Settings.Prefixes & LOGGER_PREFIX_TAG) != 0) {
    *Out++ = '[';
    for (const CHAR8 *T = gLogger.Settings.Tag; *T != '\0'; ++T) *Out++ = *T;
    *Out++ = ']';
    *Out++ = ' ';
  }
  return static_cast<UINTN>(Out - Prefix);
}

void CloseAndClear(EFI_FILE_PROTOCOL *&File) {
  if (File == nullptr) return;
  // Close always releases the handle; its status has no use to the callers.
  (void)File->Close(File);
  File = nullptr;
}

// Every line is copied, so 16 bytes a turn where there are 16.
__attribute__((noinline)) void CopyBytes(CHAR8 *Dest, const CHAR8 *From, UINTN Count) {
  UINTN I = 0;
  for (; Count - I >= 16; I += 16) {
    UINT64 Words[2];
    __builtin_memcpy(Words, From + I, sizeof Words);
    __builtin_memcpy(Dest + I, Words, sizeof Words);
  }
  for (; I < Count; ++I) Dest[I] = From[I];
}

// A line not echoed whole is counted here: a byte a turn up to an aligned
// word, then whole words until one holds the NUL. An aligned word never
// spans two pages, so the bytes after the NUL in its word cannot fault; the
// address sanitizer is told so.
__attribute__((no_sanitize("address"))) UINTN AsciiLength(const CHAR8 *Text) {
  constexpr UINT64 kEveryByte = 0x0101010101010101ull;
  UINTN Length = 0;
  for (; (reinterpret_cast<UINTN>(Text + Length) & 7) != 0; ++Length)
    if (Text[Length] == '\0') return Length;
  for (;; Length += 8) {
    UINT64 Word;
    __builtin_memcpy(&Word, Text + Length, sizeof Word);
    if (((Word - kEveryByte) & ~Word & kEveryByte * 0x80) != 0) break;
  }
  while (Text[Length] != '\0') ++Length;
  return Length;
}
