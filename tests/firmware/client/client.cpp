// Firmware test client. Booted as \EFI\BOOT\BOOT<arch>.EFI from a disk the
// harness prepared, it loads \logger.efi from its own volume, runs the
// scenario named in \FWTEST.DAT and reports on the console in lines the
// harness parses:
//   VOLUME <when> <kind> <self> <ro> <label>  one per file system, "before"
//                                     the driver loads and "after" the scenario
//   CALL <label> <status hex>         the raw result of each driver call
//   CHECK <name> PASS|FAIL <detail>   what the client can judge by itself
//   SCENARIO DONE                     the scenario ran to its end
//   NOTE <text>                       what the harness shows in its output
//   INSERT THE DIAGLOGS STICK         the harness plugs a stick in (QMP)
//   TICKS BEFORE START <n>, REFUSED tick <n> <status hex>
//                                     the timer's lines around a kernel hand-off
// Then it powers the machine off or resets it, which ends QEMU (-no-reboot).
// After ExitBootServices it reports through the UART itself and ends QEMU
// through the machine's exit device (arch.h); a hanging scenario waits for
// the harness to kill it; a started kernel ends QEMU by rebooting.
//
// Like a real tool it connects no controller: the firmware connected the
// boot device, and the driver connects USB devices when it finds no volume.
//
// \FWTEST.DAT holds NUL-terminated records: the scenario name, the log file
// name, a second log file name, then the texts to write (for "drivers", the
// driver files to load; for "bad_names", the names to open; for "kernel",
// the kernel's path and command line).
#include "arch.h"
#include "uefi/device_path.h"
#include "uefi/efi.h"

#define LOGGER_CHAR16_TYPE char16_t
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "vuvovuvu/logger_protocol.h"

namespace {

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_HANDLE Self;
EFI_HANDLE SelfVolume;
// Set once boot services are gone: reports go straight to the UART.
bool RawSerial = false;
// Raised above TPL_APPLICATION while a notification of the client echoes
// texts: the console writes a line in pieces, and an echo could land
// between them.
EFI_TPL ReportTpl = TPL_APPLICATION;

using arch::DebugExit;
using arch::SerialWrite;

const EFI_GUID &LoggerGuid() { return *reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid); }

// One console line, built without any print library.
class Line {
 public:
  Line &Text(const char *S) {
    while (*S) Char(static_cast<UINT8>(*S++));
    return *this;
  }
  Line &Text16(const CHAR16 *S) {
    for (; *S; ++S) Char(*S >= 0x20 && *S < 0x7F ? *S : u'?');
    return *this;
  }
  Line &Hex(UINT64 V) {
    char Digits[16];
    int N = 0;
    do {
      Digits[N++] = "0123456789ABCDEF"[V & 0xF];
      V >>= 4;
    } while (V != 0);
    while (N > 0) Char(static_cast<UINT8>(Digits[--N]));
    return *this;
  }
  Line &Dec(UINT64 V) {
    char Digits[20];
    int N = 0;
    do {
      Digits[N++] = static_cast<char>('0' + V % 10);
      V /= 10;
    } while (V != 0);
    while (N > 0) Char(static_cast<UINT8>(Digits[--N]));
    return *this;
  }
  // Writes the line. A console that fails has nowhere to report to.
  void End() {
    Close();
    if (RawSerial) {
      SerialWrite(Buf);
      return;
    }
    // Raised only when asked: a scenario may report from above TPL_APPLICATION.
    const bool Raise = ReportTpl != TPL_APPLICATION;
    const EFI_TPL Previous = Raise ? BS->RaiseTPL(ReportTpl) : TPL_APPLICATION;
    (void)ST->ConOut->OutputString(ST->ConOut, Buf);
    if (Raise) BS->RestoreTPL(Previous);
  }
  // Straight to the UART, for a notification that may run while boot
  // services end.
  void EndRaw() {
    Close();
    SerialWrite(Buf);
  }

 private:
  void Char(CHAR16 C) {
    if (Len < kMax) Buf[Len++] = C;
  }
  void Close() {
    Buf[Len++] = u'\r';
    Buf[Len++] = u'\n';
    Buf[Len] = 0;
    Len = 0;
  }
  static constexpr UINTN kMax = 250;
  CHAR16 Buf[kMax + 3];
  UINTN Len = 0;
};

void Call(const char *Label, EFI_STATUS Status) { Line().Text("CALL ").Text(Label).Text(" ").Hex(Status).End(); }

bool Check(const char *Name, bool Ok, const char *Detail, EFI_STATUS Status) {
  Line().Text("CHECK ").Text(Name).Text(Ok ? " PASS " : " FAIL ").Text(Detail).Text(" status=").Hex(Status).End();
  return Ok;
}

bool AsciiEqual(const char *A, const char *B) {
  while (*A && *A == *B) ++A, ++B;
  return *A == *B;
}

// The attachment the harness chose: a USB or SATA messaging node, else a
// PCI device (virtio) with neither after it.
const char *DeviceKind(EFI_HANDLE Handle) {
  void *Path = nullptr;
  if (BS->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path) != EFI_SUCCESS || Path == nullptr)
    return "nopath";
  const char *Kind = "other";
  bool WellFormed = true;
  (void)FindDevicePathNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path), [&](const EFI_DEVICE_PATH_PROTOCOL *N) {
    if (DevicePathNodeLength(N) < DEVICE_PATH_HEADER_SIZE) {
      WellFormed = false;
      return true;
    }
    if (IsDevicePathNode(N, MESSAGING_DEVICE_PATH, MSG_USB_DP)) Kind = "usb";
    if (IsDevicePathNode(N, MESSAGING_DEVICE_PATH, MSG_SATA_DP)) Kind = "sata";
    if (IsDevicePathNode(N, HARDWARE_DEVICE_PATH, HW_PCI_DP) && Kind[0] == 'o') Kind = "pci";
    return Kind[0] == 'u' || Kind[0] == 's';
  });
  return WellFormed ? Kind : "badpath";
}

// The file systems as the client sees them, "before" the driver loads
// (what the firmware connected by itself) and "after" the scenario (what
// the driver's search connected too). The client connects nothing.
void ReportVolumes(const char *When) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS S = BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count, &Handles);
  if (!Check("volumes", S == EFI_SUCCESS, "LocateHandleBuffer(SimpleFileSystem)", S)) return;
  for (UINTN I = 0; I < Count; ++I) {
    Line L;
    L.Text("VOLUME ")
        .Text(When)
        .Text(" ")
        .Text(DeviceKind(Handles[I]))
        .Text(Handles[I] == SelfVolume ? " self" : " other");
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
    EFI_FILE_PROTOCOL *Root = nullptr;
    S = BS->HandleProtocol(Handles[I], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&Fs));
    if (S == EFI_SUCCESS) S = Fs->OpenVolume(Fs, &Root);
    if (S != EFI_SUCCESS) {
      L.Text(" error ").Hex(S).End();
      continue;
    }
    alignas(8) UINT8 InfoBuf[512];
    UINTN Size = sizeof InfoBuf;
    S = Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, InfoBuf);
    (void)Root->Close(Root);  // a read-only look; nothing to lose
    if (S != EFI_SUCCESS) {
      L.Text(" error ").Hex(S).End();
      continue;
    }
    auto *Info = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(InfoBuf);
    InfoBuf[sizeof InfoBuf - 1] = InfoBuf[sizeof InfoBuf - 2] = 0;
    L.Text(Info->ReadOnly ? " ro " : " rw ").Text("[").Text16(Info->VolumeLabel).Text("]").End();
  }
  (void)BS->FreePool(Handles);  // nothing to do if the pool refuses it back
}

// The end of a scenario: what the machine looks like now, then the line
// the harness waits for.
void Done() {
  ReportVolumes("after");
  Line().Text("SCENARIO DONE").End();
}

// Loads Path from the client's own volume by device path, so the image's
// DeviceHandle is that volume (the driver opens its log there).
EFI_STATUS LoadFromOwnVolume(const CHAR16 *Path, EFI_HANDLE *Image) {
  void *VolPath = nullptr;
  EFI_STATUS S = BS->HandleProtocol(SelfVolume, &EFI_DEVICE_PATH_PROTOCOL_GUID, &VolPath);
  if (S != EFI_SUCCESS) return S;
  UINTN VolLen = 0;
  if (!DevicePathSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(VolPath), &VolLen)) return EFI_INVALID_PARAMETER;
  UINTN Chars = 0;
  while (Path[Chars]) ++Chars;
  UINTN FileLen = 4 + (Chars + 1) * 2;
  UINT8 *Full = nullptr;
  S = BS->AllocatePool(EfiLoaderData, VolLen + FileLen + 4, reinterpret_cast<void **>(&Full));
  if (S != EFI_SUCCESS) return S;
  const auto *Src = static_cast<const UINT8 *>(VolPath);
  for (UINTN I = 0; I < VolLen; ++I) Full[I] = Src[I];
  UINT8 *F = Full + VolLen;
  F[0] = MEDIA_DEVICE_PATH;
  F[1] = MEDIA_FILEPATH_DP;
  F[2] = static_cast<UINT8>(FileLen);
  F[3] = static_cast<UINT8>(FileLen >> 8);
  for (UINTN I = 0; I <= Chars; ++I) {
    F[4 + 2 * I] = static_cast<UINT8>(Path[I]);
    F[5 + 2 * I] = static_cast<UINT8>(Path[I] >> 8);
  }
  UINT8 *E = F + FileLen;
  E[0] = END_DEVICE_PATH_TYPE;
  E[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  E[2] = 4;
  E[3] = 0;
  S = BS->LoadImage(FALSE, Self, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full), nullptr, 0, Image);
  (void)BS->FreePool(Full);  // LoadImage keeps its own copy of the path
  return S;
}

// Loads and starts the driver, then finds its interface.
// The driver's load options, as a Driver#### entry's optional data gives them.
const CHAR16 *DriverOptions;
CHAR16 SyslogOptions[128];  // built from a syslog scenario's target

