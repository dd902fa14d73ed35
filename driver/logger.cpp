// The driver's main module: entry point, the logging protocol's five
// operations, the busy lock and the unload handler.
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "driver/driver.h"

#include "print/console.h"
#include "scoped.h"
#include "volume/volume.h"

LOGGER_STATE gLogger;

const LOGGER_PROTOCOL gLoggerProtocol = {
    "VuvovuvuDriver", "1.0.45v1", OpenLog, SetAutoFlush, WriteLog, FlushLog, CloseLog,
};

namespace {

constexpr UINT64 kOpenMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
static_assert(kOpenMode == 0x8000000000000003ull, "open mode");

constexpr int kLockAttempts = 10;
constexpr INT32 kLockRetryMilliseconds = 100;

// Close always releases the handle; its status has no use to the callers.
void CloseAndClear(EFI_FILE_PROTOCOL *&File) {
  if (File == nullptr) return;
  (void)File->Close(File);
  File = nullptr;
}

// FlushLog and CloseLog wait about a second for a write in progress.
EFI_STATUS AcquireLogLockWaiting() {
  for (int Attempt = 0; Attempt < kLockAttempts; ++Attempt) {
    if (Succeeded(TryAcquireLogLock(&gLogLock))) return EFI_SUCCESS;
    StallMilliseconds(kLockRetryMilliseconds);
  }
  return EFI_ACCESS_DENIED;
}

// One Write of Size bytes; a write that stores back fewer bytes than asked
// is not a success, whatever its status says.
EFI_STATUS WriteAll(EFI_FILE_PROTOCOL *File, const CHAR8 *Bytes, UINTN Size, UINTN *Written) {
  UINTN Done = Size;
  EFI_STATUS Status = File->Write(File, &Done, Bytes);
  if (Done > Size) Done = Size;  // never trust more than was handed over
  *Written = Done;
  if (Succeeded(Status) && Done != Size) Status = EFI_DEVICE_ERROR;
  return Status;
}

// Creates or opens FileName under Root for reading and writing, positioned
// at its end so an existing log is appended to. *File is written only on
// success.
EFI_STATUS OpenLogFileForAppend(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, EFI_FILE_PROTOCOL **File) {
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Opened, FileName, kOpenMode, 0);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (!Succeeded(Status)) return Status;
  // Writing from offset 0 would mix this run into the old bytes; a file we
  // cannot position at its end is not used at all.
  Status = Opened->SetPosition(Opened, EFI_FILE_POSITION_END);
  if (!Succeeded(Status)) return Status;
  *File = Owner.Release();
  return EFI_SUCCESS;
}

// Makes File the log unless a notification function opened one while File
// was being opened; then File is closed and false returned.
bool PublishLogFile(EFI_FILE_PROTOCOL *File) {
  bool Published = false;
  {
    RaisedTpl Raised(TPL_NOTIFY);
    Published = gLogFile == nullptr;
    if (Published) gLogFile = File;
  }
  if (!Published) CloseAndClear(File);
  return Published;
}

// Opens FileName under Root as the log; the status OpenLog reports.
EFI_STATUS OpenAndPublish(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName) {
  EFI_FILE_PROTOCOL *File = nullptr;
  const EFI_STATUS Status = OpenLogFileForAppend(Root, FileName, &File);
  if (!Succeeded(Status)) return Status;
  return PublishLogFile(File) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

}  // namespace

UINTN AsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') ++Length;
  return Length;
}

void StallMilliseconds(INT32 Milliseconds) {
  // 32-bit signed product, widened with its sign (wrapping, not UB).
  const INT32 Micro = static_cast<INT32>(static_cast<UINT32>(Milliseconds) * 1000u);
  // A Stall that fails has only waited less; the callers retry anyway.
  (void)gBS->Stall(static_cast<UINTN>(static_cast<INT64>(Micro)));
}

void InitLogLock(LOG_LOCK *Lock, EFI_TPL Tpl) {
  Lock->Busy = 0;
  Lock->Tpl = Tpl;
}

EFI_STATUS TryAcquireLogLock(LOG_LOCK *Lock) {
  RaisedTpl Raised(Lock->Tpl);
  if (Lock->Busy != 0) return EFI_ACCESS_DENIED;
  Lock->Busy = 1;
  return EFI_SUCCESS;
}

void ReleaseLogLock(LOG_LOCK *Lock) {
  RaisedTpl Raised(Lock->Tpl);
  Lock->Busy = 0;
}

EFI_STATUS OpenBootVolumeRoot(EFI_HANDLE ImageHandle, EFI_FILE_PROTOCOL **Root) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = HandleProtocolOf(ImageHandle, &Loaded);
  if (!Succeeded(Status)) return Status;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  Status = HandleProtocolOf(Loaded->DeviceHandle, &FileSystem);
  if (!Succeeded(Status)) return Status;

  EFI_FILE_PROTOCOL *Opened = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Opened);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (!Succeeded(Status)) return Status;
  *Root = Owner.Release();
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI LoggerDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  EFI_HANDLE Handle = ImageHandle;

  EFI_STATUS Status = OpenBootVolumeRoot(ImageHandle, &gBootRoot);
  if (!Succeeded(Status)) {
    ConsolePrint(u"Failed to get root file system\n");
    return Status;
  }

  ConsolePrint(u"Starting logger\n");

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = HandleProtocolOf(ImageHandle, &Loaded);
  if (!Succeeded(Status)) {
    ConsolePrint(u"Initialize Logging failed with Status %X\n", Status);
  } else {
    Loaded->Unload = LoggerUnload;
    // Ready before the interface can be found: a client woken by the
    // installation may call straight in.
    InitLogLock(&gLogLock, TPL_NOTIFY);
    Status = InstallProtocolOf(&Handle, &gLoggerProtocol);
    if (Succeeded(Status)) return EFI_SUCCESS;
    // A warning may still have installed the interface; it must not stay
    // reachable in an image that is about to go. Its status changes nothing.
    if (SucceededOrWarned(Status)) (void)UninstallProtocolOf(Handle, &gLoggerProtocol);
  }

  // The firmware unloads a driver whose entry fails; its handles would
  // outlive it, a log that a client woken by the installation opened too.
  CloseAndClear(gLogFile);
  CloseAndClear(gBootRoot);
  return Status;
}

