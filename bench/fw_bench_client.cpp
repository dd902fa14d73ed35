// Timing client of the firmware benchmark (bench/fw_bench.py). Booted as
// \EFI\BOOT\BOOTX64.EFI, it loads \logger.efi from its own volume and times,
// in TSC cycles, the same lines written in these ways (kind numbers as in
// the mask):
//   0 floor        the client's own Write of text + line feed and its own echo
//                  (text + CR LF in one OutputString); Flush and Close at the end
//   1 floor_flush  the same with a Flush after every line
//   2 raw          the floor's Write alone, no echo
//   3 writelog     WriteLog without auto-flush; CloseLog at the end
//   4 writelog_af  WriteLog with auto-flush
//   5 writelog_quiet  WriteLog without auto-flush, echo off (SetEcho NONE)
//   6 formatted    WriteFormatted(0, "%a", text) without auto-flush
//   7 format_then_writelog  the same line made by FormatLine, the driver's
//                  engine linked in here, then WriteLog
// Each run writes a file of its own, created for it. Opening (and SetEcho)
// is outside the timed span, the closing Flush/Close or CloseLog inside it.
//
// \BENCH.DAT: a first line "<lines> <rounds> <warm-up lines> <kind mask>",
// then one text per line (printable ASCII). Results go to \BENCH.OUT, so that
// a run with no console device can report:
//   TSC_PER_MS <cycles>
//   TSC_READ <cycles of one count>
//   WARM|RUN <round> <kind> <text bytes> <lines> <cycles> <closing cycles> <tenth line> <median line> <status hex>
//   <file> ERROR <what> <status hex> DONE
// An optional fifth number on the first line: milliseconds to wait, before
// the runs, for the driver's syslog address (Query's NetworkUp); then
//   NET_UP <milliseconds waited, or 0 when it did not come up>
// before and NET <sent> <waiting> <dropped> after the runs, each of which
// waits, outside its span, until nothing waits for the network.
// The closing cycles are those after the last line's stamp (0 unstamped).
// Integer arithmetic only: the image must carry no vector code.
#include "uefi/efi.h"

#define LOGGER_CHAR16_TYPE char16_t
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "print/print.h"
#include "vuvovuvu/logger_protocol.h"

namespace {

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_HANDLE Self;
EFI_HANDLE SelfVolume;
EFI_FILE_PROTOCOL *Root;

constexpr UINT64 kCreateMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

inline UINT64 ReadTsc() {
  UINT32 Lo, Hi;
  // lfence: on hardware, the work before must be done before the count.
  __asm__ __volatile__("lfence\n\trdtsc" : "=a"(Lo), "=d"(Hi) : : "memory");
  return (static_cast<UINT64>(Hi) << 32) | Lo;
}

// \BENCH.OUT, built in memory and written once all runs are done.
constexpr UINTN kOutCap = 262144;  // 99 rounds of 8 texts fit
CHAR8 Out[kOutCap];
UINTN OutLen;

void Put(const char *S) {
  while (*S && OutLen < kOutCap) Out[OutLen++] = *S++;
}
void PutDec(UINT64 V) {
  char Digits[20];
  int N = 0;
  do {
    Digits[N++] = static_cast<char>('0' + V % 10);
    V /= 10;
  } while (V != 0);
  while (N > 0 && OutLen < kOutCap) Out[OutLen++] = Digits[--N];
}
void PutHex(UINT64 V) {
  char Digits[16];
  int N = 0;
  do {
    Digits[N++] = "0123456789ABCDEF"[V & 0xF];
    V >>= 4;
  } while (V != 0);
  while (N > 0 && OutLen < kOutCap) Out[OutLen++] = Digits[--N];
}
void Put16(const CHAR16 *S) {
  for (; *S && OutLen < kOutCap; ++S) Out[OutLen++] = static_cast<CHAR8>(*S);
}

void Error(const char *What, EFI_STATUS Status) {
  Put("ERROR ");
  Put(What);
  Put(" ");
  PutHex(Status);
  Put("\n");
}

// Also on the console, for a run that has one; a muted one has \BENCH.OUT.
void Say(const CHAR16 *Text) {
  (void)ST->ConOut->OutputString(ST->ConOut, Text);  // no console is no loss
}

// The space is taken before any run, so that a run that fills the volume
// still leaves room for its report; blank lines pad the rest.
EFI_STATUS WriteResults(UINTN Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS S = Root->Open(Root, &File, u"\\BENCH.OUT", kCreateMode, 0);
  if (S != EFI_SUCCESS) return S;
  UINTN Done = Size;
  S = File->Write(File, &Done, Out);
  if (S == EFI_SUCCESS && Done != Size) S = EFI_DEVICE_ERROR;
  EFI_STATUS C = File->Close(File);  // Close flushes
  return S != EFI_SUCCESS ? S : C;
}

EFI_STATUS ReserveResults() {
  volatile CHAR8 *Pad = Out;  // volatile: left alone, clang fills it with vector stores
  for (UINTN I = 0; I < kOutCap; ++I) Pad[I] = '\n';
  return WriteResults(kOutCap);
}

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *N) { return N->Length[0] | (N->Length[1] << 8); }
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *N) { return (N->Type & 0x7F) == 0x7F && N->SubType == 0xFF; }

