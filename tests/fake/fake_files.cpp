// Volumes: their handles, device paths and file systems, and the files on
// them through the file protocol.
#include <algorithm>
#include <cstring>

#include "fake_internal.h"
#include "uefi/device_path.h"

namespace fake {

namespace {

// Builds one device path node. The 16-bit length covers the 4 header bytes as well as the payload
// and is stored low byte first: a 2-byte payload gives 6, stored as 06 00.
std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Payload) {
  const size_t Length = 4 + Payload.size();
  Payload.insert(Payload.begin(), {Type, SubType, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)});
  return Payload;
}

// Concatenates the nodes in the order given and adds nothing itself, so a caller that wants a
// complete path passes End() last.
std::vector<UINT8> Join(std::initializer_list<std::vector<UINT8>> Nodes) {
  std::vector<UINT8> Out;
  for (const auto &N : Nodes)
    for (UINT8 B : N) Out.push_back(B);
  return Out;
}

std::vector<UINT8> AcpiRoot() {
  return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
}  // PNP0A03
std::vector<UINT8> Pci(UINT8 Dev) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, Dev}); }
// The 38 zero bytes and the 4-byte header make the 42 bytes of a hard drive node.
std::vector<UINT8> Partition() { return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<UINT8>(38, 0)); }
std::vector<UINT8> End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

EFI_STATUS EFIAPI FakeOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FakeClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FakeWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
EFI_STATUS EFIAPI FakeFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FakeSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FakeGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FakeRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
EFI_STATUS EFIAPI FakeGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, void *Buffer);
EFI_STATUS EFIAPI FakeSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, void *Buffer);
EFI_STATUS EFIAPI FakeDelete(EFI_FILE_PROTOCOL *This);

// Does the work of FakeOpen. Files is a flat map keyed by the full name, so a path with
// backslashes is a single key, matched exactly, and no directory has to exist. Names are looked up
// from the volume's root: a handle that is not an open root is refused.
EFI_STATUS OpenFile(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                    UINT64 Attributes) {
  auto &F = I();
  // Set before the first return, so that failing calls also name their volume. VolumeOf gives null
  // for an unknown handle.
  F.Subject = F.VolumeOf(This);
  EFI_STATUS S;
  // An injected failure opens nothing and hands back kGarbage instead of leaving the caller's old
  // pointer in place.
  if (F.Inject(Fn::Open, &S)) {
    *NewHandle = static_cast<EFI_FILE_PROTOCOL *>(kGarbage);
    return F.Done(Fn::Open, S);
  }
  FileHandle *Dir = F.FileOf(This);
  if (Dir == nullptr || !Dir->IsRoot) return F.Done(Fn::Open, EFI_INVALID_PARAMETER);
  Volume *V = Dir->Vol;
  std::u16string Name(FileName);
  const bool Exists = V->Files.count(Name) != 0;
  // Tested before existence matters: CREATE on a write-protected volume fails even when the file
  // is already there.
  if ((OpenMode & EFI_FILE_MODE_CREATE) && V->WriteProtected) return F.Done(Fn::Open, EFI_WRITE_PROTECTED);
  if (!Exists && !(OpenMode & EFI_FILE_MODE_CREATE)) return F.Done(Fn::Open, EFI_NOT_FOUND);
  // Only a new file takes Attributes. CREATE on an existing one keeps its contents and attributes
  // and does not truncate it.
  if (!Exists) {
    V->Files[Name] = std::string();
    V->Attributes[Name] = Attributes;
  }
  *NewHandle = F.NewHandle(V, false, Name);
  // NewHandle has just appended the handle, so back() is the one given to the caller. FakeRead and
  // FakeWrite check this mode later.
  F.Handles.back()->Mode = OpenMode;
  return F.Done(Fn::Open, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  // Recorded first: a notification may open another file before this returns.
  auto &Opens = I().Opens;
  // An index, not a reference or iterator: an Open made by a notification can grow the vector and
  // move its elements.
  const size_t Slot = Opens.size();
  // EFI_NOT_STARTED stands as the result until OpenFile returns. The volume index is -1 when the
  // handle is unknown.
  Opens.push_back({I().VolumeIndex(I().VolumeOf(This)), FileName, OpenMode, Attributes, EFI_NOT_STARTED});
  const EFI_STATUS S = OpenFile(This, NewHandle, FileName, OpenMode, Attributes);
  I().Opens[Slot].Result = S;
  return S;
}

// Closes the handle even when a failure is injected, and only then returns that failure. The
// FileHandle stays in Handles with Open false, which lets FileOf recognise and count a later use
// of it.
EFI_STATUS EFIAPI FakeClose(EFI_FILE_PROTOCOL *This) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S = EFI_SUCCESS;
  const bool Failed = I().Inject(Fn::Close, &S);
  FileHandle *H = I().FileOf(This);
  if (H == nullptr) return I().Done(Fn::Close, EFI_INVALID_PARAMETER);
  H->Open = false;
  return I().Done(Fn::Close, Failed ? S : EFI_SUCCESS);
}