LOGGER_PROTOCOL *StartDriver(const char *Tag, EFI_HANDLE *Image) {
  EFI_STATUS S = LoadFromOwnVolume(u"\\logger.efi", Image);
  Line().Text("CALL ").Text(Tag).Text("_load ").Hex(S).End();
  if (S != EFI_SUCCESS) return nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  if (DriverOptions != nullptr &&
      BS->HandleProtocol(*Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Li)) == EFI_SUCCESS) {
    UINT32 Chars = 0;
    while (DriverOptions[Chars]) ++Chars;
    Li->LoadOptions = const_cast<CHAR16 *>(DriverOptions);
    Li->LoadOptionsSize = (Chars + 1) * sizeof(CHAR16);
  }
  S = BS->StartImage(*Image, nullptr, nullptr);
  Line().Text("CALL ").Text(Tag).Text("_start ").Hex(S).End();
  if (S != EFI_SUCCESS) return nullptr;
  void *Iface = nullptr;
  S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
  if (!Check("locate", S == EFI_SUCCESS && Iface != nullptr, Tag, S)) return nullptr;
  auto *P = static_cast<LOGGER_PROTOCOL *>(Iface);
  // Anything else is not our driver (or a stale record): do not call into it.
  if (!Check("identity", AsciiEqual(P->Name, "VuvovuvuDriver") && AsciiEqual(P->Version, LOGGER_VERSION),
             "Name and Version", EFI_SUCCESS))
    return nullptr;
  return P;
}

struct Scenario {
  const char *Name = nullptr;
  CHAR16 Log[64] = {};
  CHAR16 Log2[64] = {};
  const char *Texts[40] = {};
  UINTN TextCount = 0;
};

void Widen(const char *S, CHAR16 *Out, UINTN Max) {
  UINTN I = 0;
  for (; S[I] && I + 1 < Max; ++I) Out[I] = static_cast<UINT8>(S[I]);
  Out[I] = 0;
}

// The root of the client's own volume.
EFI_STATUS OpenOwnRoot(EFI_FILE_PROTOCOL **Root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS S = BS->HandleProtocol(SelfVolume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&Fs));
  if (S == EFI_SUCCESS) S = Fs->OpenVolume(Fs, Root);
  return S;
}

// Reads \FWTEST.DAT into pool memory that stays for the life of the client.
bool ReadScenario(Scenario *Sc) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS S = OpenOwnRoot(&Root);
  if (S == EFI_SUCCESS) S = Root->Open(Root, &File, u"\\FWTEST.DAT", EFI_FILE_MODE_READ, 0);
  if (!Check("scenario_file", S == EFI_SUCCESS, "open \\FWTEST.DAT", S)) return false;
  constexpr UINTN kCap = 65536;
  char *Buf = nullptr;
  S = BS->AllocatePool(EfiLoaderData, kCap + 1, reinterpret_cast<void **>(&Buf));
  if (!Check("scenario_pool", S == EFI_SUCCESS, "AllocatePool", S)) return false;
  UINTN Size = kCap;
  S = File->Read(File, &Size, Buf);
  (void)File->Close(File);  // opened read-only; nothing to lose
  (void)Root->Close(Root);
  if (!Check("scenario_read", S == EFI_SUCCESS && Size > 0, "read \\FWTEST.DAT", S)) return false;
  Buf[Size] = 0;
  const char *Records[43] = {};
  UINTN N = 0;
  for (UINTN At = 0; At < Size && N < 43;) {
    Records[N++] = Buf + At;
    while (At < Size && Buf[At]) ++At;
    ++At;
  }
  if (!Check("scenario_records", N >= 3, "name, log, second log", EFI_SUCCESS)) return false;
  Sc->Name = Records[0];
  Widen(Records[1], Sc->Log, 64);
  Widen(Records[2], Sc->Log2, 64);
  for (UINTN I = 3; I < N; ++I) Sc->Texts[Sc->TextCount++] = Records[I];
  return true;
}

void WriteAll(LOGGER_PROTOCOL *P, const Scenario &Sc, const char *Tag) {
  for (UINTN I = 0; I < Sc.TextCount; ++I) {
    EFI_STATUS S = P->WriteLog(Sc.Texts[I]);
    Line().Text("CALL ").Text(Tag).Dec(I).Text(" ").Hex(S).End();
  }
}

// Open, write every text, flush, close, with the argument checks that need a
// log open or closed around them.
void RunBasic(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  Call("open", P->OpenLog(Sc.Log));
  Call("open_again", P->OpenLog(Sc.Log));
  WriteAll(P, Sc, "write");
  Call("write_empty", P->WriteLog(""));
  Call("flush", P->FlushLog());
  Call("close", P->CloseLog());
  Call("flush_closed", P->FlushLog());
}

// The log must survive a reset without CloseLog when auto-flush is on; the
// control run leaves it off.
void RunReset(LOGGER_PROTOCOL *P, const Scenario &Sc, bool AutoFlush) {
  Call("autoflush_unopened", P->SetAutoFlush(TRUE));
  Call("open", P->OpenLog(Sc.Log));
  if (AutoFlush) Call("autoflush", P->SetAutoFlush(TRUE));
  WriteAll(P, Sc, "write");
}

void RunUnload(LOGGER_PROTOCOL *P, const Scenario &Sc, EFI_HANDLE Driver) {
  Call("open", P->OpenLog(Sc.Log));
  WriteAll(P, Sc, "write");
  Call("unload", BS->UnloadImage(Driver));
  void *Iface = nullptr;
  EFI_STATUS S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
  Call("locate_after_unload", S);
  // A record still published after its image is gone points into freed
  // memory; a fresh load could not be told apart from it.
  if (S == EFI_SUCCESS) return;
  EFI_HANDLE Again = nullptr;
  P = StartDriver("reload", &Again);
  if (P == nullptr) return;
  Call("open2", P->OpenLog(Sc.Log2));
  WriteAll(P, Sc, "write2_");
  Call("close2", P->CloseLog());
}

void RunSample() {
  // Which interfaces the sample finds: the harness expects its log by it.
  void *Ex = nullptr;
  Call("locate_ex", BS->LocateProtocol(reinterpret_cast<const EFI_GUID *>(&gLoggerExProtocolGuid), nullptr, &Ex));
  EFI_HANDLE Sample = nullptr;
  EFI_STATUS S = LoadFromOwnVolume(u"\\logsample.efi", &Sample);
  Call("sample_load", S);
  if (S != EFI_SUCCESS) return;
  Call("sample_start", BS->StartImage(Sample, nullptr, nullptr));
}

// Loads each driver file named by the texts, in turn. One that loads and
// starts writes its own path to D<index>.LOG and is unloaded again, so the
// next one can publish its interface; a refused one leaves no file.
void RunDrivers(const Scenario &Sc) {
  for (UINTN I = 0; I < Sc.TextCount && I < 10; ++I) {
    CHAR16 Path[64];
    Widen(Sc.Texts[I], Path, 64);
    EFI_HANDLE Image = nullptr;
    EFI_STATUS S = LoadFromOwnVolume(Path, &Image);
    Line().Text("CALL load").Dec(I).Text(" ").Hex(S).End();
    if (S != EFI_SUCCESS) {
      // A security violation still hands back an image, which must not stay.
      if (Image != nullptr) (void)BS->UnloadImage(Image);  // it never ran; nothing to learn from the status
      continue;
    }
    S = BS->StartImage(Image, nullptr, nullptr);
    Line().Text("CALL start").Dec(I).Text(" ").Hex(S).End();
    if (S != EFI_SUCCESS) continue;
    void *Iface = nullptr;
    S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
    Line().Text("CALL locate").Dec(I).Text(" ").Hex(S).End();
    if (S != EFI_SUCCESS || Iface == nullptr) continue;
    auto *P = static_cast<LOGGER_PROTOCOL *>(Iface);
    CHAR16 Log[] = u"D0.LOG";
    Log[1] = static_cast<CHAR16>(u'0' + I);
    Line().Text("CALL open").Dec(I).Text(" ").Hex(P->OpenLog(Log)).End();
    Line().Text("CALL write").Dec(I).Text(" ").Hex(P->WriteLog(Sc.Texts[I])).End();
    Line().Text("CALL close").Dec(I).Text(" ").Hex(P->CloseLog()).End();
    Line().Text("CALL unload").Dec(I).Text(" ").Hex(BS->UnloadImage(Image)).End();
  }
}

// Writes without flush or auto-flush and hangs like a tool stuck in a loop
// until the harness kills QEMU. At TPL_CALLBACK (the control) none of the
// driver's own notifications can run any more.
[[noreturn]] void RunHang(LOGGER_PROTOCOL *P, const Scenario &Sc, EFI_TPL Tpl) {
  if (Tpl != TPL_APPLICATION) (void)BS->RaiseTPL(Tpl);  // the previous level is TPL_APPLICATION
  RunReset(P, Sc, false);
  Done();
  for (;;) arch::CpuPause();
}

// Ends boot services as an OS loader does: a map key, then ExitBootServices,
// again with a fresh key when a notification changed the map meanwhile.
// Nothing may be printed in between: the console allocates.
EFI_STATUS ExitBootServicesNow(UINTN *Tries) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  *Tries = 0;
  EFI_STATUS S = BS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  if (S != EFI_BUFFER_TOO_SMALL) return S;
  Size += 16 * DescriptorSize;  // room for what the allocation below adds
  void *Map = nullptr;
  S = BS->AllocatePool(EfiLoaderData, Size, &Map);
  if (S != EFI_SUCCESS) return S;
  while (*Tries < 5) {
    ++*Tries;
    UINTN MapSize = Size;
    S = BS->GetMemoryMap(&MapSize, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key, &DescriptorSize, &Version);
    if (S != EFI_SUCCESS) return S;
    S = BS->ExitBootServices(Self, Key);
    if (S != EFI_INVALID_PARAMETER) return S;
  }
  return S;
}

// After ExitBootServices nothing may call the boot services or the
// console. The firmware has let go of both; stand-ins in their place count
// what still arrives.
UINTN CallsAfterExit = 0;

EFI_STATUS EFIAPI CountCall() {
  ++CallsAfterExit;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CountOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  ++CallsAfterExit;
  return EFI_UNSUPPORTED;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL CountingConsole;

void CountCallsAfterExit() {
  void **Slots = reinterpret_cast<void **>(reinterpret_cast<UINT8 *>(BS) + sizeof(EFI_TABLE_HEADER));
  for (UINTN I = 0; I < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *); ++I)
    Slots[I] = reinterpret_cast<void *>(&CountCall);
  CountingConsole.OutputString = CountOutput;
  ST->ConOut = &CountingConsole;
  ST->StdErr = &CountingConsole;
}

