// Helper for the UEFI Shell scenarios, run from startup.nsh (or as a
// Driver#### entry). Files are named from the root of the volume the tool
// was loaded from. The first word after the program name picks the job:
//   handle <in> <out>   read a "dh -p" listing saved by the Shell and write
//                       a script holding "unload -n <handle>" for the
//                       logger's handle
//   write <log> <texts> open the log and write the NUL-separated texts of
//                       <texts> without closing it; one text goes first,
//                       before any log is open
//   locate              report whether the logging protocol can be found
//   consoles            list every text output: its record, whether it is
//                       a device, its OutputString
//   print               lines on the console alone, as a tool that knows
//                       nothing of the log prints them
//   shells              start OVMF's own UEFI Shell, and again at its exit
//   notify              numbered lines on the console from a TPL_NOTIFY
//                       timer and from the tool itself
//   probe               append to \PROBE.TXT and show on the console how many
//                       text outputs exist, how many are devices and whether
//                       the logger is there; tagged "shell", or "entry" when
//                       started with no words (a Driver#### entry)
// Results are console lines the harness parses:
//   CALL <label> <status hex>, HANDLE <hex>|NONE, PROBE <tag> ...
#include "uefi/efi.h"

#define LOGGER_CHAR16_TYPE char16_t
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "vuvovuvu/logger_protocol.h"

namespace {

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_FILE_PROTOCOL *Root;

const EFI_GUID &LoggerGuid() { return *reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid); }

// One line of ASCII, shown on the console (CR LF added) and kept for a file.
class Line {
 public:
  Line &Text(const char *S) {
    while (*S) Char(*S++);
    return *this;
  }
  Line &Hex(UINT64 V) {
    char Digits[16];
    int N = 0;
    do {
      Digits[N++] = "0123456789ABCDEF"[V & 0xF];
      V >>= 4;
    } while (V != 0);
    while (N > 0) Char(Digits[--N]);
    return *this;
  }
  Line &Dec(UINT64 V) {
    char Digits[20];
    int N = 0;
    do {
      Digits[N++] = static_cast<char>('0' + V % 10);
      V /= 10;
    } while (V != 0);
    while (N > 0) Char(Digits[--N]);
    return *this;
  }
  // A console that fails has nowhere to report to.
  void Show() {
    CHAR16 Wide[kMax + 3];
    UINTN I = 0;
    for (; I < Len; ++I) Wide[I] = static_cast<UINT8>(Buf[I]);
    Wide[I++] = u'\r';
    Wide[I++] = u'\n';
    Wide[I] = 0;
    (void)ST->ConOut->OutputString(ST->ConOut, Wide);
  }
  const char *Bytes() const { return Buf; }
  UINTN Length() const { return Len; }

 private:
  void Char(char C) {
    if (Len < kMax) Buf[Len++] = C;
  }
  static constexpr UINTN kMax = 200;
  char Buf[kMax];
  UINTN Len = 0;
};

void Call(const char *Label, EFI_STATUS Status) { Line().Text("CALL ").Text(Label).Text(" ").Hex(Status).Show(); }

EFI_STATUS OpenRoot(EFI_HANDLE Image) {
  void *Iface = nullptr;
  EFI_STATUS S = BS->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Iface);
  if (S != EFI_SUCCESS) return S;
  EFI_HANDLE Device = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Iface)->DeviceHandle;
  S = BS->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Iface);
  if (S != EFI_SUCCESS) return S;
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Iface);
  return Fs->OpenVolume(Fs, &Root);
}

// Reads a whole file into pool memory with a NUL after it.
EFI_STATUS ReadFile(const CHAR16 *Name, UINT8 **Data, UINTN *Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS S = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (S != EFI_SUCCESS) return S;
  constexpr UINTN kCap = 32768;
  S = BS->AllocatePool(EfiLoaderData, kCap + 2, reinterpret_cast<void **>(Data));
  if (S == EFI_SUCCESS) {
    *Size = kCap;
    S = File->Read(File, Size, *Data);
    if (S == EFI_SUCCESS) (*Data)[*Size] = (*Data)[*Size + 1] = 0;
  }
  (void)File->Close(File);  // opened for reading; nothing to lose
  return S;
}

