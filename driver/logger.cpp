// The driver's main module: entry point, the logging protocol's five
// operations, the busy lock and the unload handler.
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "driver.h"

#include "print.h"
#include "scoped.h"
#include "volume.h"

EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_FILE_PROTOCOL *gBootRoot;
EFI_FILE_PROTOCOL *gLogFile;
BOOLEAN gAutoFlush;
LOG_LOCK gLogLock;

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

void *LoggerInterface() { return const_cast<LOGGER_PROTOCOL *>(&gLoggerProtocol); }

const EFI_GUID *LoggerGuid() {
  static_assert(sizeof(gLoggerProtocolGuid) == sizeof(EFI_GUID), "GUID layout");
  return reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid);
}

// FlushLog and CloseLog wait about a second for a write in progress.
EFI_STATUS AcquireLogLockWaiting() {
  for (int Attempt = 0; Attempt < kLockAttempts; ++Attempt) {
    if (TryAcquireLogLock(&gLogLock) == EFI_SUCCESS) return EFI_SUCCESS;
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
  if (Status == EFI_SUCCESS && Done != Size) Status = EFI_DEVICE_ERROR;
  return Status;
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
  void *Interface = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (Status != EFI_SUCCESS) return Status;
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);

  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface);
  if (Status != EFI_SUCCESS) return Status;
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);

  EFI_FILE_PROTOCOL *Opened = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Opened);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (Status != EFI_SUCCESS) return Status;
  *Root = Owner.Release();
  return EFI_SUCCESS;
}

EFI_STATUS OpenLogFileForAppend(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, EFI_FILE_PROTOCOL **File) {
  EFI_FILE_PROTOCOL *Opened = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Opened, FileName, kOpenMode, 0);
  ScopedFile Owner;
  Owner.AdoptUnlessError(Status, Opened);
  if (Status != EFI_SUCCESS) return Status;
  // Writing from offset 0 would mix this run into the old bytes; a file we
  // cannot position at its end is not used at all.
  Status = Opened->SetPosition(Opened, EFI_FILE_POSITION_END);
  if (Status != EFI_SUCCESS) return Status;
  *File = Owner.Release();
  return EFI_SUCCESS;
}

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

extern "C" EFI_STATUS EFIAPI LoggerDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  EFI_HANDLE Handle = ImageHandle;

  EFI_STATUS Status = OpenBootVolumeRoot(ImageHandle, &gBootRoot);
  if (Status != EFI_SUCCESS) {
    ConsolePrint(u"Failed to get root file system\n");
    return Status;
  }

  ConsolePrint(u"Starting logger\n");

  void *Interface = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (Status != EFI_SUCCESS) {
    ConsolePrint(u"Initialize Logging failed with Status %X\n", Status);
  } else {
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->Unload = LoggerUnload;
    // Ready before the interface can be found: a client woken by the
    // installation may call straight in.
    InitLogLock(&gLogLock, TPL_NOTIFY);
    Status = gBS->InstallProtocolInterface(&Handle, LoggerGuid(), EFI_NATIVE_INTERFACE, LoggerInterface());
    if (Status == EFI_SUCCESS) return EFI_SUCCESS;
    // A warning may still have installed the interface; it must not stay
    // reachable in an image that is about to go. Its status changes nothing.
    if (!EFI_ERROR(Status)) (void)gBS->UninstallProtocolInterface(Handle, LoggerGuid(), LoggerInterface());
  }

  // The firmware unloads a driver whose entry fails; its handles would
  // outlive it, a log that a client woken by the installation opened too.
  CloseAndClear(gLogFile);
  CloseAndClear(gBootRoot);
  return Status;
}

EFI_STATUS EFIAPI LoggerUnload(EFI_HANDLE ImageHandle) {
  CloseAndClear(gLogFile);

  void *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, LoggerGuid(), &Interface, ImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"Vuvovuvu Unload OpenProtocol: 0x%x\n", Status);
    return Status;
  }

  Status = gBS->UninstallProtocolInterface(ImageHandle, LoggerGuid(), Interface);
  if (EFI_ERROR(Status)) {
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

  if (gBootRoot != nullptr) {
    EFI_FILE_PROTOCOL *File = nullptr;
    if (OpenLogFileForAppend(gBootRoot, FileName, &File) == EFI_SUCCESS) {
      if (!PublishLogFile(File)) return EFI_ALREADY_STARTED;
      ConsolePrint(u"OpenLog %x\n", EFI_SUCCESS);
      return EFI_SUCCESS;
    }
  }

  EFI_STATUS Status = getfsstat(FileName);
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
  if (TryAcquireLogLock(&gLogLock) != EFI_SUCCESS) return EFI_ACCESS_DENIED;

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
      if (Status == EFI_SUCCESS) Status = LineFeedStatus;
    }
    if (Text[Length - 1] != '\n') ConsolePrint(u"\n");

    if (Status == EFI_SUCCESS && gAutoFlush != 0) Status = File->Flush(File);
  }

  ReleaseLogLock(&gLogLock);
  return Status;
}

EFI_STATUS EFIAPI FlushLog() {
  if (gLogFile == nullptr) return EFI_NOT_READY;
  // Giving up leaves the flag to the write that holds it.
  if (AcquireLogLockWaiting() != EFI_SUCCESS) return EFI_ACCESS_DENIED;

  EFI_STATUS Status = EFI_NOT_READY;
  if (gLogFile != nullptr) Status = gLogFile->Flush(gLogFile);
  ReleaseLogLock(&gLogLock);
  return Status;
}

EFI_STATUS EFIAPI CloseLog() {
  if (gLogFile == nullptr) return EFI_NOT_READY;
  if (AcquireLogLockWaiting() != EFI_SUCCESS) return EFI_ACCESS_DENIED;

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
