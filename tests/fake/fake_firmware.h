// In-memory firmware for host tests: a system table, boot services, a
// console, and FAT-like volumes with labels, device paths and files. Every
// entry records its call and can be made to fail with any status; anything
// the fake does not serve ends the test with the service's name.
//
// What a test may use is declared here. How the fake works is private to
// tests/fake (fake_internal.h and the fake_*.cpp files).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/efi.h"

#define LOGGER_CHAR16_TYPE char16_t
#include "vuvovuvu/logger_protocol.h"

namespace fake {

enum class Fn {
  RaiseTPL,
  RestoreTPL,
  AllocatePool,
  FreePool,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  LocateHandleBuffer,
  OpenProtocol,
  Stall,
  OutputString,
  SetCursorPosition,
  OpenVolume,
  Open,
  Close,
  Write,
  Flush,
  GetInfo,
  SetPosition,
  GetPosition,
  Read,
  CreateEvent,
  CreateEventEx,
  SetTimer,
  SignalEvent,
  CloseEvent,
  RegisterProtocolNotify,
  LocateProtocol,
  RegisterResetNotify,
  UnregisterResetNotify,
  ConnectController,
  PciRead,
  CalculateCrc32,
  GetMemoryMap,
  ExitBootServices,
  GetTime,
  SetInfo,
  Delete,
  CheckEvent,
  CreateChild,
  DestroyChild,
  Ip4SetData,
  Ip4GetData,
  UdpConfigure,
  UdpTransmit,
  UdpPoll,
  LocateDevicePath,
  Count
};
const char *FnName(Fn F);

struct Call {
  Fn Which;
  EFI_STATUS Result;
  int Volume = -1;     // index of the volume the call concerned, -1 for none
  UINTN Bytes = 0;     // Write: the size it stored back
  unsigned Depth = 0;  // notification functions under way when it was made
  // Write only: the size asked for, where in the file it began, the file,
  // and whether its bytes lay in pool memory.
  UINTN Asked = 0;
  UINT64 Offset = 0;
  std::u16string File{};
  bool FromPool = false;
  const void *Buffer = nullptr;  // Write only: what it was given
};

// Device path bytes for common attachments, each ended by an end node.
std::vector<UINT8> UsbPath();
std::vector<UINT8> SataPath();
std::vector<UINT8> WholeUsbDiskPath();  // a stick without partitions: the volume is the disk
std::vector<UINT8> EndOnlyPath();

struct Volume {
  std::u16string Label;
  std::vector<UINT8> DevicePath;  // empty: the handle has no device path
  bool WriteProtected = false;    // Open with CREATE fails EFI_WRITE_PROTECTED
  std::map<std::u16string, std::string> Files;
  bool FirstInfoFits = false;  // the 36-byte GetInfo probe succeeds
  // GetInfo's record ends with the label's last character, without its NUL.
  bool LabelWithoutNul = false;
  // When the label lacks its NUL or this is not empty, these characters and
  // a NUL follow the record in the caller's buffer; the probe asks for room.
  std::u16string PastRecord;
  // Those a file was created with. Writes to a read-only file, or through a
  // handle opened without EFI_FILE_MODE_WRITE, fail EFI_ACCESS_DENIED.
  std::map<std::u16string, UINT64> Attributes;
  // Without its driver connected the volume has no file system handle. A
  // volume on USB (its path has a USB node) gets one when its USB I/O
  // handle or its host controller is connected.
  bool Connected = true;
  // What EFI_FILE_SYSTEM_INFO tells: the size, and the block every file
  // takes whole; the free space is what its files leave.
  UINT64 Bytes = 64ull << 20;
  UINT32 BlockBytes = 512;
  UINT64 FreeBytes() const;
  // Bytes the volume can still take. A Write that would grow its files by
  // more stores nothing and fails EFI_VOLUME_FULL, as FAT's does.
  UINT64 Room = ~0ull;
};

// One Open of a file: where, with what mode and attributes, and its result.
struct OpenRecord {
  int Volume;
  std::u16string Name;
  UINT64 Mode;
  UINT64 Attributes;
  EFI_STATUS Result;
};

// One at a time: the entries reach it through a global, and a second one
// while one is live ends the test.
class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // --- what a driver is given ---------------------------------------------
  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_HANDLE ImageHandle();
  EFI_LOADED_IMAGE_PROTOCOL &LoadedImage();
  void RemoveConOut();

  // --- the consoles ---------------------------------------------------------
  // The firmware's splitter is gST->ConOut; a standard error record shares
  // its OutputString, and a terminal device (with a device path) is listed
  // with them. StartShell puts a Shell's own record in gST->ConOut, which
  // passes every call on through the splitter's slots; ExitShell frees it
  // (a call of it then ends the test) and gives the splitter back.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Splitter();
  void StartShell();
  void ExitShell();

