// The system table and the two service tables, the console, the record of
// every call with its fault injection, and the stubs that end the test on
// a slot the fake does not serve.
#include <cstring>
#include <iterator>
#include <utility>

#include "driver/driver.h"
#include "fake_internal.h"

namespace fake {

// Fakes the UEFI boot, runtime and console tables for one live Firmware, which its entries reach
// through gFake. The Firmware constructor first puts the served entries into the tables, then
// fills slots that are still null with aborting stubs, and last takes the boot table's checksum.
// Entries that return a status begin with Inject, which checks the call, counts it and may order a
// failure, and end with Done, which records the result and may run a test's pending interrupt.
// Done also clears the per-call state, so each path that passed Inject must leave through it.
Firmware::Impl *gFake = nullptr;

namespace {

// FnName indexes this array by the value of Fn, so the order must follow the enum. The assertion
// below compares only the counts: two swapped names would still compile and give wrong messages.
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
    "SetCursorPosition",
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
    "GetTime",
    "SetInfo",
    "Delete",
    "CheckEvent",
    "CreateChild",
    "DestroyChild",
    "Ip4SetData",
    "Ip4GetData",
    "UdpConfigure",
    "UdpTransmit",
    "UdpPoll",
    "LocateDevicePath",
};
static_assert(std::size(kNames) == static_cast<size_t>(Fn::Count), "one name per entry");

// Services that may be called only up to TPL_CALLBACK.
bool IsCallbackCall(Fn F) {
  // Guard ends the test when one of these runs above TPL_CALLBACK, for example Write at
  // TPL_NOTIFY. OutputString and GetTime are not listed because they are allowed up to TPL_NOTIFY
  // and test for that themselves.
  return IsFileCall(F) || F == Fn::ConnectController || F == Fn::CreateChild || F == Fn::DestroyChild ||
         F == Fn::Ip4SetData || F == Fn::Ip4GetData || F == Fn::UdpConfigure || F == Fn::UdpTransmit ||
         F == Fn::UdpPoll;
}

// --- unserved slots -------------------------------------------------------------

// Every slot the fake does not serve: a call is a test failure that names
// the service, not a jump through null.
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
// After its header the table holds nothing but pointers, so its size gives the number of slots:
// with 8-byte pointers, 24 + 44 * 8 = 376 bytes. The order of the names is not checked and must
// follow the table.
static_assert(sizeof(EFI_TABLE_HEADER) + std::size(kBootServiceSlots) * sizeof(void *) == sizeof(EFI_BOOT_SERVICES),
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
static_assert(sizeof(EFI_TABLE_HEADER) + std::size(kRuntimeServiceSlots) * sizeof(void *) ==
                  sizeof(EFI_RUNTIME_SERVICES),
              "one name per runtime services slot");

// The console's functions; Mode, which follows them, is data.
constexpr const char *kConsoleSlots[] = {
    "Reset",        "OutputString", "TestString",        "QueryMode",    "SetMode",
    "SetAttribute", "ClearScreen",  "SetCursorPosition", "EnableCursor",
};
static_assert(std::size(kConsoleSlots) * sizeof(void *) == offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode),
              "one name per console function");

constexpr const char *kFileSlots[] = {
    "Open",    "Close",   "Delete", "Read",   "Write",  "GetPosition", "SetPosition",
    "GetInfo", "SetInfo", "Flush",  "OpenEx", "ReadEx", "WriteEx",     "FlushEx",
};
// The UINT64 is the revision in front of the functions: with 8-byte pointers, 8 + 14 * 8 = 120
// bytes.
static_assert(sizeof(UINT64) + std::size(kFileSlots) * sizeof(void *) == sizeof(EFI_FILE_PROTOCOL),
              "one name per file protocol slot");

constexpr const char *kPciIoSlots[] = {
    "PollMem", "PollIo", "Mem.Read", "Mem.Write", "Io.Read", "Io.Write", "Pci.Read", "Pci.Write",
};
static_assert(std::size(kPciIoSlots) * sizeof(void *) == sizeof(EFI_PCI_IO_PROTOCOL), "one name per PCI I/O slot");

[[noreturn]] void Unexpected(const char *Table, const char *Name) {
  std::fprintf(stderr, "fake firmware: unexpected call of %s->%s (the fake does not serve it)\n", Table, Name);
  std::abort();
}
// A table type carries the name and slot list as compile-time constants for the stub templates.
// Slots is a reference to the array, not a pointer, because std::size needs the array's length.
struct BootTable {
  static constexpr const char *Name = "BootServices";
  static constexpr const auto &Slots = kBootServiceSlots;
};
struct RuntimeTable {
  static constexpr const char *Name = "RuntimeServices";
  static constexpr const auto &Slots = kRuntimeServiceSlots;
};
struct ConsoleTable {
  static constexpr const char *Name = "ConOut";
  static constexpr const auto &Slots = kConsoleSlots;
};
struct FileTable {
  static constexpr const char *Name = "File";
  static constexpr const auto &Slots = kFileSlots;
};
struct PciIoTable {
  static constexpr const char *Name = "PciIo";
  static constexpr const auto &Slots = kPciIoSlots;
};
// A stub gets no hint of the slot it was called through, so each slot has its own instantiation:
// UnexpectedService<BootTable, 2> reports AllocatePages. No return statement is needed because
// Unexpected does not return.
template <typename TABLE, size_t SLOT>
EFI_STATUS EFIAPI UnexpectedService() {
  Unexpected(TABLE::Name, TABLE::Slots[SLOT]);
}
template <typename TABLE, size_t... SLOTS>
void FillEmptySlots(void **Slots, std::index_sequence<SLOTS...>) {
  // The pack expands to one stub per slot, in slot order, so Stubs[K] belongs to Slots[K]. Only
  // null slots are written; served entries must therefore be in place before this runs.
  void *const Stubs[] = {reinterpret_cast<void *>(&UnexpectedService<TABLE, SLOTS>)...};
  for (size_t K = 0; K < sizeof...(SLOTS); ++K)
    if (Slots[K] == nullptr) Slots[K] = Stubs[K];
}
// Slots: the first function pointer of the table or interface.
template <typename TABLE>
void FillUnserved(void *Slots) {
  // Index 0 is the slot that the pointer addresses. A table that starts with data must be passed
  // from its first function on, or each stub would land in the wrong place.
  FillEmptySlots<TABLE>(static_cast<void **>(Slots), std::make_index_sequence<std::size(TABLE::Slots)>());
}
void *AfterHeader(void *Table) { return static_cast<char *>(Table) + sizeof(EFI_TABLE_HEADER); }

// --- entries ----------------------------------------------------------------------

EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  // This comes before Inject, so a call at too high a level ends the test even where a failure was
  // planned for it.
  if (I().Fw.Tpl > TPL_NOTIFY) Die("OutputString above TPL_NOTIFY");
  EFI_STATUS S;
  if (I().Inject(Fn::OutputString, &S)) return I().Done(Fn::OutputString, S);
  I().Fw.Console += String;
  // Only line feeds move the row, and wrapping is not modelled: "a\r\nb\n" adds 2. The column
  // stays as it was.
  for (const CHAR16 *C = String; *C != u'\0'; ++C) I().Fw.ConsoleMode.CursorRow += *C == u'\n';
  return I().Done(Fn::OutputString, EFI_SUCCESS);
}