// Stores bytes at the handle's position, growing the file if needed. Every check comes before the
// first change to the file, so a refused write leaves contents, Room and Position as they were.
EFI_STATUS EFIAPI FakeWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer) {
  auto &F = I();
  F.Subject = F.VolumeOf(This);
  // Filled in before fault injection, so that a write made to fail still shows what was asked for
  // and where.
  Call &Record = F.WriteRecord;
  Record.Asked = *BufferSize;
  Record.FromPool = F.InPool(Buffer, *BufferSize);
  Record.Buffer = Buffer;
  // Searches Handles directly because FileOf would count a bad use here and again below. A closed
  // handle still supplies its name and position.
  for (const auto &Known : F.Handles)
    if (&Known->Proto == This) {
      Record.Offset = Known->Position;
      Record.File = Known->Name;
    }
  EFI_STATUS S;
  // The 1-based number of this Write, read before Inject; ShortWrite and OverlongWrite use it as
  // their key.
  const int N = F.PerFn[static_cast<size_t>(Fn::Write)] + 1;
  if (F.Inject(Fn::Write, &S)) {
    *BufferSize = 0;
    F.Bytes = 0;
    return F.Done(Fn::Write, S);
  }
  FileHandle *H = F.FileOf(This);
  if (H == nullptr || H->IsRoot) {
    F.Bytes = *BufferSize;
    return F.Done(Fn::Write, EFI_UNSUPPORTED);
  }
  // A file that a test put straight into Files may have no attributes entry; operator[] then adds
  // one of 0, which is not read-only.
  if ((H->Mode & EFI_FILE_MODE_WRITE) == 0 || (H->Vol->Attributes[H->Name] & EFI_FILE_READ_ONLY) != 0) {
    *BufferSize = 0;
    return F.Done(Fn::Write, EFI_ACCESS_DENIED);
  }
  UINTN Size = *BufferSize;
  // A short write can only shrink the request: asked for 100 with 40 set, it stores 40; asked for
  // 30, it stores all 30.
  if (auto It = F.Short.find(N); It != F.Short.end() && It->second < Size) Size = It->second;
  std::string &Data = H->Vol->Files[H->Name];
  // Only bytes past the current end count as growth. With 10 bytes in the file, writing 5 at
  // position 8 grows it by 3, and writing 5 at position 20 grows it by 15, gap included.
  const UINT64 Growth = H->Position + Size > Data.size() ? H->Position + Size - Data.size() : 0;
  if (Growth > H->Vol->Room) {
    *BufferSize = 0;
    return F.Done(Fn::Write, EFI_VOLUME_FULL);
  }
  H->Vol->Room -= Growth;
  // Fills a gap left by SetPosition with zero bytes; without this, replace would throw for a
  // position past the end.
  if (Data.size() < H->Position) Data.resize(H->Position);
  // replace clips the range it removes at the end of the string but inserts all Size bytes.
  // Writing 5 at position 8 of a 10-byte file overwrites 2 and leaves 13.
  Data.replace(H->Position, Size, static_cast<const char *>(Buffer), Size);
  H->Position += Size;
  *BufferSize = Size;
  // The last argument tells the requests apart: 0 from FakeRead, 1 here, 2 from FakeFlush.
  // Contents and position are already updated, so a notification during the disk request sees the
  // finished write.
  if (Size > 0) F.ReachDisk(H->Vol, 1);
  // Only the reported size changes; the file and Position have moved by the real Size.
  if (auto It = F.Overlong.find(N); It != F.Overlong.end()) *BufferSize = It->second;
  F.Bytes = *BufferSize;
  return F.Done(Fn::Write, EFI_SUCCESS);
}