  // --- volumes, in handle-buffer order ------------------------------------
  // The driver's own volume is the one passed to SetImageVolume (none by
  // default: DeviceHandle is null).
  Volume &AddVolume(std::u16string Label, std::vector<UINT8> Path, bool WriteProtected = false);
  void SetImageVolume(size_t Index);
  Volume &Vol(size_t Index);
  size_t VolumeCount() const;
  // USB: a host controller on PCI, listed before a serial bus controller
  // that is not USB (FireWire),
  // and a USB I/O handle per USB volume once the controller is connected.
  bool UsbHostConnected = true;
  // The PCI list names the FireWire controller alone; the USB host's
  // handle lies just past its end, in the same buffer.
  bool UsbHostPastPciList = false;
  EFI_HANDLE UsbHostHandle();
  // File calls fail with EFI_DEVICE_ERROR (set by ExitBootServices too).
  bool DisksStopped = false;

  // --- the volumes' disks ---------------------------------------------------
  // Every volume's handle carries Block I/O. One whose path has a partition
  // node lies on a disk of its own: a handle with the path before that node
  // and a Block I/O record of its own, which the volume's calls reach
  // through the disk record's slots, as a partition driver's do (a volume
  // without one is its own disk). The file calls reach the disk: a Write
  // that stores bytes writes to it, Flush flushes it, Read reads it.
  EFI_BLOCK_IO_PROTOCOL *VolumeBlockIo(size_t Index);
  EFI_BLOCK_IO_PROTOCOL *DiskBlockIo(size_t Index);
  // Whether the slots of volume Index's record and of its disk's hold the
  // fake's own functions.
  bool BlockIoAsServed(size_t Index);
  // A program's own read of volume Index's disk through the disk's record,
  // as GRUB reads the boot disk.
  EFI_STATUS ReadDisk(size_t Index);
  // Runs once, as a notification at TPL_CALLBACK, in the middle of the
  // next request a disk serves below that level, whoever made it.
  std::function<void()> DuringDiskRequest;
  int DiskRequests() const;
  // Volume Index's disk goes, as a stick pulled out does: its handle no
  // longer carries Block I/O, and the record's memory, freed, is filled
  // with 0xA5.
  void TakeDiskAway(size_t Index);
  // Requests a disk got while it was in the middle of another one: OVMF's
  // disk driver does not survive them.
  int DiskReentries() const;

  // --- fault injection ----------------------------------------------------
  // FailNth: the Nth call (1-based) of F returns Status; FailCall: the Kth
  // call overall of the entries that return a status. An error does not act
  // and leaves garbage in its outputs, except Close, CloseEvent and
  // FreePool, which release their object whatever they return. A warning
  // acts as the call would and then returns the warning.
  void FailNth(Fn F, int Nth, EFI_STATUS Status);
  void FailAlways(Fn F, EFI_STATUS Status);
  void FailCall(int K, EFI_STATUS Status);
  int StatusCalls() const;  // entries counted by FailCall so far
  // The Nth Write stores back Bytes (at most what was asked) and writes
  // only those bytes.
  void ShortWrite(int Nth, UINTN Bytes);
  // The Nth Write writes what it was given but stores back Bytes, more
  // than it was asked.
  void OverlongWrite(int Nth, UINTN Bytes);
  // Every LocateHandleBuffer succeeds handing back no buffer (NullBuffer)
  // or the handles' buffer, and Count as the number of handles.
  void OddHandleList(bool NullBuffer, UINTN Count);

  // --- notifications ------------------------------------------------------
  // Each runs Action once, as an event notification function at Tpl would
  // run, and its own calls are recorded like any others. A new one of a
  // kind replaces the one of that kind still waiting.
  // InterruptAfter: right after the Call-th recorded call (1-based, any
  // entry) returns, or after the first later one that returns below Tpl.
  void InterruptAfter(size_t Call, std::function<void()> Action, EFI_TPL Tpl = TPL_CALLBACK);
  // InterruptBeforeRaise: on entry to the Nth RaiseTPL (1-based, counted
  // as they are entered), before it raises: between the caller's last look
  // at what it guards and its taking the level. Made above Tpl, it waits
  // like InterruptAfter's for a call that returns below Tpl.
  void InterruptBeforeRaise(int Nth, std::function<void()> Action, EFI_TPL Tpl = TPL_CALLBACK);
  int RaisesEntered() const;

  // --- events -------------------------------------------------------------
  // Notification functions run as the firmware runs them: when signalled
  // and the TPL is below theirs, else as soon as it drops.
  size_t LiveEvents() const;   // created and not closed
  size_t ArmedTimers() const;  // timer events with a period set
  void FireTimers();           // every armed timer expires once

