// The search for an accepted USB volume to hold the log.
#include "volume/volume.h"

#include "print/console.h"
#include "uefi/device_path.h"
#include "uefi/firmware.h"
#include "uefi/services.h"

namespace {

constexpr int kLocateAttempts = 3;
constexpr INT32 kLocateRetrySeconds = 2;

constexpr EFI_STATUS kLocateFailed = 0xFFFFFFFFFFFFFFFFull;

constexpr const CHAR16 *kAcceptedLabels[] = {u"DOZIZE", u"DIAGLOGS"};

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
// Returns the status of the volume and, in *Size, the size of the record
// read (never more than the buffer's).
EFI_STATUS ReadVolumeInfo(EFI_FILE_PROTOCOL *Root, PoolBuffer &Info, UINTN *Size) {
  *Size = SIZE_OF_EFI_FILE_SYSTEM_INFO;
  for (bool Probe = true;; Probe = false) {
    Info.Reset(AllocateBootPool(*Size));
    if (Info.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN Needed = *Size;
    const EFI_STATUS Status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Needed, Info.Get());
    if (!Probe) {
      if (!Succeeded(Status)) {
        ConsoleSay("getfsstat: buffered GetInfo failed: 0x%x\n", Status);
        return Status;
      }
      // A label ends inside the record: what lies past it is not the volume's.
      if (Needed < *Size) *Size = Needed;
      return Status;
    }
    // The probe has no room for a label: the volume can be read, but it
    // cannot be one we accept.
    if (Succeeded(Status)) return EFI_SUCCESS;
    *Size = Needed;
  }
}

}  // namespace

INTN Ucs2Compare(const CHAR16 *A, const CHAR16 *B) {
  while (*A != u'\0' && *A == *B) {
    ++A;
    ++B;
  }
  return static_cast<INTN>(*A) - static_cast<INTN>(*B);
}

const EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // No device path is an answer too: the handle is then classed as other.
  if (!Succeeded(HandleProtocolOf(Handle, &Path))) return nullptr;
  return Path;
}

// The class a node decides, or 0 when it decides nothing.
UINTN NodeClass(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  switch (DevicePathNodeType(Node)) {
    case ACPI_DEVICE_PATH:
      // A node too short for a HID has none; its "HID" would be the next node.
      if (DevicePathNodeLength(Node) < ACPI_HID_OFFSET + sizeof(UINT32)) return 0;
      return (AcpiNodeHid(Node) & EISA_PRODUCT_MASK) == EISA_PNP0604_FLOPPY ? DEVICE_CLASS_FLOPPY : 0;
    case MESSAGING_DEVICE_PATH:
      if (Node->SubType == MSG_1394_DP) return DEVICE_CLASS_1394;
      if (Node->SubType == MSG_USB_DP) return DEVICE_CLASS_USB;
      return 0;
    case MEDIA_DEVICE_PATH:
      if (Node->SubType == MEDIA_HARDDRIVE_DP) return DEVICE_CLASS_HARD_DISK;
      if (Node->SubType == MEDIA_CDROM_DP) return DEVICE_CLASS_CDROM;
      return 0;
    default: return 0;
  }
}

UINTN ClassifyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Class = DEVICE_CLASS_OTHER;
  // The end node, or a node too short to step over, leaves the class other.
  (void)FindDevicePathNode(Path, [&Class](const EFI_DEVICE_PATH_PROTOCOL *Node) {
    const UINTN Decided = NodeClass(Node);
    if (Decided != 0) Class = Decided;
    return Decided != 0;
  });
  return Class;
}

namespace {

// The volumes there are now. All ones, after the message, when they cannot
// be listed; only the last attempt's warning passes.
EFI_STATUS ListVolumes(HandleBuffer &Handles) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (int Attempt = 1;; ++Attempt) {
    Status = Handles.LocateByProtocol(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    if (Succeeded(Status)) break;
    StallSeconds(kLocateRetrySeconds);
    if (Attempt == kLocateAttempts) break;
  }
  if (!SucceededOrWarned(Status)) {
    ConsoleSay("getfsstat: Error locating all available filesystems, 0x%x\n", Status);
    return kLocateFailed;
  }
  return Status;
}

// Looks at the volumes of Handles that Seen does not hold, in order, until
// one is accepted. Result is what the search says so far.
EFI_STATUS ExamineVolumes(const HandleBuffer &Handles, const HandleBuffer &Seen, EFI_STATUS Result, ScopedFile *Found,
                          EFI_HANDLE *Volume) {
  for (UINTN I = 0; I < Handles.Size(); ++I) {
    if (Seen.Holds(Handles[I])) continue;
    ScopedFile Root;
    bool HasFileSystem = false;
    Result = OpenVolumeRoot(Handles[I], &Root, &HasFileSystem);
    if (!Succeeded(Result)) {
      ConsoleSay(HasFileSystem ? "getfsstat: Couldn't open volume: 0x%x\n"
                               : "getfsstat: HandleProtocol error for Simple Filesystem : 0x%x\n",
                 Result);
      continue;
    }

    PoolBuffer Info;
    UINTN InfoSize = 0;
    Result = ReadVolumeInfo(Root.Get(), Info, &InfoSize);
    if (!Succeeded(Result)) continue;

    if (ClassifyDevicePath(GetHandleDevicePath(Handles[I])) != DEVICE_CLASS_USB) continue;
    if (!HasAcceptedLabel(static_cast<const EFI_FILE_SYSTEM_INFO *>(Info.Get()), InfoSize)) continue;

    Found->Adopt(Root);
    if (Volume != nullptr) *Volume = Handles[I];
    return EFI_SUCCESS;
  }
  return Result;
}

// One pass over the volumes there are now but those in Seen, which an
// earlier pass found wanting with the result SoFar; the volumes listed stay
// in Handles.
EFI_STATUS SearchVolumes(HandleBuffer &Handles, const HandleBuffer &Seen, EFI_STATUS SoFar, ScopedFile *Found,
                         EFI_HANDLE *Volume) {
  const EFI_STATUS Listed = ListVolumes(Handles);
  if (!SucceededOrWarned(Listed)) return Listed;
  return ExamineVolumes(Handles, Seen, Seen.Size() == 0 ? Listed : SoFar, Found, Volume);
}

}  // namespace

EFI_STATUS OpenVolumeRoot(EFI_HANDLE Handle, ScopedFile *Root, bool *HasFileSystem) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status = HandleProtocolOf(Handle, &FileSystem);
  *HasFileSystem = Succeeded(Status);
  if (!*HasFileSystem) return Status;
  EFI_FILE_PROTOCOL *Opened = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Opened);
  Root->AdoptUnlessError(Status, Opened);
  return Status;
}

EFI_STATUS getfsstat(ScopedFile *Found, EFI_HANDLE *Volume) {
  HandleBuffer Before;
  const EFI_STATUS Status = SearchVolumes(Before, HandleBuffer(), EFI_SUCCESS, Found, Volume);
  if (Found->Get() != nullptr || !ConnectUsbControllers()) return Status;
  HandleBuffer After;
  return SearchVolumes(After, Before, Status, Found, Volume);
}