// Accepts any open handle, a root included, and passes the flush on to the volume's disk.
EFI_STATUS EFIAPI FakeFlush(EFI_FILE_PROTOCOL *This) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::Flush, &S)) return I().Done(Fn::Flush, S);
  if (I().FileOf(This) == nullptr) return I().Done(Fn::Flush, EFI_INVALID_PARAMETER);
  I().ReachDisk(I().Subject, 2);
  return I().Done(Fn::Flush, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::SetPosition, &S)) return I().Done(Fn::SetPosition, S);
  FileHandle *H = I().FileOf(This);
  if (H == nullptr || H->IsRoot) return I().Done(Fn::SetPosition, EFI_UNSUPPORTED);
  // A position past the end is accepted as it is: a later Write fills the gap, while a Read from
  // there fails with EFI_DEVICE_ERROR.
  H->Position = Position == EFI_FILE_POSITION_END ? H->Vol->Files[H->Name].size() : Position;
  return I().Done(Fn::SetPosition, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::GetPosition, &S)) {
    *Position = 0x5A5A5A5A5A5A5A5Aull;
    return I().Done(Fn::GetPosition, S);
  }
  FileHandle *H = I().FileOf(This);
  if (H == nullptr || H->IsRoot) return I().Done(Fn::GetPosition, EFI_UNSUPPORTED);
  *Position = H->Position;
  return I().Done(Fn::GetPosition, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::Read, &S)) {
    // Its outputs untouched: the size still says what was asked for.
    return I().Done(Fn::Read, S);
  }
  FileHandle *H = I().FileOf(This);
  if (H == nullptr || H->IsRoot || (H->Mode & EFI_FILE_MODE_READ) == 0) return I().Done(Fn::Read, EFI_ACCESS_DENIED);
  const std::string &Data = H->Vol->Files[H->Name];
  // Being exactly at the end is no error: the read succeeds with 0 bytes. Refusing positions
  // beyond it also keeps the subtraction below from wrapping.
  if (H->Position > Data.size()) return I().Done(Fn::Read, EFI_DEVICE_ERROR);
  // With 10 bytes in the file and the position at 8, a request for 5 returns 2.
  const UINTN Size = std::min<UINTN>(*BufferSize, Data.size() - H->Position);
  std::memcpy(Buffer, Data.data() + H->Position, Size);
  if (Size > 0) I().ReachDisk(H->Vol, 0);
  H->Position += Size;
  *BufferSize = Size;
  return I().Done(Fn::Read, EFI_SUCCESS);
}

