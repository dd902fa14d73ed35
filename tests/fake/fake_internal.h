// The fake firmware's own state and the helpers its entries share. Only the
// fake's sources include this; tests see fake_firmware.h.
//
// The files, by concern:
//   fake_tables.cpp     the system and service tables, the console, the
//                       call record and fault injection, unserved slots
//   fake_tpl_events.cpp the TPL, events, timers, interrupt actions, Stall
//   fake_handles.cpp    pool, handles and protocols, the USB and PCI
//                       devices, ConnectController
//   fake_files.cpp      volumes, their file systems and files
//   fake_block_io.cpp   the volumes' disks: Block I/O, LocateDevicePath
//   fake_exit_reset.cpp the memory map, ExitBootServices, reset
//   fake_network.cpp    the NIC: UDP4 service binding, IP4Config2, UDP4
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_firmware.h"
#include "uefi/network.h"

namespace fake {

// What a failed call leaves in its pointer outputs: using it crashes.
inline void *const kGarbage = reinterpret_cast<void *>(0xDEADBEEFDEAD0000ull);

[[noreturn]] inline void Die(const std::string &What) {
  std::fprintf(stderr, "fake firmware: %s\n", What.c_str());
  std::abort();
}

// A file handle: a root or an open file.
struct FileHandle {
  EFI_FILE_PROTOCOL Proto;  // first: the driver hands back &Proto as This
  Volume *Vol = nullptr;
  bool IsRoot = false;
  std::u16string Name;
  UINT64 Position = 0;
  bool Open = true;
  UINT64 Mode = 0;  // the OpenMode of Open; none for a root
};

// A volume's handle and its file system.
struct VolumeEntry {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Sfs;  // first: This of OpenVolume
  Volume *Vol;
  char Token;                      // its address is the volume's handle
  char UsbIoToken;                 // its address is the USB device's handle, for a USB volume
  EFI_BLOCK_IO_PROTOCOL VolumeIo;  // its Block I/O
  EFI_BLOCK_IO_PROTOCOL DiskIo;    // its disk's, when it is a partition
  char DiskToken;                  // its address is the disk's handle
  std::vector<UINT8> DiskPath;     // the disk's path; empty for a volume that is its disk
  bool DiskGone = false;           // TakeDiskAway: no Block I/O on the disk's handle
};

// A PCI function: its configuration space and its PCI I/O interface.
struct PciFunction {
  EFI_PCI_IO_PROTOCOL Io;  // first: This of its calls
  UINT8 Config[256];
};

// The NIC: its PCI function, its handle's protocols, its one UDP child.
struct FakeNic {
  bool Present = false;
  bool Connected = false;
  PciFunction Pci{};
  char Token = 0;  // its address is the NIC's handle
  char ChildToken = 0;
  EFI_SERVICE_BINDING_PROTOCOL Binding{};
  EFI_IP4_CONFIG2_PROTOCOL Config{};
  EFI_UDP4_PROTOCOL Udp{};
  bool ChildLive = false;
  bool Configured = false;
  int Configures = 0;
  bool DhcpFirst = false;  // the policy was DHCP at the first Configure
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  int Transmits = 0;
  EFI_UDP4_COMPLETION_TOKEN *Pending = nullptr;
};

struct FakeEvent {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  void *Context;
  bool InGroup = false;
  EFI_GUID Group{};
  bool Pending = false;
  bool Closed = false;
  bool Armed = false;
};

// A test's action waiting to run as a notification function at Tpl, once
// a call returns below it.
struct Interrupt {
  std::function<void()> Action;
  EFI_TPL Tpl = TPL_CALLBACK;
  size_t AfterCall = 0;  // runs only once this many calls are recorded
};

bool OnUsb(const Volume &V);
UINT32 Crc32(const void *Data, UINTN Size);
bool IsFileCall(Fn F);

struct Firmware::Impl {
  Firmware &Fw;
  explicit Impl(Firmware &F) : Fw(F) {}