// Writes without flush, ends boot services, tries every operation once
// more, and ends QEMU through its exit device (arch.h): after ExitBootServices
// ResetSystem does not power OVMF off.
[[noreturn]] void RunExitBootServices(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  RunReset(P, Sc, false);
  ReportVolumes("after");  // the last chance: boot services end below
  UINTN Tries = 0;
  const EFI_STATUS S = ExitBootServicesNow(&Tries);
  if (S == EFI_SUCCESS) RawSerial = true;
  Line().Text("CALL ebs ").Hex(S).End();
  Line().Text("NOTE ExitBootServices calls: ").Dec(Tries).End();
  if (S == EFI_SUCCESS) {
    CountCallsAfterExit();
    Call("write_after", P->WriteLog("written after ExitBootServices"));
    Call("autoflush_after", P->SetAutoFlush(TRUE));
    Call("flush_after", P->FlushLog());
    Call("close_after", P->CloseLog());
    Call("open_after", P->OpenLog(Sc.Log2));
    Line()
        .Text("CHECK no_calls_after_exit ")
        .Text(CallsAfterExit == 0 ? "PASS " : "FAIL ")
        .Dec(CallsAfterExit)
        .Text(" boot service or console calls status=0")
        .End();
  }
  Line().Text("SCENARIO DONE").End();
  DebugExit(0x20);
}

// A loader whose ExitBootServices fails (a map key gone stale) and that
// stays in boot services: the 10 ms ticks the firmware delivers in each
// second before and after it, and the log opened again and written without
// a flush, then QEMU ended through its exit device (no reset, which would
// flush): the disk holds what the driver wrote by itself.
volatile UINTN CountedTicks = 0;
void EFIAPI OnCountedTick(EFI_EVENT, void *) { CountedTicks = CountedTicks + 1; }

UINTN TicksInOneSecond() {
  const UINTN From = CountedTicks;
  for (int I = 0; I < 100; ++I) (void)BS->Stall(10000);  // a Stall that fails shows as fewer ticks
  return CountedTicks - From;
}

[[noreturn]] void RunFailedExitStay(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  Call("open", P->OpenLog(Sc.Log));
  Call("write_before", P->WriteLog(Sc.Texts[0]));
  EFI_EVENT Timer = nullptr;
  EFI_STATUS S = BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnCountedTick, nullptr, &Timer);
  if (S == EFI_SUCCESS) S = BS->SetTimer(Timer, TimerPeriodic, EFI_TIMER_TICKS_PER_SECOND / 100);
  Call("timer", S);
  Line().Text("NOTE ticks before: ").Dec(TicksInOneSecond()).End();
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  void *Map = nullptr;
  S = BS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  Size += 16 * DescriptorSize;
  if (S == EFI_BUFFER_TOO_SMALL) S = BS->AllocatePool(EfiLoaderData, Size, &Map);
  if (S == EFI_SUCCESS)
    S = BS->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key, &DescriptorSize, &Version);
  if (S == EFI_SUCCESS) S = BS->ExitBootServices(Self, Key + 1);  // never the map's own key
  Call("ebs", S);
  for (int Second = 1; Second <= 3; ++Second)
    Line().Text("NOTE ticks in second ").Dec(Second).Text(" after: ").Dec(TicksInOneSecond()).End();
  Call("open_again", P->OpenLog(Sc.Log));
  for (UINTN I = 1; I < Sc.TextCount; ++I) Call("write_after", P->WriteLog(Sc.Texts[I]));
  for (int Second = 1; Second <= 3; ++Second)
    Line().Text("NOTE ticks in second ").Dec(Second).Text(" after the writes: ").Dec(TicksInOneSecond()).End();
  Check("stayed", true, "in boot services after the failed call", S);
  Done();
  DebugExit(0x20);
}

// A second copy of the driver must refuse to start and leave the first
// one's interface, the only one, logging.
void RunSecondCopy(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  Call("open", P->OpenLog(Sc.Log));
  Call("write_first", P->WriteLog(Sc.Texts[0]));
  EFI_HANDLE Second = nullptr;
  EFI_STATUS S = LoadFromOwnVolume(u"\\logger.efi", &Second);
  Call("second_load", S);
  if (S == EFI_SUCCESS) Call("second_start", BS->StartImage(Second, nullptr, nullptr));
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  S = BS->LocateHandleBuffer(ByProtocol, &LoggerGuid(), nullptr, &Count, &Handles);
  Line()
      .Text("CHECK one_interface ")
      .Text(S == EFI_SUCCESS && Count == 1 ? "PASS " : "FAIL ")
      .Dec(Count)
      .Text(" handles status=")
      .Hex(S)
      .End();
  if (S == EFI_SUCCESS) (void)BS->FreePool(Handles);  // nothing to do if the pool refuses it back
  void *Iface = nullptr;
  S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
  Check("same_interface", S == EFI_SUCCESS && Iface == P, "LocateProtocol finds the first copy", S);
  for (UINTN I = 1; I < Sc.TextCount; ++I)
    Line().Text("CALL write").Dec(I).Text(" ").Hex(P->WriteLog(Sc.Texts[I])).End();
  Call("close", P->CloseLog());
}

// Unloads the driver with its log open; the reset that ends the scenario
// must find nothing of it registered.
void RunUnloadThenReset(LOGGER_PROTOCOL *P, const Scenario &Sc, EFI_HANDLE Driver) {
  Call("open", P->OpenLog(Sc.Log));
  WriteAll(P, Sc, "write");
  Call("unload", BS->UnloadImage(Driver));
  void *Iface = nullptr;
  Call("locate_after_unload", BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface));
}

// The reset that ends the scenario.
EFI_RESET_TYPE ResetType = EfiResetShutdown;

// Two streams into one log: a periodic TPL_NOTIFY timer and the tool itself.
constexpr UINTN kStreamLines = 200;
LOGGER_PROTOCOL *StreamLogger;
volatile UINTN TimerLines;
UINTN TimerFailures;
EFI_STATUS TimerFirstFailure;

// Prefix and N in Digits decimal digits, leading zeros kept.
void Numbered(char *Out, const char *Prefix, UINTN N, int Digits = 3) {
  while (*Prefix) *Out++ = *Prefix++;
  for (int I = Digits - 1; I >= 0; --I, N /= 10) Out[I] = static_cast<char>('0' + N % 10);
  Out[Digits] = 0;
}

void EFIAPI OnStreamTimer(EFI_EVENT, void *) {
  if (TimerLines >= kStreamLines) return;
  char Text[16];
  Numbered(Text, "timer ", TimerLines);
  const EFI_STATUS S = StreamLogger->WriteLog(Text);
  if (S != EFI_SUCCESS && TimerFailures++ == 0) TimerFirstFailure = S;
  TimerLines = TimerLines + 1;
}

// Nothing is printed while the timer runs but the echoes: a report could
// be split by a timer's echo.
void RunTimerStreams(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  Call("open", P->OpenLog(Sc.Log));
  // Each write then holds the log through its Write and Flush, so that
  // the timer's writes land inside the tool's.
  Call("autoflush", P->SetAutoFlush(TRUE));
  StreamLogger = P;
  EFI_EVENT Timer = nullptr;
  EFI_STATUS S = BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnStreamTimer, nullptr, &Timer);
  Call("timer_create", S);
  if (S != EFI_SUCCESS) return;
  // 1 ms asked; the firmware's tick decides (about 10 ms on OVMF).
  const EFI_STATUS Armed = BS->SetTimer(Timer, TimerPeriodic, EFI_TIMER_TICKS_PER_SECOND / 1000);
  UINTN MainFailures = 0;
  EFI_STATUS MainFirstFailure = EFI_SUCCESS;
  UINTN During = 0;
  if (Armed == EFI_SUCCESS) {
    const UINTN Before = TimerLines;
    for (UINTN I = 0; I < kStreamLines; ++I) {
      char Text[16];
      Numbered(Text, "main ", I);
      const EFI_STATUS W = P->WriteLog(Text);
      if (W != EFI_SUCCESS && MainFailures++ == 0) MainFirstFailure = W;
    }
    During = TimerLines - Before;
    // The timer's lines take about two seconds; a firmware that stops
    // dispatching it shows up as fewer than 200 here.
    // A Stall that fails has only waited less.
    for (UINTN Waited = 0; TimerLines < kStreamLines && Waited < 3000; ++Waited) (void)BS->Stall(10000);
  }
  Call("timer_set", Armed);
  Call("timer_cancel", BS->SetTimer(Timer, TimerCancel, 0));
  Call("timer_close", BS->CloseEvent(Timer));
  Line()
      .Text("CHECK timer_lines ")
      .Text(TimerLines == kStreamLines ? "PASS " : "FAIL ")
      .Dec(TimerLines)
      .Text(" written, ")
      .Dec(During)
      .Text(" while the main stream wrote status=0")
      .End();
  Line().Text("CALL main_writes ").Hex(MainFirstFailure).End();
  Line()
      .Text("CHECK main_failures ")
      .Text(MainFailures == 0 ? "PASS " : "FAIL ")
      .Dec(MainFailures)
      .Text(" status=")
      .Hex(MainFirstFailure)
      .End();
  Line().Text("CALL timer_writes ").Hex(TimerFirstFailure).End();
  Line()
      .Text("CHECK timer_failures ")
      .Text(TimerFailures == 0 ? "PASS " : "FAIL ")
      .Dec(TimerFailures)
      .Text(" status=")
      .Hex(TimerFirstFailure)
      .End();
  Call("close", P->CloseLog());
}

