// Pool memory, handles and the protocols on them (the image's, the
// volumes', whatever is installed), the USB host controller and the PCI
// device beside it, and ConnectController.
#include <algorithm>
#include <cstring>
#include <utility>

#include "fake_internal.h"

namespace fake {

namespace {

// Inject decides first whether a test wants this call to fail, and each return goes through Done
// so that the call is recorded. An injected error allocates nothing and leaves MapKey alone, but
// it poisons *Buffer, so a caller that ignores the status crashes on first use.
EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer) {
  if (I().InExitNotifications) Die("AllocatePool in an ExitBootServices notification");
  EFI_STATUS S;
  if (I().Inject(Fn::AllocatePool, &S)) {
    *Buffer = kGarbage;
    return I().Done(Fn::AllocatePool, S);
  }
  // Only boot services data up to and including 16 MiB (1 << 24 bytes) is served. Any other
  // request gets EFI_OUT_OF_RESOURCES, with *Buffer left untouched.
  if (Type != EfiBootServicesData || Size > (1u << 24)) return I().Done(Fn::AllocatePool, EFI_OUT_OF_RESOURCES);
  // A zero-size request still gets one real byte, since malloc(0) may return null and Pool needs a
  // distinct address as its key. The recorded size stays 0.
  void *P = std::malloc(Size ? Size : 1);
  // UEFI does not promise zeroed pool memory, so a nonzero fill exposes callers that read before
  // they write.
  std::memset(P, 0xA5, Size);
  I().PoolInsert(P, Size);
  ++I().MapKey;
  *Buffer = P;
  return I().Done(Fn::AllocatePool, EFI_SUCCESS);
}

// An injected error does not stop the release: the buffer leaves Pool, is freed and MapKey moves
// on, and only then is the error returned. Callers must not free it again after a failure.
EFI_STATUS EFIAPI FakeFreePool(void *Buffer) {
  if (I().InExitNotifications) Die("FreePool in an ExitBootServices notification");
  EFI_STATUS S = EFI_SUCCESS;
  const bool Failed = I().Inject(Fn::FreePool, &S);
  // Ownership is checked before std::free, so a double free or a foreign pointer is counted in
  // BadFrees and never reaches the heap. EFI_INVALID_PARAMETER then takes precedence over an
  // injected status.
  if (!I().PoolErase(Buffer)) {
    ++I().BadFrees;
    return I().Done(Fn::FreePool, EFI_INVALID_PARAMETER);
  }
  std::free(Buffer);
  ++I().MapKey;
  return I().Done(Fn::FreePool, Failed ? S : EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeInstall(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE, void *Interface) {
  EFI_STATUS S;
  if (I().Inject(Fn::InstallProtocolInterface, &S)) return I().Done(Fn::InstallProtocolInterface, S);
  // Protocols is keyed by the handle together with the GUID's raw bytes. One handle can therefore
  // carry many protocols, but a second install of the same one is refused and the first interface
  // stays.
  auto Key = std::make_pair(*Handle, Firmware::Impl::Key(Protocol));
  if (I().Protocols.count(Key)) return I().Done(Fn::InstallProtocolInterface, EFI_INVALID_PARAMETER);
  I().Protocols[Key] = Interface;
  return I().Done(Fn::InstallProtocolInterface, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeUninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface) {
  EFI_STATUS S;
  if (I().Inject(Fn::UninstallProtocolInterface, &S)) return I().Done(Fn::UninstallProtocolInterface, S);
  auto It = I().Protocols.find({Handle, Firmware::Impl::Key(Protocol)});
  // The caller must pass the very pointer it installed. With a different one nothing is erased and
  // the protocol stays findable.
  if (It == I().Protocols.end() || It->second != Interface)
    return I().Done(Fn::UninstallProtocolInterface, EFI_NOT_FOUND);
  I().Protocols.erase(It);
  return I().Done(Fn::UninstallProtocolInterface, EFI_SUCCESS);
}

// Looks a protocol up on a handle: the image's loaded-image record, the
// volumes' file systems and device paths, and whatever was installed.
EFI_STATUS Lookup(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
  auto &F = I();
  if (Handle == &F.ImageToken && GuidEqual(*Protocol, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
    *Interface = &F.Loaded;
    return EFI_SUCCESS;
  }
  if (PciFunction *Pci = F.PciOf(Handle); Pci != nullptr && GuidEqual(*Protocol, EFI_PCI_IO_PROTOCOL_GUID)) {
    *Interface = &Pci->Io;
    return EFI_SUCCESS;
  }
  if (VolumeEntry *E = F.EntryOfHandle(Handle)) {
    // An unconnected volume keeps its handle but shows no file system, which is how a caller sees
    // that ConnectController is still needed.
    if (GuidEqual(*Protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) && E->Vol->Connected) {
      *Interface = &E->Sfs;
      return EFI_SUCCESS;
    }
    if (GuidEqual(*Protocol, EFI_DEVICE_PATH_PROTOCOL_GUID) && !E->Vol->DevicePath.empty()) {
      *Interface = E->Vol->DevicePath.data();
      return EFI_SUCCESS;
    }
    // An empty DiskPath marks a volume that is its own disk, so taking the disk away removes this
    // Block I/O too. A partition has a nonempty DiskPath and keeps its own Block I/O even when
    // DiskGone is set.
    if (GuidEqual(*Protocol, EFI_BLOCK_IO_PROTOCOL_GUID) && !(E->DiskGone && E->DiskPath.empty())) {
      *Interface = &E->VolumeIo;
      return EFI_SUCCESS;
    }
  }
  if (VolumeEntry *E = F.EntryOfDiskHandle(Handle)) {
    // The disk's path stays available after DiskGone is set; only its Block I/O disappears.
    if (GuidEqual(*Protocol, EFI_DEVICE_PATH_PROTOCOL_GUID)) {
      *Interface = E->DiskPath.data();
      return EFI_SUCCESS;
    }
    if (GuidEqual(*Protocol, EFI_BLOCK_IO_PROTOCOL_GUID) && !E->DiskGone) {
      *Interface = &E->DiskIo;
      return EFI_SUCCESS;
    }
  }
  if (NetworkLookup(F, Handle, Protocol, Interface)) return EFI_SUCCESS;
  // The consoles: only the terminal is a device.
  const std::pair<const char *, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *> Consoles[] = {
      {&F.ConOutToken, &F.ConOut},
      {&F.StdErrToken, &F.StdErr},
      {&F.TerminalToken, &F.Terminal},
      {F.ShellRunning ? &F.ShellToken : nullptr, &F.ShellOut}};
  for (const auto &[Token, Out] : Consoles) {
    if (Handle != Token) continue;
    if (GuidEqual(*Protocol, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID)) {
      *Interface = Out;
      return EFI_SUCCESS;
    }
    if (Token == &F.TerminalToken && GuidEqual(*Protocol, EFI_DEVICE_PATH_PROTOCOL_GUID)) {
      // Static, because the caller keeps a pointer into the vector after this call returns. It is
      // built once, on the first request.
      static std::vector<UINT8> Path = UsbPath();
      *Interface = Path.data();
      return EFI_SUCCESS;
    }
  }
  auto It = F.Protocols.find({Handle, Firmware::Impl::Key(Protocol)});
  if (It == F.Protocols.end()) return EFI_UNSUPPORTED;
  *Interface = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
  // Subject is set ahead of Inject, so it names the volume whether the call is made to fail or
  // not.
  if (VolumeEntry *E = I().EntryOfHandle(Handle)) I().Subject = E->Vol;
  EFI_STATUS S;
  if (I().Inject(Fn::HandleProtocol, &S)) {
    *Interface = kGarbage;
    return I().Done(Fn::HandleProtocol, S);
  }
  return I().Done(Fn::HandleProtocol, Lookup(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI FakeOpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE,
                                   EFI_HANDLE, UINT32 Attributes) {
  EFI_STATUS S;
  if (I().Inject(Fn::OpenProtocol, &S)) {
    *Interface = kGarbage;
    return I().Done(Fn::OpenProtocol, S);
  }
  // Only the plain GET_PROTOCOL mode is served, which tracks no openers; that is why the agent and
  // controller handles are ignored.
  if (Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL) return I().Done(Fn::OpenProtocol, EFI_INVALID_PARAMETER);
  return I().Done(Fn::OpenProtocol, Lookup(Handle, Protocol, Interface));
}

// Builds the list in Found, then copies it into a buffer registered as pool memory. The caller
// owns that buffer and must release it with FreePool, or it stays counted in LivePoolBuffers.
EFI_STATUS EFIAPI FakeLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, void *, UINTN *Count,
                                         EFI_HANDLE **Buffer) {
  auto &F = I();
  EFI_STATUS S;
  if (F.Inject(Fn::LocateHandleBuffer, &S)) {
    *Count = 0x5A5A5A5A;
    *Buffer = static_cast<EFI_HANDLE *>(kGarbage);
    return F.Done(Fn::LocateHandleBuffer, S);
  }
  if (Type != ByProtocol) return F.Done(Fn::LocateHandleBuffer, EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> Found;
  if (GuidEqual(*Protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
    for (auto &E : F.Entries)
      if (E->Vol->Connected) Found.push_back(&E->Token);
  } else if (GuidEqual(*Protocol, EFI_PCI_IO_PROTOCOL_GUID)) {
    Found = {&F.UsbHost, &F.OtherPci};
    if (F.Nic.Present) Found.push_back(&F.Nic.Pci);
    // Puts the USB controller second, and the count is cut to 1 further down. The caller is told
    // of OtherPci alone, while the USB host sits in the buffer just past the reported end.
    if (F.Fw.UsbHostPastPciList) std::swap(Found[0], Found[1]);
  } else if (GuidEqual(*Protocol, EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID)) {
    if (F.Nic.Present && F.Nic.Connected) Found.push_back(&F.Nic.Token);
  } else if (GuidEqual(*Protocol, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID)) {
    Found = {&F.TerminalToken, &F.ConOutToken, &F.StdErrToken};
    if (F.ShellRunning) Found.push_back(&F.ShellToken);
  } else if (GuidEqual(*Protocol, EFI_USB_IO_PROTOCOL_GUID)) {
    for (auto &E : F.Entries)
      if (F.EntryOfUsbHandle(&E->UsbIoToken) != nullptr) Found.push_back(&E->UsbIoToken);
  } else {
    // Only the protocols above can be listed. Interfaces added through FakeInstall are not
    // searched here, and asking for one gives EFI_INVALID_PARAMETER, not EFI_NOT_FOUND.
    return F.Done(Fn::LocateHandleBuffer, EFI_INVALID_PARAMETER);
  }
  // An empty result allocates nothing and leaves *Count and *Buffer as they were, so the caller
  // has nothing to free.
  if (Found.empty()) return F.Done(Fn::LocateHandleBuffer, EFI_NOT_FOUND);
  auto *Handles = static_cast<EFI_HANDLE *>(std::malloc(Found.size() * sizeof(EFI_HANDLE)));
  std::copy(Found.begin(), Found.end(), Handles);
  F.PoolInsert(Handles, Found.size() * sizeof(EFI_HANDLE));
  ++F.MapKey;
  *Count = Found.size();
  *Buffer = Handles;
  if (F.Fw.UsbHostPastPciList && GuidEqual(*Protocol, EFI_PCI_IO_PROTOCOL_GUID)) *Count = 1;
  // The reported count is replaced by the test's number, whatever the buffer really holds. With
  // OddListNull the buffer is also taken out of Pool and freed, so the null result does not show
  // up as a leak.
  if (F.OddList && GuidEqual(*Protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
    *Count = F.OddListCount;
    if (F.OddListNull) {
      F.PoolErase(Handles);
      std::free(Handles);
      *Buffer = nullptr;
    }
  }
  return F.Done(Fn::LocateHandleBuffer, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration) {
  EFI_STATUS S;
  if (I().Inject(Fn::RegisterProtocolNotify, &S)) {
    *Registration = kGarbage;
    return I().Done(Fn::RegisterProtocolNotify, S);
  }
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr || Registration == nullptr) return I().Done(Fn::RegisterProtocolNotify, EFI_INVALID_PARAMETER);
  // The event itself serves as the registration token. The GUID is stored in the same byte form as
  // the keys of Protocols, so the two can be compared directly.
  I().ProtocolNotifies.push_back({Firmware::Impl::Key(Protocol), Ev});
  *Registration = Ev;
  return I().Done(Fn::RegisterProtocolNotify, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID *Protocol, void *, void **Interface) {
  EFI_STATUS S;
  if (I().Inject(Fn::LocateProtocol, &S)) {
    *Interface = kGarbage;
    return I().Done(Fn::LocateProtocol, S);
  }
  const std::string Key = Firmware::Impl::Key(Protocol);
  // Searches installed protocols only, not the built-in ones that Lookup knows. The map is ordered
  // by handle first, so when several handles carry the protocol the lowest one wins.
  for (const auto &[Where, Found] : I().Protocols)
    if (Where.second == Key) {
      *Interface = Found;
      return I().Done(Fn::LocateProtocol, EFI_SUCCESS);
    }
  *Interface = nullptr;
  return I().Done(Fn::LocateProtocol, EFI_NOT_FOUND);
}

// Success means that something new started. Repeating a call that connected everything gives
// EFI_NOT_FOUND, as does an unknown handle, and neither moves MapKey.
EFI_STATUS EFIAPI FakeConnectController(EFI_HANDLE Handle, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                        BOOLEAN Recursive) {
  auto &F = I();
  EFI_STATUS S;
  if (F.Inject(Fn::ConnectController, &S)) return F.Done(Fn::ConnectController, S);
  bool Started = false;
  if (Handle == &F.UsbHost) {
    // Started can still become true below: if the host is already connected but a USB volume is
    // not, a recursive call connects that volume and succeeds.
    Started = !F.Fw.UsbHostConnected;
    F.Fw.UsbHostConnected = true;
    if (Recursive)
      for (auto &E : F.Entries)
        if (OnUsb(*E->Vol) && !E->Vol->Connected) E->Vol->Connected = Started = true;
  } else if (Handle == &F.Nic.Pci && F.Nic.Present) {
    Started = !F.Nic.Connected;
    F.Nic.Connected = true;
  } else if (VolumeEntry *E = F.EntryOfUsbHandle(Handle)) {
    // The device's own driver makes a disk; its partition and file system
    // come only from connecting what it made, recursively.
    Started = !E->Vol->Connected;
    if (Recursive) E->Vol->Connected = true;
  }
  // Drivers that start allocate what they make.
  if (Started) ++F.MapKey;
  return F.Done(Fn::ConnectController, Started ? EFI_SUCCESS : EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI FakePciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              void *Buffer) {
  EFI_STATUS S;
  if (I().Inject(Fn::PciRead, &S)) return I().Done(Fn::PciRead, S);
  // This cast holds only while Io is the first member of PciFunction.
  auto *Pci = reinterpret_cast<PciFunction *>(This);
  // Offset is checked first so that the subtraction cannot wrap. With 256 bytes of Config, Offset
  // 254 allows a Count of 2 and refuses 3. Count is in bytes because only the 8-bit width is
  // accepted.
  if (Width != EfiPciIoWidthUint8 || Offset > sizeof Pci->Config || Count > sizeof Pci->Config - Offset)
    return I().Done(Fn::PciRead, EFI_INVALID_PARAMETER);
  std::memcpy(Buffer, Pci->Config + Offset, Count);
  return I().Done(Fn::PciRead, EFI_SUCCESS);
}

}  // namespace

// Must run before the tests' code calls any of these services. The NIC's PCI read is set even
// while no NIC is present, since AddNic only flips flags.
void ServeHandles(Firmware::Impl &F) {
  F.Bs.AllocatePool = FakeAllocatePool;
  F.Bs.FreePool = FakeFreePool;
  F.Bs.InstallProtocolInterface = FakeInstall;
  F.Bs.UninstallProtocolInterface = FakeUninstall;
  F.Bs.HandleProtocol = FakeHandleProtocol;
  F.Bs.OpenProtocol = FakeOpenProtocol;
  F.Bs.LocateHandleBuffer = FakeLocateHandleBuffer;
  F.Bs.RegisterProtocolNotify = FakeRegisterProtocolNotify;
  F.Bs.LocateProtocol = FakeLocateProtocol;
  F.Bs.ConnectController = FakeConnectController;
  for (PciFunction *Pci : {&F.UsbHost, &F.OtherPci, &F.Nic.Pci}) Pci->Io.Pci.Read = FakePciRead;
  F.Nic.Pci.Config[PCI_CLASS_CODE_OFFSET + 2] = PCI_CLASS_NETWORK;
  // Class codes (programming interface, subclass, base class): xHCI, and
  // FireWire, a serial bus controller too but not USB.
  const UINT8 Xhci[] = {0x30, 0x03, 0x0C}, FireWire[] = {0x10, 0x00, 0x0C};
  std::memcpy(F.UsbHost.Config + PCI_CLASS_CODE_OFFSET, Xhci, sizeof Xhci);
  // Both controllers share base class 0x0C, so a driver that compares only that byte would take
  // OtherPci for a USB host.
  std::memcpy(F.OtherPci.Config + PCI_CLASS_CODE_OFFSET, FireWire, sizeof FireWire);
}

void Firmware::Impl::PoolInsert(void *Ptr, UINTN Size) { Pool[Ptr] = Size; }
bool Firmware::Impl::PoolErase(void *Ptr) { return Pool.erase(Ptr) != 0; }
// upper_bound finds the first buffer that starts after Ptr, so the one before it is the only
// candidate. For a buffer at 0x1000 of 0x20 bytes, Ptr 0x1010 with Size 0x10 ends exactly at
// 0x1020 and passes; Size 0x11 does not.
bool Firmware::Impl::InPool(const void *Ptr, UINTN Size) const {
  const auto *Start = static_cast<const char *>(Ptr);
  auto It = Pool.upper_bound(const_cast<void *>(Ptr));
  if (It == Pool.begin()) return false;
  --It;
  const auto *Base = static_cast<const char *>(It->first);
  return Start >= Base && Start + Size <= Base + It->second;
}

// Returns null for the NIC's function until AddNic has run, so Lookup treats its handle as
// unknown.
PciFunction *Firmware::Impl::PciOf(EFI_HANDLE H) {
  if (H == &UsbHost) return &UsbHost;
  if (H == &OtherPci) return &OtherPci;
  if (H == &Nic.Pci && Nic.Present) return &Nic.Pci;
  return nullptr;
}

// Counts handle lists from LocateHandleBuffer as well as plain allocations.
size_t Firmware::LivePoolBuffers() const { return P->Pool.size(); }
size_t Firmware::BadFrees() const { return P->BadFrees; }
EFI_HANDLE Firmware::UsbHostHandle() { return &P->UsbHost; }

// Takes effect in FakeLocateHandleBuffer, for file system searches that found at least one volume.
// With none connected, the caller still gets EFI_NOT_FOUND.
void Firmware::OddHandleList(bool NullBuffer, UINTN Count) {
  P->OddList = true;
  P->OddListNull = NullBuffer;
  P->OddListCount = Count;
}

namespace {
// Has to build the key just as FakeInstall does, from the image's handle and the GUID's bytes. The
// const_cast only fits the handle type; nothing is written through it.
std::pair<EFI_HANDLE, std::string> LoggerKey(const Firmware::Impl &F) {
  return {const_cast<char *>(&F.ImageToken),
          Firmware::Impl::Key(reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid))};
}
}  // namespace

// Null unless the protocol is installed on the image's own handle; an install on another handle is
// not seen.
const LOGGER_EX_PROTOCOL *Firmware::InstalledExProtocol() const {
  auto It = P->Protocols.find(
      {const_cast<char *>(&P->ImageToken), Impl::Key(reinterpret_cast<const EFI_GUID *>(&gLoggerExProtocolGuid))});
  return It == P->Protocols.end() ? nullptr : static_cast<const LOGGER_EX_PROTOCOL *>(It->second);
}

bool Firmware::ProtocolInstalled() const { return P->Protocols.count(LoggerKey(*P)) != 0; }

const LOGGER_PROTOCOL *Firmware::InstalledProtocol() const {
  auto It = P->Protocols.find(LoggerKey(*P));
  return It == P->Protocols.end() ? nullptr : static_cast<const LOGGER_PROTOCOL *>(It->second);
}

}  // namespace fake