  // --- the TPL ------------------------------------------------------------
  // The current level. A test may set it to call in as from a notification
  // at that level; nothing waiting runs until a RestoreTPL below it.
  EFI_TPL Tpl = TPL_APPLICATION;
  // Notification functions under way: events, interrupt actions and reset
  // functions, each counting one while it runs.
  unsigned NotifyDepth() const;

  // --- the end of boot services -------------------------------------------
  // ExitBootServices called as an OS loader calls it: a map key, then the
  // service through the table (the driver's hook, if it put one there),
  // and once more with a fresh key when that says the map changed. The
  // firmware's own: the before-exit group (when SignalBeforeExitGroup),
  // the map key's check, then the exit-boot-services events; the
  // platform's own notifications at TPL_CALLBACK stop the disks after those
  // above it ran. Afterwards any call of a boot service or the console ends
  // the test. Returns the last status.
  EFI_STATUS ExitBootServices();
  int ExitCalls() const;  // calls of the firmware's ExitBootServices that got past fault injection
  bool BootServicesExited() const;
  bool SignalBeforeExitGroup = true;
  // The platform's own exit notification, which stops the disks, runs
  // before the driver's (made earlier, at the same TPL) instead of after.
  bool DisksStopBeforeExitNotifications = false;
  // File services allocate and free pool as they work, as real ones do:
  // each changes the memory map, and one inside an ExitBootServices
  // notification ends the test.
  bool FileCallsAllocate = false;
  bool BootServicesCrcValid() const;

  // --- the network --------------------------------------------------------
  // A NIC on PCI (class 02) whose handle carries the UDP4 service binding
  // and IP4Config2 once connected (or from the start), with one UDP child
  // at a time. Configure answers EFI_NO_MAPPING until DHCP is done: the
  // first NoMappingConfigures calls, and only if the policy was DHCP
  // before the first.
  void AddNic(bool Connected = false);
  int NoMappingConfigures = 2;
  // The Nth token given to Transmit (1-based) ends with this status.
  std::map<int, EFI_STATUS> TokenFailures;
  // Tokens complete inside Transmit; else only as time passes (a Stall).
  bool TokensCompleteAtOnce = true;
  std::vector<std::string> Datagrams;  // what every Transmit was given, in order
  bool PolicyDhcpBeforeConfigure() const;
  bool UdpChildLive() const;
  UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

  // --- reset --------------------------------------------------------------
  // The reset notification protocol: absent until installed, which also
  // signals those registered for its installation.
  void InstallResetNotification();
  size_t ResetFunctions() const;  // functions registered and not unregistered
  // ResetSystem: the registered functions run at the caller's TPL, then the
  // reset is counted (and, unlike on a machine, returns).
  void ResetSystem(EFI_RESET_TYPE Type);
  int Resets() const;

  // --- records ------------------------------------------------------------
  std::u16string Console;                                 // everything given to OutputString; a test may clear it
  SIMPLE_TEXT_OUTPUT_MODE ConsoleMode{};                  // the cursor: a line feed moves it a row down
  EFI_TIME Clock{2026, 12, 24, 5, 40, 7, 0, 0, 0, 0, 0};  // what GetTime reads
  std::vector<UINTN> Stalls;                              // microseconds of each Stall; a test may clear it
  const std::vector<Call> &Calls() const { return CallRecord; }  // every firmware call in order
  // Run as each call is recorded, before any notification it lets run: a
  // test sees the driver's state between two of its calls.
  std::function<void(const Call &)> OnCall;
  const std::vector<OpenRecord> &Opens() const;  // every Open of a file (not OpenVolume)
  int CallCount(Fn F) const;
  // Where an open file handle (not a root) points: its volume's index,
  // its name and its position. False for anything else.
  bool DescribeFile(const EFI_FILE_PROTOCOL *File, size_t *Volume, std::u16string *Name, UINT64 *Position) const;
  size_t LivePoolBuffers() const;
  size_t BadFrees() const;         // FreePool of something not from the pool
  size_t OpenFileHandles() const;  // roots and files not yet closed
  size_t BadHandleUses() const;    // calls on closed or unknown file handles
  size_t BadEventUses() const;     // calls on closed or unknown events
  bool ProtocolInstalled() const;  // the logger GUID on the image handle
  // The interface a client would find under the logger GUID, or null.
  const LOGGER_PROTOCOL *InstalledProtocol() const;
  // The same for the second interface's GUID, on the same handle.
  const LOGGER_EX_PROTOCOL *InstalledExProtocol() const;

  struct Impl;  // everything else, in fake_internal.h

 private:
  std::unique_ptr<Impl> P;
  std::vector<Call> CallRecord;  // here, not in Impl: the fuzzer reads it all the time
};

// Zeroes the driver's module state, as a fresh image load would.
void ResetDriverState();
// Calls the driver's entry point as the firmware does.
EFI_STATUS StartDriver(Firmware &Fw);

}  // namespace fake