// Names the own volume refuses, with no stick to fall back on: OpenLog must
// give the volume's own error, which the client learns by opening the same
// name itself, and open no log; a good name afterwards still opens one.
void RunBadNames(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS S = OpenOwnRoot(&Root);
  if (!Check("own_root", S == EFI_SUCCESS, "OpenVolume", S)) return;
  for (UINTN I = 0; I < Sc.TextCount; ++I) {
    CHAR16 Name[64];
    Widen(Sc.Texts[I], Name, 64);
    EFI_FILE_PROTOCOL *File = nullptr;
    S = Root->Open(Root, &File, Name, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    // A name the volume took leaves a file the harness reports.
    if (S == EFI_SUCCESS) (void)File->Close(File);
    Line().Text("CALL fat_open").Dec(I).Text(" ").Hex(S).End();
    Line().Text("CALL open").Dec(I).Text(" ").Hex(P->OpenLog(Name)).End();
    Line().Text("CALL write").Dec(I).Text(" ").Hex(P->WriteLog(Sc.Texts[I])).End();
  }
  (void)Root->Close(Root);  // only opened; nothing to lose
  Call("open", P->OpenLog(Sc.Log));
  Call("write", P->WriteLog("written after the refused names"));
  Call("close", P->CloseLog());
}

volatile bool DeadlinePassed;

void EFIAPI OnDeadline(EFI_EVENT, void *) { DeadlinePassed = true; }

// A tool whose stick is not in yet: OpenLog finds no volume, the tool asks
// for the stick (the harness plugs it in when it sees the prompt) and tries
// again every 100 ms for up to 20 s.
void RunWaitForStick(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  EFI_STATUS S = P->OpenLog(Sc.Log);
  Call("open_first", S);
  EFI_EVENT Deadline = nullptr;
  EFI_STATUS Armed = BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDeadline, nullptr, &Deadline);
  if (Armed == EFI_SUCCESS) Armed = BS->SetTimer(Deadline, TimerRelative, 20 * EFI_TIMER_TICKS_PER_SECOND);
  Call("deadline", Armed);
  if (Armed != EFI_SUCCESS) return;
  Line().Text("INSERT THE DIAGLOGS STICK").End();
  UINTN Polls = 0;
  while (S == EFI_NOT_FOUND && !DeadlinePassed) {
    (void)BS->Stall(100000);  // a Stall that fails has only waited less
    S = P->OpenLog(Sc.Log);
    ++Polls;
  }
  (void)BS->CloseEvent(Deadline);  // fails only for an event that is not one
  Line().Text("NOTE OpenLog tried ").Dec(Polls).Text(" more times after the prompt").End();
  Call("open", S);
  WriteAll(P, Sc, "write");
  Call("close", P->CloseLog());
}

// Hand-off to an operating system: a periodic timer writes numbered lines
// from before the kernel is loaded until the driver refuses one, which it
// does from its ExitBootServices hand-off on. TPL_NOTIFY, so that the timer
// also runs inside the kernel's EFI stub and the driver's own file work
// (both at TPL_CALLBACK or below): its texts are queued, and the queue must
// reach the file before the hand-off closes it. After StartImage only the
// refusal is reported, straight on COM1; the echoes show what was accepted.
LOGGER_PROTOCOL *TickLogger;
volatile UINTN TicksAccepted;
volatile bool TickRefused;
CHAR16 KernelCommandLine[128];

void EFIAPI OnTick(EFI_EVENT, void *) {
  if (TickRefused) return;
  char Text[16];
  Numbered(Text, "tick ", TicksAccepted, 5);
  const EFI_STATUS S = TickLogger->WriteLog(Text);
  if (S == EFI_SUCCESS) {
    TicksAccepted = TicksAccepted + 1;
    return;
  }
  TickRefused = true;
  Line().Text("REFUSED tick ").Dec(TicksAccepted).Text(" ").Hex(S).EndRaw();
}

void SetSyslogTarget(LOGGER_EX_PROTOCOL *X, const char *T);

// Records: the kernel's path on the own volume, then its command line, then
// "autoflush" for a tool that has every line flushed, or for the network a
// syslog target A.B.C.D:PORT.
void RunKernel(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  if (!Check("kernel_records", Sc.TextCount == 2 || Sc.TextCount == 3, "path, command line, autoflush or a target",
             EFI_SUCCESS))
    return;
  const bool AutoFlush = Sc.TextCount == 3 && AsciiEqual(Sc.Texts[2], "autoflush");
  if (Sc.TextCount == 3 && !AutoFlush) {
    void *X = nullptr;
    Call("locate_ex", BS->LocateProtocol(reinterpret_cast<const EFI_GUID *>(&gLoggerExProtocolGuid), nullptr, &X));
    if (X != nullptr) SetSyslogTarget(static_cast<LOGGER_EX_PROTOCOL *>(X), Sc.Texts[2]);
  }
  Call("open", P->OpenLog(Sc.Log));
  if (AutoFlush) Call("autoflush", P->SetAutoFlush(TRUE));
  ReportVolumes("after");  // the kernel does not come back
  TickLogger = P;
  ReportTpl = TPL_NOTIFY;  // the timer's level
  EFI_EVENT Timer = nullptr;
  EFI_STATUS S = BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnTick, nullptr, &Timer);
  Call("timer_create", S);
  if (S != EFI_SUCCESS) return;
  S = BS->SetTimer(Timer, TimerPeriodic, EFI_TIMER_TICKS_PER_SECOND / 100);
  Call("timer_set", S);
  if (S != EFI_SUCCESS) return;
  CHAR16 Path[64];
  Widen(Sc.Texts[0], Path, 64);
  EFI_HANDLE Kernel = nullptr;
  S = LoadFromOwnVolume(Path, &Kernel);
  Call("kernel_load", S);
  if (S != EFI_SUCCESS) return;
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  S = BS->HandleProtocol(Kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Li));
  Call("kernel_image", S);
  if (S != EFI_SUCCESS) return;
  // The EFI stub reads its command line from the loaded image's options.
  Widen(Sc.Texts[1], KernelCommandLine, 128);
  UINT32 Chars = 0;
  while (KernelCommandLine[Chars]) ++Chars;
  Li->LoadOptions = KernelCommandLine;
  Li->LoadOptionsSize = (Chars + 1) * sizeof(CHAR16);
  // A fast LoadImage may leave the timer no time: some lines must be known
  // accepted before the kernel runs. A Stall that fails has only waited less.
  for (UINTN Waited = 0; TicksAccepted < 10 && !TickRefused && Waited < 200; ++Waited) (void)BS->Stall(10000);
  Line().Text("TICKS BEFORE START ").Dec(TicksAccepted).End();
  Line().Text("SCENARIO DONE").End();
  // Only a kernel that failed to start comes back.
  Call("kernel_start", BS->StartImage(Kernel, nullptr, nullptr));
}

// The second interface. Values the harness judges against the header go
// out as "VALUE <label> <hex>" lines.
void Value(const char *Label, UINT64 V) { Line().Text("VALUE ").Text(Label).Text(" ").Hex(V).End(); }

const EFI_GUID &LoggerExGuid() { return *reinterpret_cast<const EFI_GUID *>(&gLoggerExProtocolGuid); }

LOGGER_EX_PROTOCOL *LocateEx() {
  void *Iface = nullptr;
  const EFI_STATUS S = BS->LocateProtocol(&LoggerExGuid(), nullptr, &Iface);
  Call("locate_ex", S);
  return S == EFI_SUCCESS ? static_cast<LOGGER_EX_PROTOCOL *>(Iface) : nullptr;
}

// The handles that carry Guid: the count, and the only one when there is one.
UINTN HandlesWith(const EFI_GUID &Guid, EFI_HANDLE *Only, EFI_STATUS *Status) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  *Status = BS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles);
  if (*Status != EFI_SUCCESS) return 0;
  *Only = Count == 1 ? Handles[0] : nullptr;
  (void)BS->FreePool(Handles);  // nothing to do if the pool refuses it back
  return Count;
}

// Both interfaces on one handle, the revision, and an unload that takes
// both away (closing the log with the lines of both in it).
void RunExUnload(LOGGER_PROTOCOL *P, const Scenario &Sc, EFI_HANDLE Driver) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return;
  Value("revision", X->Revision);
  EFI_HANDLE First = nullptr, Second = nullptr;
  EFI_STATUS S1, S2;
  const UINTN N1 = HandlesWith(LoggerGuid(), &First, &S1);
  const UINTN N2 = HandlesWith(LoggerExGuid(), &Second, &S2);
  Line()
      .Text("CHECK same_handle ")
      .Text(N1 == 1 && N2 == 1 && First == Second ? "PASS " : "FAIL ")
      .Dec(N1)
      .Text(" and ")
      .Dec(N2)
      .Text(" handles status=")
      .Hex(S1 != EFI_SUCCESS ? S1 : S2)
      .End();
  Line().Text("NOTE the interfaces are on the driver's image handle: ").Text(First == Driver ? "yes" : "no").End();
  Call("open", P->OpenLog(Sc.Log));
  Call("write", P->WriteLog(Sc.Texts[0]));
  Call("write_formatted", X->WriteFormatted(0, "%a, line %u", Sc.Texts[1], 2ULL));
  Call("unload", BS->UnloadImage(Driver));
  void *Iface = nullptr;
  Call("locate_after_unload", BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface));
  Call("locate_ex_after_unload", BS->LocateProtocol(&LoggerExGuid(), nullptr, &Iface));
  Call("handles_after_unload", (HandlesWith(LoggerGuid(), &First, &S1), S1));
  Call("handles_ex_after_unload", (HandlesWith(LoggerExGuid(), &Second, &S2), S2));
}

// WriteFormatted's conversions, one line each; every argument in a 64-bit
// slot, as the header has it.
const EFI_TIME ChristmasEve = {2026, 12, 24, 5, 40, 9, 0, 0, 0, 0, 0};
const char Wide8[] = "narrow";
const CHAR16 Wide16[] = u"wide";

struct FormatCase {
  const char *Format;
  UINT64 Args[5];
};