// Serves two records: file information for a file handle, and file system information for any open
// handle, root or file. A buffer that is too small gets the needed size back, for the usual second
// call.
EFI_STATUS EFIAPI FakeGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, void *Buffer) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::GetInfo, &S)) return I().Done(Fn::GetInfo, S);
  FileHandle *H = I().FileOf(This);
  if (H != nullptr && !H->IsRoot && GuidEqual(*Type, EFI_FILE_INFO_ID)) {
    // The file's own name, past its directories.
    const std::u16string Leaf = H->Name.substr(H->Name.rfind(u'\\') + 1);
    // The name is counted with its NUL: "a.txt" takes 12 bytes after the fixed part.
    const UINTN Needed = SIZE_OF_EFI_FILE_INFO + (Leaf.size() + 1) * sizeof(CHAR16);
    if (*BufferSize < Needed) {
      *BufferSize = Needed;
      return I().Done(Fn::GetInfo, EFI_BUFFER_TOO_SMALL);
    }
    EFI_FILE_INFO Info{};
    Info.Size = Needed;
    Info.FileSize = Info.PhysicalSize = H->Vol->Files[H->Name].size();
    Info.Attribute = H->Vol->Attributes[H->Name];
    std::memcpy(Buffer, &Info, SIZE_OF_EFI_FILE_INFO);
    std::memcpy(static_cast<char *>(Buffer) + SIZE_OF_EFI_FILE_INFO, Leaf.c_str(), (Leaf.size() + 1) * sizeof(CHAR16));
    *BufferSize = Needed;
    return I().Done(Fn::GetInfo, EFI_SUCCESS);
  }
  if (H == nullptr || !GuidEqual(*Type, EFI_FILE_SYSTEM_INFO_ID)) return I().Done(Fn::GetInfo, EFI_UNSUPPORTED);
  const std::u16string &Label = H->Vol->Label;
  const std::u16string &Past = H->Vol->PastRecord;
  const bool HasPast = H->Vol->LabelWithoutNul || !Past.empty();
  // The negated flag adds 1 for the NUL or 0 without it. For the label "USB" the record is 36 + 8
  // = 44 bytes, or 42 when the NUL is left out.
  const UINTN Record = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + !H->Vol->LabelWithoutNul) * sizeof(CHAR16);
  // Room for what lies past the record, with its own NUL. The 42-byte record with an empty
  // PastRecord therefore needs 44.
  const UINTN Needed = Record + (HasPast ? (Past.size() + 1) * sizeof(CHAR16) : 0);
  // Needed always exceeds the fixed part, by a label NUL or by the one past the record, so Fill ==
  // Needed below holds just when FirstInfoFits is off.
  const UINTN Fill = H->Vol->FirstInfoFits ? SIZE_OF_EFI_FILE_SYSTEM_INFO : Needed;
  if (*BufferSize < Fill) {
    *BufferSize = Needed;
    return I().Done(Fn::GetInfo, EFI_BUFFER_TOO_SMALL);
  }
  EFI_FILE_SYSTEM_INFO Head{};
  // Size covers the record alone. Characters past it are in the buffer but outside the stated
  // size, so a reader that trusts a NUL instead of Size runs into them.
  Head.Size = Fill == Needed ? Record : Fill;
  Head.VolumeSize = H->Vol->Bytes;
  Head.FreeSpace = H->Vol->FreeBytes();
  Head.BlockSize = H->Vol->BlockBytes;
  std::memcpy(Buffer, &Head, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  if (Fill == Needed) {
    // The byte count comes from Record, so the label's NUL is copied only when the record includes
    // it.
    std::memcpy(static_cast<char *>(Buffer) + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.c_str(),
                Record - SIZE_OF_EFI_FILE_SYSTEM_INFO);
    if (HasPast) std::memcpy(static_cast<char *>(Buffer) + Record, Past.c_str(), (Past.size() + 1) * sizeof(CHAR16));
  }
  *BufferSize = Fill == Needed ? Record : Fill;
  return I().Done(Fn::GetInfo, EFI_SUCCESS);
}

// A new name, in the same directory, as FAT renames: refused when a file
// has the name already; every handle of the file follows it.
EFI_STATUS EFIAPI FakeSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, void *Buffer) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::SetInfo, &S)) return I().Done(Fn::SetInfo, S);
  FileHandle *H = I().FileOf(This);
  // The 2 extra bytes are room for at least one CHAR16 of the name.
  if (H == nullptr || H->IsRoot || !GuidEqual(*Type, EFI_FILE_INFO_ID) || BufferSize < SIZE_OF_EFI_FILE_INFO + 2)
    return I().Done(Fn::SetInfo, EFI_UNSUPPORTED);
  const auto *Info = static_cast<const EFI_FILE_INFO *>(Buffer);
  if (Info->Size != BufferSize) return I().Done(Fn::SetInfo, EFI_BAD_BUFFER_SIZE);
  std::u16string Leaf(Info->FileName);
  if (Leaf.find(u'\\') != std::u16string::npos) return I().Done(Fn::SetInfo, EFI_UNSUPPORTED);
  // Keeps everything up to the last backslash: "\logs\a.txt" with the new leaf "b.txt" becomes
  // "\logs\b.txt". Only the name is taken from the record; its sizes and attributes are ignored.
  const std::u16string Name = H->Name.substr(0, H->Name.rfind(u'\\') + 1) + Leaf;
  Volume *V = H->Vol;
  // Must come before the check for an existing file, or a file renamed to its own name would
  // collide with itself.
  if (Name == H->Name) return I().Done(Fn::SetInfo, EFI_SUCCESS);
  if (V->Files.count(Name) != 0) return I().Done(Fn::SetInfo, EFI_ACCESS_DENIED);
  // A copy, because the loop below rewrites H->Name too, and the remaining handles must still be
  // compared with the old name.
  const std::u16string Old = H->Name;
  V->Files[Name] = std::move(V->Files[Old]);
  V->Files.erase(Old);
  V->Attributes[Name] = V->Attributes[Old];
  V->Attributes.erase(Old);
  for (auto &Other : I().Handles)
    if (Other->Vol == V && Other->Open && Other->Name == Old) Other->Name = Name;
  return I().Done(Fn::SetInfo, EFI_SUCCESS);
}