// The driver is loaded by a device path on the client's own volume, so its
// DeviceHandle is that volume and its log goes there.
UINT8 PathBuf[1024];
EFI_STATUS LoadDriver(EFI_HANDLE *Image) {
  void *VolPath = nullptr;
  EFI_STATUS S = BS->HandleProtocol(SelfVolume, &EFI_DEVICE_PATH_PROTOCOL_GUID, &VolPath);
  if (S != EFI_SUCCESS) return S;
  const auto *Src = static_cast<const UINT8 *>(VolPath);
  UINTN VolLen = 0;
  for (auto *N = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(VolPath); !IsEnd(N);
       N = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Src + VolLen)) {
    if (NodeLength(N) < 4) return EFI_INVALID_PARAMETER;
    VolLen += NodeLength(N);
  }
  static constexpr char16_t kName[] = u"\\logger.efi";
  constexpr UINTN kNameBytes = sizeof kName;
  constexpr UINTN kFileLen = 4 + kNameBytes;
  if (VolLen + kFileLen + 4 > sizeof PathBuf) return EFI_BUFFER_TOO_SMALL;
  for (UINTN I = 0; I < VolLen; ++I) PathBuf[I] = Src[I];
  UINT8 *F = PathBuf + VolLen;
  F[0] = 4;  // media
  F[1] = 4;  // file path
  F[2] = static_cast<UINT8>(kFileLen);
  F[3] = static_cast<UINT8>(kFileLen >> 8);
  for (UINTN I = 0; I < kNameBytes / 2; ++I) {
    F[4 + 2 * I] = static_cast<UINT8>(kName[I]);
    F[5 + 2 * I] = static_cast<UINT8>(kName[I] >> 8);
  }
  UINT8 *E = F + kFileLen;
  E[0] = 0x7F;
  E[1] = 0xFF;
  E[2] = 4;
  E[3] = 0;
  S = BS->LoadImage(FALSE, Self, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathBuf), nullptr, 0, Image);
  if (S != EFI_SUCCESS) return S;
  // \LOGGER.OPT, when there is one, is the driver's load options (UCS-2),
  // as a Driver#### entry gives them: a syslog target, say.
  static UINT16 Options[256];
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  if (Root->Open(Root, &File, u"\\LOGGER.OPT", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
    UINTN Size = sizeof Options;
    const EFI_STATUS R = File->Read(File, &Size, Options);
    (void)File->Close(File);  // opened read-only; nothing to lose
    if (R == EFI_SUCCESS &&
        BS->HandleProtocol(*Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Li)) == EFI_SUCCESS) {
      Li->LoadOptions = Options;
      Li->LoadOptionsSize = static_cast<UINT32>(Size);
    }
  }
  return BS->StartImage(*Image, nullptr, nullptr);
}

enum Kind : UINTN {
  kFloor,
  kFloorFlush,
  kRaw,
  kWriteLog,
  kWriteLogAutoFlush,
  kWriteLogQuiet,
  kFormatted,
  kFormatThenWriteLog,
  kKinds
};
const char *const kKindNames[kKinds] = {"floor",       "floor_flush",    "raw",       "writelog",
                                        "writelog_af", "writelog_quiet", "formatted", "format_then_writelog"};