void RunExFormatted(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return;
  const auto Ptr = [](const void *A) { return reinterpret_cast<UINT64>(A); };
  const FormatCase Cases[] = {
      {"a=[%a] s=[%s] c=[%c%c]", {Ptr(Wide8), Ptr(Wide16), 'O', 'K'}},
      {"d=[%d] [%d] ld=[%ld] u=[%u]", {42, static_cast<UINT64>(-7), static_cast<UINT64>(-9000000000LL), 5000000000ULL}},
      {"x=[%x] X=[%X] lx=[%lx]", {0xBEEF, 0xBEEF, 0x123456789AULL}},
      {"w=[%5d] z=[%05u] zx=[%08x] g=[%,d] lg=[%,ld]", {42, 42, 0xBEEF, 1234567, static_cast<UINT64>(-9876543210LL)}},
      {"aw=[%8a] al=[%-8a] star=[%*d]", {Ptr(Wide8), Ptr(Wide8), 6, 42}},
      {"r=[%r] [%r] [%r] [%r]", {EFI_SUCCESS, EFI_NOT_FOUND, EFI_WARN_BUFFER_TOO_SMALL, 0x8000000000000019ULL}},
      {"g=[%g]", {Ptr(&gLoggerExProtocolGuid)}},
      {"t=[%t]", {Ptr(&ChristmasEve)}},
      {"100%% of %u lines", {9}},
      {"two lines\nin one format", {}},
  };
  Call("open", P->OpenLog(Sc.Log));
  UINTN I = 0;
  for (const FormatCase &C : Cases) {
    const EFI_STATUS S = X->WriteFormatted(0, C.Format, C.Args[0], C.Args[1], C.Args[2], C.Args[3], C.Args[4]);
    Line().Text("CALL fmt").Dec(I++).Text(" ").Hex(S).End();
  }
  // A line of exactly LOGGER_LINE_MAX bytes, then longer ones, from the
  // harness's texts: as a literal format and through %a.
  for (UINTN T = 0; T < Sc.TextCount; ++T) {
    Line().Text("CALL long").Dec(T).Text(" ").Hex(X->WriteFormatted(0, "%a", Sc.Texts[T])).End();
  }
  Call("long_literal", X->WriteFormatted(LOGGER_LINE_IMPORTANT, Sc.Texts[Sc.TextCount - 1]));
  Call("null_format", X->WriteFormatted(0, nullptr));
  Call("empty_format", X->WriteFormatted(0, ""));
  Call("empty_line", X->WriteFormatted(0, "%a", ""));
  Call("unknown_flags", X->WriteFormatted(2, "not written"));
  Call("close", P->CloseLog());
  Call("formatted_closed", X->WriteFormatted(0, "no log"));
}

constexpr char kTag31[] = "tag-of-thirty-one-characters-31";
constexpr char kTag32[] = "tag-of-thirty-two-characters--32";
static_assert(sizeof kTag31 - 1 == LOGGER_TAG_MAX && sizeof kTag32 - 1 == LOGGER_TAG_MAX + 1, "tag lengths");

// Prefixes: time, tag, both, the wall-clock line, and none again; then a
// second log opened with the wall clock on.
void RunExPrefixes(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return;
  Call("prefix_unknown", X->SetPrefixes(8, nullptr));
  Call("prefix_tag_null", X->SetPrefixes(LOGGER_PREFIX_TAG, nullptr));
  Call("prefix_tag_empty", X->SetPrefixes(LOGGER_PREFIX_TAG, ""));
  Call("prefix_tag_long", X->SetPrefixes(LOGGER_PREFIX_TAG, kTag32));
  // The first timed line comes at least this long after the driver started.
  (void)BS->Stall(500000);  // a Stall that fails shows as an early first time
  Call("open", P->OpenLog(Sc.Log));
  WriteAll(P, Sc, "plain");
  Call("prefix_time", X->SetPrefixes(LOGGER_PREFIX_TIME, nullptr));
  Call("timed1", P->WriteLog("timed one"));
  (void)BS->Stall(1500000);  // a Stall that fails shows as a shorter gap
  Call("timed2", P->WriteLog("timed two"));
  Call("prefix_tag", X->SetPrefixes(LOGGER_PREFIX_TAG, "fwtest"));
  Call("tagged", P->WriteLog("tagged text"));
  Call("tagged_formatted", X->WriteFormatted(0, "tagged %a %u", "line", 2ULL));
  Call("prefix_both", X->SetPrefixes(LOGGER_PREFIX_TIME | LOGGER_PREFIX_TAG, kTag31));
  Call("both", P->WriteLog("time and tag"));
  Call("prefix_clock_open", X->SetPrefixes(LOGGER_PREFIX_TIME | LOGGER_PREFIX_TAG | LOGGER_PREFIX_WALL_CLOCK, "clk"));
  Call("after_clock", P->WriteLog("after the wall clock"));
  Call("prefix_none", X->SetPrefixes(0, nullptr));
  WriteAll(P, Sc, "plain_again");
  Call("close", P->CloseLog());
  Call("prefix_clock", X->SetPrefixes(LOGGER_PREFIX_WALL_CLOCK, nullptr));
  Call("open2", P->OpenLog(Sc.Log2));
  Call("second_log", P->WriteLog("second log, clock only"));
  Call("close2", P->CloseLog());
  Call("prefix_off", X->SetPrefixes(0, nullptr));
}

// Prefixes are the file's: a tag and the wall-clock line, with texts of two
// lines; each line of the file gets the tag, the console none of it.
void RunExPrefixesFileOnly(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return;
  Call("prefix_tag_clock", X->SetPrefixes(LOGGER_PREFIX_TAG | LOGGER_PREFIX_WALL_CLOCK, "fwtest"));
  Call("open", P->OpenLog(Sc.Log));
  WriteAll(P, Sc, "write");
  Call("formatted", X->WriteFormatted(0, "formatted %a\n%a", "first", "second"));
  Call("close", P->CloseLog());
  Call("prefix_off", X->SetPrefixes(0, nullptr));
}

// Echo modes: per mode a WriteLog text, a formatted line and an important
// one. The driver's own messages show in any mode.
void RunExEcho(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return;
  Call("echo_unknown", X->SetEcho(3));
  Call("echo_none_closed", X->SetEcho(LOGGER_ECHO_NONE));
  Call("open", P->OpenLog(Sc.Log));
  struct {
    UINT32 Mode;
    const char *Name;
  } const Modes[] = {{LOGGER_ECHO_NONE, "none"}, {LOGGER_ECHO_IMPORTANT, "important"}, {LOGGER_ECHO_ALL, "all"}};
  for (const auto &M : Modes) {
    Line().Text("CALL echo_").Text(M.Name).Text(" ").Hex(X->SetEcho(M.Mode)).End();
    char Text[32];
    const char *Lead = "echo-";
    UINTN N = 0;
    for (const char *C = Lead; *C;) Text[N++] = *C++;
    for (const char *C = M.Name; *C;) Text[N++] = *C++;
    const char *Tail = " via WriteLog";
    for (const char *C = Tail; *C;) Text[N++] = *C++;
    Text[N] = 0;
    Line().Text("CALL ").Text(M.Name).Text("_writelog ").Hex(P->WriteLog(Text)).End();
    Line()
        .Text("CALL ")
        .Text(M.Name)
        .Text("_plain ")
        .Hex(X->WriteFormatted(0, "echo-%a plain formatted", M.Name))
        .End();
    Line()
        .Text("CALL ")
        .Text(M.Name)
        .Text("_important ")
        .Hex(X->WriteFormatted(LOGGER_LINE_IMPORTANT, "echo-%a important formatted", M.Name))
        .End();
  }
  (void)Sc;
  Call("close", P->CloseLog());
}

// The device path of the volume labelled Label, null when there is none.
const EFI_DEVICE_PATH_PROTOCOL *LabelledVolumePath(const CHAR16 *Label) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count, &Handles) !=
      EFI_SUCCESS)
    return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
    EFI_FILE_PROTOCOL *Root = nullptr;
    if (BS->HandleProtocol(Handles[I], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&Fs)) !=
            EFI_SUCCESS ||
        Fs->OpenVolume(Fs, &Root) != EFI_SUCCESS)
      continue;
    alignas(8) UINT8 InfoBuf[512];
    UINTN Size = sizeof InfoBuf;
    const EFI_STATUS S = Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, InfoBuf);
    (void)Root->Close(Root);  // a read-only look; nothing to lose
    if (S != EFI_SUCCESS) continue;
    const CHAR16 *Got = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(InfoBuf)->VolumeLabel;
    UINTN C = 0;
    while (Label[C] && Got[C] == Label[C]) ++C;
    void *Path = nullptr;
    if (Label[C] == 0 && Got[C] == 0 &&
        BS->HandleProtocol(Handles[I], &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path) == EFI_SUCCESS)
      Found = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
  }
  (void)BS->FreePool(Handles);  // nothing to do if the pool refuses it back
  return Found;
}

bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN La = 0, Lb = 0;
  if (A == nullptr || B == nullptr || !DevicePathSize(A, &La) || !DevicePathSize(B, &Lb) || La != Lb) return false;
  const auto *Pa = reinterpret_cast<const UINT8 *>(A);
  const auto *Pb = reinterpret_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < La; ++I)
    if (Pa[I] != Pb[I]) return false;
  return true;
}

bool HasUsbNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path != nullptr && FindDevicePathNode(Path, [](const EFI_DEVICE_PATH_PROTOCOL *N) {
                              return IsDevicePathNode(N, MESSAGING_DEVICE_PATH, MSG_USB_DP);
                            }) != nullptr;
}

// One Query, as a line the harness parses:
//   INFO <label> <status> open= own= flushed= written= waiting= refused= usb= stick= name=
void ReportQuery(LOGGER_EX_PROTOCOL *X, const char *Label, bool Labels = true) {
  LOGGER_LOG_INFO Info;
  UINT64 Size = sizeof Info;
  const EFI_STATUS S = X->Query(&Size, &Info);
  Line L;
  L.Text("INFO ").Text(Label).Text(" ").Hex(S);
  if (S != EFI_SUCCESS) {
    L.End();
    return;
  }
  const auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Info.VolumePath);
  Info.FileName[LOGGER_FILE_NAME_CHARS - 1] = 0;
  L.Text(" open=").Dec(Info.Open).Text(" own=").Dec(Info.OnOwnVolume).Text(" flushed=").Dec(Info.Flushed);
  L.Text(" written=").Dec(Info.Written).Text(" waiting=").Dec(Info.Waiting).Text(" refused=").Dec(Info.Refused);
  L.Text(" path=").Text(Path == nullptr ? "none" : HasUsbNode(Path) ? "usb" : "other");
  // Reading the labels opens every volume: one on a dead device costs a timeout.
  if (Labels) L.Text(" stick=").Dec(SamePath(Path, LabelledVolumePath(u"DOZIZE")) ? 1 : 0);
  L.Text(" name=").Text16(Info.FileName);
  if (Size >= sizeof Info)
    L.Text(" lost=").Hex(Info.Lost).Text(" limit=").Dec(Info.Limit).Text(" left=").Dec(Info.Left);
  L.End();
}

