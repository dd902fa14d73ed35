// The log file, an output under the queue: opened for append, written a
// batch at a time, flushed and closed.
#include "driver/log_file.h"

#include "driver/clock.h"
#include "print/print.h"

#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "volume/volume.h"

namespace {

constexpr UINT64 kOpenMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
static_assert(kOpenMode == 0x8000000000000003ull, "open mode");

// Notes a status that says the file's device failed; returns it.
EFI_STATUS Noted(EFI_STATUS Status) {
  constexpr UINT32 kDeviceFailures = 1u << 7 | 1u << 10 | 1u << 12 | 1u << 13 | 1u << 18;
  const UINTN Code = Status & ~EFI_ERROR_BIT;
  if (EFI_ERROR(Status) && Code < 32 && (kDeviceFailures >> Code & 1) != 0 && Succeeded(gLogger.FileFailure))
    gLogger.FileFailure = Status;
  return Status;
}

// Where the file ends, and whether inside a line: an earlier run's Write
// stopped short. The file is left at its end; an error means it may not be.
EFI_STATUS FindEnd(EFI_FILE_PROTOCOL *File, LOG_END *End) {
  End->LineOpen = FALSE;
  EFI_STATUS Status = File->GetPosition(File, &End->Size);
  if (!Succeeded(Status) || End->Size == 0) return Status;
  Status = File->SetPosition(File, End->Size - 1);
  if (!Succeeded(Status)) return Status;
  CHAR8 Last = '\n';
  UINTN One = 1;
  // A byte that cannot be read tells nothing; the file is put back at its end.
  if (!Succeeded(File->Read(File, &One, &Last)) || One != 1) return File->SetPosition(File, EFI_FILE_POSITION_END);
  End->LineOpen = Last != '\n';
  return EFI_SUCCESS;
}

// The free space of File's volume above the reserve. A volume that does not
// tell its free space has no reserve.
UINT64 RoomOn(EFI_FILE_PROTOCOL *File) {
  alignas(8) UINT8 Buffer[SIZE_OF_EFI_FILE_SYSTEM_INFO + 64];
  UINTN Size = sizeof Buffer;
  if (!Succeeded(File->GetInfo(File, &EFI_FILE_SYSTEM_INFO_ID, &Size, Buffer))) return ~0ull;
  const auto *Info = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(Buffer);
  const UINT64 Block = Info->BlockSize != 0 ? Info->BlockSize : 1;
  const UINT64 Reserve = ((Info->VolumeSize / 20 < RESERVE_MAX ? Info->VolumeSize / 20 : RESERVE_MAX) + Block - 1) /
                         Block * Block;
  return Info->FreeSpace > Reserve ? Info->FreeSpace - Reserve : 0;
}

// One Write; never trusts more than was handed over. One that stopped short
// failed, whatever it says: a warning would pass for a text taken.
EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size, UINTN *Written) {
  *Written = 0;
  if (!Succeeded(gLogger.FileFailure)) return gLogger.FileFailure;
  UINTN Done = Size;
  EFI_STATUS Status = Noted(File->Write(File, &Done, Bytes));
  if (Done > Size) Done = Size;
  *Written = Done;
  if (SucceededOrWarned(Status) && Done != Size) Status = EFI_DEVICE_ERROR;
  return Status;
}

// Renames File to Leaf in its directory.
EFI_STATUS Rename(EFI_FILE_PROTOCOL *File, const CHAR16 *Leaf) {
  alignas(8) UINT8 Buffer[SIZE_OF_EFI_FILE_INFO + 2 * (LOGGER_FILE_NAME_CHARS + 3)];
  UINTN Size = sizeof Buffer;
  EFI_STATUS Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, Buffer);
  if (!Succeeded(Status)) return Status;
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
  UINTN I = 0;
  for (; Leaf[I] != u'\0'; ++I) Info->FileName[I] = Leaf[I];
  Info->FileName[I] = u'\0';
  Info->Size = SIZE_OF_EFI_FILE_INFO + 2 * (I + 1);
  return File->SetInfo(File, &EFI_FILE_INFO_ID, Info->Size, Buffer);
}