// Creates Name afresh (or appends to it) and writes Size bytes.
EFI_STATUS WriteFile(const CHAR16 *Name, const void *Data, UINTN Size, bool Append) {
  EFI_FILE_PROTOCOL *File = nullptr;
  constexpr UINT64 Mode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  EFI_STATUS S = Root->Open(Root, &File, Name, Mode, 0);
  if (S != EFI_SUCCESS) return S;
  if (!Append) {
    // Delete closes the handle; a stale longer file must not leave its tail.
    S = File->Delete(File);
    if (S != EFI_SUCCESS) return S;
    S = Root->Open(Root, &File, Name, Mode, 0);
    if (S != EFI_SUCCESS) return S;
  } else {
    S = File->SetPosition(File, EFI_FILE_POSITION_END);
  }
  UINTN Done = Size;
  if (S == EFI_SUCCESS) S = File->Write(File, &Done, Data);
  if (S == EFI_SUCCESS && Done != Size) S = EFI_DEVICE_ERROR;
  EFI_STATUS Closed = File->Close(File);
  return S != EFI_SUCCESS ? S : Closed;
}

// The command line as the Shell passes it, split at spaces; the words point
// into Store.
constexpr UINTN kMaxWords = 8;
struct Words {
  CHAR16 Store[256] = {};
  const CHAR16 *Word[kMaxWords] = {};
  UINTN Count = 0;
};

void SplitOptions(const EFI_LOADED_IMAGE_PROTOCOL *Li, Words *W) {
  const auto *Opt = static_cast<const CHAR16 *>(Li->LoadOptions);
  UINTN Chars = Opt == nullptr ? 0 : Li->LoadOptionsSize / 2;
  if (Chars > 255) Chars = 255;
  bool InWord = false;
  for (UINTN I = 0; I < Chars && Opt[I] != 0; ++I) {
    const CHAR16 C = Opt[I];
    if (C == u' ' || C == u'\t') {
      W->Store[I] = 0;
      InWord = false;
    } else {
      W->Store[I] = C;
      if (!InWord && W->Count < kMaxWords) W->Word[W->Count++] = &W->Store[I];
      InWord = true;
    }
  }
}

bool Same(const CHAR16 *A, const char *B) {
  while (*A && *A == static_cast<UINT8>(*B)) ++A, ++B;
  return *A == 0 && *B == 0;
}

CHAR16 Upper(CHAR16 C) { return C >= u'a' && C <= u'z' ? static_cast<CHAR16>(C - 32) : C; }

int HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  return -1;
}

// The Shell writes redirected output as UCS-2 behind a byte order mark, or
// as bytes with ">a"; both become CHAR16 here.
UINTN Widen(const UINT8 *Data, UINTN Size, CHAR16 *Out, UINTN Max) {
  UINTN N = 0;
  if (Size >= 2 && Data[0] == 0xFF && Data[1] == 0xFE) {
    for (UINTN I = 2; I + 1 < Size && N < Max; I += 2) Out[N++] = static_cast<CHAR16>(Data[I] | (Data[I + 1] << 8));
  } else {
    for (UINTN I = 0; I < Size && N < Max; ++I) Out[N++] = Data[I];
  }
  return N;
}

// A handle line of "dh -p": "<hex handle>: <protocols> ImageDevicePath(...) ...",
// the logger's GUID among the protocols (the Shell names the ones it knows
// and prints the GUID of the others, in no promised order).
bool HandleOfLine(const CHAR16 *L, UINTN Len, UINT64 *Handle) {
  static constexpr char kGuid[] = "64549510-6B66-4B26-90EA-8FA92E7A0354";
  UINTN I = 0;
  while (I < Len && L[I] == u' ') ++I;
  UINT64 V = 0;
  UINTN Digits = 0;
  for (; I < Len && HexValue(L[I]) >= 0 && Digits < 16; ++I, ++Digits) V = V * 16 + HexValue(L[I]);
  if (Digits == 0 || I + 2 > Len || L[I] != u':' || L[I + 1] != u' ') return false;
  for (I += 2; I + sizeof kGuid - 1 <= Len; ++I) {
    UINTN G = 0;
    while (kGuid[G] && Upper(L[I + G]) == static_cast<UINT8>(kGuid[G])) ++G;
    if (kGuid[G] == 0) {
      *Handle = V;
      return true;
    }
  }
  return false;
}