// Query's argument checks, then what it tells of a log on the stick as it
// is written, flushed, flooded above TPL_CALLBACK and closed; then a tool
// that leaves its log open and the next one that closes it.
// This client again as each of two tools, told its part by its load
// options (RunChild), one after the other.
void StartTools(const CHAR16 *First, const CHAR16 *Next) {
  EFI_HANDLE Tool = nullptr;
  const CHAR16 *const Roles[] = {First, Next};
  for (const CHAR16 *Role : Roles) {
    EFI_STATUS S = LoadFromOwnVolume(arch::BOOT_FILE, &Tool);
    Call("tool_load", S);
    if (S != EFI_SUCCESS) return;
    EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
    S = BS->HandleProtocol(Tool, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Li));
    if (S == EFI_SUCCESS) {
      UINT32 Chars = 0;
      while (Role[Chars]) ++Chars;
      Li->LoadOptions = const_cast<CHAR16 *>(Role);
      Li->LoadOptionsSize = (Chars + 1) * sizeof(CHAR16);
      S = BS->StartImage(Tool, nullptr, nullptr);
    }
    Call("tool_start", S);
  }
}

void RunExQuery(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return;
  LOGGER_LOG_INFO Info;
  UINT64 Size = sizeof Info;
  Call("query_null_size", X->Query(nullptr, &Info));
  Call("query_null_info", X->Query(&Size, nullptr));
  Size = 8;
  Call("query_short", X->Query(&Size, &Info));
  Value("query_size", Size);
  ReportQuery(X, "closed");
  Call("open", P->OpenLog(Sc.Log));
  ReportQuery(X, "opened");
  {
    // The periodic flush waits meanwhile: the texts are still waiting when asked.
    const EFI_TPL Before = BS->RaiseTPL(TPL_CALLBACK);
    WriteAll(P, Sc, "write");
    ReportQuery(X, "written");
    BS->RestoreTPL(Before);
  }
  Call("flush", P->FlushLog());
  ReportQuery(X, "flushed");
  // Texts a notification writes wait in memory until the queue is full.
  char Text[301];
  for (UINTN I = 0; I < 300; ++I) Text[I] = static_cast<char>('a' + I % 26);
  Text[300] = 0;
  UINTN Accepted = 0, Refused = 0;
  EFI_STATUS FirstRefusal = EFI_SUCCESS;
  const EFI_TPL Old = BS->RaiseTPL(TPL_NOTIFY);
  for (UINTN I = 0; I < 40; ++I) {
    Numbered(Text, "flood ", I, 2);
    Text[8] = ' ';  // Numbered ended the number with a NUL
    const EFI_STATUS S = P->WriteLog(Text);
    if (S == EFI_SUCCESS) {
      ++Accepted;
    } else {
      if (Refused++ == 0) FirstRefusal = S;
    }
  }
  ReportTpl = TPL_NOTIFY;
  ReportQuery(X, "flooded");
  ReportTpl = TPL_APPLICATION;
  BS->RestoreTPL(Old);
  Value("flood_accepted", Accepted);
  Value("flood_refused", Refused);
  Call("flood_refusal", FirstRefusal);
  Call("flush_flood", P->FlushLog());
  ReportQuery(X, "drained");
  Call("close", P->CloseLog());
  ReportQuery(X, "closed_again");
  StartTools(u"fwchild:leave_open", u"fwchild:next_tool");
}

// A stick pulled out while two streams log to it: the tool from the main
// flow and a 10 ms TPL_CALLBACK timer, numbered lines each, the echo off.
// The harness removes the stick when asked, and puts it back later.
struct STREAM {
  const char *Name;
  UINTN Written;           // lines handed to WriteLog
  UINTN Accepted;          // EFI_SUCCESS before the first failure
  UINTN FirstFailure;      // the line that failed first
  EFI_STATUS FirstStatus;  // its status; EFI_SUCCESS while none failed
  UINTN AcceptedAfter;     // EFI_SUCCESS after that
  UINTN FailedAfter;       // failures after it
};
STREAM MainStream, TimerStream;
LOGGER_PROTOCOL *PullLogger;
volatile bool PullTimerOff;

void StreamLine(STREAM &St) {
  char Text[24];
  Numbered(Text, St.Name, St.Written, 5);
  const EFI_STATUS S = PullLogger->WriteLog(Text);
  // A failure is never EFI_SUCCESS: FirstStatus tells whether one came.
  if (St.FirstStatus == EFI_SUCCESS) {
    if (S == EFI_SUCCESS) ++St.Accepted;
    else St.FirstFailure = St.Written, St.FirstStatus = S;
  } else if (S == EFI_SUCCESS) {
    ++St.AcceptedAfter;
  } else {
    ++St.FailedAfter;
  }
  ++St.Written;
}

void EFIAPI OnPullTimer(EFI_EVENT, void *) {
  if (!PullTimerOff) StreamLine(TimerStream);
}

void ReportStream(const STREAM &St) {
  Line()
      .Text("STREAM ")
      .Text(St.Name)
      .Text("written=")
      .Dec(St.Written)
      .Text(" accepted=")
      .Dec(St.Accepted)
      .Text(" first_failure=")
      .Dec(St.FirstStatus == EFI_SUCCESS ? St.Written : St.FirstFailure)
      .Text(" status=")
      .Hex(St.FirstStatus)
      .Text(" accepted_after=")
      .Dec(St.AcceptedAfter)
      .Text(" failed_after=")
      .Dec(St.FailedAfter)
      .End();
}

// The two streams of the pulled-stick and power-cut runs, counted from
// zero, and the 10 ms timer that writes the second; its status reported.
EFI_STATUS StartStreams(LOGGER_PROTOCOL *P, EFI_EVENT *Timer) {
  PullLogger = P;
  MainStream = STREAM{"main ", 0, 0, 0, EFI_SUCCESS, 0, 0};
  TimerStream = STREAM{"timer ", 0, 0, 0, EFI_SUCCESS, 0, 0};
  *Timer = nullptr;
  EFI_STATUS S = BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPullTimer, nullptr, Timer);
  if (S == EFI_SUCCESS) S = BS->SetTimer(*Timer, TimerPeriodic, EFI_TIMER_TICKS_PER_SECOND / 100);
  Call("timer", S);
  return S;
}

// Texts: "on" or "off", the auto-flush.
void RunPullStick(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr || !Check("pull_records", Sc.TextCount == 1, "auto-flush on or off", EFI_SUCCESS)) return;
  Call("echo_off", X->SetEcho(LOGGER_ECHO_NONE));
  Call("open", P->OpenLog(Sc.Log));
  Call("autoflush", P->SetAutoFlush(AsciiEqual(Sc.Texts[0], "on")));
  EFI_EVENT Timer = nullptr;
  EFI_STATUS S = StartStreams(P, &Timer);
  if (S != EFI_SUCCESS) return;
  // A line every 2 ms; the prompt after the first 1000, and the end 20 failed
  // lines after the first failure, or some 20 s after the prompt with none.
  for (UINTN I = 0; I < 11000 && MainStream.FailedAfter < 20; ++I) {
    if (I == 1000) {
      const EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);  // no timer line inside the prompt's
      Line().Text("PULL THE STICK").End();
      BS->RestoreTPL(Old);
    }
    StreamLine(MainStream);
    if (MainStream.FirstStatus != EFI_SUCCESS && MainStream.FailedAfter == 0 && MainStream.AcceptedAfter == 0) {
      const EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
      Line().Text("FIRST FAILURE main ").Dec(MainStream.FirstFailure).End();
      BS->RestoreTPL(Old);
    }
    (void)BS->Stall(2000);  // a Stall that fails has only waited less
  }
  // Let the timer see the log gone too.
  for (UINTN Waited = 0; TimerStream.FailedAfter < 5 && Waited < 100; ++Waited) (void)BS->Stall(10000);
  PullTimerOff = true;
  Call("timer_cancel", BS->SetTimer(Timer, TimerCancel, 0));
  (void)BS->CloseEvent(Timer);  // fails only for an event that is not one
  Line().Text("STREAMS DONE").End();
  ReportStream(MainStream);
  ReportStream(TimerStream);
  ReportQuery(X, "gone", false);
  Call("write_gone", P->WriteLog("written with the log gone"));
  Call("autoflush_gone", P->SetAutoFlush(TRUE));
  Call("flush_gone", P->FlushLog());
  ReportQuery(X, "gone_again", false);
  Call("close_gone", P->CloseLog());
  ReportQuery(X, "closed", false);
  Call("write_closed", P->WriteLog("written with no log"));
  // The stick back: the next OpenLog finds it, within 20 s of polls.
  Line().Text("PUT THE STICK BACK").End();
  UINTN Polls = 0;
  S = P->OpenLog(Sc.Log);
  for (; S != EFI_SUCCESS && Polls < 200; ++Polls) {
    (void)BS->Stall(100000);  // a Stall that fails has only waited less
    S = P->OpenLog(Sc.Log);
  }
  Line().Text("NOTE OpenLog tried ").Dec(Polls).Text(" more times after the stick came back").End();
  Call("reopen", S);
  Call("write_back", P->WriteLog("written after the stick came back"));
  Call("close", P->CloseLog());
}

// What the tool itself reads of its own volume: its size, free space and
// block, for the harness to check the reserve against.
void ReportFileSystem(const char *Label) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  alignas(8) UINT8 Buf[512];
  UINTN Size = sizeof Buf;
  EFI_STATUS S = OpenOwnRoot(&Root);
  if (S == EFI_SUCCESS) {
    S = Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, &Size, Buf);
    (void)Root->Close(Root);  // a read-only look
  }
  const auto *Info = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(Buf);
  Line L;
  L.Text("FSINFO ").Text(Label).Text(" ").Hex(S);
  if (S == EFI_SUCCESS)
    L.Text(" size=").Dec(Info->VolumeSize).Text(" free=").Dec(Info->FreeSpace).Text(" block=").Dec(Info->BlockSize);
  L.End();
}

// Lines of about 200 bytes with auto-flush until the driver refuses one:
// the reserve must hold and the refusal come before anything of it is
// written.
void RunFillVolume(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return;
  Call("echo_off", X->SetEcho(LOGGER_ECHO_NONE));
  Call("open", P->OpenLog(Sc.Log));
  Call("autoflush", P->SetAutoFlush(TRUE));
  ReportFileSystem("before");
  ReportQuery(X, "opened");
  char Text[200];
  for (UINTN I = 0; I < sizeof Text - 1; ++I) Text[I] = static_cast<char>('a' + I % 26);
  Text[sizeof Text - 1] = 0;
  UINTN Lines = 0;
  EFI_STATUS S = EFI_SUCCESS;
  for (; Lines < 5000; ++Lines) {
    Numbered(Text, "fill ", Lines, 5);
    Text[10] = ' ';  // Numbered ended the number with a NUL
    S = P->WriteLog(Text);
    if (S != EFI_SUCCESS) break;
  }
  Value("fill_lines", Lines);
  Call("refused", S);
  ReportFileSystem("full");
  ReportQuery(X, "full");
  Call("refused_again", P->WriteLog(Text));
  Call("close", P->CloseLog());
}