// An injected failure leaves the cursor where it was. Otherwise later output counts its line feeds
// from the row set here.
EFI_STATUS EFIAPI FakeSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  EFI_STATUS S;
  if (I().Inject(Fn::SetCursorPosition, &S)) return I().Done(Fn::SetCursorPosition, S);
  I().Fw.ConsoleMode.CursorColumn = static_cast<INT32>(Column);
  I().Fw.ConsoleMode.CursorRow = static_cast<INT32>(Row);
  return I().Done(Fn::SetCursorPosition, EFI_SUCCESS);
}

// A Shell's record passes each call on through the splitter's slots, as
// they are at the time of the call.
EFI_STATUS EFIAPI ShellOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  // The record is usable only between StartShell and ExitShell. A caller that kept its pointer for
  // longer is caught here.
  if (!I().ShellRunning) Die("OutputString of a Shell's console record after the Shell freed it");
  // Nothing is recorded at this level, so output through the Shell that ends in FakeOutputString
  // counts as one call, not two.
  return I().ConOut.OutputString(&I().ConOut, String);
}
EFI_STATUS EFIAPI ShellSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  if (!I().ShellRunning) Die("SetCursorPosition of a Shell's console record after the Shell freed it");
  return I().ConOut.SetCursorPosition(&I().ConOut, Column, Row);
}

