// The volumes' disks: each volume's Block I/O, the disk a partition lies
// on (its handle, path and Block I/O), the requests the file calls make of
// them, and LocateDevicePath.
#include <cstring>

#include "fake_internal.h"
#include "uefi/device_path.h"

namespace fake {

namespace {

// The disk functions below ignore the buffer they get, so reads and writes can share this one; it
// only has to be real memory as long as the size passed with it.
char gSector[512];

// Matches by the address of the record, not its contents: a caller must pass the entry's own
// VolumeIo or DiskIo, and a copy of either ends in Die.
VolumeEntry *EntryOfRecord(const EFI_BLOCK_IO_PROTOCOL *This) {
  for (auto &E : I().Entries)
    if (&E->VolumeIo == This || &E->DiskIo == This) return E.get();
  Die("a Block I/O call on a record the fake never made");
}

// The device itself: a request, and the notification a test put in its middle.
EFI_STATUS Serve() {
  auto &F = I();
  ++F.DiskRequests;
  // A depth above zero here means that this request came from the notification run in the middle
  // of another: if that action reads the disk once, DiskRequests grows by 2 and DiskReentries by
  // 1.
  if (F.DiskDepth > 0) ++F.DiskReentries;
  ++F.DiskDepth;
  // A notification at TPL_CALLBACK cannot interrupt code already at that level or above, so the
  // action then stays armed for a later request.
  if (F.Fw.DuringDiskRequest && F.Fw.Tpl < TPL_CALLBACK) {
    // Taken out and cleared before it runs, so that a request made by the action itself does not
    // start it again.
    const std::function<void()> Action = std::move(F.Fw.DuringDiskRequest);
    F.Fw.DuringDiskRequest = nullptr;
    F.RunAsNotification(Action, TPL_CALLBACK);
  }
  --F.DiskDepth;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskTransfer(EFI_BLOCK_IO_PROTOCOL *This, UINT32, EFI_LBA, UINTN, void *) {
  (void)EntryOfRecord(This);
  return Serve();
}
EFI_STATUS EFIAPI DiskFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  (void)EntryOfRecord(This);
  return Serve();
}

// A partition's: on to its disk, through the disk record's slots.
EFI_STATUS EFIAPI PartitionRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, void *Buffer) {
  // Calling through the record's slots lets a function put there in place of DiskTransfer see the
  // partition's requests too. Only the disk's functions call Serve, so a forwarded request counts
  // once.
  EFI_BLOCK_IO_PROTOCOL &Disk = EntryOfRecord(This)->DiskIo;
  return Disk.ReadBlocks(&Disk, MediaId, Lba, Size, Buffer);
}
EFI_STATUS EFIAPI PartitionWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, void *Buffer) {
  EFI_BLOCK_IO_PROTOCOL &Disk = EntryOfRecord(This)->DiskIo;
  return Disk.WriteBlocks(&Disk, MediaId, Lba, Size, Buffer);
}
EFI_STATUS EFIAPI PartitionFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  EFI_BLOCK_IO_PROTOCOL &Disk = EntryOfRecord(This)->DiskIo;
  return Disk.FlushBlocks(&Disk);
}

void Serve(EFI_BLOCK_IO_PROTOCOL &Io, bool Partition) {
  Io.Revision = 0x00010000;
  Io.ReadBlocks = Partition ? PartitionRead : DiskTransfer;
  Io.WriteBlocks = Partition ? PartitionWrite : DiskTransfer;
  Io.FlushBlocks = Partition ? PartitionFlush : DiskFlush;
}

// Builds the expected slots with the same Serve that set them, so the two cannot drift apart;
// Revision is not compared.
bool Served(const EFI_BLOCK_IO_PROTOCOL &Io, bool Partition) {
  EFI_BLOCK_IO_PROTOCOL Expected{};
  Serve(Expected, Partition);
  return Io.ReadBlocks == Expected.ReadBlocks && Io.WriteBlocks == Expected.WriteBlocks &&
         Io.FlushBlocks == Expected.FlushBlocks;
}