// Rotation: the driver loaded with "limit=4K keep=2", 600 numbered lines
// into the first log; then SetLogLimit(2048, 1) and 200 into the second.
void RunRotation(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr || !Check("ex_revision", X->Revision >= 0x00020000, "SetLogLimit", EFI_SUCCESS)) return;
  Call("echo_off", X->SetEcho(LOGGER_ECHO_NONE));
  Call("open", P->OpenLog(Sc.Log));
  ReportQuery(X, "options");
  char Text[40];
  for (UINTN I = 0; I < 600; ++I) {
    Numbered(Text, "first log line ", I, 5);
    const EFI_STATUS S = P->WriteLog(Text);
    if (S != EFI_SUCCESS) Line().Text("CALL first_write").Dec(I).Text(" ").Hex(S).End();
  }
  Call("close", P->CloseLog());
  Call("limit", X->SetLogLimit(2048, 1));
  Call("limit_keep_10", X->SetLogLimit(2048, 10));
  Call("open2", P->OpenLog(Sc.Log2));
  Call("autoflush", P->SetAutoFlush(TRUE));
  for (UINTN I = 0; I < 200; ++I) {
    Numbered(Text, "second log line ", I, 5);
    const EFI_STATUS S = P->WriteLog(Text);
    if (S != EFI_SUCCESS) Line().Text("CALL second_write").Dec(I).Text(" ").Hex(S).End();
  }
  ReportQuery(X, "second", false);
  Call("close2", P->CloseLog());
}

// Writing when the power goes: the main flow and a 10 ms TPL_CALLBACK
// timer write numbered lines, auto-flush on or off (Texts[0]), until the
// harness kills QEMU; after every 25 main lines a FlushLog, and when it
// succeeds a line telling how many of each stream were accepted before it:
// those are on the disk.
[[noreturn]] void RunPowerCut(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X != nullptr) Call("echo_off", X->SetEcho(LOGGER_ECHO_NONE));
  Call("open", P->OpenLog(Sc.Log));
  Call("autoflush", P->SetAutoFlush(Sc.TextCount > 0 && AsciiEqual(Sc.Texts[0], "on")));
  EFI_EVENT Timer = nullptr;
  (void)StartStreams(P, &Timer);  // reported; the main stream is written either way
  Line().Text("WRITING").End();
  for (UINTN I = 1;; ++I) {
    StreamLine(MainStream);
    if (I % 25 == 0) {
      // The counts first: a timer line accepted after them is not claimed.
      const EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
      const UINTN Main = MainStream.Accepted, Ticks = TimerStream.Accepted;
      BS->RestoreTPL(Old);
      const EFI_STATUS F = P->FlushLog();
      const EFI_TPL Again = BS->RaiseTPL(TPL_CALLBACK);
      Line().Text("FLUSHED ").Hex(F).Text(" main=").Dec(Main).Text(" timer=").Dec(Ticks).End();
      BS->RestoreTPL(Again);
    }
    (void)BS->Stall(1000);  // a Stall that fails has only waited less
  }
}

// The boot after the cut: the next OpenLog appends after what the file
// holds, ending a torn last line first.
void RunAfterCut(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  Call("open", P->OpenLog(Sc.Log));
  Call("write", P->WriteLog("written after the power cut"));
  Call("close", P->CloseLog());
}
// Two tools, one after the other: the first sets prefixes, a tag and no
// echo and closes its log without undoing them; the next knows only the
// first interface.
void RunTwoTools() { StartTools(u"fwchild:quiet_tool", u"fwchild:plain_tool"); }

bool Equal16(const CHAR16 *A, const CHAR16 *B) {
  while (*A && *A == *B) ++A, ++B;
  return *A == *B;
}

// A tool started by RunExQuery or RunTwoTools, told its part by its load
// options: the first exits with its log open; the next finds that log,
// closes it, and opens its own. The quiet tool leaves its settings as they
// are; the plain one uses the first interface alone.
EFI_STATUS RunChild(const CHAR16 *Role) {
  Scenario Sc;
  if (!ReadScenario(&Sc)) return EFI_LOAD_ERROR;
  void *Iface = nullptr;
  EFI_STATUS S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
  Call("child_locate", S);
  if (S != EFI_SUCCESS) return S;
  auto *P = static_cast<LOGGER_PROTOCOL *>(Iface);
  if (Equal16(Role, u"plain_tool")) {
    Call("plain_open", P->OpenLog(Sc.Log));
    Call("plain_write", P->WriteLog("the plain tool's line"));
    Call("plain_close", P->CloseLog());
    return EFI_SUCCESS;
  }
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr) return EFI_NOT_FOUND;
  if (Equal16(Role, u"quiet_tool")) {
    Call("quiet_prefixes", X->SetPrefixes(LOGGER_PREFIX_TIME | LOGGER_PREFIX_TAG, "quiet"));
    Call("quiet_echo", X->SetEcho(LOGGER_ECHO_NONE));
    Call("quiet_open", P->OpenLog(Sc.Log));
    Call("quiet_write", P->WriteLog("the quiet tool's line"));
    Call("quiet_close", P->CloseLog());
    return EFI_SUCCESS;  // its settings left as they are
  }
  if (Equal16(Role, u"leave_open")) {
    Call("first_open", P->OpenLog(Sc.Log2));
    Call("first_write", P->WriteLog("left open by the first tool"));
    Call("first_formatted", X->WriteFormatted(0, "%a tool wrote %u lines", "the first", 2ULL));
    return EFI_SUCCESS;  // no CloseLog: the tool just ends
  }
  if (!Equal16(Role, u"next_tool")) return EFI_INVALID_PARAMETER;
  ReportQuery(X, "left");
  Call("next_open_busy", P->OpenLog(Sc.Log));
  Call("next_close_left", P->CloseLog());
  ReportQuery(X, "left_closed");
  Call("next_open", P->OpenLog(Sc.Log));
  Call("next_write", P->WriteLog("the next tool's own line"));
  Call("next_close", P->CloseLog());
  return EFI_SUCCESS;
}

// A decimal number at P, moved past it.
UINT64 ParseDec(const char *&P) {
  UINT64 V = 0;
  while (*P >= '0' && *P <= '9') V = V * 10 + static_cast<UINT64>(*P++ - '0');
  return V;
}

// A tool of the first interface alone, with the driver loaded before it (a
// Driver#### entry): it writes its texts, works on for a few seconds, and
// closes its log.
void RunFirstInterface(const Scenario &Sc) {
  void *Iface = nullptr;
  const EFI_STATUS S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
  Call("locate", S);
  if (S != EFI_SUCCESS) return;
  auto *P = static_cast<LOGGER_PROTOCOL *>(Iface);
  Call("open", P->OpenLog(Sc.Log));
  EFI_STATUS First = EFI_SUCCESS;
  for (UINTN I = 0; I < Sc.TextCount; ++I) {
    const EFI_STATUS W = P->WriteLog(Sc.Texts[I]);
    if (W != EFI_SUCCESS && First == EFI_SUCCESS) First = W;
  }
  Call("write_all", First);
  for (UINTN Waited = 0; Waited < 60; ++Waited) (void)BS->Stall(100000);  // a Stall that fails has only waited less
  Call("close", P->CloseLog());
}

// SetSyslog of "A.B.C.D:PORT", facility local3, host name fwtest-host.
void SetSyslogTarget(LOGGER_EX_PROTOCOL *X, const char *T) {
  LOGGER_SYSLOG_TARGET Target = {LOGGER_SYSLOG_TARGET_REVISION, {}, 0, LOGGER_SYSLOG_LOCAL0 + 3, "fwtest-host"};
  for (UINTN I = 0; I < 4; ++I, ++T) Target.Address[I] = static_cast<unsigned char>(ParseDec(T));
  Target.Port = static_cast<unsigned short>(ParseDec(T));
  Call("set_syslog", X->Revision >= 0x00030000 ? X->SetSyslog(&Target) : EFI_UNSUPPORTED);
}

// The network output's half of a Query:
//   SYSLOG <label> <status> outputs= up= sent= waiting= dropped= port=
void ReportSyslog(LOGGER_EX_PROTOCOL *X, const char *Label) {
  LOGGER_LOG_INFO Info;
  UINT64 Size = sizeof Info;
  const EFI_STATUS S = X->Query(&Size, &Info);
  Line L;
  L.Text("SYSLOG ").Text(Label).Text(" ").Hex(S);
  if (S == EFI_SUCCESS)
    L.Text(" outputs=")
        .Dec(Info.Outputs)
        .Text(" up=")
        .Dec(Info.NetworkUp)
        .Text(" sent=")
        .Dec(Info.SyslogSent)
        .Text(" waiting=")
        .Dec(Info.SyslogWaiting)
        .Text(" dropped=")
        .Dec(Info.SyslogDropped)
        .Text(" port=")
        .Dec(Info.SyslogPort)
        .Text(" size=")
        .Dec(Size);
  L.End();
}

// A tool that logs to a syslog server as fast as it can: Texts[0] is the
// target "A.B.C.D:PORT" it sets, or "-" for the one the driver was given;
// Texts[1] the number of lines; Texts[2] "notify" to have a TPL_NOTIFY
// timer write too. Every 10th line is important. Then it waits, as a tool
// that wants its log delivered would, until nothing waits (at most 30 s).
UINTN gNotifyLines;
void EFIAPI NotifyWriter(EFI_EVENT, void *Context) {
  auto *X = static_cast<LOGGER_EX_PROTOCOL *>(Context);
  if (gNotifyLines < 100 && X->WriteFormatted(0, "notify line %u", static_cast<UINT32>(++gNotifyLines)) != EFI_SUCCESS)
    Line().Text("CALL notify_write_failed ").Dec(gNotifyLines).End();
}