EFI_STATUS EFIAPI FakeCalculateCrc32(const void *Data, UINTN Size, UINT32 *Crc) {
  EFI_STATUS S;
  if (I().Inject(Fn::CalculateCrc32, &S)) return I().Done(Fn::CalculateCrc32, S);
  // Bad arguments are refused through Done as well, so the refused call is recorded and *Crc stays
  // untouched.
  if (Data == nullptr || Size == 0 || Crc == nullptr) return I().Done(Fn::CalculateCrc32, EFI_INVALID_PARAMETER);
  *Crc = Crc32(Data, Size);
  return I().Done(Fn::CalculateCrc32, EFI_SUCCESS);
}

}  // namespace

// F must be a real entry: Fn::Count would index one past the end.
const char *FnName(Fn F) { return kNames[static_cast<size_t>(F)]; }

// Besides the TPL limit, this set decides which calls fail once DisksStopped is set and which ones
// move MapKey when FileCallsAllocate is set.
bool IsFileCall(Fn F) {
  return F == Fn::OpenVolume || F == Fn::Open || F == Fn::Close || F == Fn::Write || F == Fn::Flush ||
         F == Fn::GetInfo || F == Fn::SetPosition || F == Fn::GetPosition || F == Fn::Read || F == Fn::SetInfo ||
         F == Fn::Delete;
}