// The log file becomes NAME.1 (NAME.1 NAME.2, and so on; the one past Keep
// is deleted) and a new NAME is begun, under the volume's root. The log is
// closed first, which puts it on the disk. A rename that fails leaves the
// log appending to NAME, its failure the result; a NAME that cannot be
// opened again leaves the log without a file, and it goes as it does when
// its device fails.
EFI_STATUS RotateLog() {
  ScopedFile Root;
  bool HasFileSystem = false;
  EFI_STATUS Status = OpenVolumeRoot(gLogger.LogVolume, &Root, &HasFileSystem);
  if (!Succeeded(Status)) return Status;
  // The log keeps the closed handle until a new one is there: a failure
  // leaves it to be taken away with no call on it.
  Status = Noted(gLogger.LogFile->Close(gLogger.LogFile));
  CHAR16 Name[LOGGER_FILE_NAME_CHARS + 3];
  UINTN Base = 0, Leaf = 0;
  for (; gLogger.Log.FileName[Base] != u'\0'; ++Base) {
    Name[Base] = gLogger.Log.FileName[Base];
    if (Name[Base] == u'\\') Leaf = Base + 1;
  }
  Name[Base] = u'.';
  Name[Base + 2] = u'\0';
  for (UINT32 K = gLogger.Keep + 1; K-- > 0 && Succeeded(gLogger.FileFailure);) {
    // NAME.K, or NAME; then NAME.K+1, the name it moves to.
    Name[Base] = K > 0 ? u'.' : u'\0';
    Name[Base + 1] = static_cast<CHAR16>(u'0' + K);
    EFI_FILE_PROTOCOL *Old = nullptr;
    // One not there has nothing to move. A Delete closes the file; one that
    // fails leaves it, and the renames onto its name fail, NAME's too.
    EFI_STATUS Moved = Noted(Root.Get()->Open(Root.Get(), &Old, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0));
    Name[Base] = u'.';
    Name[Base + 1] = static_cast<CHAR16>(u'1' + K);
    if (Succeeded(Moved) && K == gLogger.Keep) {
      (void)Old->Delete(Old);
    } else if (Succeeded(Moved)) {
      Moved = Rename(Old, Name + Leaf);
      CloseAndClear(Old);
    }
    if (K == 0) Status = Moved;
  }
  Name[Base] = u'\0';
  LOG_END End{};
  EFI_FILE_PROTOCOL *New = nullptr;
  const EFI_STATUS Reopened = Succeeded(gLogger.FileFailure) ? Noted(OpenLogFileForAppend(Root.Get(), Name, &New, &End))
                                                             : gLogger.FileFailure;
  if (!Succeeded(Reopened)) {
    gLogger.FileFailure = Reopened;
    return Reopened;
  }
  gLogger.LogFile = New;
  gLogger.FileSize = End.Size;
  gLogger.Room = End.Room;
  gLogger.LineOpen = End.LineOpen;
  return Status;
}

UINT64 ToLimit() {
  if (gLogger.LimitBytes == 0) return ~0ull;
  return gLogger.FileSize < gLogger.LimitBytes ? gLogger.LimitBytes - gLogger.FileSize : 0;
}

// One Write of Size bytes, when the volume's reserve and the size limit
// allow it: what would take the reserve, or pass the limit with rotation
// off, is refused with EFI_VOLUME_FULL before any of it is written (a
// batch's caller then tries its lines one by one). At the limit with
// rotation on, the lines that fit go, then the file is rotated and the rest
// goes to the new one; a line longer than the limit is refused. A line's
// own end, one byte, always goes: else the line would stay open for good.
// Fewer bytes stored back than asked is a failure, and leaves the line open
// when what landed stops inside one. *Put: the bytes that landed.
EFI_STATUS WriteToLog(const CHAR8 *Bytes, UINTN Size, UINTN *Put) {
  *Put = 0;
  for (;;) {
    UINTN Fits = Size;
    if (Size > 1 && Size > LogBytesLeft()) {
      if (ToLimit() >= gLogger.Room || gLogger.Keep == 0 || gLogger.LineOpen) return EFI_VOLUME_FULL;
      Fits = static_cast<UINTN>(LogBytesLeft());
      while (Fits > 0 && Bytes[Fits - 1] != '\n') --Fits;
      if (Fits == 0) {
        if (gLogger.FileSize == 0) return EFI_VOLUME_FULL;
        const EFI_STATUS Rotated = RotateLog();
        if (!Succeeded(Rotated)) return Rotated;
        continue;
      }
    }
    UINTN Written = 0;
    const EFI_STATUS Status = WriteAll(gLogger.LogFile, Bytes, Fits, &Written);
    // Whatever part reached the file is due a flush, by auto-flush or the
    // periodic one.
    if (Written > 0) {
      *Put += Written;
      gLogger.FileCounters.Written += Written;
      gLogger.FileSize += Written;
      gLogger.Room = gLogger.Room > Written ? gLogger.Room - Written : 0;
      gLogger.Unflushed = TRUE;
      gLogger.LineOpen = Bytes[Written - 1] != '\n';
      gLogger.UnflushedLines += LinesFrom(Bytes, 0, Written);
    }
    if (!Succeeded(Status) || Fits == Size) return Status;
    Bytes += Fits;
    Size -= Fits;
  }
}