bool IsFloorKind(UINTN K) { return K == kFloor || K == kFloorFlush || K == kRaw; }

// The configuration and the texts, as read from \BENCH.DAT.
constexpr UINTN kMaxTexts = 8;
constexpr UINTN kMaxText = 1024;
constexpr UINTN kDatCap = kMaxTexts * (kMaxText + 1) + 64;
CHAR8 Dat[kDatCap + 1];
UINT64 Lines, Rounds, WarmLines, KindMask;
UINT64 WaitUpMs;  // with a syslog target: how long to wait for its address before the runs
UINTN TextCount;
UINTN TextLen[kMaxTexts];
const CHAR8 *TextAt[kMaxTexts];

bool ParseNumber(UINTN *At, UINT64 *N) {
  while (Dat[*At] == ' ') ++*At;
  if (Dat[*At] < '0' || Dat[*At] > '9') return false;
  for (*N = 0; Dat[*At] >= '0' && Dat[*At] <= '9'; ++*At) *N = *N * 10 + static_cast<UINT64>(Dat[*At] - '0');
  return true;
}

EFI_STATUS ReadConfig() {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS S = Root->Open(Root, &File, u"\\BENCH.DAT", EFI_FILE_MODE_READ, 0);
  if (S != EFI_SUCCESS) return S;
  UINTN Size = kDatCap;
  S = File->Read(File, &Size, Dat);
  (void)File->Close(File);  // opened read-only; nothing to lose
  if (S != EFI_SUCCESS) return S;
  Dat[Size] = 0;
  UINTN At = 0;
  if (!ParseNumber(&At, &Lines) || !ParseNumber(&At, &Rounds) || !ParseNumber(&At, &WarmLines) ||
      !ParseNumber(&At, &KindMask))
    return EFI_INVALID_PARAMETER;
  (void)ParseNumber(&At, &WaitUpMs);  // optional: 0 without it
  if (Dat[At++] != '\n' || Lines == 0 || Rounds == 0 || Rounds > 99) return EFI_INVALID_PARAMETER;
  if (KindMask == 0 || KindMask >= (UINT64{1} << kKinds)) return EFI_INVALID_PARAMETER;
  while (At < Size && TextCount < kMaxTexts) {
    UINTN Start = At;
    while (At < Size && Dat[At] != '\n') ++At;
    if (At == Start || At - Start > kMaxText || At == Size) return EFI_INVALID_PARAMETER;
    Dat[At] = 0;  // the text as WriteLog takes it
    TextAt[TextCount] = Dat + Start;
    TextLen[TextCount++] = At - Start;
    ++At;
  }
  return TextCount > 0 && At == Size ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The lines as the floor writes and echoes them.
CHAR8 Line[kMaxText + 1];
CHAR16 Echo[kMaxText + 3];

// The console shows what the driver's echo shows: at most 317 characters
// of a text without line feeds, then CR LF.
constexpr UINTN kEchoCut = 317;

void PrepareFloor(UINTN T) {
  const UINTN N = TextLen[T];
  const UINTN Shown = N < kEchoCut ? N : kEchoCut;
  for (UINTN I = 0; I < N; ++I) Line[I] = TextAt[T][I];
  for (UINTN I = 0; I < Shown; ++I) Echo[I] = static_cast<UINT8>(TextAt[T][I]);
  Line[N] = '\n';
  Echo[Shown] = u'\r';
  Echo[Shown + 1] = u'\n';
  Echo[Shown + 2] = 0;
}

// The count after each line, for the cost of a typical line: one that no
// rare event (a cluster allocated, the host busy elsewhere) made slower. Beyond the
// array a run keeps only its total.
constexpr UINT64 kMaxStamped = 65536;
UINT64 Stamp[kMaxStamped + 1];

// A run's cycles from its first line to the end of Close or CloseLog, and
// those after the last line's stamp: what closing cost.
UINT64 RunCycles, CloseCycles;

// The tenth and the median line of a run (0 when its lines were not
// stamped), by a Shell sort (Ciura's gaps) of the per-line costs in place of
// the stamps.
void TypicalLine(UINT64 Count, UINT64 *Tenth, UINT64 *Median) {
  *Tenth = *Median = 0;
  if (Count == 0 || Count > kMaxStamped) return;
  for (UINT64 I = Count; I > 0; --I) Stamp[I] -= Stamp[I - 1];
  UINT64 *D = Stamp + 1;
  static constexpr UINT64 kGaps[] = {701, 301, 132, 57, 23, 10, 4, 1};
  for (UINT64 Gap : kGaps) {
    for (UINT64 I = Gap; I < Count; ++I) {
      const UINT64 V = D[I];
      UINT64 J = I;
      for (; J >= Gap && D[J - Gap] > V; J -= Gap) D[J] = D[J - Gap];
      D[J] = V;
    }
  }
  *Tenth = D[Count / 10];
  *Median = D[Count / 2];
}

void EndRun(UINT64 Start, UINT64 End, UINT64 Count) {
  RunCycles = End - Start;
  CloseCycles = Count <= kMaxStamped ? End - Stamp[Count] : 0;
}

EFI_STATUS RunFloor(const CHAR16 *Name, UINTN T, UINT64 Count, bool FlushEach, bool Echoed) {
  PrepareFloor(T);
  const UINTN Size = TextLen[T] + 1;
  const bool Stamped = Count <= kMaxStamped;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS S = Root->Open(Root, &File, Name, kCreateMode, 0);
  if (S != EFI_SUCCESS) return S;
  const UINT64 Start = Stamp[0] = ReadTsc();
  for (UINT64 I = 0; I < Count && S == EFI_SUCCESS; ++I) {
    // The echo's status is ignored, as the driver ignores its own.
    if (Echoed) (void)ST->ConOut->OutputString(ST->ConOut, Echo);
    UINTN Done = Size;
    S = File->Write(File, &Done, Line);
    if (S == EFI_SUCCESS && Done != Size) S = EFI_DEVICE_ERROR;
    if (S == EFI_SUCCESS && FlushEach) S = File->Flush(File);
    if (Stamped) Stamp[I + 1] = ReadTsc();
  }
  EFI_STATUS F = File->Flush(File);
  EFI_STATUS C = File->Close(File);
  const UINT64 End = ReadTsc();
  if (S == EFI_SUCCESS) S = F;
  if (S == EFI_SUCCESS) S = C;
  EndRun(Start, End, Count);
  return S;
}

// What the client builds its line with for format_then_writelog: the
// driver's engine, called as WriteFormatted calls it, into the same room.
constexpr UINTN kLineCapacity = LOGGER_LINE_MAX + 1;
CHAR16 LineStorage[kLineCapacity + 2];
static_assert(sizeof LineStorage >= 2 * kLineCapacity + 4, "room for the engine past the text");
UINTN EFIAPI FormatInto(CHAR8 *Into, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Length = FormatLine(Into, kLineCapacity, Format, &Args);
  VA_END(Args);
  return Length;
}

EFI_STATUS RunWriteLog(LOGGER_PROTOCOL *P, LOGGER_EX_PROTOCOL *Ex, const CHAR16 *Name, UINTN T, UINT64 Count, UINTN K) {
  const bool Stamped = Count <= kMaxStamped;
  EFI_STATUS S = P->OpenLog(Name);
  if (S != EFI_SUCCESS) return S;
  S = P->SetAutoFlush(K == kWriteLogAutoFlush ? TRUE : FALSE);
  if (S == EFI_SUCCESS && K == kWriteLogQuiet) S = Ex->SetEcho(LOGGER_ECHO_NONE);
  if (S != EFI_SUCCESS) {
    (void)P->CloseLog();  // the run already failed; this only tidies up
    return S;
  }
  const CHAR8 *Text = TextAt[T];
  auto *Made = reinterpret_cast<CHAR8 *>(LineStorage);
  const UINT64 Start = Stamp[0] = ReadTsc();
  for (UINT64 I = 0; I < Count && S == EFI_SUCCESS; ++I) {
    if (K == kFormatted) {
      S = Ex->WriteFormatted(0, "%a", Text);
    } else if (K == kFormatThenWriteLog) {
      const UINTN Length = FormatInto(Made, "%a", Text);
      Made[Length] = '\0';  // never cut: a text is at most kMaxText bytes
      S = P->WriteLog(Made);
    } else {
      S = P->WriteLog(Text);
    }
    if (Stamped) Stamp[I + 1] = ReadTsc();
  }
  EFI_STATUS C = P->CloseLog();
  const UINT64 End = ReadTsc();
  if (S == EFI_SUCCESS) S = C;
  // Outside the span: the next run echoes again.
  EFI_STATUS E = K == kWriteLogQuiet ? Ex->SetEcho(LOGGER_ECHO_ALL) : EFI_SUCCESS;
  if (S == EFI_SUCCESS) S = E;
  EndRun(Start, End, Count);
  return S;
}

// One file per run, e.g. \R02K1T0.TXT for round 2, floor_flush, first text;
// warm-up runs are W00.
void RunName(CHAR16 *Name, char Tag, UINT64 Round, UINTN K, UINTN T) {
  Name[0] = u'\\';
  Name[1] = static_cast<CHAR16>(Tag);
  Name[2] = static_cast<CHAR16>(u'0' + Round / 10);
  Name[3] = static_cast<CHAR16>(u'0' + Round % 10);
  Name[4] = u'K';
  Name[5] = static_cast<CHAR16>(u'0' + K);
  Name[6] = u'T';
  Name[7] = static_cast<CHAR16>(u'0' + T);
  const CHAR16 *Ext = u".TXT";
  for (UINTN I = 0; I <= 4; ++I) Name[8 + I] = Ext[I];
}

bool Run(LOGGER_PROTOCOL *P, LOGGER_EX_PROTOCOL *Ex, const char *Tag, UINT64 Round, UINTN K, UINTN T, UINT64 Count) {
  CHAR16 Name[16];
  RunName(Name, Tag[0], Round, K, T);
  RunCycles = CloseCycles = 0;
  const EFI_STATUS S = IsFloorKind(K) ? RunFloor(Name, T, Count, K == kFloorFlush, K != kRaw)
                                      : RunWriteLog(P, Ex, Name, T, Count, K);
  UINT64 Tenth = 0, Median = 0;
  if (S == EFI_SUCCESS) TypicalLine(Count, &Tenth, &Median);
  Put(Tag);
  Put(" ");
  PutDec(Round);
  Put(" ");
  Put(kKindNames[K]);
  Put(" ");
  PutDec(TextLen[T]);
  Put(" ");
  PutDec(Count);
  Put(" ");
  PutDec(RunCycles);
  Put(" ");
  PutDec(CloseCycles);
  Put(" ");
  PutDec(Tenth);
  Put(" ");
  PutDec(Median);
  Put(" ");
  PutHex(S);
  Put(" ");
  Put16(Name + 1);
  Put("\n");
  return S == EFI_SUCCESS;
}

UINT64 WaitNetwork(LOGGER_EX_PROTOCOL *Ex, bool Drained = false);

// Every round runs every chosen variant once; texts and kinds start one
// further on in each round, so that no variant always runs first or after
// the same one.
void RunAll(LOGGER_PROTOCOL *P, LOGGER_EX_PROTOCOL *Ex) {
  UINTN Chosen[kKinds];
  UINTN KindCount = 0;
  for (UINTN K = 0; K < kKinds; ++K)
    if ((KindMask >> K) & 1) Chosen[KindCount++] = K;
  if (WarmLines > 0) {
    for (UINTN J = 0; J < KindCount; ++J)
      if (!Run(P, Ex, "WARM", 0, Chosen[J], 0, WarmLines)) return;
  }
  for (UINT64 Round = 0; Round < Rounds; ++Round) {
    Say(u"round\r\n");
    for (UINTN I = 0; I < TextCount; ++I) {
      const UINTN T = (I + Round) % TextCount;
      for (UINTN J = 0; J < KindCount; ++J) {
        if (!Run(P, Ex, "RUN", Round, Chosen[(J + Round) % KindCount], T, Lines)) return;
        // Outside the spans: each run's lines all go out before the next.
        if (WaitUpMs > 0) (void)WaitNetwork(Ex, /*Drained=*/true);
      }
    }
  }
}

// Polls Query every 10 ms for at most WaitUpMs: until the address is up, or
// with Drained until nothing waits. The milliseconds it took, 0 if never.
UINT64 WaitNetwork(LOGGER_EX_PROTOCOL *Ex, bool Drained) {
  for (UINT64 Ms = 0; Ms <= WaitUpMs; Ms += 10) {
    LOGGER_LOG_INFO Info = {};
    UINT64 Size = sizeof Info;
    if (Ex->Query(&Size, &Info) == EFI_SUCCESS && (Drained ? Info.SyslogWaiting == 0 : Info.NetworkUp != 0))
      return Ms == 0 ? 1 : Ms;
    (void)BS->Stall(10000);  // a failed Stall only makes the wait shorter
  }
  return 0;
}

void Bench() {
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  EFI_STATUS S = BS->HandleProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&Li));
  if (S != EFI_SUCCESS) return Say(u"ERROR own image\r\n");
  SelfVolume = Li->DeviceHandle;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  S = BS->HandleProtocol(SelfVolume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&Fs));
  if (S == EFI_SUCCESS) S = Fs->OpenVolume(Fs, &Root);
  if (S != EFI_SUCCESS) return Say(u"ERROR own volume\r\n");
  S = ReserveResults();
  if (S != EFI_SUCCESS) {
    Root = nullptr;  // nothing to report in
    return Say(u"ERROR \\BENCH.OUT\r\n");
  }

  S = ReadConfig();
  if (S != EFI_SUCCESS) return Error("config", S);

  // The cycle count of 100 ms, to put the counts into time.
  UINT64 Before = ReadTsc();
  S = BS->Stall(100000);
  UINT64 After = ReadTsc();
  if (S != EFI_SUCCESS) return Error("stall", S);
  Put("TSC_PER_MS ");
  PutDec((After - Before) / 100);
  Put("\n");
  // What a stamp costs; every stamped line pays one.
  Before = ReadTsc();
  for (UINTN I = 0; I < 1000; ++I) (void)ReadTsc();
  After = ReadTsc();
  Put("TSC_READ ");
  PutDec((After - Before) / 1000);
  Put("\n");

  EFI_HANDLE Driver = nullptr;
  S = LoadDriver(&Driver);
  if (S != EFI_SUCCESS) return Error("driver", S);
  void *Iface = nullptr;
  S = BS->LocateProtocol(reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid), nullptr, &Iface);
  if (S != EFI_SUCCESS) return Error("locate", S);
  // Only the kinds that use it need the second interface.
  void *ExIface = nullptr;
  constexpr UINT64 kNeedEx = (1 << kWriteLogQuiet) | (1 << kFormatted);
  S = BS->LocateProtocol(reinterpret_cast<const EFI_GUID *>(&gLoggerExProtocolGuid), nullptr, &ExIface);
  if (S != EFI_SUCCESS && (KindMask & kNeedEx) != 0) return Error("locate second interface", S);
  auto *Ex = static_cast<LOGGER_EX_PROTOCOL *>(ExIface);
  if (WaitUpMs > 0) {
    if (Ex == nullptr) return Error("locate second interface", S);
    Put("NET_UP ");
    PutDec(WaitNetwork(Ex));
    Put("\n");
  }
  RunAll(static_cast<LOGGER_PROTOCOL *>(Iface), Ex);
  if (WaitUpMs > 0) {
    // What the runs left waiting goes out meanwhile, as it would after a tool.
    (void)WaitNetwork(Ex, /*Drained=*/true);
    LOGGER_LOG_INFO Info = {};
    UINT64 Size = sizeof Info;
    if (Ex->Query(&Size, &Info) != EFI_SUCCESS) return Error("query", EFI_DEVICE_ERROR);
    Put("NET ");
    PutDec(Info.SyslogSent);
    Put(" ");
    PutDec(Info.SyslogWaiting);
    Put(" ");
    PutDec(Info.SyslogDropped);
    Put("\n");
  }
  Put("DONE\n");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BenchMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ST = SystemTable;
  BS = SystemTable->BootServices;
  Self = ImageHandle;
  // A long serial run outlasts the five-minute watchdog; the runner keeps
  // its own time limit. Should it fail, the runner sees a missing DONE.
  (void)BS->SetWatchdogTimer(0, 0, 0, nullptr);
  Bench();
  if (Root != nullptr) {
    EFI_STATUS S = WriteResults(OutLen);
    Say(S == EFI_SUCCESS ? u"BENCH WRITTEN\r\n" : u"ERROR writing \\BENCH.OUT\r\n");
  }
  ST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;  // not reached: the reset does not return
}