// The handle whose path, but its end node, begins *Path the longest; Path
// moves past what matched.
EFI_STATUS EFIAPI FakeLocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device) {
  auto &F = I();
  EFI_STATUS S;
  if (F.Inject(Fn::LocateDevicePath, &S)) {
    *Device = kGarbage;
    return F.Done(Fn::LocateDevicePath, S);
  }
  UINTN Size = 0;
  if (!GuidEqual(*Protocol, EFI_BLOCK_IO_PROTOCOL_GUID) || !DevicePathSize(*Path, &Size))
    return F.Done(Fn::LocateDevicePath, EFI_NOT_FOUND);
  const auto *Given = reinterpret_cast<const UINT8 *>(*Path);
  size_t Best = 0;
  EFI_HANDLE Found = nullptr;
  for (auto &E : F.Entries) {
    const std::pair<const std::vector<UINT8> *, EFI_HANDLE> Candidates[] = {{&E->Vol->DevicePath, &E->Token},
                                                                            {&E->DiskPath, &E->DiskToken}};
    for (const auto &[Bytes, Handle] : Candidates) {
      // Skips the empty DiskPath of a volume without a separate disk, and keeps the subtraction
      // below from wrapping.
      if (Bytes->size() < DEVICE_PATH_HEADER_SIZE) continue;
      const size_t Own = Bytes->size() - DEVICE_PATH_HEADER_SIZE;
      // The size test comes first so that memcmp stays within the given path. With >=, a path of
      // only an end node (Own 0) can still match, and of equal matches the last wins, as with two
      // partitions that share a disk path.
      if (Own <= Size && Own >= Best && std::memcmp(Bytes->data(), Given, Own) == 0) Best = Own, Found = Handle;
    }
  }
  if (Found == nullptr) return F.Done(Fn::LocateDevicePath, EFI_NOT_FOUND);
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Given + Best));
  *Device = Found;
  return F.Done(Fn::LocateDevicePath, EFI_SUCCESS);
}

}  // namespace

void ServeBlockIo(Firmware::Impl &F) { F.Bs.LocateDevicePath = FakeLocateDevicePath; }

// Derives the disk's path by cutting the volume's at its media node and adding an end node.
// Without such a node DiskPath stays empty, which elsewhere means that the volume is itself the
// whole disk.
void Firmware::Impl::AttachBlockIo(VolumeEntry &E) {
  const std::vector<UINT8> &Path = E.Vol->DevicePath;
  E.DiskPath.clear();
  if (!Path.empty()) {
    const auto *Start = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
    const auto *Media = FindDevicePathNode(
        Start, [](const EFI_DEVICE_PATH_PROTOCOL *N) { return DevicePathNodeType(N) == MEDIA_DEVICE_PATH; });
    if (Media != nullptr) {
      const auto *Cut = reinterpret_cast<const UINT8 *>(Media);
      E.DiskPath.assign(Path.data(), Cut);
      E.DiskPath.insert(E.DiskPath.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    }
  }
  Serve(E.VolumeIo, !E.DiskPath.empty());
  Serve(E.DiskIo, false);
}

VolumeEntry *Firmware::Impl::EntryOfVolume(const Volume *V) {
  for (auto &E : Entries)
    if (E->Vol == V) return E.get();
  return nullptr;
}

VolumeEntry *Firmware::Impl::EntryOfDiskHandle(EFI_HANDLE H) {
  for (auto &E : Entries)
    if (&E->DiskToken == H && !E->DiskPath.empty()) return E.get();
  return nullptr;
}

// Kind 0 reads, 1 writes and 2 flushes; other values do nothing. The DiskGone test must precede
// the calls, because TakeDiskAway may have overwritten the slots they go through.
void Firmware::Impl::ReachDisk(const Volume *V, int Kind) {
  VolumeEntry *E = EntryOfVolume(V);
  if (E == nullptr || E->DiskGone) return;  // nothing left to reach
  EFI_BLOCK_IO_PROTOCOL &Io = E->VolumeIo;
  // The file system is the disk's client: what it is told does not change
  // the file call's own status here.
  if (Kind == 0) (void)Io.ReadBlocks(&Io, 0, 0, sizeof gSector, gSector);
  if (Kind == 1) (void)Io.WriteBlocks(&Io, 0, 0, sizeof gSector, gSector);
  if (Kind == 2) (void)Io.FlushBlocks(&Io);
}

EFI_BLOCK_IO_PROTOCOL *Firmware::VolumeBlockIo(size_t Index) { return &P->Entries[Index]->VolumeIo; }
EFI_BLOCK_IO_PROTOCOL *Firmware::DiskBlockIo(size_t Index) {
  VolumeEntry &E = *P->Entries[Index];
  return E.DiskPath.empty() ? &E.VolumeIo : &E.DiskIo;
}
bool Firmware::BlockIoAsServed(size_t Index) {
  VolumeEntry &E = *P->Entries[Index];
  return Served(E.VolumeIo, !E.DiskPath.empty()) && Served(E.DiskIo, false);
}
EFI_STATUS Firmware::ReadDisk(size_t Index) {
  EFI_BLOCK_IO_PROTOCOL *Io = DiskBlockIo(Index);
  return Io->ReadBlocks(Io, 0, 0, sizeof gSector, gSector);
}
int Firmware::DiskRequests() const { return P->DiskRequests; }
// DiskBlockIo picks the record to overwrite: DiskIo for a partition, else VolumeIo. The 0xA5 fill
// leaves no valid function pointer in it, so a later call through a kept pointer goes astray
// instead of quietly succeeding.
void Firmware::TakeDiskAway(size_t Index) {
  P->Entries[Index]->DiskGone = true;
  std::memset(static_cast<void *>(DiskBlockIo(Index)), 0xA5, sizeof(EFI_BLOCK_IO_PROTOCOL));
}
int Firmware::DiskReentries() const { return P->DiskReentries; }

}  // namespace fake