EFI_STATUS RunHandle(const CHAR16 *In, const CHAR16 *Out) {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS S = ReadFile(In, &Data, &Size);
  Call("read_listing", S);
  if (S != EFI_SUCCESS) return S;
  CHAR16 *Text = nullptr;
  S = BS->AllocatePool(EfiLoaderData, (Size + 1) * sizeof(CHAR16), reinterpret_cast<void **>(&Text));
  if (S != EFI_SUCCESS) {
    (void)BS->FreePool(Data);  // failing on the way out changes nothing
    return S;
  }
  const UINTN Len = Widen(Data, Size, Text, Size);
  (void)BS->FreePool(Data);  // copied; nothing to do if it is refused
  UINT64 Handle = 0;
  UINTN Found = 0;
  for (UINTN Start = 0, I = 0; I <= Len; ++I) {
    if (I == Len || Text[I] == u'\n' || Text[I] == u'\r') {
      UINT64 H = 0;
      if (HandleOfLine(Text + Start, I - Start, &H) && Found++ == 0) Handle = H;
      Start = I + 1;
    }
  }
  (void)BS->FreePool(Text);  // as above
  if (Found != 1) {
    // None, or more than one logger loaded: no guess at which to unload.
    Line().Text("HANDLE NONE found=").Dec(Found).Show();
    return EFI_NOT_FOUND;
  }
  Line().Text("HANDLE ").Hex(Handle).Show();
  Line Script;
  Script.Text("unload -n ").Hex(Handle).Text("\r\n");
  S = WriteFile(Out, Script.Bytes(), Script.Length(), false);
  Call("write_script", S);
  return S;
}

EFI_STATUS RunWrite(const CHAR16 *Log, const CHAR16 *TextsFile) {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS S = ReadFile(TextsFile, &Data, &Size);
  Call("read_texts", S);
  if (S != EFI_SUCCESS) return S;
  void *Iface = nullptr;
  S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
  Call("locate", S);
  if (S != EFI_SUCCESS) return S;
  auto *P = static_cast<LOGGER_PROTOCOL *>(Iface);
  UINTN At = 0;
  auto NextText = [&]() -> const char * {
    if (At >= Size) return nullptr;
    const char *T = reinterpret_cast<const char *>(Data + At);
    while (At < Size && Data[At] != 0) ++At;
    ++At;
    return T;
  };
  if (const char *T = NextText()) Call("write_unopened", P->WriteLog(T));
  Call("open", P->OpenLog(Log));
  UINTN I = 0;
  while (const char *T = NextText()) {
    const EFI_STATUS W = P->WriteLog(T);
    Line().Text("CALL write").Dec(I++).Text(" ").Hex(W).Show();
  }
  // The driver keeps no pointer to a text it was given; the log stays open.
  (void)BS->FreePool(Data);
  return EFI_SUCCESS;
}

EFI_STATUS RunLocate() {
  void *Iface = nullptr;
  EFI_STATUS S = BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface);
  Call("locate", S);
  return EFI_SUCCESS;
}

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *N) { return N->Length[0] | (N->Length[1] << 8); }

EFI_STATUS RunProbe(const char *Tag) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS S = BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, nullptr, &Count, &Handles);
  Line L;
  L.Text("PROBE ").Text(Tag).Text(" textout=").Dec(S == EFI_SUCCESS ? Count : 0);
  // A text output with a device path is a real console (terminal, screen);
  // the firmware's own splitter that ConOut points to has none.
  UINTN Devices = 0;
  for (UINTN I = 0; S == EFI_SUCCESS && I < Count; ++I) {
    void *Path = nullptr;
    if (BS->HandleProtocol(Handles[I], &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path) == EFI_SUCCESS && Path != nullptr) {
      ++Devices;
      // The last node names the kind: 3/10 is the serial terminal's vendor node.
      auto *N = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
      const EFI_DEVICE_PATH_PROTOCOL *Last = N;
      while (!((N->Type & 0x7F) == 0x7F && N->SubType == 0xFF) && NodeLength(N) >= 4) {
        Last = N;
        N = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(N) + NodeLength(N));
      }
      L.Text(" dev=").Dec(Last->Type & 0x7F).Text("/").Dec(Last->SubType);
    }
  }
  if (S == EFI_SUCCESS) (void)BS->FreePool(Handles);  // nothing to do if refused
  void *Iface = nullptr;
  L.Text(" devices=").Dec(Devices).Text(" logger=").Hex(BS->LocateProtocol(&LoggerGuid(), nullptr, &Iface));
  L.Show();
  L.Text("\n");
  return WriteFile(u"\\PROBE.TXT", L.Bytes(), L.Length(), true);
}

