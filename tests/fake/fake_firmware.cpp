/*
 * Stands in for UEFI boot and runtime services in memory, so that a driver can be started, driven
 * and observed. The constructor fills the service tables with plain functions that reach the one
 * live Firmware through Current. A service that returns a status goes through Inject, which
 * guards, counts and perhaps fails the call, and ends in Done, which records it and may run an
 * interruption. Signalling only marks events; Dispatch runs them by TPL. Allocating and freeing
 * change MapKey, and ExitBootServices refuses a stale key. Once it succeeds, a further guarded
 * call aborts.
 */
#include "fake_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "driver/driver.h"
#include "uefi/device_path.h"

namespace fake {

// Service entries carry no context argument, so they find the firmware here. The constructor sets
// it and the destructor clears it.
Firmware *Firmware::Current = nullptr;

namespace {

// What a failed call leaves in its pointer outputs: using it crashes.
void *const kGarbage = reinterpret_cast<void *>(0xDEADBEEFDEAD0000ull);

// Indexed by Fn, so the order has to follow the enum. The static_assert below catches a wrong
// count but not a swapped pair.
constexpr const char *kNames[] = {
    "RaiseTPL",
    "RestoreTPL",
    "AllocatePool",
    "FreePool",
    "InstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "LocateHandleBuffer",
    "OpenProtocol",
    "Stall",
    "OutputString",
    "OpenVolume",
    "Open",
    "Close",
    "Write",
    "Flush",
    "GetInfo",
    "SetPosition",
    "GetPosition",
    "Read",
    "CreateEvent",
    "CreateEventEx",
    "SetTimer",
    "SignalEvent",
    "CloseEvent",
    "RegisterProtocolNotify",
    "LocateProtocol",
    "RegisterResetNotify",
    "UnregisterResetNotify",
    "ConnectController",
    "PciRead",
    "CalculateCrc32",
    "GetMemoryMap",
    "ExitBootServices",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Fn::Count), "one name per entry");

// Builds one device path node. Length covers the 4 header bytes and is split low byte first: an
// 8-byte payload gives 12, stored as 0C 00.
std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Payload) {
  const size_t Length = 4 + Payload.size();
  Payload.insert(Payload.begin(), {Type, SubType, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)});
  return Payload;
}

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
std::vector<UINT8> Partition() { return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<UINT8>(38, 0)); }
// This node has no payload, so its length is 4. Without it a walk over the path would run off the
// end of the vector.
std::vector<UINT8> End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

}  // namespace

const char *FnName(Fn F) { return kNames[static_cast<size_t>(F)]; }

// The USB node is what makes OnUsb true for a volume with this path; the class node after it is
// not looked at.
std::vector<UINT8> UsbPath() {
  return Join({AcpiRoot(), Pci(0x1D), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0}),
               Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0, 0, 0, 0, 0, 0, 0}), Partition(), End()});
}
std::vector<UINT8> SataPath() {
  return Join(
      {AcpiRoot(), Pci(0x1F), Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0}), Partition(), End()});
}
std::vector<UINT8> EndOnlyPath() { return End(); }

// An open file or a volume's root. Closing only clears Open; the object stays in Handles so that
// later use of the pointer is recognised and counted instead of touching freed memory.
struct Firmware::Handle {
  EFI_FILE_PROTOCOL Proto;  // first: the driver hands back &Proto as This
  Volume *Vol = nullptr;
  bool IsRoot = false;
  std::u16string Name;
  UINT64 Position = 0;
  bool Open = true;
  UINT64 Mode = 0;  // the OpenMode of Open; none for a root
};

// What the driver sees of one volume. The two tokens hold no data: only their addresses matter,
// and they stay fixed because Entries holds each object by pointer.
struct VolumeEntry {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Sfs;  // first: This of OpenVolume
  Volume *Vol;
  char Token;       // its address is the volume's handle
  char UsbIoToken;  // its address is the USB device's handle, for a USB volume
};

bool OnUsb(const Volume &V) {
  if (V.DevicePath.empty()) return false;
  const auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(V.DevicePath.data());
  return FindDevicePathNode(Path, [](const EFI_DEVICE_PATH_PROTOCOL *N) {
           return IsDevicePathNode(N, MESSAGING_DEVICE_PATH, MSG_USB_DP);
         }) != nullptr;
}

// A PCI function: its configuration space and its PCI I/O interface.
struct PciFunction {
  EFI_PCI_IO_PROTOCOL Io;  // first: This of its calls
  UINT8 Config[256];
};