EFI_STATUS EFIAPI LoggerUnload(EFI_HANDLE ImageHandle) {
  CloseAndClear(gLogFile);

  LOGGER_PROTOCOL *Interface = nullptr;
  EFI_STATUS Status = GetProtocolOf(ImageHandle, ImageHandle, &Interface);
  if (!SucceededOrWarned(Status)) {
    ConsolePrint(u"Vuvovuvu Unload OpenProtocol: 0x%x\n", Status);
    return Status;
  }

  Status = UninstallProtocolOf(ImageHandle, Interface);
  if (!SucceededOrWarned(Status)) {
    ConsolePrint(u"Vuvovuvu UninstallProtocolInterface: 0x%x\n", Status);
    return Status;
  }

  // Withdrawn: nothing can reach the root any more.
  CloseAndClear(gBootRoot);
  return Status;
}

EFI_STATUS EFIAPI OpenLog(const CHAR16 *FileName) {
  if (gLogFile != nullptr) return EFI_ALREADY_STARTED;
  if (FileName == nullptr || FileName[0] == u'\0') return EFI_INVALID_PARAMETER;

  // A failed open on the own volume is not reported by itself: the search
  // decides what OpenLog says.
  if (gBootRoot != nullptr) {
    EFI_FILE_PROTOCOL *File = nullptr;
    if (Succeeded(OpenLogFileForAppend(gBootRoot, FileName, &File))) {
      if (!PublishLogFile(File)) return EFI_ALREADY_STARTED;
      ConsolePrint(u"OpenLog %x\n", EFI_SUCCESS);
      return EFI_SUCCESS;
    }
  }

  ScopedFile Root;
  EFI_STATUS Status = getfsstat(&Root);
  if (Root.Get() != nullptr) {
    Status = OpenAndPublish(Root.Get(), FileName);
    Root.Close();  // the log, once open, does not need its root
  }
  ConsolePrint(u"OpenLog %x\n", Status);
  return Status;
}

EFI_STATUS EFIAPI SetAutoFlush(BOOLEAN Enable) {
  if (gLogFile == nullptr) return EFI_NOT_READY;
  gAutoFlush = Enable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteLog(const CHAR8 *Text) {
  if (Text == nullptr || Text[0] == '\0') return EFI_INVALID_PARAMETER;

  // The echo stores the text up to its NUL or the console's last place, so
  // what it stored is the text's length unless the console cut it.
  const UINTN Echoed = ConsolePrint(u"%a", Text) - 1;
  if (gLogFile == nullptr) return EFI_NOT_READY;

  // Another write is in progress below us (we interrupted it): do not put
  // this text into the middle of it. The flag stays with its holder.
  if (!Succeeded(TryAcquireLogLock(&gLogLock))) return EFI_ACCESS_DENIED;

  EFI_STATUS Status = EFI_NOT_READY;
  EFI_FILE_PROTOCOL *File = gLogFile;  // may have been closed by whoever we interrupted
  if (File != nullptr) {
    const UINTN Length = Echoed < CONSOLE_BUFFER_CHARS - 1 ? Echoed : Echoed + AsciiLength(Text + Echoed);
    UINTN Written = 0;
    Status = WriteAll(File, Text, Length, &Written);

    // Complete the line in the file when what reached it does not end one;
    // nothing written means there is no line to complete.
    if (Written > 0 && Text[Written - 1] != '\n') {
      UINTN LineFeedWritten = 0;
      const EFI_STATUS LineFeedStatus = WriteAll(File, "\n", 1, &LineFeedWritten);
      if (Succeeded(Status)) Status = LineFeedStatus;
    }
    if (Text[Length - 1] != '\n') ConsolePrint(u"\n");

    if (Succeeded(Status) && gAutoFlush != 0) Status = File->Flush(File);
  }

  ReleaseLogLock(&gLogLock);
  return Status;
}

EFI_STATUS EFIAPI FlushLog() {
  if (gLogFile == nullptr) return EFI_NOT_READY;
  // Giving up leaves the flag to the write that holds it.
  if (!Succeeded(AcquireLogLockWaiting())) return EFI_ACCESS_DENIED;

  EFI_STATUS Status = EFI_NOT_READY;
  if (gLogFile != nullptr) Status = gLogFile->Flush(gLogFile);
  ReleaseLogLock(&gLogLock);
  return Status;
}

EFI_STATUS EFIAPI CloseLog() {
  if (gLogFile == nullptr) return EFI_NOT_READY;
  if (!Succeeded(AcquireLogLockWaiting())) return EFI_ACCESS_DENIED;

  EFI_STATUS Status = EFI_NOT_READY;
  if (gLogFile != nullptr) {
    // Close reports what matters; a failed flush shows up there or is lost
    // with the handle either way.
    (void)gLogFile->Flush(gLogFile);
    Status = gLogFile->Close(gLogFile);
    gLogFile = nullptr;
  }
  ReleaseLogLock(&gLogLock);
  return Status;
}