// Every text output: its handle, its record, whether it has a device path,
// and which of them the system table names.
EFI_STATUS RunConsoles() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS S = BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, nullptr, &Count, &Handles);
  Line()
      .Text("CONSOLES conout=")
      .Hex(reinterpret_cast<UINT64>(ST->ConOut))
      .Text(" handle=")
      .Hex(reinterpret_cast<UINT64>(ST->ConsoleOutHandle))
      .Text(" stderr=")
      .Hex(reinterpret_cast<UINT64>(ST->StdErr))
      .Text(" errhandle=")
      .Hex(reinterpret_cast<UINT64>(ST->StandardErrorHandle))
      .Show();
  for (UINTN I = 0; S == EFI_SUCCESS && I < Count; ++I) {
    void *Out = nullptr, *Path = nullptr;
    (void)BS->HandleProtocol(Handles[I], &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &Out);
    const bool Dev = BS->HandleProtocol(Handles[I], &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path) == EFI_SUCCESS;
    Line()
        .Text("CONSOLE ")
        .Hex(reinterpret_cast<UINT64>(Handles[I]))
        .Text(" out=")
        .Hex(reinterpret_cast<UINT64>(Out))
        .Text(Dev ? " dev" : " nodev")
        .Text(" os=")
        .Hex(reinterpret_cast<UINT64>(static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Out)->OutputString))
        .Show();
  }
  return S;
}

// A tool that knows nothing of the log: its lines go to the console alone.
// Text past ASCII, a lone CR, a count redrawn in place and a line longer
// than the log takes one.
EFI_STATUS RunPrint() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = ST->ConOut;
  // A console that fails has nowhere to report to.
  (void)Out->OutputString(Out, u"plain tool: first line\r\n");
  (void)Out->OutputString(Out, u"plain tool: gr\u00FC\u00DFe \u2713 \u00A7\r\n");
  (void)Out->OutputString(Out, u"plain tool: before a lone CR\rplain tool: after it\r\n");
  for (int N = 3; N > 0; --N) {
    CHAR16 Text[] = u"plain tool: count N";
    Text[sizeof Text / sizeof Text[0] - 2] = static_cast<CHAR16>(u'0' + N);
    (void)Out->SetCursorPosition(Out, 0, static_cast<UINTN>(Out->Mode->CursorRow));
    (void)Out->OutputString(Out, Text);
    (void)BS->Stall(100000);
  }
  (void)Out->OutputString(Out, u"\r\n");
  CHAR16 Long[1101];
  for (UINTN I = 0; I < 1100; ++I) Long[I] = static_cast<CHAR16>(u'a' + I % 26);
  Long[1100] = 0;
  (void)Out->OutputString(Out, u"plain tool: ");
  (void)Out->OutputString(Out, Long);
  (void)Out->OutputString(Out, u"\r\nplain tool: last line\r\n");
  return EFI_SUCCESS;
}

