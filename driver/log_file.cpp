// The log file: open for append, a line at a time, flush, close.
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

// One Write; never trusts more than was handed over.
EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size, UINTN *Written) {
  UINTN Done = Size;
  EFI_STATUS Status = File->Write(File, &Done, Bytes);
  if (Done > Size) Done = Size;
  *Written = Done;
  if (Succeeded(Status) && Done != Size) Status = EFI_DEVICE_ERROR;
  return Status;
}

}  // namespace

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

EFI_STATUS WriteToLog(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size) {
  UINTN Written = 0;
  const EFI_STATUS Status = WriteAll(File, Bytes, Size, &Written);
  // Whatever part reached the file is due a flush, by auto-flush or the
  // periodic one.
  if (Written > 0) {
    gLogger.Info.Written += Written;
    gLogger.Unflushed = TRUE;
    gLogger.LineOpen = Bytes[Written - 1] != '\n';
  }
  return Status;
}

EFI_STATUS CloseOpenLine(EFI_FILE_PROTOCOL *File) {
  if (!gLogger.LineOpen) return EFI_SUCCESS;
  return WriteToLog(File, "\n", 1);
}

EFI_STATUS WriteLine(EFI_FILE_PROTOCOL *File, const CHAR8 *Prefix, UINTN PrefixLength, const CHAR8 *Text, UINTN Length,
                     UINTN *Landed) {
  *Landed = 0;
  EFI_STATUS Status = CloseOpenLine(File);
  if (gLogger.LineOpen) return Status;
  EFI_STATUS Wrote = PrefixLength > 0 ? WriteToLog(File, Prefix, PrefixLength) : EFI_SUCCESS;
  if (Succeeded(Wrote)) {
    const UINT64 Before = gLogger.Info.Written;
    Wrote = WriteToLog(File, Text, Length);
    *Landed = static_cast<UINTN>(gLogger.Info.Written - Before);
  }
  if (Succeeded(Status)) Status = Wrote;
  const EFI_STATUS Ended = CloseOpenLine(File);
  return Succeeded(Status) ? Ended : Status;
}

UINTN BuildPrefix(CHAR8 *Prefix) {
  CHAR8 *Out = Prefix;
  if ((gLogger.Prefixes & LOGGER_PREFIX_TIME) != 0) {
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
  if ((gLogger.Prefixes & LOGGER_PREFIX_TAG) != 0) {
    *Out++ = '[';
    for (const CHAR8 *T = gLogger.Tag; *T != '\0'; ++T) *Out++ = *T;
    *Out++ = ']';
    *Out++ = ' ';
  }
  return static_cast<UINTN>(Out - Prefix);
}

EFI_STATUS FlushFile(EFI_FILE_PROTOCOL *File) {
  const EFI_STATUS Status = File->Flush(File);
  if (Succeeded(Status)) gLogger.Unflushed = FALSE;
  return Status;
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

UINTN AsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') ++Length;
  return Length;
}