void RunSyslog(LOGGER_PROTOCOL *P, const Scenario &Sc) {
  LOGGER_EX_PROTOCOL *X = LocateEx();
  if (X == nullptr || Sc.TextCount < 3) return;
  Value("revision", X->Revision);
  if (*Sc.Texts[0] != '-' && *Sc.Texts[0] != 'o') SetSyslogTarget(X, Sc.Texts[0]);
  const char *C = Sc.Texts[1];
  const UINT32 Count = static_cast<UINT32>(ParseDec(C));
  Call("open", P->OpenLog(Sc.Log));
  Call("echo_none", X->SetEcho(LOGGER_ECHO_NONE));
  Call("tag", X->SetPrefixes(LOGGER_PREFIX_TAG, "fwtest"));
  EFI_EVENT Timer = nullptr;
  if (AsciiEqual(Sc.Texts[2], "notify")) {
    Call("notify_timer", BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NotifyWriter, X, &Timer));
    Call("notify_set", BS->SetTimer(Timer, TimerPeriodic, 10000));  // 1 ms
  }
  EFI_STATUS First = EFI_SUCCESS;
  // The time of the fastest hundred lines: a machine shared with others
  // slows some of them.
  UINT64 Began = arch::Counter(), Fastest = ~UINT64{0};
  for (UINT32 I = 1; I <= Count; ++I) {
    const EFI_STATUS S = X->WriteFormatted(I % 10 == 0 ? LOGGER_LINE_IMPORTANT : 0, "line %u of %u: %a", I, Count,
                                           "the quick brown fox jumps over the lazy dog");
    if (S != EFI_SUCCESS && First == EFI_SUCCESS) First = S;
    if (Timer != nullptr && I % 10 == 0) (void)BS->Stall(1000);  // the timer's turn; a short Stall changes nothing
    if (I % 100 == 0) {
      const UINT64 Now = arch::Counter();
      if (Now - Began < Fastest) Fastest = Now - Began;
      Began = Now;
    }
  }
  const EFI_STATUS Flushed = P->FlushLog();
  Line().Text("NOTE write_ticks ").Dec(Fastest).End();
  if (Timer != nullptr) {
    for (UINTN Waited = 0; gNotifyLines < 100 && Waited < 2000; ++Waited) (void)BS->Stall(1000);
    Call("notify_close", BS->CloseEvent(Timer));
    Line().Text("NOTE notify lines ").Dec(gNotifyLines).End();
  }
  Call("write_all", First);
  Call("flush", Flushed);
  ReportSyslog(X, "written");
  for (UINTN Waited = 0; Waited < 300; ++Waited) {
    LOGGER_LOG_INFO Info;
    UINT64 Size = sizeof Info;
    if (X->Query(&Size, &Info) == EFI_SUCCESS && Info.SyslogWaiting == 0 &&
        (Info.NetworkUp || Info.SyslogDropped || (Info.Outputs & LOGGER_OUTPUT_NETWORK) == 0))
      break;
    (void)BS->Stall(100000);  // a Stall that fails has only waited less
  }
  ReportSyslog(X, "delivered");
  Call("close", P->CloseLog());
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ClientMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ST = SystemTable;
  BS = SystemTable->BootServices;
  Self = ImageHandle;
  // The default five-minute watchdog would reset a slow TCG run; the
  // harness keeps its own time limit.
  EFI_STATUS S = BS->SetWatchdogTimer(0, 0, 0, nullptr);
  Check("watchdog_off", S == EFI_SUCCESS, "SetWatchdogTimer(0)", S);
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  S = BS->HandleProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Li));
  if (Check("own_image", S == EFI_SUCCESS, "loaded image", S)) {
    SelfVolume = Li->DeviceHandle;
    // Started by another run of this client as one of its tools.
    const auto *Options = static_cast<const CHAR16 *>(Li->LoadOptions);
    constexpr CHAR16 kChild[] = u"fwchild:";
    UINTN C = 0;
    while (Options != nullptr && Li->LoadOptionsSize >= sizeof kChild && kChild[C] && Options[C] == kChild[C]) ++C;
    if (kChild[C] == 0) return RunChild(Options + C);
    ReportVolumes("before");
    Scenario Sc;
    if (ReadScenario(&Sc)) {
      Line().Text("SCENARIO ").Text(Sc.Name).End();
      EFI_HANDLE Driver = nullptr;
      // "opt:A.B.C.D:PORT": the target in the driver's load options.
      if (AsciiEqual(Sc.Name, "syslog") && Sc.TextCount > 0 && Sc.Texts[0][0] == 'o') {
        const char *Options[] = {"syslog=", Sc.Texts[0] + 4, " syslog-host=fwtest-host syslog-facility=local3"};
        UINTN N = 0;
        for (const char *Part : Options)
          for (; *Part && N + 1 < 128; ++Part) SyslogOptions[N++] = static_cast<UINT8>(*Part);
        DriverOptions = SyslogOptions;
      }
      if (AsciiEqual(Sc.Name, "rotation")) DriverOptions = u"limit=4K keep=2";
      // The console captured from the driver's load, as a Driver#### entry's
      // options would have it.
      if (AsciiEqual(Sc.Name, "kernel_capture_option")) DriverOptions = u"capture=on";
      if (AsciiEqual(Sc.Name, "drivers")) {
        RunDrivers(Sc);
        Done();
      } else if (AsciiEqual(Sc.Name, "first_interface")) {
        RunFirstInterface(Sc);
        Done();
      } else if (LOGGER_PROTOCOL *P = StartDriver("driver", &Driver)) {
        if (AsciiEqual(Sc.Name, "basic")) RunBasic(P, Sc);
        else if (AsciiEqual(Sc.Name, "autoflush")) RunReset(P, Sc, true);
        else if (AsciiEqual(Sc.Name, "noflush")) RunReset(P, Sc, false);
        else if (AsciiEqual(Sc.Name, "unload")) RunUnload(P, Sc, Driver);
        else if (AsciiEqual(Sc.Name, "sample")) RunSample();
        else if (AsciiEqual(Sc.Name, "noflush_cold")) {
          RunReset(P, Sc, false);
          ResetType = EfiResetCold;
        } else if (AsciiEqual(Sc.Name, "noflush_warm")) {
          RunReset(P, Sc, false);
          ResetType = EfiResetWarm;
        } else if (AsciiEqual(Sc.Name, "noflush_notify")) {
          // The writes at TPL_CALLBACK keep the periodic flush out, and the
          // reset at TPL_NOTIFY is one the driver must not touch a file in.
          (void)BS->RaiseTPL(TPL_CALLBACK);  // from TPL_APPLICATION, never restored
          RunReset(P, Sc, false);
          (void)BS->RaiseTPL(TPL_NOTIFY);  // from TPL_CALLBACK, for the reset
          ResetType = EfiResetCold;
        } else if (AsciiEqual(Sc.Name, "hang")) RunHang(P, Sc, TPL_APPLICATION);
        else if (AsciiEqual(Sc.Name, "hang_callback")) RunHang(P, Sc, TPL_CALLBACK);
        else if (AsciiEqual(Sc.Name, "exit_boot_services")) RunExitBootServices(P, Sc);
        else if (AsciiEqual(Sc.Name, "failed_exit_stay")) RunFailedExitStay(P, Sc);
        else if (AsciiEqual(Sc.Name, "second_copy")) RunSecondCopy(P, Sc);
        else if (AsciiEqual(Sc.Name, "unload_reset")) {
          RunUnloadThenReset(P, Sc, Driver);
          ResetType = EfiResetCold;
        } else if (AsciiEqual(Sc.Name, "timer_streams")) RunTimerStreams(P, Sc);
        else if (AsciiEqual(Sc.Name, "bad_names")) RunBadNames(P, Sc);
        else if (AsciiEqual(Sc.Name, "wait_for_stick")) RunWaitForStick(P, Sc);
        else if (AsciiEqual(Sc.Name, "kernel") || AsciiEqual(Sc.Name, "kernel_capture_option")) RunKernel(P, Sc);
        else if (AsciiEqual(Sc.Name, "kernel_capture")) {
          // The console captured too, up to the hand-off.
          LOGGER_EX_PROTOCOL *X = LocateEx();
          if (X != nullptr && X->Revision >= 0x00020000) Call("capture", X->SetCapture(TRUE));
          RunKernel(P, Sc);
        } else if (AsciiEqual(Sc.Name, "ex_unload")) RunExUnload(P, Sc, Driver);
        else if (AsciiEqual(Sc.Name, "ex_formatted")) RunExFormatted(P, Sc);
        else if (AsciiEqual(Sc.Name, "ex_prefixes")) RunExPrefixes(P, Sc);
        else if (AsciiEqual(Sc.Name, "ex_prefixes_file_only")) RunExPrefixesFileOnly(P, Sc);
        else if (AsciiEqual(Sc.Name, "ex_echo")) RunExEcho(P, Sc);
        else if (AsciiEqual(Sc.Name, "ex_query")) RunExQuery(P, Sc);
        else if (AsciiEqual(Sc.Name, "syslog")) RunSyslog(P, Sc);
        else if (AsciiEqual(Sc.Name, "pull_stick")) {
          // Where the driver lies, for the harness to tell whether a machine
          // that stopped answering is inside it.
          EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
          if (BS->HandleProtocol(Driver, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Image)) ==
              EFI_SUCCESS)
            Line()
                .Text("NOTE driver image at ")
                .Hex(reinterpret_cast<UINT64>(Image->ImageBase))
                .Text(" size ")
                .Hex(Image->ImageSize)
                .End();
          if (BS->HandleProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Image)) ==
              EFI_SUCCESS)
            Line().Text("NOTE client image at ").Hex(reinterpret_cast<UINT64>(Image->ImageBase)).End();
          RunPullStick(P, Sc);
        } else if (AsciiEqual(Sc.Name, "fill_volume")) RunFillVolume(P, Sc);
        else if (AsciiEqual(Sc.Name, "rotation")) RunRotation(P, Sc);
        else if (AsciiEqual(Sc.Name, "power_cut")) RunPowerCut(P, Sc);
        else if (AsciiEqual(Sc.Name, "after_cut")) RunAfterCut(P, Sc);
        else if (AsciiEqual(Sc.Name, "two_tools")) RunTwoTools();
        else Check("scenario_known", false, Sc.Name, EFI_UNSUPPORTED);
        Done();
      }
    }
  }
  ST->RuntimeServices->ResetSystem(ResetType, EFI_SUCCESS, 0, nullptr);
  // Not reached: the reset does not return, and under -no-reboot QEMU ends.
  Line().Text("CHECK reset_returned FAIL type ").Dec(ResetType).Text(" status=0").End();
  ST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