// The usual reflected CRC-32: start with all ones, invert at the end. The text "123456789" gives
// 0xCBF43926, and a Size of 0 gives 0 without reading Data.
UINT32 Crc32(const void *Data, UINTN Size) {
  UINT32 Crc = 0xFFFFFFFFu;
  const auto *B = static_cast<const UINT8 *>(Data);
  for (UINTN K = 0; K < Size; ++K) {
    Crc ^= B[K];
    // 0u - (Crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch: 1 becomes 0xEDB88320, 2 becomes 1.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

// Starts at Open because the revision comes before it. The served functions of File must be set
// first, since only null slots are filled.
void StubUnservedSlots(EFI_FILE_PROTOCOL &File) { FillUnserved<FileTable>(&File.Open); }

EFI_STATUS EFIAPI FakeGetTime(EFI_TIME *Time, void *Capabilities) {
  if (I().Fw.Tpl > TPL_NOTIFY) Die("GetTime above TPL_NOTIFY");
  EFI_STATUS S;
  if (I().Inject(Fn::GetTime, &S)) return I().Done(Fn::GetTime, S);
  // Reached only when no failure was injected, so a planned error is returned before the arguments
  // are looked at.
  if (Time == nullptr || Capabilities != nullptr) Die("GetTime without a time or with capabilities asked");
  *Time = I().Fw.Clock;
  return I().Done(Fn::GetTime, EFI_SUCCESS);
}

void ServeTables(Firmware::Impl &F) {
  // These consoles share one ConsoleMode with each other and with the Shell's record below, so
  // output on one moves the cursor seen through the others.
  for (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out : {&F.ConOut, &F.StdErr, &F.Terminal}) {
    Out->OutputString = FakeOutputString;
    Out->SetCursorPosition = FakeSetCursorPosition;
    Out->Mode = &F.Fw.ConsoleMode;
  }
  F.ShellOut.OutputString = ShellOutputString;
  F.ShellOut.SetCursorPosition = ShellSetCursorPosition;
  F.ShellOut.Mode = &F.Fw.ConsoleMode;
  F.Rs.GetTime = FakeGetTime;
  F.Bs.CalculateCrc32 = FakeCalculateCrc32;
}

// --- the call record and fault injection -------------------------------------------

void Firmware::Impl::Guard(Fn F) {
  // Inject runs this check first for the services that return a status. RaiseTPL and RestoreTPL
  // return none and call Guard directly.
  if (BootServicesExited) Die(std::string(FnName(F)) + " called after ExitBootServices");
  if (IsCallbackCall(F) && Fw.Tpl > TPL_CALLBACK)
    Die(std::string("call of ") + FnName(F) + " at TPL " + std::to_string(Fw.Tpl) + ", above TPL_CALLBACK");
  if (IsFileCall(F) && Fw.FileCallsAllocate) {
    if (InExitNotifications) Die(std::string("file call ") + FnName(F) + " in an ExitBootServices notification");
    // Stands for a file driver that allocates memory: a map key taken before the file call no
    // longer matches. This happens even if Inject then fails the call.
    ++MapKey;
  }
}

// True means the entry must return *Status without doing its work. On false, *Status is not
// written and the entry goes on.
bool Firmware::Impl::Inject(Fn F, EFI_STATUS *Status) {
  Guard(F);
  // Stopped disks override planned results, but the call still raises both counters, so the
  // numbers used by FailNth and FailCall keep their meaning.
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
  // The most specific plan wins: the Nth call of F, then the Kth call overall, then the standing
  // one. With FailAlways(Write, A) and FailNth(Write, 2, B), writes 1, 2 and 3 get A, B and A. A
  // planned EFI_SUCCESS for one call lets it through a standing failure.
  if (auto It = Nth.find({F, N}); It != Nth.end()) S = It->second;
  else if (auto It = Kth.find(K); It != Kth.end()) S = It->second;
  else if (auto It = Always.find(F); It != Always.end()) S = It->second;
  if (S == EFI_SUCCESS) return false;
  // A warning means that the work was done, so the entry must run. The status waits in
  // PendingWarning until Done returns it.
  if (!EFI_ERROR(S)) {
    PendingWarning = S;
    return false;
  }
  *Status = S;
  return true;
}

EFI_STATUS Firmware::Impl::Done(Fn F, EFI_STATUS S) {
  // A warning replaces only success; an error the entry found itself is kept.
  if (S == EFI_SUCCESS && PendingWarning != EFI_SUCCESS) S = PendingWarning;
  PendingWarning = EFI_SUCCESS;
  // Only Write has a prepared record to hand over. Other calls start from an empty one, then share
  // the fields set below.
  Call C = F == Fn::Write ? std::move(WriteRecord) : Call{};
  C.Which = F;
  C.Result = S;
  C.Volume = VolumeIndex(Subject);
  C.Bytes = Bytes;
  C.Depth = NotifyDepth;
  Record(std::move(C));
  // The per-call state is cleared before MaybeInterrupt because the action may make calls of its
  // own, which would otherwise inherit this call's volume and byte count. The record is already
  // stored, so the action finds this call as the latest.
  WriteRecord = Call{};
  Subject = nullptr;
  Bytes = 0;
  MaybeInterrupt();
  return S;
}

// --- the Firmware ---------------------------------------------------------------

Firmware::Firmware() : P(std::make_unique<Impl>(*this)) {
  // The entries reach the firmware through gFake: a second one would
  // silently take the first one's calls.
  if (gFake != nullptr) Die("a second Firmware while one is live");
  gFake = P.get();
  Impl &F = *P;
  F.Bs.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  F.St.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  F.St.ConOut = &F.ConOut;
  F.St.ConsoleOutHandle = &F.ConOutToken;
  F.St.StdErr = &F.StdErr;
  F.St.StandardErrorHandle = &F.StdErrToken;
  F.St.BootServices = &F.Bs;
  F.St.RuntimeServices = &F.Rs;
  F.Loaded.SystemTable = &F.St;
  ServeTables(F);
  ServeTplAndEvents(F);
  ServeHandles(F);
  ServeExitAndReset(F);
  ServeNetwork(F);
  ServeBlockIo(F);
  // This must follow all the Serve functions: a slot filled with a stub is no longer null, and a
  // slot served later would change the table after its checksum.
  FillUnserved<BootTable>(AfterHeader(&F.Bs));
  FillUnserved<RuntimeTable>(AfterHeader(&F.Rs));
  for (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out : {&F.ConOut, &F.StdErr, &F.Terminal, &F.ShellOut})
    FillUnserved<ConsoleTable>(&Out->Reset);
  for (PciFunction *Pci : {&F.UsbHost, &F.OtherPci, &F.Nic.Pci}) FillUnserved<PciIoTable>(&Pci->Io.PollMem);
  F.Bs.Hdr.HeaderSize = sizeof F.Bs;
  // Computed last, over the finished slots and before its own field is set. BootServicesCrcValid
  // repeats the sum with that field zeroed.
  F.Bs.Hdr.CRC32 = Crc32(&F.Bs, sizeof F.Bs);
}

Firmware::~Firmware() {
  // Releases the blocks that the test left allocated.
  for (auto &[Ptr, Size] : P->Pool) std::free(Ptr);
  if (gFake == P.get()) gFake = nullptr;
}

EFI_SYSTEM_TABLE *Firmware::SystemTable() { return &P->St; }
EFI_BOOT_SERVICES *Firmware::BootServices() { return &P->Bs; }
EFI_HANDLE Firmware::ImageHandle() { return &P->ImageToken; }
EFI_LOADED_IMAGE_PROTOCOL &Firmware::LoadedImage() { return P->Loaded; }
void Firmware::RemoveConOut() { P->St.ConOut = nullptr; }
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Firmware::Splitter() { return &P->ConOut; }
// Swaps both the console and its handle, as a Shell does with its own record. Splitter still
// returns the console underneath.
void Firmware::StartShell() {
  P->ShellRunning = true;
  P->St.ConOut = &P->ShellOut;
  P->St.ConsoleOutHandle = &P->ShellToken;
}
// Puts the splitter back whatever ConOut held before, so this also undoes RemoveConOut.
void Firmware::ExitShell() {
  P->ShellRunning = false;
  P->St.ConOut = &P->ConOut;
  P->St.ConsoleOutHandle = &P->ConOutToken;
}

// Nth counts calls of F from 1, including those made before this plan was set. A second plan for
// the same call replaces the first.
void Firmware::FailNth(Fn F, int Nth, EFI_STATUS Status) { P->Nth[{F, Nth}] = Status; }
void Firmware::FailAlways(Fn F, EFI_STATUS Status) { P->Always[F] = Status; }
// K counts across all services that go through Inject. If StatusCalls() returns 12, FailCall(13,
// ...) hits the next one.
void Firmware::FailCall(int K, EFI_STATUS Status) { P->Kth[K] = Status; }
int Firmware::StatusCalls() const { return P->Failable; }

// Counts recorded calls, so RaiseTPL and RestoreTPL can be counted here although StatusCalls
// leaves them out.
int Firmware::CallCount(Fn F) const {
  int N = 0;
  for (const Call &C : CallRecord) N += C.Which == F;
  return N;
}

bool Firmware::BootServicesCrcValid() const {
  // Works on a copy, because the checksum field must be zero during the sum and the live table
  // must not change. A slot replaced without a new checksum makes this false.
  EFI_BOOT_SERVICES Copy = P->Bs;
  const UINT32 Stored = Copy.Hdr.CRC32;
  Copy.Hdr.CRC32 = 0;
  return Copy.Hdr.HeaderSize == sizeof Copy && Crc32(&Copy, sizeof Copy) == Stored;
}

// The driver's globals outlive a test's Firmware, so pointers into the old tables are dropped
// before the next start.
void ResetDriverState() {
  gST = nullptr;
  gBS = nullptr;
  ResetLoggerState();
}

EFI_STATUS StartDriver(Firmware &Fw) { return LoggerDriverEntry(Fw.ImageHandle(), Fw.SystemTable()); }

}  // namespace fake
