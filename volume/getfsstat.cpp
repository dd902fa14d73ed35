// The search for an accepted USB volume to hold the log.
#include "volume.h"

#include "scoped.h"

namespace {

constexpr int kLocateAttempts = 3;
constexpr INT32 kLocateRetrySeconds = 2;

constexpr EFI_STATUS kLocateFailed = 0xFFFFFFFFFFFFFFFFull;

constexpr const CHAR16 *kAcceptedLabels[] = {u"DOZIZE", u"DIAGLOGS"};

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

// The label is read only when the buffer holds it with its NUL.
bool HasAcceptedLabel(const EFI_FILE_SYSTEM_INFO *Info, UINTN BufferSize) {
  if (BufferSize <= SIZE_OF_EFI_FILE_SYSTEM_INFO) return false;
  const CHAR16 *Label = Info->VolumeLabel;
  const UINTN Capacity = (BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Capacity && Label[Length] != u'\0') ++Length;
  if (Length == Capacity) return false;
  for (const CHAR16 *Accepted : kAcceptedLabels)
    if (Ucs2Compare(Accepted, Label) == 0) return true;
  return false;
}

// Reads the volume's information record into Info, sized in two passes.
// Returns the status of the volume and, in *Size, the buffer's size.
EFI_STATUS ReadVolumeInfo(EFI_FILE_PROTOCOL *Root, PoolBuffer &Info, UINTN *Size) {
  *Size = SIZE_OF_EFI_FILE_SYSTEM_INFO;
  Info.Reset(AllocateBootPool(*Size));
  if (Info.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Needed = *Size;
  if (Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Needed, Info.Get()) == EFI_SUCCESS) {
    // The probe has no room for a label: the volume can be read, but it
    // cannot be one we accept.
    return EFI_SUCCESS;
  }
  *Size = Needed;
  Info.Reset(AllocateBootPool(*Size));
  if (Info.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
  Needed = *Size;
  EFI_STATUS Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Needed, Info.Get());
  if (Status != EFI_SUCCESS) ConsolePrint(u"getfsstat: buffered GetInfo failed: 0x%x\n", Status);
  return Status;
}

}  // namespace

INTN Ucs2Compare(const CHAR16 *A, const CHAR16 *B) {
  while (*A != u'\0' && *A == *B) {
    ++A;
    ++B;
  }
  return static_cast<INTN>(*A) - static_cast<INTN>(*B);
}

void StallSeconds(INT32 Seconds) {
  // 32-bit signed product, widened with its sign (wrapping, not UB).
  const INT32 Micro = static_cast<INT32>(static_cast<UINT32>(Seconds) * 1000000u);
  // A short Stall only shortens the wait before the next attempt.
  (void)gBS->Stall(static_cast<UINTN>(static_cast<INT64>(Micro)));
}

void *AllocateBootPool(UINTN Size) {
  void *Buffer = nullptr;
  // An error may leave anything in Buffer; a warning still allocated it.
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

const EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE Handle) {
  void *Path = nullptr;
  // No device path is an answer too: the handle is then classed as other.
  if (gBS->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path) != EFI_SUCCESS) return nullptr;
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

UINTN ClassifyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return DEVICE_CLASS_OTHER;
  for (;;) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
    switch (Path->Type & 0x7F) {
      case 0x02: {
        // A node too short for a HID has none; its "HID" would be the next node.
        if (NodeLength(Path) < 8) break;
        const UINT32 Hid = static_cast<UINT32>(Bytes[4]) | (static_cast<UINT32>(Bytes[5]) << 8) |
                           (static_cast<UINT32>(Bytes[6]) << 16) | (static_cast<UINT32>(Bytes[7]) << 24);
        if ((Hid & 0xFFFF0000u) == 0x06040000u) return DEVICE_CLASS_FLOPPY;
        break;
      }
      case 0x03:
        if (Path->SubType == 4) return DEVICE_CLASS_1394;
        if (Path->SubType == 5) return DEVICE_CLASS_USB;
        break;
      case 0x04:
        if (Path->SubType == 1) return DEVICE_CLASS_HARD_DISK;
        if (Path->SubType == 2) return DEVICE_CLASS_CDROM;
        break;
      case 0x7F:
        return DEVICE_CLASS_OTHER;
      default:
        break;
    }
    // A node shorter than its own header would hold the walk in place.
    const UINT16 Length = NodeLength(Path);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return DEVICE_CLASS_OTHER;
    Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Length);
  }
}

EFI_STATUS getfsstat(const CHAR16 *FileName) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  for (int Attempt = 1;; ++Attempt) {
    Count = 0;
    Handles = nullptr;
    Status = gBS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count, &Handles);
    if (EFI_ERROR(Status)) {
      // An error leaves nothing to free and may leave anything in the outputs.
      Count = 0;
      Handles = nullptr;
    }
    if (Status == EFI_SUCCESS) break;
    StallSeconds(kLocateRetrySeconds);
    if (Attempt == kLocateAttempts) break;
    // A warning still handed over a buffer; the next attempt makes another.
    if (Handles != nullptr) (void)gBS->FreePool(Handles);
  }
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"getfsstat: Error locating all available filesystems, 0x%x\n", Status);
    return kLocateFailed;
  }
  PoolBuffer HandleBuffer(Handles);
  if (Handles == nullptr) Count = 0;

  EFI_STATUS Result = Status;
  for (UINTN I = 0; I < Count; ++I) {
    void *Interface = nullptr;
    Result = gBS->HandleProtocol(Handles[I], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface);
    if (Result != EFI_SUCCESS) {
      ConsolePrint(u"getfsstat: HandleProtocol error for Simple Filesystem : 0x%x\n", Result);
      continue;
    }
    auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);

    EFI_FILE_PROTOCOL *Opened = nullptr;
    Result = FileSystem->OpenVolume(FileSystem, &Opened);
    ScopedFile Root;  // the log file, once open, does not need its root
    Root.AdoptUnlessError(Result, Opened);
    if (Result != EFI_SUCCESS) {
      ConsolePrint(u"getfsstat: Couldn't open volume: 0x%x\n", Result);
      continue;
    }

    PoolBuffer Info;
    UINTN InfoSize = 0;
    Result = ReadVolumeInfo(Root.Get(), Info, &InfoSize);
    if (Result != EFI_SUCCESS) continue;

    if (ClassifyDevicePath(GetHandleDevicePath(Handles[I])) != DEVICE_CLASS_USB) continue;
    if (!HasAcceptedLabel(static_cast<const EFI_FILE_SYSTEM_INFO *>(Info.Get()), InfoSize)) continue;

    EFI_FILE_PROTOCOL *File = nullptr;
    Result = OpenLogFileForAppend(Root.Get(), FileName, &File);
    if (Result == EFI_SUCCESS && !PublishLogFile(File)) Result = EFI_ALREADY_STARTED;
    break;
  }
  return Result;
}
