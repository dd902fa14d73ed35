// The guard over the log's disk: finding the disk's Block I/O record,
// patching and restoring its slots, and the counting forwarders.
#include "driver/disk_guard.h"

#include "driver/log_file.h"
#include "uefi/device_path.h"
#include "uefi/firmware.h"
#include "volume/volume.h"

namespace {

DISK_GUARD &G = gLogger.Guard;

// The driver's own file calls come here too, from the flag's holder: a
// call made while the flag is free is another program's.
template <typename CALL>
EFI_STATUS Counted(CALL Call) {
  const UINTN Foreign = gLogger.Lock.Busy == 0;
  G.Calls = G.Calls + Foreign;
  const EFI_STATUS Status = Call();
  G.Calls = G.Calls - Foreign;
  return Status;
}

EFI_STATUS EFIAPI GuardedRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, void *Buffer) {
  return Counted([&] { return G.ReadBlocks(This, MediaId, Lba, Size, Buffer); });
}

EFI_STATUS EFIAPI GuardedWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, void *Buffer) {
  return Counted([&] { return G.WriteBlocks(This, MediaId, Lba, Size, Buffer); });
}

EFI_STATUS EFIAPI GuardedFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  return Counted([&] { return G.FlushBlocks(This); });
}

bool OursInFront() {
  return G.Record->ReadBlocks == GuardedRead && G.Record->WriteBlocks == GuardedWrite &&
         G.Record->FlushBlocks == GuardedFlush;
}

}  // namespace

EFI_HANDLE FindLogDisk(EFI_HANDLE Volume) {
  const auto *const Log = reinterpret_cast<const CHAR8 *>(GetHandleDevicePath(Volume));
  if (Log == nullptr) return nullptr;  // no disk to tell: the log goes unguarded
  // The disk's own path: the nodes before the partition's, or all of them.
  const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Log);
  for (UINT8 Type; (Type = DevicePathNodeType(Node)) != MEDIA_DEVICE_PATH && Type != END_DEVICE_PATH_TYPE;) {
    const UINT16 Length = DevicePathNodeLength(Node);
    if (Length < DEVICE_PATH_HEADER_SIZE) return nullptr;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const CHAR8 *>(Node) + Length);
  }
  constexpr UINTN kPathMax = 120;
  alignas(8) CHAR8 Path[kPathMax + DEVICE_PATH_HEADER_SIZE];
  const UINTN Size = static_cast<UINTN>(reinterpret_cast<const CHAR8 *>(Node) - Log);
  if (Size > kPathMax) return nullptr;
  CopyBytes(Path, Log, Size);
  Path[Size] = END_DEVICE_PATH_TYPE;
  Path[Size + 1] = static_cast<CHAR8>(END_ENTIRE_DEVICE_PATH_SUBTYPE);
  Path[Size + 2] = DEVICE_PATH_HEADER_SIZE;
  Path[Size + 3] = 0;
  auto *Rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Disk = nullptr;
  // A volume with a media node of its own (a RAM disk) is its own disk.
  return Succeeded(gBS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &Rest, &Disk)) ? Disk : Volume;
}

void GuardLogDisk(EFI_HANDLE Disk) {
  EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
  if (G.Record != nullptr || Disk == nullptr || !Succeeded(HandleProtocolOf(Disk, &Io))) return;
  // The functions that were there stay the guard's once they are back: a
  // caller that kept ours reaches the disk still.
  G.ReadBlocks = Io->ReadBlocks;
  G.WriteBlocks = Io->WriteBlocks;
  G.FlushBlocks = Io->FlushBlocks;
  Io->ReadBlocks = GuardedRead;
  Io->WriteBlocks = GuardedWrite;
  Io->FlushBlocks = GuardedFlush;
  G.Record = Io;
  G.Disk = Disk;
}

bool LogDiskReleased() {
  EFI_BLOCK_IO_PROTOCOL *Now = nullptr;
  // A record its disk does not carry now (a stick pulled out) may be freed
  // memory, or still reached by a caller that kept it: not touched, and
  // kept, so that the image stays.
  if (G.Record != nullptr && Succeeded(HandleProtocolOf(G.Disk, &Now)) && Now == G.Record && OursInFront()) {
    G.Record->ReadBlocks = G.ReadBlocks;
    G.Record->WriteBlocks = G.WriteBlocks;
    G.Record->FlushBlocks = G.FlushBlocks;
    G.Record = nullptr;
  }
  return G.Record == nullptr;
}