// CRC-32 as UEFI table headers use it: reflected polynomial, all ones at the start, inverted at
// the end. An empty input gives ~0xFFFFFFFF, which is 0.
UINT32 Crc32(const void *Data, UINTN Size) {
  UINT32 Crc = 0xFFFFFFFFu;
  const auto *B = static_cast<const UINT8 *>(Data);
  for (UINTN I = 0; I < Size; ++I) {
    Crc ^= B[I];
    // 0u - (Crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // XORed in only when a 1 is shifted out.
    for (int K = 0; K < 8; ++K) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

// An event's address is its EFI_EVENT handle. Closed ones stay in Events, so a stale handle is
// told apart from a live one and its address is not reused.
struct FakeEvent {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  void *Context;
  bool InGroup = false;
  EFI_GUID Group{};
  // Set by a signal, cleared just before the notification runs; several signals before that make
  // one run.
  bool Pending = false;
  bool Closed = false;
  // Set by SetTimer. Firing does not clear it, so an armed timer fires at each FireTimers until it
  // is cancelled or closed.
  bool Armed = false;
};

// For broken calling rules. An error status could be swallowed by the driver; an abort cannot.
[[noreturn]] void Die(const std::string &What) {
  std::fprintf(stderr, "fake firmware: %s\n", What.c_str());
  std::abort();
}

bool IsFileCall(Fn F) {
  return F == Fn::OpenVolume || F == Fn::Open || F == Fn::Close || F == Fn::Write || F == Fn::Flush ||
         F == Fn::GetInfo || F == Fn::SetPosition || F == Fn::GetPosition || F == Fn::Read;
}

// Services that may be called only up to TPL_CALLBACK.
bool IsCallbackCall(Fn F) { return IsFileCall(F) || F == Fn::ConnectController; }

// The inner state and core of the fake. Service entries reach it through I(), while Fw holds the
// tables, settings and records.
struct Firmware::Impl {
  Firmware &Fw;
  explicit Impl(Firmware &F) : Fw(F) {}

  // Keyed by service and its 1-based call number; Kth below is keyed by the number over all
  // status-returning calls, and Always by service alone.
  std::map<std::pair<Fn, int>, EFI_STATUS> Nth;
  std::map<Fn, EFI_STATUS> Always;
  std::map<int, EFI_STATUS> Kth;
  std::map<int, UINTN> Short;
  std::map<int, UINTN> Overlong;
  bool OddList = false;
  bool OddListNull = false;
  UINTN OddListCount = 0;
  int PerFn[static_cast<size_t>(Fn::Count)] = {};
  int Failable = 0;  // calls that return a status, for FailCall
  std::vector<std::unique_ptr<Handle>> Handles;
  std::vector<std::unique_ptr<VolumeEntry>> Entries;
  // Interfaces by handle and GUID. One handle can carry many protocols, but each only once.
  std::map<std::pair<EFI_HANDLE, std::string>, void *> Protocols;

  // EFI_GUID has no ordering for a map, so its raw bytes serve as the key. Passing the length
  // keeps zero bytes from cutting it short.
  static std::string Key(const EFI_GUID *G) { return std::string(reinterpret_cast<const char *>(G), sizeof(EFI_GUID)); }

  EFI_STATUS PendingWarning = EFI_SUCCESS;
  const Volume *Subject = nullptr;  // the volume of the call in progress
  UINTN Bytes = 0;                  // Write's stored size, for the record
  Call WriteRecord;                 // Write's other fields, for the record
  // InterruptAfter's settings: once Calls has reached InterruptAt records, Interrupt runs at
  // InterruptTpl.
  size_t InterruptAt = 0;
  EFI_TPL InterruptTpl = TPL_CALLBACK;
  bool InExitNotifications = false;
  std::function<void()> Interrupt;
  std::vector<std::unique_ptr<FakeEvent>> Events;
  std::vector<std::pair<std::string, FakeEvent *>> ProtocolNotifies;
  std::vector<EFI_RESET_SYSTEM> ResetFns;
  EFI_RESET_NOTIFICATION_PROTOCOL ResetProto{};
  char ResetToken = 0;     // its address is the reset notification's handle
  PciFunction UsbHost{};   // an xHCI controller
  PciFunction OtherPci{};  // an NVMe controller: PCI, but not USB

  // Every call goes through here first: none may come after
  // ExitBootServices, and no file call above TPL_CALLBACK.
  void Guard(Fn F) {
    if (Fw.BootServicesExited) Die(std::string(FnName(F)) + " called after ExitBootServices");
    if (IsCallbackCall(F) && Fw.Tpl > TPL_CALLBACK)
      Die(std::string("call of ") + FnName(F) + " at TPL " + std::to_string(Fw.Tpl) + ", above TPL_CALLBACK");
    if (IsFileCall(F) && Fw.FileCallsAllocate) {
      if (InExitNotifications) Die(std::string("file call ") + FnName(F) + " in an ExitBootServices notification");
      // The file system's own allocations change the memory map too, so a key fetched before a
      // file call no longer fits.
      ++Fw.MapKey;
    }
  }

  FakeEvent *EventOf(EFI_EVENT E) {
    for (auto &Ev : Events)
      if (Ev.get() == E) {
        if (!Ev->Closed) return Ev.get();
        break;
      }
    ++Fw.BadEventUses;
    return nullptr;
  }

  // Runs pending notifications above the current TPL, highest first, and
  // only those above Floor.
  void Dispatch(EFI_TPL Floor = 0) {
    // The list is searched again after each run, because a notification may signal, create or
    // close events.
    for (;;) {
      FakeEvent *Next = nullptr;
      // For equal TPLs the strict comparison keeps the event created first. With events pending at
      // TPL_CALLBACK and TPL_NOTIFY, the one at TPL_NOTIFY goes first.
      for (auto &Ev : Events)
        if (Ev->Pending && !Ev->Closed && Ev->Tpl > Fw.Tpl && Ev->Tpl > Floor &&
            (Next == nullptr || Ev->Tpl > Next->Tpl))
          Next = Ev.get();
      if (Next == nullptr) return;
      // Cleared before the call, so a notification that signals its own event gets another run.
      Next->Pending = false;
      const EFI_TPL Saved = Fw.Tpl;
      // Running at the event's own TPL means a nested Dispatch can start only notifications of a
      // higher TPL.
      Fw.Tpl = Next->Tpl;
      ++Fw.NotifyDepth;
      Next->Notify(Next, Next->Context);
      --Fw.NotifyDepth;
      // Checked before restoring, since the assignment below would hide an unbalanced RaiseTPL.
      if (Fw.Tpl != Next->Tpl) Die("a notification function returned at another TPL than it was called at");
      Fw.Tpl = Saved;
    }
  }
  // Only marks. The caller has to call Dispatch to run what is due.
  void Signal(FakeEvent *Ev) {
    if (Ev->InGroup) {
      for (auto &Other : Events)
        if (!Other->Closed && Other->InGroup && GuidEqual(Other->Group, Ev->Group)) Other->Pending = true;
    } else {
      Ev->Pending = true;
    }
  }

  // Counts the call and tells whether it is to fail with an error, and
  // which. An injected warning lets the call act; Done then returns it.
  bool Inject(Fn F, EFI_STATUS *Status) {
    // Guard comes first, so a forbidden call aborts even when a failure is injected for it.
    Guard(F);
    // Stopped disks fail file calls ahead of injected failures, but the counters still move, so
    // call numbers mean the same in both cases.
    if (Fw.DisksStopped && IsFileCall(F)) {
      ++PerFn[static_cast<size_t>(F)];
      ++Failable;
      PendingWarning = EFI_SUCCESS;
      *Status = EFI_DEVICE_ERROR;
      return true;
    }
    const int N = ++PerFn[static_cast<size_t>(F)];
    const int K = ++Failable;
    PendingWarning = EFI_SUCCESS;
    EFI_STATUS S = EFI_SUCCESS;
    // The most specific setting wins: first this service's Nth call, then the Kth call overall,
    // then Always. The second Write, if it is the seventh call, matches Nth {Write, 2} before Kth
    // 7.
    if (auto It = Nth.find({F, N}); It != Nth.end()) S = It->second;
    else if (auto It = Kth.find(K); It != Kth.end()) S = It->second;
    else if (auto It = Always.find(F); It != Always.end()) S = It->second;
    if (S == EFI_SUCCESS) return false;
    // A warning is not an error to EFI_ERROR: the service does its work, and Done swaps the
    // status.
    if (!EFI_ERROR(S)) {
      PendingWarning = S;
      return false;
    }
    *Status = S;
    return true;
  }
  // Ends a call begun with Inject. Each path must pass here once, or the call goes unrecorded and
  // its Subject and Bytes leak into the next one.
  EFI_STATUS Done(Fn F, EFI_STATUS S) {
    // A warning replaces success only; a service's own error is kept.
    if (S == EFI_SUCCESS && PendingWarning != EFI_SUCCESS) S = PendingWarning;
    PendingWarning = EFI_SUCCESS;
    // Write alone collects extra fields; other services start from an empty record.
    Call C = F == Fn::Write ? std::move(WriteRecord) : Call{};
    C.Which = F;
    C.Result = S;
    C.Volume = VolumeIndex(Subject);
    C.Bytes = Bytes;
    C.Depth = Fw.NotifyDepth;
    Fw.Calls.push_back(std::move(C));
    WriteRecord = Call{};
    Subject = nullptr;
    Bytes = 0;
    // Last, when the record is complete and the fields are clear, because the interruption may
    // call services that use them. S is a local and is unaffected.
    MaybeInterrupt();
    return S;
  }

  int VolumeIndex(const Volume *V) const {
    for (size_t K = 0; K < Fw.Volumes.size(); ++K)
      if (Fw.Volumes[K].get() == V) return static_cast<int>(K);
    return -1;
  }

  // A pending notification runs once the caller's TPL allows it.
  void MaybeInterrupt() {
    // After ExitBootServices no timer or event is left to interrupt anything.
    if (!Interrupt || Fw.Calls.size() < InterruptAt || Fw.Tpl >= InterruptTpl || Fw.BootServicesExited) return;
    // Taken out and cleared before it runs: the services it calls come back here through Done and
    // must not start it again. The explicit nullptr is needed because a moved-from std::function
    // may still hold a target.
    std::function<void()> Action = std::move(Interrupt);
    Interrupt = nullptr;
    const EFI_TPL Saved = Fw.Tpl;
    Fw.Tpl = InterruptTpl;
    ++Fw.NotifyDepth;
    Action();
    --Fw.NotifyDepth;
    Fw.Tpl = Saved;
    // Events the interruption signalled may have been held back by its TPL; now that it is lowered
    // they can run.
    Dispatch();
  }

  // The volume behind a handle, open or not, without counting a misuse.
  const Volume *VolumeOf(const EFI_FILE_PROTOCOL *This) const {
    for (const auto &H : Handles)
      if (&H->Proto == This) return H->Vol;
    return nullptr;
  }

  Handle *FileOf(EFI_FILE_PROTOCOL *This) {
    for (auto &H : Handles)
      if (&H->Proto == This) {
        if (H->Open) return H.get();
        break;
      }
    ++Fw.BadHandleUses;
    return nullptr;
  }
  VolumeEntry *EntryOfHandle(EFI_HANDLE H) {
    for (auto &E : Entries)
      if (&E->Token == H) return E.get();
    return nullptr;
  }
  VolumeEntry *EntryOfUsbHandle(EFI_HANDLE H) {
    for (auto &E : Entries)
      if (&E->UsbIoToken == H && OnUsb(*E->Vol) && Fw.UsbHostConnected) return E.get();
    return nullptr;
  }
  PciFunction *PciOf(EFI_HANDLE H) {
    // A PCI function's handle is the address of the function itself.
    if (H == &UsbHost) return &UsbHost;
    if (H == &OtherPci) return &OtherPci;
    return nullptr;
  }
  // The firmware's own exit: the map is the loader's from here.
  void Exit();

  EFI_FILE_PROTOCOL *NewHandle(Volume *V, bool Root, std::u16string Name);
};

namespace {

Firmware::Impl &I() { return *Firmware::Current->P; }

EFI_TPL EFIAPI FakeRaiseTPL(EFI_TPL New) {
  auto &Fw = *Firmware::Current;
  // TPL calls return no status, so they skip Inject and Done: they are guarded and recorded but
  // not numbered for failure injection.
  I().Guard(Fn::RaiseTPL);
  // Raising to the current TPL is allowed; only going down is an error.
  if (New < Fw.Tpl) Die("RaiseTPL to " + std::to_string(New) + " from " + std::to_string(Fw.Tpl));
  Fw.Raises.push_back(New);
  const EFI_TPL Old = Fw.Tpl;
  Fw.Tpl = New;
  Fw.Calls.push_back({Fn::RaiseTPL, EFI_SUCCESS, -1, 0, Fw.NotifyDepth});
  return Old;
}

void EFIAPI FakeRestoreTPL(EFI_TPL Old) {
  auto &Fw = *Firmware::Current;
  I().Guard(Fn::RestoreTPL);
  if (Old > Fw.Tpl) Die("RestoreTPL to " + std::to_string(Old) + " from " + std::to_string(Fw.Tpl));
  Fw.Restores.push_back(Old);
  Fw.Tpl = Old;
  Fw.Calls.push_back({Fn::RestoreTPL, EFI_SUCCESS, -1, 0, Fw.NotifyDepth});
  // Lowering the TPL is what lets held notifications run. Pending events go first, then a due
  // interruption. They run after the record, so their calls follow this one in Calls.
  I().Dispatch();
  I().MaybeInterrupt();
}

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer) {
  if (I().InExitNotifications) Die("AllocatePool in an ExitBootServices notification");
  EFI_STATUS S;
  if (I().Inject(Fn::AllocatePool, &S)) {
    *Buffer = kGarbage;
    return I().Done(Fn::AllocatePool, S);
  }
  // Only boot services data is served, up to 16 MiB (1 << 24 bytes).
  if (Type != EfiBootServicesData || Size > (1u << 24)) return I().Done(Fn::AllocatePool, EFI_OUT_OF_RESOURCES);
  void *P = std::malloc(Size ? Size : 1);
  std::memset(P, 0xA5, Size);
  // The record lets FakeFreePool check the pointer, InPool find the range and the destructor free
  // what is left.
  Firmware::Current->PoolInsert(P, Size);
  ++Firmware::Current->MapKey;
  *Buffer = P;
  return I().Done(Fn::AllocatePool, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeFreePool(void *Buffer) {
  if (I().InExitNotifications) Die("FreePool in an ExitBootServices notification");
  EFI_STATUS S = EFI_SUCCESS;
  const bool Failed = I().Inject(Fn::FreePool, &S);
  // A pointer that is unknown or already freed is counted and never reaches std::free.
  if (!Firmware::Current->PoolErase(Buffer)) {
    ++Firmware::Current->BadFrees;
    return I().Done(Fn::FreePool, EFI_INVALID_PARAMETER);
  }
  std::free(Buffer);
  ++Firmware::Current->MapKey;
  // The block is gone even when a failure was injected; only the status tells of it.
  return I().Done(Fn::FreePool, Failed ? S : EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeInstall(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE, void *Interface) {
  EFI_STATUS S;
  if (I().Inject(Fn::InstallProtocolInterface, &S)) return I().Done(Fn::InstallProtocolInterface, S);
  auto Key = std::make_pair(*Handle, Firmware::Impl::Key(Protocol));
  if (I().Protocols.count(Key)) return I().Done(Fn::InstallProtocolInterface, EFI_INVALID_PARAMETER);
  I().Protocols[Key] = Interface;
  return I().Done(Fn::InstallProtocolInterface, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeUninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface) {
  EFI_STATUS S;
  if (I().Inject(Fn::UninstallProtocolInterface, &S)) return I().Done(Fn::UninstallProtocolInterface, S);
  auto It = I().Protocols.find({Handle, Firmware::Impl::Key(Protocol)});
  // The interface pointer has to match the installed one; handle and GUID alone are not enough.
  if (It == I().Protocols.end() || It->second != Interface)
    return I().Done(Fn::UninstallProtocolInterface, EFI_NOT_FOUND);
  I().Protocols.erase(It);
  return I().Done(Fn::UninstallProtocolInterface, EFI_SUCCESS);
}

// Looks a protocol up on a handle: the image's loaded-image record, the
// volumes' file systems and device paths, and whatever was installed.
EFI_STATUS Lookup(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
  auto &Fw = *Firmware::Current;
  if (Handle == Fw.ImageHandle() && GuidEqual(*Protocol, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
    *Interface = &Fw.LoadedImage();
    return EFI_SUCCESS;
  }
  if (PciFunction *F = I().PciOf(Handle); F != nullptr && GuidEqual(*Protocol, EFI_PCI_IO_PROTOCOL_GUID)) {
    *Interface = &F->Io;
    return EFI_SUCCESS;
  }
  // A volume handle asked for another protocol, or for the file system of an unconnected volume,
  // falls through to the installed protocols below.
  if (VolumeEntry *E = I().EntryOfHandle(Handle)) {
    if (GuidEqual(*Protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) && E->Vol->Connected) {
      *Interface = &E->Sfs;
      return EFI_SUCCESS;
    }
    if (GuidEqual(*Protocol, EFI_DEVICE_PATH_PROTOCOL_GUID) && !E->Vol->DevicePath.empty()) {
      *Interface = E->Vol->DevicePath.data();
      return EFI_SUCCESS;
    }
  }
  auto It = I().Protocols.find({Handle, Firmware::Impl::Key(Protocol)});
  if (It == I().Protocols.end()) return EFI_UNSUPPORTED;
  *Interface = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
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
  // Only GET_PROTOCOL is served, which makes this the same lookup as HandleProtocol; the agent and
  // controller handles are ignored.
  if (Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL) return I().Done(Fn::OpenProtocol, EFI_INVALID_PARAMETER);
  return I().Done(Fn::OpenProtocol, Lookup(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI FakeLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, void *, UINTN *Count,
                                         EFI_HANDLE **Buffer) {
  EFI_STATUS S;
  // Both outputs are spoiled, so a caller that ignores the status cannot take them for an empty
  // list.
  if (I().Inject(Fn::LocateHandleBuffer, &S)) {
    *Count = 0x5A5A5A5A;
    *Buffer = static_cast<EFI_HANDLE *>(kGarbage);
    return I().Done(Fn::LocateHandleBuffer, S);
  }
  if (Type != ByProtocol) return I().Done(Fn::LocateHandleBuffer, EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> Found;
  if (GuidEqual(*Protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
    for (auto &E : I().Entries)
      if (E->Vol->Connected) Found.push_back(&E->Token);
  } else if (GuidEqual(*Protocol, EFI_PCI_IO_PROTOCOL_GUID)) {
    // The non-USB function comes first, so a caller that takes the first handle without reading
    // its class code gets the wrong one.
    Found = {&I().OtherPci, &I().UsbHost};
  } else if (GuidEqual(*Protocol, EFI_USB_IO_PROTOCOL_GUID)) {
    for (auto &E : I().Entries)
      if (I().EntryOfUsbHandle(&E->UsbIoToken) != nullptr) Found.push_back(&E->UsbIoToken);
  } else {
    return I().Done(Fn::LocateHandleBuffer, EFI_INVALID_PARAMETER);
  }
  if (Found.empty()) return I().Done(Fn::LocateHandleBuffer, EFI_NOT_FOUND);
  // The list is a pool block that the caller must free with FreePool, and it changes the memory
  // map as an allocation does.
  auto *Handles = static_cast<EFI_HANDLE *>(std::malloc(Found.size() * sizeof(EFI_HANDLE)));
  std::copy(Found.begin(), Found.end(), Handles);
  Firmware::Current->PoolInsert(Handles, Found.size() * sizeof(EFI_HANDLE));
  ++Firmware::Current->MapKey;
  *Count = Found.size();
  *Buffer = Handles;
  // OddHandleList makes a successful call return a count that need not match the buffer.
  if (I().OddList && GuidEqual(*Protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
    *Count = I().OddListCount;
    if (I().OddListNull) {
      // With a null buffer the caller has nothing to free, so the list is taken back here.
      Firmware::Current->PoolErase(Handles);
      std::free(Handles);
      *Buffer = nullptr;
    }
  }
  return I().Done(Fn::LocateHandleBuffer, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeStall(UINTN Microseconds) {
  // Waiting above TPL_CALLBACK holds up everything that could end the wait.
  if (Firmware::Current->Tpl > TPL_CALLBACK) Die("Stall above TPL_CALLBACK");
  Firmware::Current->Stalls.push_back(Microseconds);
  EFI_STATUS S;
  if (I().Inject(Fn::Stall, &S)) return I().Done(Fn::Stall, S);
  return I().Done(Fn::Stall, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  // Console output is allowed one level higher than file calls, up to TPL_NOTIFY.
  if (Firmware::Current->Tpl > TPL_NOTIFY) Die("OutputString above TPL_NOTIFY");
  EFI_STATUS S;
  if (I().Inject(Fn::OutputString, &S)) return I().Done(Fn::OutputString, S);
  Firmware::Current->Console += String;
  return I().Done(Fn::OutputString, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  I().Subject = reinterpret_cast<VolumeEntry *>(This)->Vol;
  EFI_STATUS S;
  if (I().Inject(Fn::OpenVolume, &S)) {
    *Root = static_cast<EFI_FILE_PROTOCOL *>(kGarbage);
    return I().Done(Fn::OpenVolume, S);
  }
  auto *Entry = reinterpret_cast<VolumeEntry *>(This);
  *Root = I().NewHandle(Entry->Vol, true, u"");
  return I().Done(Fn::OpenVolume, EFI_SUCCESS);
}

EFI_STATUS OpenFile(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                    UINT64 Attributes);

EFI_STATUS EFIAPI FakeOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  // Recorded first: a notification may open another file before this returns.
  auto &Opens = Firmware::Current->Opens;
  const size_t Slot = Opens.size();
  Opens.push_back({I().VolumeIndex(I().VolumeOf(This)), FileName, OpenMode, Attributes, EFI_NOT_STARTED});
  const EFI_STATUS S = OpenFile(This, NewHandle, FileName, OpenMode, Attributes);
  Opens[Slot].Result = S;
  return S;
}

EFI_STATUS OpenFile(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                    UINT64 Attributes) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::Open, &S)) {
    *NewHandle = static_cast<EFI_FILE_PROTOCOL *>(kGarbage);
    return I().Done(Fn::Open, S);
  }
  Firmware::Handle *Dir = I().FileOf(This);
  if (Dir == nullptr || !Dir->IsRoot) return I().Done(Fn::Open, EFI_INVALID_PARAMETER);
  Volume *V = Dir->Vol;
  std::u16string Name(FileName);
  const bool Exists = V->Files.count(Name) != 0;
  if ((OpenMode & EFI_FILE_MODE_CREATE) && V->WriteProtected) return I().Done(Fn::Open, EFI_WRITE_PROTECTED);
  if (!Exists && !(OpenMode & EFI_FILE_MODE_CREATE)) return I().Done(Fn::Open, EFI_NOT_FOUND);
  if (!Exists) {
    V->Files[Name] = std::string();
    V->Attributes[Name] = Attributes;
  }
  *NewHandle = I().NewHandle(V, false, Name);
  // Mode belongs to the handle, so two handles to a file can differ in access. It is set on the
  // last entry, where NewHandle has just put this one.
  I().Handles.back()->Mode = OpenMode;
  return I().Done(Fn::Open, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeClose(EFI_FILE_PROTOCOL *This) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S = EFI_SUCCESS;
  const bool Failed = I().Inject(Fn::Close, &S);
  Firmware::Handle *H = I().FileOf(This);
  if (H == nullptr) return I().Done(Fn::Close, EFI_INVALID_PARAMETER);
  H->Open = false;
  return I().Done(Fn::Close, Failed ? S : EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer) {
  I().Subject = I().VolumeOf(This);
  Call &Record = I().WriteRecord;
  Record.Asked = *BufferSize;
  Record.FromPool = Firmware::Current->InPool(Buffer, *BufferSize);
  for (const auto &Known : I().Handles)
    if (&Known->Proto == This) {
      Record.Offset = Known->Position;
      Record.File = Known->Name;
    }
  EFI_STATUS S;
  // Read before Inject raises it: with 2 writes made, N is 3, the key that ShortWrite(3, ...)
  // uses.
  const int N = I().PerFn[static_cast<size_t>(Fn::Write)] + 1;
  if (I().Inject(Fn::Write, &S)) {
    *BufferSize = 0;
    I().Bytes = 0;
    return I().Done(Fn::Write, S);
  }
  Firmware::Handle *H = I().FileOf(This);
  if (H == nullptr || H->IsRoot) {
    I().Bytes = *BufferSize;
    return I().Done(Fn::Write, EFI_UNSUPPORTED);
  }
  if ((H->Mode & EFI_FILE_MODE_WRITE) == 0 || (H->Vol->Attributes[H->Name] & EFI_FILE_READ_ONLY) != 0) {
    *BufferSize = 0;
    return I().Done(Fn::Write, EFI_ACCESS_DENIED);
  }
  UINTN Size = *BufferSize;
  if (auto It = I().Short.find(N); It != I().Short.end() && It->second < Size) Size = It->second;
  std::string &Data = H->Vol->Files[H->Name];
  // Writing past the end fills the gap with zeros: position 20 in a 12-byte file adds 8 first.
  if (Data.size() < H->Position) Data.resize(H->Position);
  Data.replace(H->Position, Size, static_cast<const char *>(Buffer), Size);
  H->Position += Size;
  *BufferSize = Size;
  if (auto It = I().Overlong.find(N); It != I().Overlong.end()) *BufferSize = It->second;
  I().Bytes = *BufferSize;
  return I().Done(Fn::Write, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeFlush(EFI_FILE_PROTOCOL *This) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::Flush, &S)) return I().Done(Fn::Flush, S);
  if (I().FileOf(This) == nullptr) return I().Done(Fn::Flush, EFI_INVALID_PARAMETER);
  return I().Done(Fn::Flush, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::SetPosition, &S)) return I().Done(Fn::SetPosition, S);
  Firmware::Handle *H = I().FileOf(This);
  if (H == nullptr || H->IsRoot) return I().Done(Fn::SetPosition, EFI_UNSUPPORTED);
  // EFI_FILE_POSITION_END is a marker for the current size, not an offset. Other values are taken
  // as they are, even past the end.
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
  Firmware::Handle *H = I().FileOf(This);
  if (H == nullptr || H->IsRoot) return I().Done(Fn::GetPosition, EFI_UNSUPPORTED);
  *Position = H->Position;
  return I().Done(Fn::GetPosition, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  // A failed read reports 0 bytes and leaves the buffer and the position as they were.
  if (I().Inject(Fn::Read, &S)) {
    *BufferSize = 0;
    return I().Done(Fn::Read, S);
  }
  Firmware::Handle *H = I().FileOf(This);
  if (H == nullptr || H->IsRoot || (H->Mode & EFI_FILE_MODE_READ) == 0) return I().Done(Fn::Read, EFI_ACCESS_DENIED);
  const std::string &Data = H->Vol->Files[H->Name];
  // Reading at the end succeeds with 0 bytes; beyond it fails. Without this check, Data.size() -
  // H->Position would wrap to a huge size.
  if (H->Position > Data.size()) return I().Done(Fn::Read, EFI_DEVICE_ERROR);
  const UINTN Size = std::min<UINTN>(*BufferSize, Data.size() - H->Position);
  std::memcpy(Buffer, Data.data() + H->Position, Size);
  H->Position += Size;
  *BufferSize = Size;
  return I().Done(Fn::Read, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, void *Buffer) {
  I().Subject = I().VolumeOf(This);
  EFI_STATUS S;
  if (I().Inject(Fn::GetInfo, &S)) return I().Done(Fn::GetInfo, S);
  Firmware::Handle *H = I().FileOf(This);
  // Works on a root or a file handle alike; only the file system information is served.
  if (H == nullptr || !GuidEqual(*Type, EFI_FILE_SYSTEM_INFO_ID)) return I().Done(Fn::GetInfo, EFI_UNSUPPORTED);
  const std::u16string &Label = H->Vol->Label;
  const std::u16string &Past = H->Vol->PastRecord;
  const bool HasPast = H->Vol->LabelWithoutNul || !Past.empty();
  // !LabelWithoutNul counts as 1 or 0 characters. For a 3-letter label the record is the fixed
  // part plus 8 bytes, or plus 6 without the NUL.
  const UINTN Record = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + !H->Vol->LabelWithoutNul) * sizeof(CHAR16);
  const UINTN Needed = Record + (HasPast ? (Past.size() + 1) * sizeof(CHAR16) : 0);
  // With FirstInfoFits the call succeeds with the fixed part alone and gives no label, where it
  // would otherwise ask for Needed bytes.
  const UINTN Fill = H->Vol->FirstInfoFits ? SIZE_OF_EFI_FILE_SYSTEM_INFO : Needed;
  if (*BufferSize < Fill) {
    *BufferSize = Needed;
    return I().Done(Fn::GetInfo, EFI_BUFFER_TOO_SMALL);
  }
  EFI_FILE_SYSTEM_INFO Head{};
  Head.Size = Fill == Needed ? Record : Fill;
  Head.VolumeSize = 1 << 20;
  Head.BlockSize = 512;
  std::memcpy(Buffer, &Head, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  if (Fill == Needed) {
    std::memcpy(static_cast<char *>(Buffer) + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.c_str(),
                Record - SIZE_OF_EFI_FILE_SYSTEM_INFO);
    if (HasPast) std::memcpy(static_cast<char *>(Buffer) + Record, Past.c_str(), (Past.size() + 1) * sizeof(CHAR16));
  }
  *BufferSize = Fill == Needed ? Record : Fill;
  return I().Done(Fn::GetInfo, EFI_SUCCESS);
}

// Every table slot the fake does not serve: a call is a test failure that
// names the service, not a jump through null.
constexpr const char *kBootServiceSlots[] = {
    "RaiseTPL",
    "RestoreTPL",
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "SetTimer",
    "WaitForEvent",
    "SignalEvent",
    "CloseEvent",
    "CheckEvent",
    "InstallProtocolInterface",
    "ReinstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "Reserved",
    "RegisterProtocolNotify",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "CreateEventEx",
};
constexpr size_t kBootSlots = sizeof(kBootServiceSlots) / sizeof(kBootServiceSlots[0]);
// The header plus one pointer per name must equal the table's size, so a missing name fails to
// compile. A swapped pair would pass and give a wrong name in the message.
static_assert(sizeof(EFI_TABLE_HEADER) + kBootSlots * sizeof(void *) == sizeof(EFI_BOOT_SERVICES),
              "one name per boot services slot");

constexpr const char *kRuntimeServiceSlots[] = {
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetVariable",
    "GetNextVariableName",
    "SetVariable",
    "GetNextHighMonotonicCount",
    "ResetSystem",
    "UpdateCapsule",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
};
constexpr size_t kRuntimeSlots = sizeof(kRuntimeServiceSlots) / sizeof(kRuntimeServiceSlots[0]);
static_assert(sizeof(EFI_TABLE_HEADER) + kRuntimeSlots * sizeof(void *) == sizeof(EFI_RUNTIME_SERVICES),
              "one name per runtime services slot");

[[noreturn]] void Unexpected(const char *Table, const char *Name) {
  std::fprintf(stderr, "fake firmware: unexpected call of %s->%s (the fake does not serve it)\n", Table, Name);
  std::abort();
}
// Names the table at compile time, because a stub takes no argument that could say which slot it
// fills.
struct BootTable {
  static constexpr const char *Name = "BootServices";
  static constexpr const auto &Slots = kBootServiceSlots;
};
struct RuntimeTable {
  static constexpr const char *Name = "RuntimeServices";
  static constexpr const auto &Slots = kRuntimeServiceSlots;
};
// Each table and slot makes a separate function, so the stub knows its own name without state.
template <typename TABLE, size_t SLOT>
EFI_STATUS EFIAPI UnexpectedService() {
  Unexpected(TABLE::Name, TABLE::Slots[SLOT]);
}
// Has to run after the served entries are set: it only fills slots that are still null.
template <typename TABLE, size_t... SLOTS>
void FillEmptySlots(void **Slots, std::index_sequence<SLOTS...>) {
  void *const Stubs[] = {reinterpret_cast<void *>(&UnexpectedService<TABLE, SLOTS>)...};
  for (size_t I = 0; I < sizeof...(SLOTS); ++I)
    if (Slots[I] == nullptr) Slots[I] = Stubs[I];
}
void **SlotsAfterHeader(void *Table) {
  return reinterpret_cast<void **>(static_cast<char *>(Table) + sizeof(EFI_TABLE_HEADER));
}

// Shared by both create calls; Which decides under which name the call is counted, injected and
// recorded.
EFI_STATUS NewEvent(Fn Which, UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, const EFI_GUID *Group,
                    EFI_EVENT *Event) {
  EFI_STATUS S;
  if (I().Inject(Which, &S)) {
    *Event = kGarbage;
    return I().Done(Which, S);
  }
  const bool Notifies = (Type & EVT_NOTIFY_SIGNAL) != 0;
  // An event that notifies needs a function and TPL_CALLBACK or TPL_NOTIFY; for others Notify and
  // Tpl go unchecked. The exit type cannot also belong to a group.
  if (Event == nullptr || (Notifies && (Notify == nullptr || (Tpl != TPL_CALLBACK && Tpl != TPL_NOTIFY))) ||
      (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES && Group != nullptr))
    return I().Done(Which, EFI_INVALID_PARAMETER);
  auto Ev = std::make_unique<FakeEvent>();
  Ev->Type = Type;
  Ev->Tpl = Tpl;
  Ev->Notify = Notify;
  Ev->Context = Context;
  if (Group != nullptr) {
    Ev->InGroup = true;
    Ev->Group = *Group;
  }
  *Event = Ev.get();
  // Moved only after *Event is taken: the object's address does not change, but Ev is null from
  // here.
  I().Events.push_back(std::move(Ev));
  return I().Done(Which, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, EFI_EVENT *Event) {
  return NewEvent(Fn::CreateEvent, Type, Tpl, Notify, Context, nullptr, Event);
}

EFI_STATUS EFIAPI FakeCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                                    const EFI_GUID *Group, EFI_EVENT *Event) {
  return NewEvent(Fn::CreateEventEx, Type, Tpl, Notify, const_cast<void *>(Context), Group, Event);
}

EFI_STATUS EFIAPI FakeSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EFI_STATUS S;
  if (I().Inject(Fn::SetTimer, &S)) return I().Done(Fn::SetTimer, S);
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr || (Ev->Type & EVT_TIMER) == 0) return I().Done(Fn::SetTimer, EFI_INVALID_PARAMETER);
  // There is no clock; this only sets the mark that FireTimers looks for.
  Ev->Armed = Type != TimerCancel && TriggerTime != 0;
  return I().Done(Fn::SetTimer, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT Event) {
  EFI_STATUS S;
  if (I().Inject(Fn::SignalEvent, &S)) return I().Done(Fn::SignalEvent, S);
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr) return I().Done(Fn::SignalEvent, EFI_INVALID_PARAMETER);
  I().Signal(Ev);
  // Recorded before dispatching, so that in Calls the signal stands before the calls its
  // notifications make.
  const EFI_STATUS R = I().Done(Fn::SignalEvent, EFI_SUCCESS);
  I().Dispatch();
  return R;
}

EFI_STATUS EFIAPI FakeCloseEvent(EFI_EVENT Event) {
  EFI_STATUS S = EFI_SUCCESS;
  const bool Failed = I().Inject(Fn::CloseEvent, &S);
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr) return I().Done(Fn::CloseEvent, EFI_INVALID_PARAMETER);
  // Closing releases the event whatever the status says, as for Close.
  Ev->Closed = true;
  Ev->Pending = false;
  auto &Notifies = I().ProtocolNotifies;
  // Erasing returns the next element, so the loop steps forward only when nothing was erased. One
  // event may have several registrations.
  for (auto It = Notifies.begin(); It != Notifies.end();) It = It->second == Ev ? Notifies.erase(It) : It + 1;
  return I().Done(Fn::CloseEvent, Failed ? S : EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration) {
  EFI_STATUS S;
  if (I().Inject(Fn::RegisterProtocolNotify, &S)) {
    *Registration = kGarbage;
    return I().Done(Fn::RegisterProtocolNotify, S);
  }
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr || Registration == nullptr) return I().Done(Fn::RegisterProtocolNotify, EFI_INVALID_PARAMETER);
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
  // Looks only at Protocols, so a volume's own file system is not found this way. With several
  // handles, the first in map order wins.
  for (const auto &[Where, Found] : I().Protocols)
    if (Where.second == Key) {
      *Interface = Found;
      return I().Done(Fn::LocateProtocol, EFI_SUCCESS);
    }
  *Interface = nullptr;
  return I().Done(Fn::LocateProtocol, EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI FakeRegisterResetNotify(EFI_RESET_NOTIFICATION_PROTOCOL *, EFI_RESET_SYSTEM Function) {
  EFI_STATUS S;
  if (I().Inject(Fn::RegisterResetNotify, &S)) return I().Done(Fn::RegisterResetNotify, S);
  auto &Fns = I().ResetFns;
  if (Function == nullptr) return I().Done(Fn::RegisterResetNotify, EFI_INVALID_PARAMETER);
  for (EFI_RESET_SYSTEM F : Fns)
    if (F == Function) return I().Done(Fn::RegisterResetNotify, EFI_ALREADY_STARTED);
  Fns.push_back(Function);
  return I().Done(Fn::RegisterResetNotify, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeUnregisterResetNotify(EFI_RESET_NOTIFICATION_PROTOCOL *, EFI_RESET_SYSTEM Function) {
  EFI_STATUS S;
  if (I().Inject(Fn::UnregisterResetNotify, &S)) return I().Done(Fn::UnregisterResetNotify, S);
  auto &Fns = I().ResetFns;
  for (auto It = Fns.begin(); It != Fns.end(); ++It)
    if (*It == Function) {
      Fns.erase(It);
      return I().Done(Fn::UnregisterResetNotify, EFI_SUCCESS);
    }
  return I().Done(Fn::UnregisterResetNotify, EFI_INVALID_PARAMETER);
}

void EFIAPI FakeResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN Size, void *Data) {
  auto Fns = I().ResetFns;  // a function may unregister itself
  // The depth marks service calls made by these functions as nested.
  ++Firmware::Current->NotifyDepth;
  for (EFI_RESET_SYSTEM F : Fns) F(Type, Status, Size, Data);
  --Firmware::Current->NotifyDepth;
  // Counted after the functions have run; control then returns to the caller, unlike a real reset.
  ++Firmware::Current->Resets;
}

EFI_STATUS EFIAPI FakeConnectController(EFI_HANDLE Handle, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                        BOOLEAN Recursive) {
  auto &Fw = *Firmware::Current;
  EFI_STATUS S;
  if (I().Inject(Fn::ConnectController, &S)) return I().Done(Fn::ConnectController, S);
  bool Started = false;
  // Connecting the host controller makes USB handles appear; only with Recursive does it also
  // connect the file systems of the USB volumes.
  if (Handle == &I().UsbHost) {
    Started = !Fw.UsbHostConnected;
    Fw.UsbHostConnected = true;
    if (Recursive)
      for (auto &E : I().Entries)
        if (OnUsb(*E->Vol) && !E->Vol->Connected) E->Vol->Connected = Started = true;
  } else if (VolumeEntry *E = I().EntryOfUsbHandle(Handle)) {
    // Connects one USB volume. EntryOfUsbHandle needs the host to be connected, so the host has to
    // come first.
    Started = !E->Vol->Connected;
    E->Vol->Connected = true;
  }
  // Drivers that start allocate what they make.
  if (Started) ++Fw.MapKey;
  // A repeated connect starts nothing and gives EFI_NOT_FOUND, and MapKey stays.
  return I().Done(Fn::ConnectController, Started ? EFI_SUCCESS : EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI FakePciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              void *Buffer) {
  EFI_STATUS S;
  if (I().Inject(Fn::PciRead, &S)) return I().Done(Fn::PciRead, S);
  auto *F = reinterpret_cast<PciFunction *>(This);
  // Offset is tested first, so the subtraction cannot wrap, as Offset + Count could. Offset 250
  // with Count 8 fails, since only 6 bytes are left.
  if (Width != EfiPciIoWidthUint8 || Offset > sizeof F->Config || Count > sizeof F->Config - Offset)
    return I().Done(Fn::PciRead, EFI_INVALID_PARAMETER);
  std::memcpy(Buffer, F->Config + Offset, Count);
  return I().Done(Fn::PciRead, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeCalculateCrc32(const void *Data, UINTN Size, UINT32 *Crc) {
  EFI_STATUS S;
  if (I().Inject(Fn::CalculateCrc32, &S)) return I().Done(Fn::CalculateCrc32, S);
  if (Data == nullptr || Size == 0 || Crc == nullptr) return I().Done(Fn::CalculateCrc32, EFI_INVALID_PARAMETER);
  *Crc = Crc32(Data, Size);
  return I().Done(Fn::CalculateCrc32, EFI_SUCCESS);
}

// 8 descriptors of 48 bytes make 384 bytes, which is also the size of the buffer in
// Firmware::ExitBootServices.
constexpr UINTN kDescriptorSize = 48;
constexpr UINTN kDescriptors = 8;

EFI_STATUS EFIAPI FakeGetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize,
                                   UINT32 *Version) {
  EFI_STATUS S;
  if (I().Inject(Fn::GetMemoryMap, &S)) return I().Done(Fn::GetMemoryMap, S);
  *DescriptorSize = kDescriptorSize;
  *Version = 1;
  const UINTN Needed = kDescriptors * kDescriptorSize;
  if (*Size < Needed || Map == nullptr) {
    *Size = Needed;
    return I().Done(Fn::GetMemoryMap, EFI_BUFFER_TOO_SMALL);
  }
  *Size = Needed;
  std::memset(Map, 0, Needed);
  *Key = Firmware::Current->MapKey;
  return I().Done(Fn::GetMemoryMap, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeExitBootServices(EFI_HANDLE Image, UINTN Key) {
  auto &Fw = *Firmware::Current;
  EFI_STATUS S;
  if (I().Inject(Fn::ExitBootServices, &S)) return I().Done(Fn::ExitBootServices, S);
  ++Fw.ExitCalls;
  // The last chance to use boot services, memory allocation among them.
  if (Fw.SignalBeforeExitGroup) {
    for (auto &Ev : I().Events)
      if (!Ev->Closed && Ev->InGroup && GuidEqual(Ev->Group, EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES))
        Ev->Pending = true;
    I().Dispatch();
  }
  // The key is checked after the notifications: fetched as 5, it fails if one of them allocated
  // and made MapKey 6. The services stay usable then, so the caller can retry.
  if (Image == nullptr || Key != Fw.MapKey) return I().Done(Fn::ExitBootServices, EFI_INVALID_PARAMETER);
  I().Exit();
  return I().Done(Fn::ExitBootServices, EFI_SUCCESS);
}

}  // namespace

void Firmware::Impl::Exit() {
  // The loader holds the memory map: nothing in these notifications may
  // allocate or free.
  InExitNotifications = true;
  for (auto &Ev : Events)
    if (!Ev->Closed && Ev->Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) Ev->Pending = true;
  // With this setting file calls fail with EFI_DEVICE_ERROR in the first pass too, not just in the
  // second.
  if (Fw.DisksStopBeforeExitNotifications) Fw.DisksStopped = true;
  // TPL_CALLBACK as the floor runs only the higher notifications, those at TPL_NOTIFY.
  Dispatch(TPL_CALLBACK);
  Fw.DisksStopped = true;
  // The TPL_CALLBACK notifications, left out above, run now and find the disks stopped.
  Dispatch();
  InExitNotifications = false;
  // Set after the last notification; from here Guard aborts. The enclosing call still passes Done,
  // which does not go through Guard.
  Fw.BootServicesExited = true;
}

EFI_FILE_PROTOCOL *Firmware::Impl::NewHandle(Volume *V, bool Root, std::u16string Name) {
  auto H = std::make_unique<Handle>();
  H->Proto.Revision = 0x00020000;
  H->Proto.Open = FakeOpen;
  H->Proto.Close = FakeClose;
  H->Proto.Write = FakeWrite;
  H->Proto.SetPosition = FakeSetPosition;
  H->Proto.GetPosition = FakeGetPosition;
  H->Proto.Read = FakeRead;
  H->Proto.GetInfo = FakeGetInfo;
  H->Proto.Flush = FakeFlush;
  H->Vol = V;
  H->IsRoot = Root;
  H->Name = std::move(Name);
  Handles.push_back(std::move(H));
  return &Handles.back()->Proto;
}

Firmware::Firmware() : P(std::make_unique<Impl>(*this)) {
  if (Current != nullptr) {
    // The entries reach the firmware through Current: a second one would
    // silently take the first one's calls.
    std::fprintf(stderr, "fake firmware: a second Firmware while one is live\n");
    std::abort();
  }
  Current = this;
  Bs.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  Bs.RaiseTPL = FakeRaiseTPL;
  Bs.RestoreTPL = FakeRestoreTPL;
  Bs.AllocatePool = FakeAllocatePool;
  Bs.FreePool = FakeFreePool;
  Bs.InstallProtocolInterface = FakeInstall;
  Bs.UninstallProtocolInterface = FakeUninstall;
  Bs.HandleProtocol = FakeHandleProtocol;
  Bs.OpenProtocol = FakeOpenProtocol;
  Bs.LocateHandleBuffer = FakeLocateHandleBuffer;
  Bs.Stall = FakeStall;
  Bs.CreateEvent = FakeCreateEvent;
  Bs.CreateEventEx = FakeCreateEventEx;
  Bs.SetTimer = FakeSetTimer;
  Bs.SignalEvent = FakeSignalEvent;
  Bs.CloseEvent = FakeCloseEvent;
  Bs.RegisterProtocolNotify = FakeRegisterProtocolNotify;
  Bs.LocateProtocol = FakeLocateProtocol;
  Bs.ConnectController = FakeConnectController;
  Bs.CalculateCrc32 = FakeCalculateCrc32;
  Bs.GetMemoryMap = FakeGetMemoryMap;
  Bs.ExitBootServices = FakeExitBootServices;
  Rs.ResetSystem = FakeResetSystem;
  for (PciFunction *F : {&P->UsbHost, &P->OtherPci}) F->Io.Pci.Read = FakePciRead;
  // Class codes (programming interface, subclass, base class): xHCI, NVMe.
  const UINT8 Xhci[] = {0x30, 0x03, 0x0C}, Nvme[] = {0x02, 0x08, 0x01};
  std::memcpy(P->UsbHost.Config + PCI_CLASS_CODE_OFFSET, Xhci, sizeof Xhci);
  std::memcpy(P->OtherPci.Config + PCI_CLASS_CODE_OFFSET, Nvme, sizeof Nvme);
  P->ResetProto.RegisterResetNotify = FakeRegisterResetNotify;
  P->ResetProto.UnregisterResetNotify = FakeUnregisterResetNotify;
  ConOut.OutputString = FakeOutputString;
  St.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  St.ConOut = &ConOut;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rs;
  Loaded.SystemTable = &St;
  // After the served entries and before the CRC, which covers the stubs as well.
  FillEmptySlots<BootTable>(SlotsAfterHeader(&Bs), std::make_index_sequence<kBootSlots>());
  FillEmptySlots<RuntimeTable>(SlotsAfterHeader(&Rs), std::make_index_sequence<kRuntimeSlots>());
  Bs.Hdr.HeaderSize = sizeof Bs;
  // The CRC has to be taken over the finished table with its CRC field at 0, the form
  // BootServicesCrcValid rebuilds. A later change to Bs makes it invalid.
  Bs.Hdr.CRC32 = Crc32(&Bs, sizeof Bs);
}

Firmware::~Firmware() {
  for (auto &[Ptr, Size] : Pool) std::free(Ptr);
  if (Current == this) Current = nullptr;
}

Volume &Firmware::AddVolume(std::u16string Label, std::vector<UINT8> Path, bool WriteProtected) {
  Volumes.push_back(std::make_unique<Volume>());
  Volume &V = *Volumes.back();
  V.Label = std::move(Label);
  V.DevicePath = std::move(Path);
  V.WriteProtected = WriteProtected;
  auto E = std::make_unique<VolumeEntry>();
  E->Sfs.Revision = 0x00010000;
  E->Sfs.OpenVolume = FakeOpenVolume;
  E->Vol = &V;
  // Volumes and Entries grow together, so they share indexes. The reference returned stays valid
  // when more volumes are added.
  P->Entries.push_back(std::move(E));
  return V;
}

void Firmware::SetImageVolume(size_t Index) { Loaded.DeviceHandle = &P->Entries[Index]->Token; }

// Nth counts from 1 per service; a later setting for the same pair replaces the earlier. A warning
// status lets the call do its work.
void Firmware::FailNth(Fn F, int Nth, EFI_STATUS Status) { P->Nth[{F, Nth}] = Status; }
void Firmware::FailAlways(Fn F, EFI_STATUS Status) { P->Always[F] = Status; }
// K counts from 1 across all services that return a status, so a test can fail each call in turn
// up to StatusCalls().
void Firmware::FailCall(int K, EFI_STATUS Status) { P->Kth[K] = Status; }
void Firmware::ShortWrite(int Nth, UINTN Bytes) { P->Short[Nth] = Bytes; }
void Firmware::OverlongWrite(int Nth, UINTN Bytes) { P->Overlong[Nth] = Bytes; }
void Firmware::OddHandleList(bool NullBuffer, UINTN Count) {
  P->OddList = true;
  P->OddListNull = NullBuffer;
  P->OddListCount = Count;
}
// Call is a number of records in Calls, TPL calls included. If the TPL is too high at that point,
// the action waits for a later chance. A new setting replaces one not yet run.
void Firmware::InterruptAfter(size_t Call, std::function<void()> Action, EFI_TPL Tpl) {
  P->InterruptAt = Call;
  P->InterruptTpl = Tpl;
  P->Interrupt = std::move(Action);
}

size_t Firmware::LiveEvents() const {
  size_t N = 0;
  for (const auto &Ev : P->Events) N += !Ev->Closed;
  return N;
}

size_t Firmware::ArmedTimers() const {
  size_t N = 0;
  for (const auto &Ev : P->Events) N += !Ev->Closed && Ev->Armed;
  return N;
}

void Firmware::FireTimers() {
  // All armed timers are marked first, so Dispatch orders them by TPL. They stay armed.
  for (auto &Ev : P->Events)
    if (!Ev->Closed && Ev->Armed) Ev->Pending = true;
  P->Dispatch();
}

EFI_STATUS Firmware::ExitBootServices() {
  EFI_STATUS S = EFI_INVALID_PARAMETER;
  // Acts as a loader: one retry when the key has gone stale, as when a notification in the first
  // call allocated. Any other status, or a second refusal, is returned.
  for (int Try = 0; Try < 2 && S == EFI_INVALID_PARAMETER; ++Try) {
    alignas(8) UINT8 Map[kDescriptors * kDescriptorSize];
    UINTN Size = sizeof Map, Key = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    S = Bs.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key, &DescriptorSize, &Version);
    if (S != EFI_SUCCESS) return S;
    S = Bs.ExitBootServices(ImageHandle(), Key);
  }
  return S;
}

EFI_HANDLE Firmware::UsbHostHandle() { return &P->UsbHost; }

bool Firmware::BootServicesCrcValid() const {
  // Works on a copy, since the stored CRC was taken with its own field at 0 and that has to be
  // restored.
  EFI_BOOT_SERVICES Copy = Bs;
  const UINT32 Stored = Copy.Hdr.CRC32;
  Copy.Hdr.CRC32 = 0;
  return Copy.Hdr.HeaderSize == sizeof Copy && Crc32(&Copy, sizeof Copy) == Stored;
}

void Firmware::InstallResetNotification() {
  // Entered before the events are marked, so a notification that looks the protocol up finds it.
  P->Protocols[{&P->ResetToken, Impl::Key(&EFI_RESET_NOTIFICATION_PROTOCOL_GUID)}] = &P->ResetProto;
  const std::string Key = Impl::Key(&EFI_RESET_NOTIFICATION_PROTOCOL_GUID);
  for (auto &[Guid, Ev] : P->ProtocolNotifies)
    if (Guid == Key) Ev->Pending = true;
  P->Dispatch();
}

size_t Firmware::ResetFunctions() const { return P->ResetFns.size(); }

// Called through the table, so a hook placed there is honoured.
void Firmware::ResetSystem(EFI_RESET_TYPE Type) { St.RuntimeServices->ResetSystem(Type, EFI_SUCCESS, 0, nullptr); }

int Firmware::CallCount(Fn F) const {
  int N = 0;
  for (const Call &C : Calls) N += C.Which == F;
  return N;
}

// Includes failed calls; RaiseTPL and RestoreTPL are not counted.
int Firmware::StatusCalls() const { return P->Failable; }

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
  for (const auto &H : P->Handles) N += H->Open;
  return N;
}

bool Firmware::ProtocolInstalled() const {
  // Looks only under the address of ImageToken; the same protocol on another handle does not
  // count.
  return P->Protocols.count({const_cast<char *>(&ImageToken),
                             Impl::Key(reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid))}) != 0;
}

const LOGGER_PROTOCOL *Firmware::InstalledProtocol() const {
  auto It = P->Protocols.find(
      {const_cast<char *>(&ImageToken), Impl::Key(reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid))});
  return It == P->Protocols.end() ? nullptr : static_cast<const LOGGER_PROTOCOL *>(It->second);
}

void Firmware::PoolInsert(void *Ptr, UINTN Size) { Pool[Ptr] = Size; }
bool Firmware::PoolErase(void *Ptr) { return Pool.erase(Ptr) != 0; }
bool Firmware::InPool(const void *Ptr, UINTN Size) const {
  const auto *Start = static_cast<const char *>(Ptr);
  // upper_bound gives the first block that starts after Ptr, so the one before it is the only
  // candidate. For blocks at 1000 and 2000 and Ptr 1040, that is the block at 1000.
  auto It = Pool.upper_bound(const_cast<void *>(Ptr));
  if (It == Pool.begin()) return false;
  --It;
  const auto *Base = static_cast<const char *>(It->first);
  // The whole range must fit: in a 64-byte block, 16 bytes at offset 40 pass and 32 do not.
  return Start >= Base && Start + Size <= Base + It->second;
}

// The driver keeps its state in globals that outlive a Firmware. Clearing them keeps one test from
// using another's tables.
void ResetDriverState() {
  gST = nullptr;
  gBS = nullptr;
  ResetLoggerState();
}

EFI_STATUS StartDriver(Firmware &Fw) { return LoggerDriverEntry(Fw.ImageHandle(), Fw.SystemTable()); }

}  // namespace fake