// Closes the handle first, whatever follows. An injected failure and an attempt on a root both end
// in EFI_WARN_DELETE_FAILURE, not in the injected status, and leave the files alone.
EFI_STATUS EFIAPI FakeDelete(EFI_FILE_PROTOCOL *This) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S = EFI_SUCCESS;
  const bool Failed = I().Inject(Fn::Delete, &S);
  FileHandle *H = I().FileOf(This);
  if (H == nullptr) return I().Done(Fn::Delete, EFI_INVALID_PARAMETER);
  H->Open = false;  // closed whatever happens
  if (Failed || H->IsRoot) return I().Done(Fn::Delete, EFI_WARN_DELETE_FAILURE);
  H->Vol->Files.erase(H->Name);
  H->Vol->Attributes.erase(H->Name);
  return I().Done(Fn::Delete, EFI_SUCCESS);
}

}  // namespace

// Rounds each file up to whole blocks: with 512-byte blocks, 513 bytes take 1024 and an empty file
// takes none. The result stops at 0 when the files exceed the volume. It is separate from Room,
// which is what limits FakeWrite.
UINT64 Volume::FreeBytes() const {
  UINT64 Used = 0;
  for (const auto &File : Files) Used += (File.second.size() + BlockBytes - 1) / BlockBytes * BlockBytes;
  return Used < Bytes ? Bytes - Used : 0;
}

std::vector<UINT8> UsbPath() {
  return Join({AcpiRoot(), Pci(0x1D), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0}),
               Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0, 0, 0, 0, 0, 0, 0}), Partition(), End()});
}
// The same nodes as UsbPath without the partition node, whose absence makes the volume its own
// disk.
std::vector<UINT8> WholeUsbDiskPath() {
  return Join({AcpiRoot(), Pci(0x1D), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0}),
               Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0, 0, 0, 0, 0, 0, 0}), End()});
}
std::vector<UINT8> SataPath() {
  return Join(
      {AcpiRoot(), Pci(0x1F), Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0}), Partition(), End()});
}
std::vector<UINT8> EndOnlyPath() { return End(); }

// Looks for the USB node itself; the USB class node has another subtype and does not count. An
// empty path is answered first, since it has no node to start from.
bool OnUsb(const Volume &V) {
  if (V.DevicePath.empty()) return false;
  const auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(V.DevicePath.data());
  return FindDevicePathNode(Path, [](const EFI_DEVICE_PATH_PROTOCOL *N) {
           return IsDevicePathNode(N, MESSAGING_DEVICE_PATH, MSG_USB_DP);
         }) != nullptr;
}

EFI_STATUS EFIAPI FakeOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  // The cast relies on Sfs lying at the very start of VolumeEntry. Each call makes a separate root
  // handle, which has to be closed on its own.
  auto *Entry = reinterpret_cast<VolumeEntry *>(This);
  I().Subject = Entry->Vol;
  EFI_STATUS S;
  if (I().Inject(Fn::OpenVolume, &S)) {
    *Root = static_cast<EFI_FILE_PROTOCOL *>(kGarbage);
    return I().Done(Fn::OpenVolume, S);
  }
  *Root = I().NewHandle(Entry->Vol, true, u"");
  return I().Done(Fn::OpenVolume, EFI_SUCCESS);
}

// Gives -1 for a null or unknown volume, the value Call uses for none.
int Firmware::Impl::VolumeIndex(const Volume *V) const {
  for (size_t K = 0; K < Volumes.size(); ++K)
    if (Volumes[K].get() == V) return static_cast<int>(K);
  return -1;
}

// Answers for closed handles too and counts nothing, so an entry can name its volume before it
// validates the handle.
const Volume *Firmware::Impl::VolumeOf(const EFI_FILE_PROTOCOL *This) const {
  for (const auto &H : Handles)
    if (&H->Proto == This) return H->Vol;
  return nullptr;
}