// Lines on the console from a TPL_NOTIFY timer while the tool prints its
// own: "tick NNN" and "main NNN", 200 of each, every one in one call.
volatile UINTN Ticks;
void Numbered(const char *Name, UINTN N) {
  CHAR16 Text[16];
  UINTN I = 0;
  for (; *Name; ++Name) Text[I++] = static_cast<UINT8>(*Name);
  Text[I++] = u' ';
  Text[I++] = static_cast<CHAR16>(u'0' + N / 100);
  Text[I++] = static_cast<CHAR16>(u'0' + N / 10 % 10);
  Text[I++] = static_cast<CHAR16>(u'0' + N % 10);
  Text[I++] = u'\r';
  Text[I++] = u'\n';
  Text[I] = 0;
  (void)ST->ConOut->OutputString(ST->ConOut, Text);  // nowhere to report a console's failure
}
void EFIAPI OnTick(EFI_EVENT, void *) {
  const UINTN N = Ticks;
  if (N >= 200) return;
  Ticks = N + 1;
  Numbered("tick", N);
}
EFI_STATUS RunNotify() {
  EFI_EVENT Timer = nullptr;
  EFI_STATUS S = BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnTick, nullptr, &Timer);
  if (S == EFI_SUCCESS) S = BS->SetTimer(Timer, TimerPeriodic, 10000);  // 1 ms
  Call("notify_timer", S);
  if (S != EFI_SUCCESS) return S;
  for (UINTN N = 0; N < 200; ++N) {
    Numbered("main", N);
    (void)BS->Stall(300);  // a short wait changes nothing
  }
  for (int Wait = 0; Ticks < 200 && Wait < 5000; ++Wait) (void)BS->Stall(1000);
  (void)BS->SetTimer(Timer, TimerCancel, 0);  // closed next anyway
  Call("notify_close", BS->CloseEvent(Timer));
  return EFI_SUCCESS;
}

// OVMF's own UEFI Shell, started as the boot manager starts it (its boot
// entry names this file of the firmware volume), and once more when it
// exits: two Shell starts in one boot.
EFI_STATUS RunShellTwice(EFI_HANDLE Image) {
  struct PATH {
    EFI_DEVICE_PATH_PROTOCOL Volume;
    EFI_GUID VolumeName;
    EFI_DEVICE_PATH_PROTOCOL File;
    EFI_GUID FileName;
    EFI_DEVICE_PATH_PROTOCOL End;
  } __attribute__((packed));
  static_assert(sizeof(PATH) == 44, "two 20-byte nodes and the end");
  static PATH Path = {{4, 7, {20, 0}},
                      {0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}},
                      {4, 6, {20, 0}},
                      {0x7C04A583, 0x9E3E, 0x4F1C, {0xAD, 0x65, 0xE0, 0x52, 0x68, 0xD0, 0xB4, 0xD1}},
                      {0x7F, 0xFF, {4, 0}}};
  for (int Start = 1; Start <= 2; ++Start) {
    Line().Text("SHELL START ").Dec(static_cast<UINT64>(Start)).Show();
    EFI_HANDLE Shell = nullptr;
    EFI_STATUS S = BS->LoadImage(FALSE, Image, &Path.Volume, nullptr, 0, &Shell);
    if (S == EFI_SUCCESS) S = BS->StartImage(Shell, nullptr, nullptr);
    Line().Text("SHELL EXIT ").Dec(static_cast<UINT64>(Start)).Text(" ").Hex(S).Show();
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ShellToolMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ST = SystemTable;
  BS = SystemTable->BootServices;
  void *Iface = nullptr;
  EFI_STATUS S = BS->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Iface);
  if (S != EFI_SUCCESS) return S;
  Words W;
  SplitOptions(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Iface), &W);
  S = OpenRoot(ImageHandle);
  if (S != EFI_SUCCESS) {
    Call("open_root", S);
    return S;
  }
  // Started by the boot manager the options are the entry's own data,
  // usually none; from the Shell the program name comes first.
  const CHAR16 *Job = W.Count >= 2 ? W.Word[1] : nullptr;
  if (Job == nullptr) S = RunProbe("entry");
  else if (Same(Job, "probe")) S = RunProbe("shell");
  else if (Same(Job, "handle") && W.Count >= 4) S = RunHandle(W.Word[2], W.Word[3]);
  else if (Same(Job, "write") && W.Count >= 4) S = RunWrite(W.Word[2], W.Word[3]);
  else if (Same(Job, "locate")) S = RunLocate();
  else if (Same(Job, "consoles")) S = RunConsoles();
  else if (Same(Job, "print")) S = RunPrint();
  else if (Same(Job, "shells")) S = RunShellTwice(ImageHandle);
  else if (Same(Job, "notify")) S = RunNotify();
  else {
    Line().Text("USAGE handle|write|locate|probe").Show();
    S = EFI_INVALID_PARAMETER;
  }
  (void)Root->Close(Root);  // a directory handle; nothing to lose
  return S;
}