  // --- the tables (fake_tables.cpp) ---
  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rs{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};  // the splitter
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL StdErr{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Terminal{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ShellOut{};
  bool ShellRunning = false;
  // Their addresses are the consoles' handles.
  char ConOutToken = 0, StdErrToken = 0, TerminalToken = 0, ShellToken = 0;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  char ImageToken = 0;  // its address is the image's handle

  // --- the call record and fault injection (fake_tables.cpp) ---
  std::map<std::pair<Fn, int>, EFI_STATUS> Nth;
  std::map<Fn, EFI_STATUS> Always;
  std::map<int, EFI_STATUS> Kth;
  int PerFn[static_cast<size_t>(Fn::Count)] = {};
  int Failable = 0;  // calls that return a status, for FailCall
  EFI_STATUS PendingWarning = EFI_SUCCESS;
  const Volume *Subject = nullptr;  // the volume of the call in progress
  UINTN Bytes = 0;                  // Write's stored size, for the record
  Call WriteRecord;                 // Write's other fields, for the record
  bool BootServicesExited = false;

  // Every call goes through here first: none may come after
  // ExitBootServices, and no file call above TPL_CALLBACK.
  void Guard(Fn F);
  // Counts the call and tells whether it is to fail with an error, and
  // which. An injected warning lets the call act; Done then returns it.
  bool Inject(Fn F, EFI_STATUS *Status);
  // Records the call, returns its status and runs an interrupt due after it.
  EFI_STATUS Done(Fn F, EFI_STATUS S);
  void Record(Call C) {
    Fw.CallRecord.push_back(std::move(C));
    if (Fw.OnCall) Fw.OnCall(Fw.CallRecord.back());
  }

  // --- the TPL, events and interrupts (fake_tpl_events.cpp) ---
  unsigned NotifyDepth = 0;
  std::vector<std::unique_ptr<FakeEvent>> Events;
  size_t BadEventUses = 0;
  Interrupt After;         // InterruptAfter's
  Interrupt BeforeRaise;   // InterruptBeforeRaise's, until its RaiseTPL comes
  int BeforeRaiseNth = 0;  // 0: none armed
  Interrupt Waiting;       // InterruptBeforeRaise's, made above its TPL
  int RaisesEntered = 0;

  FakeEvent *EventOf(EFI_EVENT E);
  // Runs pending notifications above the current TPL, highest first, and
  // only those above Floor.
  void Dispatch(EFI_TPL Floor = 0);
  void Signal(FakeEvent *Ev);
  // Runs Action as a notification function at Tpl.
  void RunAsNotification(const std::function<void()> &Action, EFI_TPL Tpl);
  // An interrupt action whose time has come runs once the TPL allows it.
  void MaybeInterrupt();
  // A RaiseTPL is entered: the action armed for it runs now, or waits.
  void EnterRaise();

  // --- pool, handles and protocols (fake_handles.cpp) ---
  std::map<void *, UINTN> Pool;
  size_t BadFrees = 0;
  UINTN MapKey = 1;  // changes with every pool allocation or free
  std::map<std::pair<EFI_HANDLE, std::string>, void *> Protocols;
  std::vector<std::pair<std::string, FakeEvent *>> ProtocolNotifies;
  bool OddList = false;
  bool OddListNull = false;
  UINTN OddListCount = 0;
  PciFunction UsbHost{};   // an xHCI controller
  PciFunction OtherPci{};  // a FireWire controller: a serial bus, but not USB
  FakeNic Nic;

  static std::string Key(const EFI_GUID *G) { return std::string(reinterpret_cast<const char *>(G), sizeof(EFI_GUID)); }
  void PoolInsert(void *Ptr, UINTN Size);
  bool PoolErase(void *Ptr);
  bool InPool(const void *Ptr, UINTN Size) const;  // all of [Ptr, Ptr+Size) in one pool buffer
  PciFunction *PciOf(EFI_HANDLE H);

  // --- volumes and files (fake_files.cpp) ---
  std::vector<std::unique_ptr<Volume>> Volumes;
  std::vector<std::unique_ptr<VolumeEntry>> Entries;
  std::vector<std::unique_ptr<FileHandle>> Handles;
  std::vector<OpenRecord> Opens;
  std::map<int, UINTN> Short;
  std::map<int, UINTN> Overlong;
  size_t BadHandleUses = 0;

  int VolumeIndex(const Volume *V) const;
  // The volume behind a handle, open or not, without counting a misuse.
  const Volume *VolumeOf(const EFI_FILE_PROTOCOL *This) const;
  FileHandle *FileOf(EFI_FILE_PROTOCOL *This);
  VolumeEntry *EntryOfHandle(EFI_HANDLE H);
  VolumeEntry *EntryOfUsbHandle(EFI_HANDLE H);
  EFI_FILE_PROTOCOL *NewHandle(Volume *V, bool Root, std::u16string Name);

  // --- the volumes' disks (fake_block_io.cpp) ---
  int DiskRequests = 0;
  int DiskDepth = 0;  // requests a disk is in the middle of
  int DiskReentries = 0;
  VolumeEntry *EntryOfVolume(const Volume *V);
  VolumeEntry *EntryOfDiskHandle(EFI_HANDLE H);
  // Block I/O for a volume's entry, once its path is known.
  void AttachBlockIo(VolumeEntry &E);
  // What a file call asks of its volume's disk, through the volume's record.
  void ReachDisk(const Volume *V, int Kind);

  // --- the end of boot services (fake_exit_reset.cpp) ---
  int ExitCalls = 0;
  bool InExitNotifications = false;
  std::vector<EFI_RESET_SYSTEM> ResetFns;
  EFI_RESET_NOTIFICATION_PROTOCOL ResetProto{};
  char ResetToken = 0;  // its address is the reset notification's handle
  int Resets = 0;
  // The firmware's own exit: the map is the loader's from here.
  void Exit();
};

// The live firmware, for the C-style entries.
extern Firmware::Impl *gFake;
inline Firmware::Impl &I() { return *gFake; }

// Each concern puts its entries into the tables.
void ServeTables(Firmware::Impl &F);
void ServeTplAndEvents(Firmware::Impl &F);
void ServeHandles(Firmware::Impl &F);
void ServeExitAndReset(Firmware::Impl &F);
void ServeNetwork(Firmware::Impl &F);
void ServeBlockIo(Firmware::Impl &F);
// The network's protocols on the NIC's and the child's handles, if Handle
// is one of them and carries Protocol.
bool NetworkLookup(Firmware::Impl &F, EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
// Time passes: a token that waits for it completes.
void CompletePendingToken(Firmware::Impl &F);

// A file handle's slots the fake does not serve end the test, naming them.
void StubUnservedSlots(EFI_FILE_PROTOCOL &File);

}  // namespace fake