// Validates a handle by comparing addresses, so a garbage pointer is never read through. Closed
// and unknown handles both raise BadHandleUses; call it once per firmware call to keep that count
// right.
FileHandle *Firmware::Impl::FileOf(EFI_FILE_PROTOCOL *This) {
  for (auto &H : Handles)
    if (&H->Proto == This) {
      if (H->Open) return H.get();
      break;
    }
  ++BadHandleUses;
  return nullptr;
}

VolumeEntry *Firmware::Impl::EntryOfHandle(EFI_HANDLE H) {
  for (auto &E : Entries)
    if (&E->Token == H) return E.get();
  return nullptr;
}

// A USB I/O handle is found only while the host controller is connected and the volume's path has
// a USB node.
VolumeEntry *Firmware::Impl::EntryOfUsbHandle(EFI_HANDLE H) {
  for (auto &E : Entries)
    if (&E->UsbIoToken == H && OnUsb(*E->Vol) && Fw.UsbHostConnected) return E.get();
  return nullptr;
}

// Each handle is allocated separately, so the Proto address given out stays valid as Handles
// grows. Closed handles are not removed from the list.
EFI_FILE_PROTOCOL *Firmware::Impl::NewHandle(Volume *V, bool Root, std::u16string Name) {
  auto H = std::make_unique<FileHandle>();
  H->Proto.Revision = 0x00020000;
  H->Proto.Open = FakeOpen;
  H->Proto.Close = FakeClose;
  H->Proto.Write = FakeWrite;
  H->Proto.SetPosition = FakeSetPosition;
  H->Proto.GetPosition = FakeGetPosition;
  H->Proto.Read = FakeRead;
  H->Proto.GetInfo = FakeGetInfo;
  H->Proto.SetInfo = FakeSetInfo;
  H->Proto.Delete = FakeDelete;
  H->Proto.Flush = FakeFlush;
  StubUnservedSlots(H->Proto);
  H->Vol = V;
  H->IsRoot = Root;
  H->Name = std::move(Name);
  Handles.push_back(std::move(H));
  return &Handles.back()->Proto;
}

// Volumes and Entries grow together, so one index serves both. The returned reference outlives
// later additions because each Volume has its own allocation.
Volume &Firmware::AddVolume(std::u16string Label, std::vector<UINT8> Path, bool WriteProtected) {
  P->Volumes.push_back(std::make_unique<Volume>());
  Volume &V = *P->Volumes.back();
  V.Label = std::move(Label);
  V.DevicePath = std::move(Path);
  V.WriteProtected = WriteProtected;
  auto E = std::make_unique<VolumeEntry>();
  E->Sfs.Revision = 0x00010000;
  E->Sfs.OpenVolume = FakeOpenVolume;
  E->Vol = &V;
  // Called once Vol and its path are set, since the path decides whether the volume lies on a
  // separate disk.
  P->AttachBlockIo(*E);
  P->Entries.push_back(std::move(E));
  return V;
}

// Index must be below VolumeCount(); the volume has to be added first.
void Firmware::SetImageVolume(size_t Index) { P->Loaded.DeviceHandle = &P->Entries[Index]->Token; }
Volume &Firmware::Vol(size_t Index) { return *P->Volumes[Index]; }
size_t Firmware::VolumeCount() const { return P->Volumes.size(); }

void Firmware::ShortWrite(int Nth, UINTN Bytes) { P->Short[Nth] = Bytes; }
void Firmware::OverlongWrite(int Nth, UINTN Bytes) { P->Overlong[Nth] = Bytes; }

const std::vector<OpenRecord> &Firmware::Opens() const { return P->Opens; }

// Returns false without touching the outputs for a root, a closed handle or an unknown pointer,
// and does not count a bad use.
bool Firmware::DescribeFile(const EFI_FILE_PROTOCOL *File, size_t *Volume, std::u16string *Name,
                            UINT64 *Position) const {
  for (const auto &H : P->Handles) {
    if (&H->Proto != File) continue;
    if (!H->Open || H->IsRoot) return false;
    *Volume = static_cast<size_t>(P->VolumeIndex(H->Vol));
    *Name = H->Name;
    *Position = H->Position;
    return true;
  }
  return false;
}

size_t Firmware::OpenFileHandles() const {
  size_t N = 0;
  // Open adds 1 or 0, so closed handles still in the list do not count.
  for (const auto &H : P->Handles) N += H->Open;
  return N;
}

size_t Firmware::BadHandleUses() const { return P->BadHandleUses; }

}  // namespace fake