// Ends a line a Write left open; nothing to do when none is.
EFI_STATUS CloseOpenLine() {
  if (!gLogger.LineOpen) return EFI_SUCCESS;
  UINTN Put = 0;
  return WriteToLog("\n", 1, &Put);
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
    KeepFailure(First, Wrote);
    bool LineByLine = false;
    // A prefix that warned is in the file whole (a short one failed): its
    // text follows.
    for (UINTN To = Size; SucceededOrWarned(Wrote) && From < Size; To = LineEnd(Bytes, From, Size)) {
      const EFI_STATUS Status = WriteToLog(Bytes + From, To - From, &Put);
      KeepFailure(First, Status);
      *Landed += Put;
      From += Put;
      // A line that warned is in the file whole: the next one goes.
      if (EFI_ERROR(Status) && (LineByLine || Status != EFI_VOLUME_FULL || gLogger.LineOpen ||
                                (From == 0 && LineEnd(Bytes, 0, Size) == Size)))
        break;
      LineByLine = LineByLine || !Succeeded(Status);
    }
    KeepFailure(First, CloseOpenLine());
  }
  if (!Succeeded(First)) {
    const bool LastWhole = From == Size && !gLogger.LineOpen;
    gLogger.FileCounters.Refused += LinesFrom(Bytes, From, Size) - (Bytes[Size - 1] != '\n' && LastWhole ? 1 : 0);
  }
  return First;
}

UINT64 LogBytesLeft() { return ToLimit() < gLogger.Room ? ToLimit() : gLogger.Room; }

EFI_STATUS FileFlush() {
  if (!Succeeded(gLogger.FileFailure)) return gLogger.FileFailure;
  const EFI_STATUS Status = Noted(gLogger.LogFile->Flush(gLogger.LogFile));
  if (Succeeded(Status)) gLogger.Unflushed = FALSE, gLogger.UnflushedLines = 0;
  return Status;
}

void FileDetach() {
  // A failed device's handle is left as it is: its Close would write to
  // it. The lines never flushed there are in doubt, so refused.
  if (!Succeeded(gLogger.FileFailure)) {
    gLogger.FileCounters.Refused += gLogger.UnflushedLines;
    gLogger.LogFile = nullptr;
    gLogger.FileFailure = EFI_SUCCESS;
  }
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
                                LOG_END *End) {
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Opened, FileName, kOpenMode, 0);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (!Succeeded(Status)) return Status;
  // Writing from offset 0 would mix this run into the old bytes; a file we
  // cannot position at its end is not used at all.
  Status = Opened->SetPosition(Opened, EFI_FILE_POSITION_END);
  if (Succeeded(Status)) Status = FindEnd(Opened, End);
  if (!Succeeded(Status)) return Status;
  End->Room = RoomOn(Opened);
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

constexpr UINT64 kEveryByte = 0x0101010101010101ull;

// Every batch is counted: whole words inside the bytes, then a byte a turn,
// so nothing outside them is read. A byte of a word xor line feeds is zero
// where one was; the test marks exactly those bytes (no carry crosses a
// byte), and a multiplication adds up the marks.
UINTN LineFeeds(const CHAR8 *Bytes, UINTN Size) {
  constexpr UINT64 kLow7 = kEveryByte * 0x7F;
  UINTN Count = 0;
  UINTN I = 0;
  for (; Size - I >= 8; I += 8) {
    UINT64 Word;
    __builtin_memcpy(&Word, Bytes + I, sizeof Word);
    Word ^= kEveryByte * '\n';
    const UINT64 Marks = ~(((Word & kLow7) + kLow7) | Word | kLow7) >> 7;
    Count += static_cast<UINTN>((Marks * kEveryByte) >> 56);
  }
  for (; I < Size; ++I) Count += Bytes[I] == '\n';
  return Count;
}

// A line not echoed whole is counted here: a byte a turn up to an aligned
// word, then whole words until one holds the NUL. An aligned word never
// spans two pages, so the bytes after the NUL in its word cannot fault; the
// address sanitizer is told so.
__attribute__((no_sanitize("address"))) UINTN AsciiLength(const CHAR8 *Text) {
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
