// The log file: open for append, a line at a time, flush, close.
#include "driver/log_file.h"

#include "uefi/firmware.h"
#include "uefi/scoped.h"

EFI_FILE_PROTOCOL *gLogFile;
EFI_FILE_PROTOCOL *gBootRoot;
BOOLEAN gUnflushed;
BOOLEAN gLineOpen;
BOOLEAN gAutoFlush;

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
    gUnflushed = TRUE;
    gLineOpen = Bytes[Written - 1] != '\n';
  }
  return Status;
}

EFI_STATUS CloseOpenLine(EFI_FILE_PROTOCOL *File) {
  if (!gLineOpen) return EFI_SUCCESS;
  return WriteToLog(File, "\n", 1);
}

EFI_STATUS WriteLine(EFI_FILE_PROTOCOL *File, const CHAR8 *Text, UINTN Length) {
  EFI_STATUS Status = CloseOpenLine(File);
  if (gLineOpen) return Status;
  CHAR8 Line[LINE_BUFFER_BYTES];
  const CHAR8 *Bytes = Text;
  UINTN Size = Length;
  if (Text[Length - 1] != '\n' && Length < sizeof Line) {
    CopyBytes(Line, Text, Length);
    Line[Length] = '\n';
    Bytes = Line;
    Size = Length + 1;
  }
  const EFI_STATUS Wrote = WriteToLog(File, Bytes, Size);
  if (Succeeded(Status)) Status = Wrote;
  const EFI_STATUS Ended = CloseOpenLine(File);
  return Succeeded(Status) ? Ended : Status;
}

EFI_STATUS FlushFile(EFI_FILE_PROTOCOL *File) {
  const EFI_STATUS Status = File->Flush(File);
  if (Succeeded(Status)) gUnflushed = FALSE;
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
