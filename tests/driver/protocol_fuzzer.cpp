// The whole protocol against the fake firmware: a fuzz-chosen sequence of
// the operations of both interfaces (the first's five, WriteFormatted and
// Query), loads and unloads, a second copy, firmware failures of any call
// with any status, short writes, timer firings, a reset, ExitBootServices,
// and notification functions at TPL_CALLBACK and TPL_NOTIFY that call the
// protocol while an operation is under way (and may arm the next one, so
// notifications nest).
//
// The model of the log: the driver takes a text when it enters the queue,
// or, for one too long to queue, when its own Write carries it; the fake
// reports every firmware call as it is made, so the model sees each text
// taken, each batch written and each text leaving the queue, in order.
// What it holds the driver to:
// - every text taken lands in its log whole, once, in the order taken
//   (see Matcher); only a Write that failed may cut or drop the texts it
//   carried, and a text leaves the queue only in a Write or when the line
//   before it could not be ended;
// - no text lands on a line a failed Write left open;
// - nothing taken still waits once FlushLog, CloseLog, a reset, the
//   hand-off to an OS or the periodic flush has run, and nothing due waits
//   between steps;
// - with auto-flush on, a text is written and flushed (or closed by a
//   notification's CloseLog) when a call that could write returns success;
// - a call's status is its own failure, else the first failure a write of
//   the queue left and no call reported yet (replayed after each step);
//   success only for a text taken by a log;
// - Query tells what the model counts: bytes written, bytes waiting, lines
//   refused.
// After every step also: the driver is in one of its states and got there
// by a step that may lead there; the busy flag is free; the TPL, pool
// memory, file handles, events and the reset registration balance.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "driver/lifecycle.h"
#include "driver/serializer.h"
#include "fake_firmware.h"
#include "fuzz_input.h"

namespace {

using fake::Call;
using fake::Firmware;
using fake::Fn;

constexpr size_t kMaxSteps = 64;
constexpr size_t kMaxNotifications = 48;  // chains of notifications end
constexpr EFI_STATUS kAllOnes = ~EFI_STATUS{0};

const CHAR16 *const kNames[] = {nullptr, u"", u"diag.log", u"other.log"};
const char16_t *const kLabels[] = {u"DOZIZE", u"DIAGLOGS", u"diaglogs", u"DIAGLOGS ", u"ESP", u""};
const char *const kOldContents[] = {nullptr, "old run\n", "partial", ""};
constexpr Fn kFailable[] = {
    Fn::AllocatePool,
    Fn::FreePool,
    Fn::InstallProtocolInterface,
    Fn::UninstallProtocolInterface,
    Fn::HandleProtocol,
    Fn::LocateHandleBuffer,
    Fn::OpenProtocol,
    Fn::Stall,
    Fn::OutputString,
    Fn::OpenVolume,
    Fn::Open,
    Fn::Close,
    Fn::Write,
    Fn::Flush,
    Fn::GetInfo,
    Fn::SetPosition,
    Fn::CreateEvent,
    Fn::CreateEventEx,
    Fn::SetTimer,
    Fn::SignalEvent,
    Fn::CloseEvent,
    Fn::RegisterProtocolNotify,
    Fn::LocateProtocol,
    Fn::RegisterResetNotify,
    Fn::UnregisterResetNotify,
    Fn::ConnectController,
    Fn::PciRead,
    Fn::GetMemoryMap,
    Fn::ExitBootServices,
};

// A status that says the device itself failed (EFI_DEVICE_ERROR,
// EFI_VOLUME_CORRUPTED, EFI_NO_MEDIA, EFI_MEDIA_CHANGED, EFI_TIMEOUT) takes
// the log away with its texts and its handle (tests/driver/lost_device_test.cpp),
// which the checks here do not model: the errors picked are the others.
EFI_STATUS PickStatus(fuzzinput::Reader &In) {
  const size_t K = In.Pick(32);
  if (K < 24) {
    const UINTN Code = K + 1;
    const bool Device = Code == 7 || Code == 10 || Code == 12 || Code == 13 || Code == 18;
    return EfiError(Device ? Code + 12 : Code);
  }
  if (K < 28) return K - 23;  // the four named warnings
  switch (K) {
    case 28: return EFI_ERROR_BIT;
    case 29: return 5;  // a warning without a name
    case 30: return kAllOnes;
    default: return In.U64();
  }
}

enum class State { NotStarted, Ready, LogOpen, Withdrawn, Exited };

// Everything the driver keeps between calls.
struct DriverState {
  EFI_FILE_PROTOCOL *BootRoot, *LogFile;
  BOOLEAN AutoFlush, Unflushed, LineOpen, HandingOff, BootServicesGone;
  UINT8 Busy;
  EFI_TPL Tpl;
  CHAR8 *Bytes;
  UINTN Head, Used;
  EFI_STATUS Deferred;
  EFI_EVENT Drain, Timer, BeforeExit, Exit, ResetProtocol;
  EFI_RESET_NOTIFICATION_PROTOCOL *ResetNotify;
  EFI_EXIT_BOOT_SERVICES FirmwareExit;

  static DriverState Now() {
    return {gLogger.BootRoot,         gLogger.LogFile,
            gLogger.AutoFlush,        gLogger.Unflushed,
            gLogger.LineOpen,         gLogger.HandingOff,
            gLogger.BootServicesGone, gLogger.Lock.Busy,
            gLogger.Lock.Tpl,         gLogger.Queue.Bytes,
            gLogger.Queue.Head,       gLogger.Queue.Used,
            gLogger.Deferred,         gLogger.DrainEvent,
            gLogger.FlushTimer,       gLogger.BeforeExitEvent,
            gLogger.ExitEvent,        gLogger.ResetProtocolEvent,
            gLogger.ResetNotify,      gLogger.FirmwareExitBootServices};
  }
  size_t Events() const {
    return (Drain != nullptr) + (Timer != nullptr) + (BeforeExit != nullptr) + (Exit != nullptr) +
           (ResetProtocol != nullptr);
  }
  bool operator==(const DriverState &) const = default;
};

// PROTOCOL_FUZZ_TRACE=1 prints each step, to see what an input does.
void Trace(unsigned Depth, const char *Format, ...) __attribute__((format(printf, 2, 3)));
void Trace(unsigned Depth, const char *Format, ...) {
  static const bool On = std::getenv("PROTOCOL_FUZZ_TRACE") != nullptr;
  if (!On) return;
  std::fprintf(stderr, "%*s", static_cast<int>(2 * Depth), "");
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
  std::fputc('\n', stderr);
}

using FileKey = std::pair<size_t, std::u16string>;

// What a text leaves in the file: itself, and a line feed unless it ends
// with one.
std::string LineOf(const std::string &T) { return !T.empty() && T.back() == '\n' ? T : T + "\n"; }

// What a Write stored: never more than it was asked, whatever it says.
UINTN StoredBytes(const Call &C) { return std::min(C.Bytes, C.Asked); }

// The one-byte Write that ends a line a failed Write left open.
bool EndsALine(const Call &C) { return C.Which == Fn::Write && C.Asked == 1 && !C.FromPool; }

// A Write that stores back less than asked did not succeed, whatever it says.
EFI_STATUS Effective(const Call &C) {
  return C.Which == Fn::Write && !EFI_ERROR(C.Result) && C.Bytes < C.Asked ? EFI_DEVICE_ERROR : C.Result;
}

// Of failures one after another, the one a status tells: the first error,
// else the first warning. An error refused lines, and a warning must not
// pass for all of them landing.
EFI_STATUS Outranking(EFI_STATUS First, EFI_STATUS Next) {
  return First == EFI_SUCCESS || (!EFI_ERROR(First) && EFI_ERROR(Next)) ? Next : First;
}

// A text the driver took for a log: where it stands in the order texts
// were taken, and what became of it.
// Line feeds in Text from From on: how many lines Query counts as refused
// when that part of a text did not reach the file.
uint64_t LineFeedsFrom(const std::string &Text, size_t From) {
  return From >= Text.size() ? 0 : static_cast<uint64_t>(std::count(Text.begin() + From, Text.end(), '\n'));
}

struct Piece {
  std::string Line;  // what it leaves in the file, its line feed too
  // Ordinals of the order texts were taken: a piece whose Hi is below
  // another's Lo comes first. A queued text has one, the moment it entered
  // the queue. One too long to queue is taken at its own Write, after a
  // drain: a text queued by a notification during its call may land on
  // either side of it.
  uint64_t Lo, Hi;
  // Waiting in the queue; carried whole by a Write; or in a Write that
  // failed (or dropped with a line that could not be ended): cut or gone.
  enum Fate { Waiting, Landed, AtRisk } Fate = Waiting;
  uint64_t Epoch = 0;  // the queue starts over once empty: which fill of it
  UINTN QueuePos = 0;
  size_t LandedAt = SIZE_MAX;  // the Write that carried it whole
  // Of a batch the volume had no room for, whose lines went a Write each:
  // its bytes in the file so far, and the lines counted refused for it.
  size_t Done = 0;
  uint64_t Refused = 0;
};

struct LogModel {
  std::string Initial;        // what the file held before the driver touched it
  std::vector<Piece> Pieces;  // in the order they were taken
  std::set<size_t> Cuts;      // where a Write to the file stopped short of what it was asked
  // Where a log was opened whose last byte could not be read: a line left
  // open there may stay open.
  std::set<size_t> Unread;
};

bool Precedes(const Piece &A, const Piece &B) { return A.Hi < B.Lo; }

// The file, and after it what still waits in the queue when this is the
// open log, must be Initial followed by every piece once, in an order
// Precedes allows: a waiting piece in the queue, a landed one whole in the
// file, and one at risk whole, missing, or its first k bytes (0 < k) up to
// a place where a Write stopped short, then possibly the line feed that
// ended the cut line. Nothing else may be there.
class Matcher {
 public:
  Matcher(const std::string &Content, size_t FileSize, const LogModel &M)
      : Content(Content), FileSize(FileSize), M(M), Placed(M.Pieces.size(), false) {
    const size_t N = M.Pieces.size();
    Preds.resize(N);
    for (size_t I = 0; I < N; ++I)
      for (size_t J = 0; J < N; ++J)
        if (I != J && Precedes(M.Pieces[J], M.Pieces[I])) Preds[I].push_back(J);
  }

  bool Matches() {
    if (Content.compare(0, M.Initial.size(), M.Initial) != 0) return false;
    // An old last line without its line feed gets one before the first text.
    const size_t P = M.Initial.size();
    if (P > 0 && M.Initial.back() != '\n' && P < Content.size() && Content[P] == '\n' && From(P + 1)) return true;
    return From(P);
  }

 private:
  const std::string &Content;
  size_t FileSize;
  const LogModel &M;
  std::vector<std::vector<size_t>> Preds;
  std::vector<bool> Placed;
  size_t Count = 0;
  std::set<std::pair<size_t, std::vector<bool>>> Dead;

  bool Try(size_t I, size_t P) {
    Placed[I] = true;
    ++Count;
    const Piece &Pc = M.Pieces[I];
    const std::string &L = Pc.Line;
    const bool InFile = P + L.size() <= FileSize, InQueue = P >= FileSize;
    bool Ok = false;
    if ((Pc.Fate == Piece::Waiting ? InQueue : InFile) && Content.compare(P, L.size(), L) == 0) Ok = From(P + L.size());
    if (!Ok && Pc.Fate == Piece::AtRisk) {
      Ok = From(P);  // dropped with its batch
      size_t Common = 0;
      while (Common < L.size() && P + Common < FileSize && Content[P + Common] == L[Common]) ++Common;
      for (auto It = M.Cuts.upper_bound(P); !Ok && It != M.Cuts.end() && *It <= P + Common && *It - P < L.size();
           ++It) {
        const size_t Cut = *It;
        Ok = From(Cut);
        if (!Ok && L[Cut - P - 1] != '\n' && Cut < FileSize && Content[Cut] == '\n') Ok = From(Cut + 1);
      }
    }
    if (!Ok) {
      Placed[I] = false;
      --Count;
    }
    return Ok;
  }

  bool From(size_t P) {
    if (Count == Placed.size()) return P == Content.size();
    if (P > Content.size()) return false;
    auto Key = std::make_pair(P, Placed);
    if (Dead.count(Key)) return false;
    for (size_t I = 0; I < Placed.size(); ++I) {
      if (Placed[I]) continue;
      bool Ready = true;
      for (size_t J : Preds[I]) Ready = Ready && Placed[J];
      if (Ready && Try(I, P)) return true;
    }
    Dead.insert(std::move(Key));
    return false;
  }
};

// The text in an allocation of exactly its bytes and NUL, so that ASan sees
// any read past the NUL.
std::unique_ptr<char[]> Exact(const std::string &T) {
  std::unique_ptr<char[]> P(new char[T.size() + 1]);
  std::copy(T.begin(), T.end(), P.get());
  P[T.size()] = '\0';
  return P;
}

enum class Kind {
  Load,
  SecondCopy,
  OpenLog,
  SetAutoFlush,
  WriteLog,
  FlushLog,
  CloseLog,
  Unload,
  WriteFormatted,
  Query
};
const char *KindName(Kind K) {
  static const char *const Names[] = {"load",     "second copy", "OpenLog", "SetAutoFlush",   "WriteLog",
                                      "FlushLog", "CloseLog",    "unload",  "WriteFormatted", "Query"};
  return Names[static_cast<int>(K)];
}
bool IsText(Kind K) { return K == Kind::WriteLog || K == Kind::WriteFormatted; }

// WriteFormatted's formats, with what each makes of a text and a number.
struct FORMAT_CASE {
  const char *Format;
  bool NumberFirst;  // the number is the first argument
  std::string (*Render)(const std::string &Text, UINT64 Number);
};
const FORMAT_CASE kFormats[] = {
    {"%a", false, [](const std::string &T, UINT64) { return T; }},
    {"%a %u", false, [](const std::string &T, UINT64 N) { return T + " " + std::to_string(N); }},
    {"%u: %a", true, [](const std::string &T, UINT64 N) { return std::to_string(N) + ": " + T; }},
};

// One call of the protocol or the image, what it found and what it did.
struct Record {
  Kind What;
  bool Nested;
  unsigned Depth;           // notification functions under way: its own calls carry this depth
  EFI_TPL Tpl;              // the caller's
  size_t From = 0, To = 0;  // its calls, among them those of what ran inside it
  uint64_t Begin = 0, End = 0;
  // What it found.
  bool LogOpen, Busy, AutoFlush;
  bool HandingOff;  // an ExitBootServices is under way: once the log is closed, it is refused
  EFI_FILE_PROTOCOL *Log;
  UINTN QueueUsed;
  bool HasQueue;
  uint64_t OrdinalAtBegin = 0;  // texts taken before it was called
  // What it was given: for a text, what the driver is to write (WriteLog's
  // text, WriteFormatted's line) and what that leaves in the file.
  std::string Text, Line;
  bool Null = false;
  bool Cut = false;  // WriteFormatted's line was longer than a line may be
  EFI_STATUS Result = EFI_SUCCESS;
  EFI_STATUS Status = EFI_SUCCESS;  // the result as WriteLog would give it (WriteFormatted's cut warning aside)
  bool CutWarned = false;           // ... which is the same warning WriteLog would give: either
  // What ran inside it.
  bool Interrupted = false, LogTouched = false, AutoFlushTouched = false;
  // Seen as its calls were made.
  bool Taken = false;   // its text is the driver's
  bool Queued = false;  // ... through the queue, else by its own Write
  size_t TakeAt = SIZE_MAX;
  // A text written by its own call: the bytes of it its Writes stored, and
  // when the volume filled at a line's end, the Writes of a line each that
  // followed (FileWriteUnqueued) and whether another may.
  size_t OwnStored = 0;
  std::vector<size_t> OwnLines;
  bool OwnLineNext = false;
  size_t TextEnd() const { return OwnLines.empty() ? TakeAt : OwnLines.back(); }
  FileKey PieceLog;
  size_t PieceIndex = 0;
  // Found by the checks.
  bool CanWrite = false;       // at TPL_CALLBACK or below with the flag free: it may write
  bool Reports = false;        // a text's call that could write: its status may report a failure left
  size_t ReportAt = SIZE_MAX;  // the call after which its own status is known
  // A text's status is known somewhere in [WindowFrom, WindowTo]: the calls
  // do not show where its own work ends and the drains around it begin.
  size_t WindowFrom = SIZE_MAX, WindowTo = SIZE_MAX;
  std::set<EFI_STATUS> Branch;  // what may wait to be reported once it has reported
  EFI_STATUS Own = EFI_SUCCESS;
  EFI_STATUS OwnBefore = EFI_SUCCESS;  // the warning of a line's end that may have been its own, and first
  std::vector<size_t> OwnParts;        // its own Writes and Flushes that make its status
  std::vector<size_t> MaybeParts;      // Writes that may be its own or a drain's
};

// A call made by a notification function: which operation, at which TPL,
// and whether it arms the next notification first.
struct Nested {
  int Op;  // 0 SetAutoFlush, 1 WriteLog (or WriteFormatted), 2 FlushLog, 3 CloseLog, 4 OpenLog
  EFI_TPL Tpl;
  bool Chain;
  UINT8 Enable;
  std::string Text;
  bool NullText;
  const CHAR16 *Name;
  bool Formatted;
  UINT8 Format;
};

class Session {
 public:
  explicit Session(fuzzinput::Reader &In) : In(In) {
    Fw.OnCall = [this](const Call &C) { Observe(C); };
  }

  void Run() {
    Setup();
    BeginStep();
    Load();
    EndStep();
    for (size_t Step = 0; Step < kMaxSteps && !In.Empty() && !Over; ++Step) {
      const size_t Op = In.Pick(16);
      Raised = AtCallback;
      AtCallback = Op == 14;
      BeginStep();
      if (S == State::Exited) {
        AfterExit(Op);
      } else {
        const bool Started = S == State::Ready || S == State::LogOpen;
        if (!Started && (Op <= 6 || Op == 15)) {
          Load();
        } else {
          RunStep(Op);
        }
      }
      EndStep();
    }
  }

 private:
  fuzzinput::Reader &In;
  Firmware Fw;
  State S = State::NotStarted;
  std::map<FileKey, LogModel> Logs;
  // The machine reset, or boot services ended while the driver could not
  // know: the session ends.
  bool Over = false;
  // The firmware refused to uninstall the interface of an image that did
  // not start: it points into an image the firmware is about to unload. A
  // new copy finds it and stays unloaded; no client may call it.
  bool Stale = false;
  bool ResetInstalled = false;
  bool AtCallback = false;  // the next step's call is made at TPL_CALLBACK
  bool Raised = false;      // this step's is
  size_t Notifications = 0;
  uint64_t Clock = 0;
  // What a write of the queue may have left to report: every value the
  // first failure not yet reported may have. Unknown where the calls do
  // not tell whose a failure was, until a flush or close reports.
  std::set<EFI_STATUS> Deferred = {EFI_SUCCESS};
  bool DeferredUnknown = false;
  bool DrainMayLag = false;  // due texts may wait in the queue for a later operation
  bool Unflushed = false;    // the open log has bytes no successful Flush followed
  size_t OwnVolume = SIZE_MAX;

  // What the calls showed as they were made (Observe).
  uint64_t Ordinal = 0;  // texts taken so far
  uint64_t Epoch = 0;
  UINTN SeenHead = 0, SeenUsed = 0;
  EFI_FILE_PROTOCOL *SeenLog = nullptr;
  std::map<FileKey, bool> LastWriteShort;  // a line may be left open
  // What Query must say of the open log; unknown where the calls do not
  // tell whether a text was refused.
  uint64_t OpenWritten = 0, OpenRefused = 0;
  bool CountsKnown = true;

  // This step's records and calls.
  std::vector<Record> Records;
  std::vector<size_t> Active;  // records under way, innermost last
  size_t StepFrom = 0;
  std::map<FileKey, size_t> SizesBefore;  // each file's size when the step began
  size_t Traced = 0;                      // calls printed so far
  bool Opened = false, Closed = false;
  State Before = State::NotStarted;
  bool Finishing = false;  // a reset or ExitBootServices may flush and close the log

  void Setup() {
    const size_t Count = 1 + In.Pick(4);
    for (size_t V = 0; V < Count; ++V) {
      const char16_t *Label = kLabels[In.Pick(sizeof kLabels / sizeof kLabels[0])];
      std::vector<UINT8> Path;
      switch (In.Pick(4)) {
        case 0: Path = fake::UsbPath(); break;
        case 1: Path = fake::SataPath(); break;
        case 2: Path = fake::EndOnlyPath(); break;
        default: break;  // no device path
      }
      const UINT8 Flags = In.Byte();
      fake::Volume &Vol = Fw.AddVolume(Label, Path, (Flags & 1) != 0);
      Vol.FirstInfoFits = (Flags & 2) != 0;
      // A stick the firmware did not connect: the search connects it.
      Vol.Connected = (Flags & 0x20) == 0 || V == 0;
      if ((Flags & 0x40) != 0) Fw.UsbHostConnected = false;
      if (const char *Old = kOldContents[(Flags >> 2) % 4]) {
        Vol.Files[u"diag.log"] = Old;
        Logs[{V, u"diag.log"}].Initial = Old;
      }
      // The reset notification protocol may be there before the driver.
      if (V == 0 && (Flags & 0x10) != 0) {
        Fw.InstallResetNotification();
        ResetInstalled = true;
      }
    }
    const size_t Own = In.Pick(Count + 1);
    if (Own < Count) {
      Fw.SetImageVolume(Own);
      OwnVolume = Own;
    }
  }

  // Short texts of input bytes; from 0xF2 up, texts around the console's
  // width, and texts that fill much of the queue or do not fit it.
  std::string PickText(bool *Null) {
    const UINT8 Kind = In.Byte();
    *Null = Kind % 16 == 0;
    if (*Null) return {};
    if (Kind % 16 == 1) return {};
    std::string T;
    if (Kind >= 0xF2) {
      const size_t Length = Kind % 2 == 0 ? 310 + In.Pick(16) : 1000 * (1 + In.Pick(8)) + In.Pick(200);
      const UINT8 A = In.Byte(), B = In.Byte();
      for (size_t I = 0; I < Length; ++I)
        T.push_back(A % 4 == 0 && I % 61 == 60 ? '\n' : static_cast<char>(0x20 + (A + I * (B | 1)) % 95));
    } else {
      const size_t Length = In.Pick(24);
      for (size_t I = 0; I < Length; ++I) {
        const char C = static_cast<char>(In.Byte());
        if (C == '\0') break;
        T.push_back(C);
      }
    }
    if (Kind % 4 == 2 && !T.empty()) T.back() = '\n';
    return T;
  }

  // --- steps ----------------------------------------------------------------

  void RunStep(size_t Op) {
    switch (Op) {
      case 0: {
        // The second interface.
        const UINT8 Which = In.Byte();
        if (Which % 2 == 0) {
          bool Null = false;
          const std::string T = PickText(&Null);
          const UINT8 Format = In.Byte();
          AtTpl([&] { CallWriteFormatted(T, Format, false, StepTpl()); });
        } else {
          AtTpl([&] { DoQuery(Which / 2); });
        }
        break;
      }
      case 1: AtTpl([&] { DoOpenLog(kNames[In.Pick(4)]); }); break;
      case 2: {
        const UINT8 Enable = In.Byte();
        AtTpl([&] { DoSetAutoFlush(Enable); });
        break;
      }
      case 3: {
        bool Null = false;
        const std::string T = PickText(&Null);
        AtTpl([&] { DoWriteLog(T, Null); });
        break;
      }
      case 4: AtTpl([&] { DoFlushLog(); }); break;
      case 5: AtTpl([&] { DoCloseLog(); }); break;
      case 6: AtTpl([&] { DoUnload(); }); break;
      case 7: Fw.FailCall(Fw.StatusCalls() + 1 + static_cast<int>(In.Pick(24)), PickStatus(In)); break;
      case 8: {
        const Fn F = kFailable[In.Pick(sizeof kFailable / sizeof kFailable[0])];
        Fw.FailNth(F, Fw.CallCount(F) + 1 + static_cast<int>(In.Pick(4)), PickStatus(In));
        break;
      }
      case 9: {
        // A Write that stores back less than asked, or claims far more.
        const int Nth = Fw.CallCount(Fn::Write) + 1 + static_cast<int>(In.Pick(3));
        const size_t Bytes = In.Pick(8);
        // One shape per Write: the fake does not say what both would do.
        if (!Shaped.insert(Nth).second) break;
        if (Bytes < 6) {
          Fw.ShortWrite(Nth, Bytes);
        } else {
          Fw.OverlongWrite(Nth, Bytes == 6 ? UINTN{1} << 20 : ~UINTN{0});
        }
        break;
      }
      case 10: ArmInterrupt(); break;
      case 11: AtTpl([&] { DoFireTimers(); }); break;
      case 12: DoExitBootServices(In.Byte()); break;
      case 13: {
        const UINT8 How = In.Byte();
        if (How % 2 == 0 && !ResetInstalled) {
          DoInstallReset();
        } else {
          AtTpl([&] { DoReset(static_cast<EFI_RESET_TYPE>((How / 2) % 3)); });
        }
        break;
      }
      case 14: break;  // the next step's call is made at TPL_CALLBACK
      case 15: DoSecondCopy(); break;
    }
  }

  // The step's call made at TPL_APPLICATION, or at TPL_CALLBACK as by a
  // caller that raised it; lowering it again runs what waits for that.
  template <typename F>
  void AtTpl(F Body) {
    if (!Raised) {
      Body();
      return;
    }
    Fw.Tpl = TPL_CALLBACK;
    Body();
    FUZZ_CHECK(Fw.Tpl == TPL_CALLBACK, "the caller's TPL is restored");
    Fw.BootServices()->RestoreTPL(TPL_APPLICATION);
  }

  void AfterExit(size_t Op) {
    // No boot service is left: only the protocol can be called, and every
    // operation refuses at once.
    const size_t From = Fw.Calls().size();
    const LOGGER_PROTOCOL *Api = &gLoggerProtocol;
    EFI_STATUS R = EFI_SUCCESS;
    UINT64 Size = sizeof(LOGGER_LOG_INFO);
    LOGGER_LOG_INFO Info{};
    switch (Op % 7) {
      case 5: R = gLoggerExProtocol.WriteFormatted(0, "%a", "text"); break;
      case 6: R = gLoggerExProtocol.Query(&Size, &Info); break;
      case 0: R = Api->OpenLog(kNames[In.Pick(4)]); break;
      case 1: R = Api->SetAutoFlush(In.Byte()); break;
      case 2: {
        bool Null = false;
        const std::string T = PickText(&Null);
        R = Api->WriteLog(Null ? nullptr : Exact(T).get());
        break;
      }
      case 3: R = Api->FlushLog(); break;
      case 4: R = Api->CloseLog(); break;
    }
    Trace(0, "after ExitBootServices: op %zu -> 0x%llx", Op % 7, static_cast<unsigned long long>(R));
    FUZZ_CHECK(R == EFI_UNSUPPORTED, "after ExitBootServices every operation is unsupported");
    FUZZ_CHECK(Fw.Calls().size() == From, "after ExitBootServices no firmware call");
  }

  // --- records --------------------------------------------------------------

  size_t Open(Kind What, bool IsNested, EFI_TPL Tpl) {
    Record R{};
    R.What = What;
    R.Nested = IsNested;
    R.Depth = Fw.NotifyDepth();
    R.Tpl = Tpl;
    R.From = Fw.Calls().size();
    R.Begin = ++Clock;
    R.LogOpen = gLogger.LogFile != nullptr;
    R.HandingOff = gLogger.HandingOff != 0;
    R.Busy = gLogger.Lock.Busy != 0;
    R.AutoFlush = gLogger.AutoFlush != 0;
    R.Log = gLogger.LogFile;
    R.QueueUsed = gLogger.Queue.Used;
    R.HasQueue = gLogger.Queue.Bytes != nullptr;
    R.OrdinalAtBegin = Ordinal;
    R.CanWrite = !R.Busy && Tpl <= TPL_CALLBACK;
    for (size_t A : Active) Records[A].Interrupted = true;
    Records.push_back(std::move(R));
    Active.push_back(Records.size() - 1);
    return Records.size() - 1;
  }

  void Close(size_t Index, EFI_STATUS Result) {
    Record &R = Records[Index];
    R.To = Fw.Calls().size();
    R.End = ++Clock;
    R.Result = Result;
    FUZZ_CHECK(!Active.empty() && Active.back() == Index, "calls return in the order they were made");
    Active.pop_back();
    const bool LogChanged = gLogger.LogFile != R.Log;
    const bool AutoFlushChanged = R.What == Kind::SetAutoFlush;
    for (size_t A : Active) {
      Records[A].LogTouched = Records[A].LogTouched || LogChanged || Records[Index].LogTouched;
      Records[A].AutoFlushTouched = Records[A].AutoFlushTouched || AutoFlushChanged;
    }
    TraceCalls();  // a check made as the call returns shows what led to it
    Trace(R.Depth, "%s%s at TPL %llu -> 0x%llx%s", R.Nested ? "notification: " : "", KindName(R.What),
          static_cast<unsigned long long>(R.Tpl), static_cast<unsigned long long>(Result),
          IsText(R.What) ? (" (" + std::to_string(R.Text.size()) + " bytes)").c_str() : "");
  }

  // Between the hand-off's close and the end of boot services every
  // operation but OpenLog refuses at once, without a call: a loader may be
  // between its two ExitBootServices.
  bool RefusedForHandOff(const Record &R) const {
    if (!R.HandingOff || R.LogOpen) return false;
    FUZZ_CHECK(R.Result == EFI_UNSUPPORTED && R.To == R.From, "after the hand-off's close, refused at once");
    return true;
  }

  std::vector<size_t> OwnCalls(const Record &R) const {
    std::vector<size_t> Out;
    for (size_t I = R.From; I < R.To; ++I)
      if (Fw.Calls()[I].Depth == R.Depth) Out.push_back(I);
    return Out;
  }
  std::vector<size_t> OwnCalls(const Record &R, Fn F) const {
    std::vector<size_t> Out;
    for (size_t I : OwnCalls(R))
      if (Fw.Calls()[I].Which == F) Out.push_back(I);
    return Out;
  }
  // The calls of an operation that answered once it knew its caller's TPL:
  // the raise to TPL_HIGH_LEVEL and its restore, nothing else.
  bool OnlyTheTplLook(const Record &R) const {
    const std::vector<size_t> Own = OwnCalls(R);
    return Own.size() == 2 && Fw.Calls()[Own[0]].Which == Fn::RaiseTPL && Fw.Calls()[Own[1]].Which == Fn::RestoreTPL;
  }
  bool OwnCallsOnly(const Record &R, std::initializer_list<Fn> Allowed) const {
    for (size_t I : OwnCalls(R))
      if (std::find(Allowed.begin(), Allowed.end(), Fw.Calls()[I].Which) == Allowed.end()) return false;
    return true;
  }

  bool LogTarget(FileKey *Target) const {
    UINT64 Position = 0;
    return gLogger.LogFile != nullptr && Fw.DescribeFile(gLogger.LogFile, &Target->first, &Target->second, &Position);
  }

  // The file bytes [Offset, Offset + Bytes) of a Write, as the file holds them now.
  std::string Stored(const Call &C) {
    const auto &Files = Fw.Vol(static_cast<size_t>(C.Volume)).Files;
    const auto It = Files.find(C.File);
    if (It == Files.end() || C.Offset + StoredBytes(C) > It->second.size()) return "<gone>";
    return It->second.substr(C.Offset, StoredBytes(C));
  }

  // --- what the driver does between two of its calls ------------------------

  // Every firmware call as it is recorded, before what it lets run: the
  // log opened, the texts that entered or left the queue since the last
  // call, and the Write itself.
  void Observe(const Call &C) {
    const size_t Index = Fw.Calls().size() - 1;
    if (gLogger.LogFile != SeenLog) {
      SeenLog = gLogger.LogFile;
      if (gLogger.LogFile != nullptr) {
        OpenWritten = OpenRefused = 0;
        CountsKnown = true;
        Unflushed = false;
      }
    }
    if (C.Which == Fn::Write && C.Volume >= 0) SeenWrite(C, Index);
    if (C.Which == Fn::Flush && C.Result == EFI_SUCCESS) Unflushed = false;
    SeenQueue(Index);
  }

  void SeenWrite(const Call &C, size_t Index) {
    const FileKey Key{static_cast<size_t>(C.Volume), C.File};
    const UINTN Stored = StoredBytes(C);
    FileKey Log;
    if (LogTarget(&Log) && Log == Key) OpenWritten += Stored;
    if (Stored > 0) Unflushed = true;
    if (C.FromPool) {
      SeenBatch(C, Key, Index);
    } else if (C.Asked > 0 && !(EndsALine(C) && gLogger.LineOpen)) {
      // The driver ends a line only while it knows one open, and writes a
      // text only when none is: its flag tells a line's end from a one-byte
      // text (the file may not, when its last byte could not be read); the
      // Matcher checks the bytes.
      SeenOwnLine(C, Key, Index);
    }
    LastWriteShort[Key] = Stored < C.Asked;
  }

  // A Write of the queue: the texts waiting in [From, From + Asked) land,
  // but for those past what it stored. From is Head for a batch; after one
  // the volume had no room for, its lines go a Write each, and a text of
  // several lines may land a line at a time.
  void SeenBatch(const Call &C, const FileKey &Key, size_t Index) {
    const UINTN From = static_cast<UINTN>(static_cast<const CHAR8 *>(C.Buffer) - gLogger.Queue.Bytes);
    const UINTN To = From + C.Asked, Landed = From + StoredBytes(C);
    FUZZ_CHECK(From >= gLogger.Queue.Head && To <= gLogger.Queue.Used, "a batch is what waits in the queue");
    const bool OneLine = C.Asked > 0 && std::memchr(gLogger.Queue.Bytes + From, '\n', C.Asked - 1) == nullptr &&
                         gLogger.Queue.Bytes[To - 1] == '\n';
    for (Piece &P : Logs[Key].Pieces) {
      const UINTN End = P.QueuePos + P.Line.size();
      if (P.Fate == Piece::Landed || P.Epoch != Epoch || End <= From || P.QueuePos >= To) continue;
      FUZZ_CHECK((P.QueuePos >= From && End <= To) || OneLine, "a batch holds whole texts, or one line of one");
      FUZZ_CHECK(From <= P.QueuePos + P.Done, "a text's lines land in order");
      if (Landed > P.QueuePos + P.Done) P.Done = std::min<size_t>(Landed - P.QueuePos, P.Line.size());
      const uint64_t Refused = P.Done == P.Line.size() ? 0 : LineFeedsFrom(P.Line, P.Done);
      OpenRefused = OpenRefused - P.Refused + Refused;
      P.Refused = Refused;
      P.Fate = Refused == 0 && P.Done == P.Line.size() ? Piece::Landed : Piece::AtRisk;
      if (P.Fate == Piece::Landed) P.LandedAt = Index;
    }
  }

  // A Write not from the queue that does not end a line: a text too long
  // to queue, by its own caller.
  void SeenOwnLine(const Call &C, const FileKey &Key, size_t Index) {
    FUZZ_CHECK(!Active.empty(), "the driver's own events write only the queue");
    Record &R = Records[Active.back()];
    if (R.OwnLineNext && C.Depth == R.Depth) {
      SeenOwnNextLine(C, R, Index);
      return;
    }
    FUZZ_CHECK(IsText(R.What) && R.CanWrite && !R.Taken && C.Depth == R.Depth,
               "only a caller free to write writes a text itself, once");
    FUZZ_CHECK(C.Asked == R.Text.size() && Stored(C) == R.Text.substr(0, StoredBytes(C)),
               "a text's own Write carries the text");
    R.Taken = true;
    R.TakeAt = Index;
    R.OwnStored = StoredBytes(C);
    // A text of one line that did not fit is not tried again.
    R.OwnLineNext = Effective(C) == EFI_VOLUME_FULL && R.OwnStored < R.Text.size() &&
                    (R.OwnStored == 0 ? R.Text.find('\n') + 1 < R.Text.size() : R.Text[R.OwnStored - 1] == '\n');
    Piece P;
    P.Line = R.Line;
    P.Lo = R.OrdinalAtBegin + 1;
    P.Hi = ++Ordinal;
    // Its line feed, when it lacks one, may still fail: see CheckText.
    P.Fate = StoredBytes(C) == C.Asked ? Piece::Landed : Piece::AtRisk;
    P.LandedAt = Index;
    R.PieceLog = Key;
    R.PieceIndex = Logs[Key].Pieces.size();
    Logs[Key].Pieces.push_back(P);
  }

  // After its own Write found the volume full, the next line of the text.
  void SeenOwnNextLine(const Call &C, Record &R, size_t Index) {
    const size_t Feed = R.Text.find('\n', R.OwnStored);
    const size_t End = Feed == std::string::npos ? R.Text.size() : Feed + 1;
    FUZZ_CHECK(C.Asked == End - R.OwnStored && Stored(C) == R.Text.substr(R.OwnStored, StoredBytes(C)),
               "after the volume filled, a text's lines go a Write each, in order");
    R.OwnStored += StoredBytes(C);
    R.OwnLines.push_back(Index);
    // A line whose Write warned is in the file whole: the next one goes.
    R.OwnLineNext = !EFI_ERROR(Effective(C)) && R.OwnStored < R.Text.size();
    Piece &P = Logs[R.PieceLog].Pieces[R.PieceIndex];
    if (R.OwnStored == R.Text.size()) {
      P.Fate = Piece::Landed;
      P.LandedAt = Index;
    }
  }

  void SeenQueue(size_t Index) {
    const UINTN Head = gLogger.Queue.Head, Used = gLogger.Queue.Used;
    if (Used < SeenUsed || Head < SeenHead) {
      // Emptied: it starts over.
      LeftUnwritten(SIZE_MAX);
      ++Epoch;
      SeenHead = SeenUsed = 0;
    }
    if (Head > SeenHead) LeftUnwritten(Head);
    if (Used > SeenUsed) SeenQueued(SeenUsed, Used, Index);
    SeenHead = Head;
    SeenUsed = Used;
  }

  // Texts that left the queue below Below without a Write of theirs: only a
  // line that could not be ended keeps a batch from the file.
  void LeftUnwritten(UINTN Below) {
    for (auto &[Key, Model] : Logs)
      for (Piece &P : Model.Pieces) {
        if (P.Fate != Piece::Waiting || P.Epoch != Epoch || P.QueuePos >= Below) continue;
        FUZZ_CHECK(LastWriteShort[Key], "a text leaves the queue only in a Write, or behind a line left open");
        P.Fate = Piece::AtRisk;
        OpenRefused += LineFeedsFrom(P.Line, 0);
      }
  }

  void SeenQueued(UINTN From, UINTN To, size_t Index) {
    FUZZ_CHECK(!Active.empty(), "a text enters the queue only from a call that writes one");
    Record &R = Records[Active.back()];
    FUZZ_CHECK(IsText(R.What) && !R.Taken, "a text enters the queue from its own call, once");
    FUZZ_CHECK(To - From == R.Line.size() && std::memcmp(gLogger.Queue.Bytes + From, R.Line.data(), R.Line.size()) == 0,
               "a text enters the queue whole, with its line feed");
    FileKey Key;
    FUZZ_CHECK(LogTarget(&Key), "a queued text has a log");
    R.Taken = R.Queued = true;
    R.TakeAt = Index;
    Piece P;
    P.Line = R.Line;
    P.Lo = P.Hi = ++Ordinal;
    P.Epoch = Epoch;
    P.QueuePos = From;
    R.PieceLog = Key;
    R.PieceIndex = Logs[Key].Pieces.size();
    Logs[Key].Pieces.push_back(P);
  }

  // The bytes of the open log's texts that wait.
  UINTN ModelWaiting() {
    FileKey Key;
    if (!LogTarget(&Key)) return 0;
    UINTN N = 0;
    for (const Piece &P : Logs[Key].Pieces) N += P.Fate == Piece::Waiting ? P.Line.size() : 0;
    return N;
  }

  // Texts of the open log taken before the ordinal that still wait.
  bool WaitsFrom(uint64_t Before) {
    FileKey Key;
    if (!LogTarget(&Key)) return false;
    for (const Piece &P : Logs[Key].Pieces)
      if (P.Fate == Piece::Waiting && P.Hi <= Before) return true;
    return false;
  }

  // --- notification functions ---------------------------------------------

  void ArmInterrupt() {
    const UINT8 How = In.Byte();
    Nested N{static_cast<int>(How % 5),
             (How / 5) % 2 ? TPL_NOTIFY : TPL_CALLBACK,
             (How / 10) % 2 != 0,
             In.Byte(),
             {},
             false,
             nullptr,
             (How / 20) % 2 != 0,
             0};
    N.Format = N.Enable;
    if (N.Op == 1) N.Text = PickText(&N.NullText);
    if (N.Op == 4) N.Name = kNames[In.Pick(4)];
    const size_t At = Fw.Calls().size() + 1 + In.Pick(32);
    Fw.InterruptAfter(
        At, [this, N] { RunNested(N); }, N.Tpl);
  }

  bool InUnload = false;
  size_t LoadFrom = SIZE_MAX;  // first call of the entry point under way
  size_t LastLoad = 0;         // first call of the last load
  CHAR8 *Queue = nullptr;      // the driver's queue, once it has one
  std::set<int> Shaped;        // Writes made short or overlong

  void RunNested(const Nested &N) {
    // A client reaches the protocol only while it is installed. Once a
    // failing entry undoes its installation, a client that still finds the
    // interface (the firmware refused the undo) races the image's teardown,
    // which nothing in the image can make safe.
    if (Fw.InstalledProtocol() == nullptr || Over || Stale) return;
    if (LoadFrom != SIZE_MAX)
      for (size_t I = LoadFrom; I < Fw.Calls().size(); ++I)
        if (Fw.Calls()[I].Which == Fn::UninstallProtocolInterface) return;
    // The firmware does not unload an image while a notification at or
    // below the unload's own TPL_CALLBACK could call it.
    if (InUnload && N.Tpl <= TPL_CALLBACK) return;
    if (++Notifications > kMaxNotifications) return;
    if (N.Chain) ArmInterrupt();
    const LOGGER_PROTOCOL *Api = Fw.InstalledProtocol();
    switch (N.Op) {
      case 0: CallSetAutoFlush(Api, N.Enable, true, N.Tpl); break;
      case 1:
        if (N.Formatted) {
          CallWriteFormatted(N.Text, N.Format, true, N.Tpl);
        } else {
          CallWriteLog(Api, N.Text, N.NullText, true, N.Tpl);
        }
        break;
      case 2: CallFlushLog(Api, true, N.Tpl); break;
      case 3: CallCloseLog(Api, true, N.Tpl); break;
      case 4: CallOpenLog(Api, N.Name, true, N.Tpl); break;
    }
  }

  // --- the operations, top level or from a notification --------------------

  void CallOpenLog(const LOGGER_PROTOCOL *Api, const CHAR16 *Name, bool IsNested, EFI_TPL Tpl) {
    const size_t Index = Open(Kind::OpenLog, IsNested, Tpl);
    const EFI_STATUS R = Api->OpenLog(Name);
    Close(Index, R);
    const Record &Rec = Records[Index];
    const bool Untouched = !Rec.LogTouched;
    const bool BadName = Name == nullptr || Name[0] == 0;
    // The caller's TPL is looked at first: above TPL_CALLBACK nothing else
    // counts.
    if (Tpl <= TPL_CALLBACK && Rec.LogOpen && Untouched) {
      FUZZ_CHECK(R == EFI_ALREADY_STARTED && OnlyTheTplLook(Rec), "OpenLog with a log open");
    } else if (Tpl <= TPL_CALLBACK && BadName && Untouched) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && OnlyTheTplLook(Rec), "OpenLog of no name");
    } else if (Tpl > TPL_CALLBACK || Rec.HandingOff) {
      // A notification between a loader's two ExitBootServices may not
      // change the map with a new log either.
      FUZZ_CHECK(R == EFI_UNSUPPORTED, "OpenLog above TPL_CALLBACK or in a hand-off is unsupported");
      FUZZ_CHECK(OwnCallsOnly(Rec, {Fn::RaiseTPL, Fn::RestoreTPL}), "OpenLog above TPL_CALLBACK touches nothing");
      FUZZ_CHECK(gLogger.LogFile == Rec.Log, "OpenLog above TPL_CALLBACK opens nothing");
    } else if (!Rec.LogOpen && !Rec.Interrupted && R == kAllOnes) {
      // Or a volume's failure was all ones itself.
      size_t Refused = 0;
      for (size_t I : OwnCalls(Rec)) {
        const Call &C = Fw.Calls()[I];
        Refused += C.Which == Fn::LocateHandleBuffer && C.Result != EFI_SUCCESS;
        if (C.Which != Fn::LocateHandleBuffer && C.Result == kAllOnes) Refused = 3;
      }
      FUZZ_CHECK(Refused >= 3 && gLogger.LogFile == nullptr, "all ones only when the volumes could not be listed");
    }
    FUZZ_CHECK(R != EFI_SUCCESS || gLogger.LogFile != nullptr || Rec.LogTouched,
               "OpenLog succeeds only with a log open");
    // A log that a notification opened meanwhile leaves this open's own
    // result standing: a failure, or EFI_ALREADY_STARTED when it gave its
    // file up.
    if (gLogger.LogFile != nullptr && !Rec.LogOpen && !BadName && Tpl <= TPL_CALLBACK &&
        !(Rec.Interrupted && R != EFI_SUCCESS)) {
      FUZZ_CHECK(R == EFI_SUCCESS, "a log opened means success");
      FileKey Target;
      UINT64 Position = 0;
      FUZZ_CHECK(Fw.DescribeFile(gLogger.LogFile, &Target.first, &Target.second, &Position), "the log is an open file");
      FUZZ_CHECK(Rec.Interrupted || Target.second == Name, "the log has the name asked for");
      FUZZ_CHECK(Rec.Interrupted || Position == Fw.Vol(Target.first).Files[Target.second].size(),
                 "an existing log is appended to");
    }
    if (R == EFI_SUCCESS && gLogger.LogFile != nullptr) Opened = true;
    if (R == EFI_SUCCESS && Name != nullptr) {
      int Volume = -1;
      for (size_t I : OwnCalls(Rec, Fn::Read))
        if (Fw.Calls()[I].Result != EFI_SUCCESS) Volume = Fw.Calls()[I].Volume;
      // A notification may have written to the log and closed it before
      // this returned: success still says the file is this open's own, of
      // the name asked for, and its queue went where the log ended.
      FileKey Target;
      if (!LogTarget(&Target)) Target = {static_cast<size_t>(Volume), Name};
      // Where the log ended when it was opened: a notification may have written to it since.
      if (Volume >= 0) Logs[Target].Unread.insert(SizesBefore[Target]);
    }
  }

  void CallSetAutoFlush(const LOGGER_PROTOCOL *Api, UINT8 Enable, bool IsNested, EFI_TPL Tpl) {
    const size_t Index = Open(Kind::SetAutoFlush, IsNested, Tpl);
    const UINT8 Old = gLogger.AutoFlush;
    const EFI_STATUS R = Api->SetAutoFlush(Enable);
    Close(Index, R);
    const Record &Rec = Records[Index];
    if (RefusedForHandOff(Rec)) return;
    FUZZ_CHECK(OnlyTheTplLook(Rec), "SetAutoFlush calls nothing but the look at its caller's TPL");
    // Texts waiting for the periodic flush are due now, but no call writes
    // them until the next one.
    if (R == EFI_SUCCESS && Enable != 0 && gLogger.Queue.Used != gLogger.Queue.Head) DrainMayLag = true;
    if (Rec.LogTouched) return;  // a notification right after the look opened or closed a log
    if (Rec.LogOpen) {
      FUZZ_CHECK(R == EFI_SUCCESS && gLogger.AutoFlush == Enable, "SetAutoFlush with a log stores the byte");
    } else {
      FUZZ_CHECK(R == EFI_NOT_READY && gLogger.AutoFlush == Old, "SetAutoFlush with no log changes nothing");
    }
  }

  void CallWriteLog(const LOGGER_PROTOCOL *Api, const std::string &T, bool Null, bool IsNested, EFI_TPL Tpl) {
    const size_t Index = Open(Kind::WriteLog, IsNested, Tpl);
    Records[Index].Text = T;
    Records[Index].Line = LineOf(T);
    Records[Index].Null = Null;
    const EFI_STATUS R = Api->WriteLog(Null ? nullptr : Exact(T).get());
    Close(Index, R);
    Record &Rec = Records[Index];
    Rec.Status = R;
    if (RefusedForHandOff(Rec)) return;
    if (Null || T.empty()) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && OnlyTheTplLook(Rec), "WriteLog of no text");
      return;
    }
    CheckText(Index);
  }

  // A small format with the text (made printable: the formatter has its
  // own fuzzer) and a number; now and then flags it does not know.
  void CallWriteFormatted(const std::string &T, UINT8 How, bool IsNested, EFI_TPL Tpl) {
    const FORMAT_CASE &F = kFormats[How % 3];
    const UINT32 Flags = (How / 3) % 4 == 3 ? 2u : (How / 3) % 2;
    const UINT64 Number = How * 1000003ull;
    std::string Arg;
    for (char C : T) Arg.push_back(C >= 0x20 && C < 0x7f ? C : '.');
    std::string Line = F.Render(Arg, Number);
    const bool Cut = Line.size() > LOGGER_LINE_MAX;
    if (Cut) Line.resize(LOGGER_LINE_MAX);
    const size_t Index = Open(Kind::WriteFormatted, IsNested, Tpl);
    Records[Index].Text = Line;
    Records[Index].Line = LineOf(Line);
    Records[Index].Cut = Cut;
    const std::unique_ptr<char[]> Text = Exact(Arg);
    const EFI_STATUS R = F.NumberFirst ? gLoggerExProtocol.WriteFormatted(Flags, F.Format, Number, Text.get())
                                       : gLoggerExProtocol.WriteFormatted(Flags, F.Format, Text.get(), Number);
    Close(Index, R);
    Record &Rec = Records[Index];
    if (RefusedForHandOff(Rec)) return;
    if (Flags > 1 || Line.empty()) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && OnlyTheTplLook(Rec), "WriteFormatted of unknown flags or no line");
      return;
    }
    FUZZ_CHECK(!Cut || R != EFI_SUCCESS, "a line cut short says so");
    Rec.CutWarned = Cut && R == EFI_WARN_BUFFER_TOO_SMALL;
    Rec.Status = Rec.CutWarned ? EFI_SUCCESS : R;
    CheckText(Index);
  }

  // What a call with a text did, WriteLog's or WriteFormatted's; its status
  // is checked when the step is replayed.
  void CheckText(size_t Index) {
    Record &Rec = Records[Index];
    const EFI_STATUS R = Rec.Status;
    const std::vector<size_t> Own = OwnCalls(Rec);
    FUZZ_CHECK(Own.size() > 2 && Fw.Calls()[Own[0]].Which == Fn::RaiseTPL &&
                   Fw.Calls()[Own[1]].Which == Fn::RestoreTPL && Fw.Calls()[Own[2]].Which == Fn::OutputString,
               "a text is echoed first, once its caller's TPL is known");
    FUZZ_CHECK(R != EFI_SUCCESS || Rec.Taken, "success only for a text a log took");
    const bool MustQueue = Rec.Busy || Rec.Tpl > TPL_CALLBACK;
    if (MustQueue)
      FUZZ_CHECK(OwnCallsOnly(Rec, {Fn::OutputString, Fn::RaiseTPL, Fn::RestoreTPL, Fn::SignalEvent}),
                 "a caller that cannot write touches no file");
    if (!Rec.Taken && R == EFI_NOT_READY && (!Rec.LogOpen || Rec.LogTouched)) {
      FUZZ_CHECK(OwnCallsOnly(Rec, {Fn::OutputString, Fn::RaiseTPL, Fn::RestoreTPL}), "no log, no write");
      return;
    }
    FUZZ_CHECK(Rec.LogOpen || Rec.LogTouched, "a text with no log is not ready");
    if (Rec.LogTouched) CountsKnown = false;
    if (MustQueue) {
      FUZZ_CHECK(R == (Rec.Taken ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES),
                 "a caller that cannot write queues its text, or finds no room");
      if (!Rec.Taken) {
        FUZZ_CHECK(!Rec.HasQueue || QUEUE_BYTES - gLogger.Queue.Used < Rec.Line.size(),
                   "a text is refused only when it does not fit");
        FUZZ_CHECK(OwnCalls(Rec, Fn::SignalEvent).empty(), "a refused text signals nothing");
        OpenRefused += LineFeedsFrom(Rec.Line, 0);
      } else if (!Rec.Busy && gLogger.DrainEvent == nullptr) {
        DrainMayLag = true;  // no drain event, and no holder to write it on its way out
      }
      return;
    }
    Rec.Reports = true;
    if (!Rec.AutoFlush && !Rec.AutoFlushTouched)
      FUZZ_CHECK(OwnCalls(Rec, Fn::Flush).empty(), "no flush with auto-flush off");
    if (!Rec.Taken) {
      // A line left open that could not be ended: the text is not written,
      // and the failure to end the line is its status.
      bool Ended = false;
      for (size_t I : Own) Ended = Ended || (EndsALine(Fw.Calls()[I]) && Effective(Fw.Calls()[I]) == R);
      FUZZ_CHECK(R != EFI_SUCCESS && Ended, "a text not taken fails with the line before it that could not be ended");
      OpenRefused += LineFeedsFrom(Rec.Line, 0);
      return;
    }
    Piece &P = Logs[Rec.PieceLog].Pieces[Rec.PieceIndex];
    if (!Rec.Queued) {
      // Written by its own call: then its line feed when it lacks one.
      bool Failed = Effective(Fw.Calls()[Rec.TakeAt]) != EFI_SUCCESS;
      bool FeedLanded = false;
      if (Rec.Text.back() != '\n' && P.Fate == Piece::Landed) {
        size_t Feed = SIZE_MAX;
        for (size_t I : Own)
          if (I > Rec.TextEnd() && Fw.Calls()[I].Which == Fn::Write && !Fw.Calls()[I].FromPool) {
            Feed = I;
            break;
          }
        FUZZ_CHECK(Feed != SIZE_MAX && EndsALine(Fw.Calls()[Feed]), "a line feed ends a text written by itself");
        if (StoredBytes(Fw.Calls()[Feed]) != 1) P.Fate = Piece::AtRisk;
        FeedLanded = StoredBytes(Fw.Calls()[Feed]) == 1;
        Failed = Failed || Effective(Fw.Calls()[Feed]) != EFI_SUCCESS;
      }
      // The lines that did not reach the file whole: those past what its
      // Write stored, and its own when its line feed did not land.
      if (Failed)
        OpenRefused += LineFeedsFrom(Rec.Text, Rec.OwnStored) + (Rec.Text.back() != '\n' && !FeedLanded ? 1 : 0);
    }
    // A cut line's warning may stand for a write that warned the same and
    // was not flushed.
    bool WarnedAlike = false;
    for (size_t I = Rec.From; Rec.CutWarned && I < Rec.To; ++I) {
      const Call &C = Fw.Calls()[I];
      WarnedAlike = WarnedAlike || ((C.Which == Fn::Write || C.Which == Fn::Flush) && C.Result == Rec.Result);
    }
    if (Rec.AutoFlush && !Rec.AutoFlushTouched && R == EFI_SUCCESS && !WarnedAlike) {
      // A notification's FlushLog may have written it in a batch that
      // failed, and reported that itself.
      FUZZ_CHECK(P.Fate != Piece::Waiting, "with auto-flush on, a text is written when its call returns");
      bool Flushed = P.Fate == Piece::AtRisk;
      for (size_t I = P.LandedAt + 1; I < Rec.To; ++I)
        Flushed = Flushed || (Fw.Calls()[I].Which == Fn::Flush && Fw.Calls()[I].Result == EFI_SUCCESS);
      // Or a notification's CloseLog wrote it and closed the log (one a
      // notification may have opened meanwhile): a Close flushes what it
      // held, and one that failed was reported, once, to the CloseLog that
      // made it.
      for (const Record &Other : Records)
        if (Other.What == Kind::CloseLog)
          for (size_t I : OwnCalls(Other, Fn::Close)) Flushed = Flushed || (I > P.LandedAt && I < Rec.To);
      FUZZ_CHECK(Flushed, "with auto-flush on, a text is flushed when its call returns");
    }
  }

  // Query, with room, a short buffer or none: what it tells of the log is
  // what the model counted.
  void DoQuery(UINT8 How) {
    const size_t Index = Open(Kind::Query, false, StepTpl());
    LOGGER_LOG_INFO Info;
    std::memset(&Info, 0xA5, sizeof Info);
    // Short: below the first revision's record, which any caller has room for.
    UINT64 Size = How % 4 == 1 ? LOGGER_LOG_INFO_REVISION_1_SIZE - 1 : sizeof Info;
    const EFI_STATUS R = gLoggerExProtocol.Query(How % 4 == 2 ? nullptr : &Size, How % 4 == 3 ? nullptr : &Info);
    Close(Index, R);
    const Record &Rec = Records[Index];
    if (RefusedForHandOff(Rec)) return;
    if (How % 4 >= 2) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && OnlyTheTplLook(Rec), "Query without a size or a buffer");
      return;
    }
    FUZZ_CHECK(Size == sizeof Info, "Query tells the size it needs");
    if (How % 4 == 1) {
      FUZZ_CHECK(R == EFI_BUFFER_TOO_SMALL && OnlyTheTplLook(Rec), "Query with a short buffer");
      return;
    }
    FUZZ_CHECK(R == EFI_SUCCESS, "Query answers");
    // What ran after its picture was taken changed what the model counts.
    if (Rec.Interrupted) return;
    FileKey Key;
    const bool Open = LogTarget(&Key);
    FUZZ_CHECK((Info.Open != 0) == Open, "Query tells whether a log is open");
    if (!Open) {
      FUZZ_CHECK(Info.Written == 0 && Info.Waiting == 0 && Info.Refused == 0 && Info.FileName[0] == 0,
                 "with no log, Query tells nothing");
      return;
    }
    Trace(1, "query: written %llu (model %llu), waiting %llu (%zu), refused %llu (%llu%s), flushed %d",
          static_cast<unsigned long long>(Info.Written), static_cast<unsigned long long>(OpenWritten),
          static_cast<unsigned long long>(Info.Waiting), static_cast<size_t>(ModelWaiting()),
          static_cast<unsigned long long>(Info.Refused), static_cast<unsigned long long>(OpenRefused),
          CountsKnown ? "" : ", unknown", Info.Flushed);
    FUZZ_CHECK(Info.Written == OpenWritten, "Query's bytes written are what the log's Writes stored");
    FUZZ_CHECK(Info.Waiting == ModelWaiting(), "Query's bytes waiting are the texts that wait");
    if (CountsKnown)
      FUZZ_CHECK(Info.Refused == OpenRefused, "Query's refused texts are those refused or lost with a failed write");
    FUZZ_CHECK((Info.Flushed != 0) == (!Unflushed && Info.Waiting == 0),
               "Query's flushed: nothing written since the last flush, and nothing waits");
    FUZZ_CHECK(std::u16string(Info.FileName) == Key.second, "Query tells the log's name");
    FUZZ_CHECK((Info.OnOwnVolume != 0) == (Key.first == OwnVolume), "Query tells whether the log is on the own volume");
  }

  void CallFlushLog(const LOGGER_PROTOCOL *Api, bool IsNested, EFI_TPL Tpl) {
    const size_t Index = Open(Kind::FlushLog, IsNested, Tpl);
    const size_t Stalls = Fw.Stalls.size();
    const EFI_STATUS R = Api->FlushLog();
    Close(Index, R);
    CheckFlushOrClose(Records[Index], Fw.Stalls.size() - Stalls);
  }

  void CallCloseLog(const LOGGER_PROTOCOL *Api, bool IsNested, EFI_TPL Tpl) {
    const size_t Index = Open(Kind::CloseLog, IsNested, Tpl);
    const size_t Stalls = Fw.Stalls.size();
    const EFI_STATUS R = Api->CloseLog();
    Close(Index, R);
    CheckFlushOrClose(Records[Index], Fw.Stalls.size() - Stalls);
    if (!OwnCalls(Records[Index], Fn::Close).empty()) Closed = true;
  }

  // A flush or close that found the log closed by a notification after its
  // look at the TPL. Not one whose own Flush or Close failed with
  // EFI_NOT_READY: that status is the firmware's.
  bool ClosedMeanwhile(const Record &R) const {
    return R.LogTouched && R.Result == EFI_NOT_READY && OwnCalls(R, Fn::Flush).empty() &&
           OwnCalls(R, Fn::Close).empty();
  }

  void CheckFlushOrClose(const Record &Rec, size_t Stalls) {
    const EFI_STATUS R = Rec.Result;
    const bool IsClose = Rec.What == Kind::CloseLog;
    if (RefusedForHandOff(Rec)) {
      FUZZ_CHECK(Stalls == 0, "refused without a wait");
    } else if (!Rec.LogOpen && !Rec.LogTouched && Rec.Tpl <= TPL_CALLBACK) {
      FUZZ_CHECK(R == EFI_NOT_READY && OnlyTheTplLook(Rec), "flush or close with no log");
    } else if (Rec.Tpl > TPL_CALLBACK) {
      FUZZ_CHECK(R == EFI_UNSUPPORTED, "flush or close above TPL_CALLBACK is unsupported");
      FUZZ_CHECK(Stalls == 0 && OwnCallsOnly(Rec, {Fn::RaiseTPL, Fn::RestoreTPL}),
                 "flush or close above TPL_CALLBACK returns at once and touches nothing");
      FUZZ_CHECK(gLogger.LogFile == Rec.Log, "flush or close above TPL_CALLBACK keeps the log");
    } else if (ClosedMeanwhile(Rec)) {
      // A notification right after the look at the TPL closed the log.
      FUZZ_CHECK(OnlyTheTplLook(Rec), "a log closed meanwhile leaves nothing to flush or close");
    } else if (Rec.Busy) {
      // The holder is the code the caller interrupted: waiting could not end.
      FUZZ_CHECK(R == EFI_ACCESS_DENIED, "flush or close refuses at once while the flag is taken");
      FUZZ_CHECK(Stalls == 0 && OwnCallsOnly(Rec, {Fn::RaiseTPL, Fn::RestoreTPL}), "refusing touches nothing");
      FUZZ_CHECK(gLogger.LogFile == Rec.Log, "refusing keeps the log");
    } else {
      FUZZ_CHECK(OwnCalls(Rec, Fn::Stall).empty(), "a free flag is taken at once");
      const std::vector<size_t> Flushes = OwnCalls(Rec, Fn::Flush);
      const std::vector<size_t> Closes = OwnCalls(Rec, Fn::Close);
      FUZZ_CHECK(!Flushes.empty(), "flush and close flush");
      if (IsClose) {
        FUZZ_CHECK(Closes.size() == 1 && Flushes[0] < Closes[0], "CloseLog flushes, then closes");
        // After its Close it writes (and with auto-flush flushes) only what
        // a log opened meanwhile queued.
        for (size_t I : OwnCalls(Rec))
          if (I > Closes[0] && (Fw.Calls()[I].Which == Fn::Write || Fw.Calls()[I].Which == Fn::Flush))
            FUZZ_CHECK(Rec.LogTouched, "CloseLog writes the queue before closing");
        FUZZ_CHECK(Flushes.size() == 1 || Flushes[1] > Closes[0], "CloseLog flushes once before closing");
        FUZZ_CHECK(gLogger.LogFile == nullptr || Rec.LogTouched, "the log is closed whatever Close returned");
        UINT64 Position = 0;
        FileKey Target;
        FUZZ_CHECK(!Fw.DescribeFile(Rec.Log, &Target.first, &Target.second, &Position), "the log's handle is closed");
      } else {
        FUZZ_CHECK(Closes.empty() && (gLogger.LogFile == Rec.Log || Rec.LogTouched), "FlushLog keeps the log");
        // What was taken before it is in the file before its Flush.
        FileKey Key;
        if (!Rec.LogTouched && LogTarget(&Key))
          for (const Piece &P : Logs[Key].Pieces)
            if (P.Hi <= Rec.OrdinalAtBegin)
              FUZZ_CHECK(P.Fate != Piece::Waiting && (P.Fate != Piece::Landed || P.LandedAt < Flushes[0]),
                         "FlushLog writes every text taken before it, then flushes");
      }
      for (size_t I : OwnCalls(Rec, Fn::Write))
        FUZZ_CHECK(Fw.Calls()[I].FromPool || EndsALine(Fw.Calls()[I]), "flush and close write only the queue");
    }
  }

  // --- the top-level steps ----------------------------------------------------

  EFI_TPL StepTpl() const { return Raised ? TPL_CALLBACK : TPL_APPLICATION; }

  void DoOpenLog(const CHAR16 *Name) { CallOpenLog(Fw.InstalledProtocol(), Name, false, StepTpl()); }
  void DoSetAutoFlush(UINT8 Enable) { CallSetAutoFlush(Fw.InstalledProtocol(), Enable, false, StepTpl()); }
  void DoWriteLog(const std::string &T, bool Null) { CallWriteLog(Fw.InstalledProtocol(), T, Null, false, StepTpl()); }
  void DoFlushLog() { CallFlushLog(Fw.InstalledProtocol(), false, StepTpl()); }
  void DoCloseLog() { CallCloseLog(Fw.InstalledProtocol(), false, StepTpl()); }

  void Load() {
    fake::ResetDriverState();
    Deferred = {EFI_SUCCESS};
    DeferredUnknown = false;
    Unflushed = false;
    SeenHead = SeenUsed = 0;
    ++Epoch;
    const size_t Index = Open(Kind::Load, false, TPL_APPLICATION);
    LoadFrom = Records[Index].From;
    LastLoad = LoadFrom;
    const EFI_STATUS R = fake::StartDriver(Fw);
    LoadFrom = SIZE_MAX;
    Close(Index, R);
    const Record &Rec = Records[Index];
    // The first of the steps that count failing decides the result.
    EFI_STATUS Expected = EFI_SUCCESS;
    for (size_t I : OwnCalls(Rec)) {
      const Call &C = Fw.Calls()[I];
      const bool Counts = C.Which == Fn::HandleProtocol || C.Which == Fn::OpenVolume ||
                          C.Which == Fn::InstallProtocolInterface;
      if (Counts && C.Result != EFI_SUCCESS) {
        Expected = C.Result;
        break;
      }
    }
    const std::vector<size_t> Locates = OwnCalls(Rec, Fn::LocateProtocol);
    FUZZ_CHECK(!Locates.empty() && Locates[0] == OwnCalls(Rec)[0], "entry looks for a running copy first");
    if (Stale && Fw.Calls()[Locates[0]].Result == EFI_SUCCESS) {
      FUZZ_CHECK(R == EFI_ALREADY_STARTED, "a copy that finds one installed stays unloaded");
      FUZZ_CHECK(OwnCallsOnly(Rec, {Fn::LocateProtocol, Fn::OutputString}) && Locates.size() == 1,
                 "a copy that stays unloaded touches nothing");
      S = State::NotStarted;
      return;
    }
    FUZZ_CHECK(R == Expected, "entry returns the first failing step's status");
    // A client woken by the installation may already have opened a log.
    S = R != EFI_SUCCESS ? State::NotStarted : gLogger.LogFile != nullptr ? State::LogOpen : State::Ready;
    if (S == State::LogOpen) Opened = true;
    if (R != EFI_SUCCESS) Closed = true;
  }

  void DoSecondCopy() {
    // The first LocateProtocol of this entry finds the running copy.
    Fw.FailNth(Fn::LocateProtocol, Fw.CallCount(Fn::LocateProtocol) + 1, EFI_SUCCESS);
    const DriverState Kept = DriverState::Now();
    const size_t Index = Open(Kind::SecondCopy, false, TPL_APPLICATION);
    const EFI_STATUS R = fake::StartDriver(Fw);
    Close(Index, R);
    const Record &Rec = Records[Index];
    FUZZ_CHECK(R == EFI_ALREADY_STARTED, "a second copy refuses to start");
    FUZZ_CHECK(
        OwnCallsOnly(Rec, {Fn::LocateProtocol, Fn::OutputString}) && OwnCalls(Rec, Fn::LocateProtocol).size() == 1,
        "a second copy says so and touches nothing else");
    if (!Rec.Interrupted) FUZZ_CHECK(Kept == DriverState::Now(), "a second copy leaves the running one as it was");
  }

  void DoUnload() {
    const size_t Index = Open(Kind::Unload, false, StepTpl());
    InUnload = true;
    const EFI_STATUS R = Fw.LoadedImage().Unload(Fw.ImageHandle());
    InUnload = false;
    Close(Index, R);
    const Record &Rec = Records[Index];
    const std::vector<size_t> Opens = OwnCalls(Rec, Fn::OpenProtocol);
    const std::vector<size_t> Uninstalls = OwnCalls(Rec, Fn::UninstallProtocolInterface);
    if (R == EFI_ACCESS_DENIED && Opens.empty()) {
      // The guard over the log's disk could not tell that the disk still
      // carries the record it patched: the image stays, its log closed.
      bool Unsure = false;
      for (size_t I : OwnCalls(Rec, Fn::HandleProtocol)) Unsure = Unsure || Fw.Calls()[I].Result != EFI_SUCCESS;
      FUZZ_CHECK(Unsure && gLogger.Guard.Record != nullptr, "unload refused only while the guard cannot let go");
      FUZZ_CHECK(gLogger.LogFile == nullptr, "unload closes the log");
      Closed = Closed || Rec.LogOpen;
      return;
    }
    FUZZ_CHECK(Opens.size() == 1, "unload looks the interface up once");
    FUZZ_CHECK(gLogger.LogFile == nullptr, "unload closes the log");
    FUZZ_CHECK(OwnCalls(Rec, Fn::Flush).empty(), "unload does not flush");
    for (size_t I : OwnCalls(Rec, Fn::Write))
      FUZZ_CHECK(Fw.Calls()[I].FromPool || EndsALine(Fw.Calls()[I]), "unload writes only the queue");
    if (EFI_ERROR(Fw.Calls()[Opens[0]].Result)) {
      FUZZ_CHECK(R == Fw.Calls()[Opens[0]].Result && Uninstalls.empty(), "unload stops at a failed lookup");
    } else {
      // The second interface goes first; an error stops there, and a
      // warning comes back unless the first interface's uninstall has one.
      FUZZ_CHECK(!Uninstalls.empty() && Uninstalls.size() <= 2, "unload uninstalls the two interfaces");
      const EFI_STATUS Second = Fw.Calls()[Uninstalls[0]].Result;
      const EFI_STATUS First = Uninstalls.size() == 2 ? Fw.Calls()[Uninstalls[1]].Result : Second;
      FUZZ_CHECK(Uninstalls.size() == (EFI_ERROR(Second) ? 1u : 2u), "an error stops the unload at once");
      FUZZ_CHECK(R == (First == EFI_SUCCESS ? Second : First), "unload returns the uninstall status");
    }
    Closed = Closed || Rec.LogOpen;
    if (!EFI_ERROR(R)) S = State::Withdrawn;
  }

  void DoFireTimers() {
    const bool Armed = Fw.ArmedTimers() > 0;
    const bool Log = gLogger.LogFile != nullptr;
    const bool Waiting = gLogger.Queue.Used != gLogger.Queue.Head;
    const bool WasUnflushed = Unflushed;
    EFI_FILE_PROTOCOL *const Before = gLogger.LogFile;
    const uint64_t Taken = Ordinal;
    const size_t From = Fw.Calls().size();
    const size_t Stalls = Fw.Stalls.size();
    Fw.FireTimers();
    Trace(0, "timers fired");
    TraceCalls();
    FUZZ_CHECK(Fw.Stalls.size() == Stalls, "the periodic flush never waits");
    size_t Flushes = 0;
    bool Files = false;
    // The first Write takes what waited in the queue (texts queued while the
    // timer runs may go out after its flush: the next period flushes them).
    bool Stored = false;
    bool FirstWrite = true;
    for (size_t I = From; I < Fw.Calls().size(); ++I) {
      const Fn F = Fw.Calls()[I].Which;
      Flushes += F == Fn::Flush && Fw.Calls()[I].Depth == 1;
      if (F == Fn::Write && FirstWrite) Stored = Waiting && StoredBytes(Fw.Calls()[I]) > 0;
      FirstWrite = FirstWrite && F != Fn::Write;
      Files = Files || F == Fn::Write || F == Fn::Flush || F == Fn::Close || F == Fn::Open;
    }
    if (!Armed) FUZZ_CHECK(Fw.Calls().size() == From, "no timer, no call");
    if (Armed && Log && !Raised && (WasUnflushed || Stored))
      FUZZ_CHECK(Flushes >= 1, "unflushed text is flushed within the period");
    if (Armed && Log && !Raised && gLogger.LogFile == Before)
      FUZZ_CHECK(!WaitsFrom(Taken), "the periodic flush writes what waited");
    if (Armed && (!Log || (!WasUnflushed && !Waiting)) && Fw.Calls().size() > From)
      FUZZ_CHECK(!Files, "nothing unflushed, no file call");
  }

  void DoExitBootServices(UINT8 How) {
    Fw.SignalBeforeExitGroup = (How & 1) != 0;
    Fw.FileCallsAllocate = (How & 2) != 0;
    Fw.DisksStopBeforeExitNotifications = (How & 4) != 0;
    const bool Started = S == State::Ready || S == State::LogOpen;
    const bool Hooked = Started && Fw.BootServices()->ExitBootServices == &ExitBootServicesHook;
    const bool Log = gLogger.LogFile != nullptr;
    Finishing = true;
    const EFI_STATUS R = Fw.ExitBootServices();
    Trace(0, "ExitBootServices -> 0x%llx after %d call(s) (before-exit group %s)", static_cast<unsigned long long>(R),
          Fw.ExitCalls(), Fw.SignalBeforeExitGroup ? "signalled" : "not signalled");
    TraceCalls();
    FUZZ_CHECK(Fw.Tpl == TPL_APPLICATION, "ExitBootServices leaves the TPL as it was");
    // A loader that gives up stays in boot services with the log closed;
    // what follows is left to the host tests.
    if (R != EFI_SUCCESS) {
      if (Log && gLogger.LogFile == nullptr) Closed = true;  // for the hand-off
      Over = true;
      if (Started) S = State::Exited;
      return;
    }
    const bool Told = Hooked || gLogger.ExitEvent != nullptr;
    if (Started) FUZZ_CHECK((gLogger.BootServicesGone != 0) == Told, "the driver knows boot services are gone");
    // The OS may reuse the image's memory: no reset may call into it, unless
    // the firmware refused to let the function go.
    if (Started && Told) {
      FUZZ_CHECK(gLogger.ResetNotify == nullptr, "ExitBootServices withdraws the reset function");
      FUZZ_CHECK(Fw.ResetFunctions() <= RefusedUnregisters(), "no reset function of the driver after ExitBootServices");
    }
    const bool Finishes = Hooked || (gLogger.BeforeExitEvent != nullptr && Fw.SignalBeforeExitGroup);
    if (Log && Finishes) {
      FUZZ_CHECK(gLogger.LogFile == nullptr, "ExitBootServices closes the log");
      Closed = true;
    }
    // A driver that was not told cannot know; nothing it does afterwards
    // can be judged.
    if (!Started || !Told) Over = true;
    S = Started ? State::Exited : S;
  }

  void DoInstallReset() {
    ResetInstalled = true;
    Fw.InstallResetNotification();
    Trace(0, "reset notification installed");
  }

  void DoReset(EFI_RESET_TYPE Type) {
    const size_t Registered = Fw.ResetFunctions();
    EFI_FILE_PROTOCOL *const Log = gLogger.LogFile;
    Finishing = true;
    Fw.ResetSystem(Type);
    Trace(0, "reset %d", static_cast<int>(Type));
    TraceCalls();
    FUZZ_CHECK(Fw.ResetFunctions() == Registered, "the reset function stays registered");
    if (Registered > 0 && Log != nullptr) {
      // A client may open another before the machine goes; this one is done.
      FileKey Target;
      UINT64 Position = 0;
      FUZZ_CHECK(!Fw.DescribeFile(Log, &Target.first, &Target.second, &Position), "a reset closes the log");
      Closed = true;
    }
    Over = true;  // the machine is gone
  }

  // --- after each step ------------------------------------------------------

  void BeginStep() {
    Records.clear();
    Active.clear();
    StepFrom = Fw.Calls().size();
    SizesBefore.clear();
    for (size_t V = 0; V < Fw.VolumeCount(); ++V)
      for (const auto &[Name, Content] : Fw.Vol(V).Files) SizesBefore[{V, Name}] = Content.size();
    Opened = Closed = Finishing = false;
    Before = S;
  }

  void EndStep() {
    FUZZ_CHECK(Active.empty(), "every call returned");
    TraceCalls();
    Replay();
    if (S != State::Withdrawn && S != State::Exited && S != State::NotStarted)
      S = gLogger.LogFile != nullptr ? State::LogOpen : State::Ready;
    CheckState();
  }

  // PROTOCOL_FUZZ_TRACE=calls also prints each step's firmware calls.
  void TraceCalls() {
    static const bool On = std::getenv("PROTOCOL_FUZZ_TRACE") != nullptr &&
                           std::strcmp(std::getenv("PROTOCOL_FUZZ_TRACE"), "calls") == 0;
    if (!On) return;
    for (size_t I = std::max(StepFrom, Traced); I < Fw.Calls().size(); ++I) {
      Traced = I + 1;
      const Call &C = Fw.Calls()[I];
      std::fprintf(stderr, "    #%zu %*s%s -> 0x%llx", I, static_cast<int>(2 * C.Depth), "", fake::FnName(C.Which),
                   static_cast<unsigned long long>(C.Result));
      if (C.Which == Fn::Write)
        std::fprintf(stderr, " (%zu of %zu at %llu%s)", static_cast<size_t>(C.Bytes), static_cast<size_t>(C.Asked),
                     static_cast<unsigned long long>(C.Offset), C.FromPool ? ", queue" : "");
      std::fputc('\n', stderr);
    }
  }

  // The step's calls in order: where each Write to a log stopped short, no
  // text on a line a failed Write left open, and each status against the
  // failures that the calls before it left unreported.
  void Replay() {
    const size_t To = Fw.Calls().size();
    std::vector<int> Owner(To - StepFrom, -1);
    for (size_t R = 0; R < Records.size(); ++R)
      for (size_t I : OwnCalls(Records[R])) Owner[I - StepFrom] = static_cast<int>(R);
    for (Record &R : Records) Analyse(R);

    std::vector<Record *> Windows;  // texts whose status may be made by now
    for (size_t I = StepFrom; I < To; ++I) {
      const Call &C = Fw.Calls()[I];
      if (C.Which == Fn::Write && C.Bytes < C.Asked)
        Logs[{static_cast<size_t>(C.Volume), C.File}].Cuts.insert(C.Offset + C.Bytes);
      // Texts dropped with a batch that stopped short follow the line feed
      // that ended its last line.
      if (EndsALine(C) && StoredBytes(C) == 1) {
        auto &Cuts = Logs[{static_cast<size_t>(C.Volume), C.File}].Cuts;
        if (Cuts.count(C.Offset)) Cuts.insert(C.Offset + 1);
      }
      if (C.Which == Fn::Write && StoredBytes(C) > 0 && C.Volume >= 0 && !EndsALine(C)) {
        const std::string &Content = Fw.Vol(static_cast<size_t>(C.Volume)).Files[C.File];
        const LogModel &M = Logs[{static_cast<size_t>(C.Volume), C.File}];
        FUZZ_CHECK(C.Offset == 0 || Content[C.Offset - 1] == '\n' || M.Unread.count(C.Offset),
                   "no text lands on a line a failed Write left open");
      }
      const int O = Owner[I - StepFrom];
      Record *R = O >= 0 ? &Records[static_cast<size_t>(O)] : nullptr;
      if (C.Which == Fn::SignalEvent && EFI_ERROR(C.Result)) DrainMayLag = true;
      if ((C.Which == Fn::Write || C.Which == Fn::Flush) && Effective(C) != EFI_SUCCESS) {
        const Blamed B = Blame(C, I, R);
        if (B == Blamed::Queue) {
          Note(Deferred, Effective(C));
          for (Record *W : Windows) Note(W->Branch, Effective(C));
        }
        if (B == Blamed::Either) DeferredUnknown = true;
      }
      // Unload closes the log for good: nothing is left to report.
      if (R != nullptr && R->What == Kind::Unload && I == OwnCalls(*R).back() && !R->Busy) Forget();
      if (R != nullptr && R->ReportAt == I) Report(*R, Windows);
      if (R != nullptr && R->WindowFrom != SIZE_MAX && I >= R->WindowFrom) {
        if (I == R->WindowFrom) {
          if (!Windows.empty()) DeferredUnknown = true;  // two at once: whose report took what is not told
          Windows.push_back(R);
        }
        if (R->Own == EFI_SUCCESS && (Deferred.count(R->Status) || (R->CutWarned && Deferred.count(R->Result))))
          R->Branch.insert(EFI_SUCCESS);
        if (I == R->WindowTo) EndWindow(*R, Windows);
      }
    }
    if (Finishing) Forget();
  }

  // Whose failure a failed Write or Flush is: the caller's own status, one
  // a later call reports, nobody's, or the calls do not tell.
  enum class Blamed { Own, Queue, Nobody, Either };
  Blamed Blame(const Call &C, size_t I, const Record *R) const {
    // A last flush before the end has nobody to report to.
    if (R == nullptr) return Finishing && C.Which == Fn::Flush ? Blamed::Nobody : Blamed::Queue;
    const auto In = [I](const std::vector<size_t> &V) { return std::find(V.begin(), V.end(), I) != V.end(); };
    if (In(R->OwnParts)) return Blamed::Own;
    if (In(R->MaybeParts)) return Blamed::Either;
    // CloseLog's Close reports what matters; its flush before is not told.
    if (R->What == Kind::CloseLog && C.Which == Fn::Flush && I < R->ReportAt) return Blamed::Nobody;
    return Blamed::Queue;
  }

  static void Note(std::set<EFI_STATUS> &May, EFI_STATUS Failure) {
    std::set<EFI_STATUS> Next;
    for (EFI_STATUS D : May) Next.insert(Outranking(D, Failure));
    May = std::move(Next);
  }
  void Forget() {
    Deferred = {EFI_SUCCESS};
    DeferredUnknown = false;
  }

  // FlushLog's and CloseLog's status, known at their Flush and Close.
  void Report(const Record &R, const std::vector<Record *> &Windows) {
    std::set<EFI_STATUS> May = Deferred;
    for (const Record *W : Windows) May.insert(W->Branch.begin(), W->Branch.end());
    if (!DeferredUnknown)
      FUZZ_CHECK(R.Own != EFI_SUCCESS ? R.Result == R.Own : May.count(R.Result) > 0,
                 R.What == Kind::FlushLog ? "FlushLog's status: its Flush first, else the first failure not reported"
                                          : "CloseLog's status: its Close first, else the first failure not reported");
    if (R.Own != EFI_SUCCESS && R.What != Kind::CloseLog) return;
    Forget();
    for (Record *W : Windows)
      if (!W->Branch.empty()) W->Branch = {EFI_SUCCESS};
  }

  // A text's status, made somewhere in its window.
  void EndWindow(Record &R, std::vector<Record *> &Windows) {
    Windows.erase(std::find(Windows.begin(), Windows.end(), &R));
    if (R.Own != EFI_SUCCESS) {
      const auto Is = [&R](EFI_STATUS S) { return R.Status == S || (R.CutWarned && R.Result == S); };
      FUZZ_CHECK(Is(R.Own) || Is(R.OwnBefore), "a text's status: its own write's or flush's failure first");
      return;
    }
    if (DeferredUnknown) return;
    FUZZ_CHECK(!R.Branch.empty(), "a text's status: else the first failure a write of the queue left, once");
    Deferred = R.Branch;
    if (!Windows.empty()) DeferredUnknown = true;
  }

  // A record's own status and the calls that make it.
  void Analyse(Record &R) {
    if (R.What == Kind::FlushLog || R.What == Kind::CloseLog) {
      // A log a notification opened after the look at the TPL is flushed or
      // closed like one open from the start: its Flush or Close is its own.
      if ((!R.LogOpen && !R.LogTouched) || R.Tpl > TPL_CALLBACK || R.Busy || ClosedMeanwhile(R)) return;
      const Fn Decides = R.What == Kind::FlushLog ? Fn::Flush : Fn::Close;
      const std::vector<size_t> Calls = OwnCalls(R, Decides);
      FUZZ_CHECK(!Calls.empty(), "flush and close call what decides their status");
      R.OwnParts = {Calls[0]};
      R.Own = Effective(Fw.Calls()[Calls[0]]);
      R.ReportAt = Calls[0];
      return;
    }
    if (!IsText(R.What) || !R.Reports) return;
    const std::vector<size_t> Own = OwnCalls(R);
    if (!R.Taken) {
      // Its status is its own failure to end the line before it (see
      // CheckText), but the drains before it tried too: which was its own
      // the calls do not tell.
      for (size_t I : Own)
        if (EndsALine(Fw.Calls()[I]) && Effective(Fw.Calls()[I]) != EFI_SUCCESS) R.MaybeParts.push_back(I);
      return;
    }
    if (!R.Queued) {
      // Written by its own call: the Write, those of a line each after a
      // full volume, the line feed that ends its line (a text without one,
      // or one its Writes cut short), and before it the end of a line left
      // open, which a drain may have written instead (a warning that ended
      // it may be either's).
      R.OwnParts.push_back(R.TakeAt);
      R.OwnParts.insert(R.OwnParts.end(), R.OwnLines.begin(), R.OwnLines.end());
      size_t Before = SIZE_MAX, After = SIZE_MAX;
      for (size_t I : Own) {
        const Call &C = Fw.Calls()[I];
        if (C.Which != Fn::Write || C.FromPool) continue;
        if (I < R.TakeAt) Before = I;
        if (I > R.TextEnd() && After == SIZE_MAX) After = I;
      }
      const bool LeftOpen = R.OwnStored > 0 && R.Text[R.OwnStored - 1] != '\n';
      if (LeftOpen && After != SIZE_MAX) R.OwnParts.push_back(After);
      if (Before != SIZE_MAX && Effective(Fw.Calls()[Before]) != EFI_SUCCESS) {
        R.MaybeParts.push_back(Before);
        R.OwnBefore = Effective(Fw.Calls()[Before]);
        CountsKnown = false;
      }
    }
    for (size_t I : R.OwnParts) R.Own = Outranking(R.Own, Effective(Fw.Calls()[I]));
    // With auto-flush on, the flush after its text is its own; but when a
    // drain after it failed there is none of its own, and a flush is that
    // of what the drain's way out wrote.
    const size_t Written = R.OwnParts.empty() ? R.TakeAt : R.OwnParts.back();
    bool DrainFailed = false;
    for (size_t I : Own) {
      if (I < Written) continue;
      const Call &C = Fw.Calls()[I];
      const bool Part = std::find(R.OwnParts.begin(), R.OwnParts.end(), I) != R.OwnParts.end();
      if (C.Which == Fn::Write && !Part && Effective(C) != EFI_SUCCESS) DrainFailed = true;
      if (C.Which != Fn::Flush || R.Own != EFI_SUCCESS) continue;
      if (DrainFailed) break;
      if (R.AutoFlushTouched) {
        R.MaybeParts.push_back(I);
      } else if (R.AutoFlush) {
        R.OwnParts.push_back(I);
        R.Own = Effective(Fw.Calls()[I]);
      }
      break;
    }
    R.WindowFrom = R.OwnParts.empty() ? R.TakeAt : R.OwnParts.back();
    R.WindowTo = Own.back();
  }

  void CheckState() {
    FUZZ_CHECK(Fw.Tpl == TPL_APPLICATION, "the TPL is restored");
    FUZZ_CHECK(Fw.NotifyDepth() == 0, "no notification is under way between steps");
    FUZZ_CHECK(gLogger.Lock.Busy == 0, "the busy flag is free between calls");
    FUZZ_CHECK(Fw.LivePoolBuffers() == (gLogger.Queue.Bytes != nullptr ? 1u : 0u),
               "every pool buffer is freed by the routine that got it, but the queue");
    FUZZ_CHECK(Fw.BadFrees() == 0, "only pool buffers are freed");
    FUZZ_CHECK(Fw.BadHandleUses() == 0, "no closed or unknown handle is used");
    FUZZ_CHECK(Fw.BadEventUses() == 0, "no closed or unknown event is used");
    const size_t Handles = (gLogger.BootRoot != nullptr) + (gLogger.LogFile != nullptr);
    FUZZ_CHECK(Fw.OpenFileHandles() == Handles, "open handles are the root and the log, nothing else");

    const LOGGER_PROTOCOL *Installed = Fw.InstalledProtocol();
    const size_t Events = DriverState::Now().Events();
    const size_t Registered = gLogger.ResetNotify != nullptr ? 1u : 0u;
    switch (S) {
      case State::NotStarted: {
        FUZZ_CHECK(gLogger.BootRoot == nullptr && gLogger.LogFile == nullptr,
                   "a driver that did not start holds nothing");
        CheckReleased();
        // A warned install is undone; only a firmware that refuses the undo
        // can leave the interface behind.
        bool UndoRefused = false;
        for (size_t I = 0; I < Fw.Calls().size(); ++I)
          if (Fw.Calls()[I].Which == Fn::UninstallProtocolInterface) UndoRefused = EFI_ERROR(Fw.Calls()[I].Result);
        FUZZ_CHECK(Installed == nullptr || UndoRefused, "a driver that did not start is not reachable");
        Stale = Installed != nullptr;
        break;
      }
      case State::Withdrawn:
        FUZZ_CHECK(Installed == nullptr && gLogger.BootRoot == nullptr && gLogger.LogFile == nullptr,
                   "withdrawn holds nothing");
        CheckReleased();
        break;
      case State::Ready:
      case State::LogOpen:
      case State::Exited:
        FUZZ_CHECK(Installed == &gLoggerProtocol, "a started driver is reachable");
        FUZZ_CHECK(gLogger.BootRoot != nullptr, "a started driver keeps its root");
        FUZZ_CHECK(gLogger.Lock.Tpl == TPL_NOTIFY, "the lock works at TPL_NOTIFY");
        FUZZ_CHECK(Fw.LoadedImage().Unload == &LoggerUnload, "unload is hooked");
        if (S != State::Exited) {
          FUZZ_CHECK(Fw.BootServices()->ExitBootServices == &ExitBootServicesHook, "ExitBootServices is hooked");
          FUZZ_CHECK(Fw.BootServicesCrcValid() || CrcRefused(), "the boot services table keeps a valid CRC");
        }
        FUZZ_CHECK(Fw.LiveEvents() == Events, "the events alive are the driver's own");
        FUZZ_CHECK(Fw.ArmedTimers() == (gLogger.FlushTimer != nullptr ? 1u : 0u), "the periodic flush is armed");
        FUZZ_CHECK(Fw.ResetFunctions() >= Registered && Fw.ResetFunctions() <= Registered + RefusedUnregisters(),
                   "the reset function is registered where the driver says");
        if (ResetInstalled && Registered == 0 && S != State::Exited)
          FUZZ_CHECK(gLogger.ResetProtocolEvent != nullptr || RegistrationFailed(),
                     "with the reset notification there, the driver registers or waits for it");
        // The first log brings the queue; it stays until the image goes.
        if (Queue != nullptr) FUZZ_CHECK(gLogger.Queue.Bytes == Queue, "the queue stays with the image");
        Queue = gLogger.Queue.Bytes;
        break;
    }
    if (S == State::LogOpen && Before == State::Ready) FUZZ_CHECK(Opened, "only an open opens a log");
    if (S == State::Ready && Before == State::LogOpen)
      FUZZ_CHECK(Closed, "only a close, an unload or the end closes it");

    const UINTN Waiting = gLogger.Queue.Used - gLogger.Queue.Head;
    if (Waiting == 0) DrainMayLag = false;
    // Texts may wait for the periodic flush while they are few; what is due
    // is written before the step ends, unless the drain event could not run.
    const bool Due = gLogger.AutoFlush != 0 || gLogger.FlushTimer == nullptr || Waiting >= QUEUE_BYTES / 2;
    FUZZ_CHECK(Waiting == 0 || !Due || DrainMayLag, "nothing due waits in the queue once the drain event could run");
    FUZZ_CHECK(Waiting == ModelWaiting(), "what waits in the queue is the texts taken and not written");
    FUZZ_CHECK(Waiting == 0 || gLogger.LogFile != nullptr, "nothing waits in the queue of a closed log");

    // Files that were not there before were made by the driver, empty.
    for (size_t V = 0; V < Fw.VolumeCount(); ++V)
      for (const auto &[Name, Content] : Fw.Vol(V).Files) Logs.try_emplace({V, Name});
    FileKey Open;
    const bool HasOpen = LogTarget(&Open);
    for (const auto &[Key, Model] : Logs) {
      const auto &Files = Fw.Vol(Key.first).Files;
      const auto It = Files.find(Key.second);
      FUZZ_CHECK(It != Files.end(), "a log file is never removed");
      std::string Content = It->second;
      if (HasOpen && Key == Open && Waiting > 0) Content.append(gLogger.Queue.Bytes + gLogger.Queue.Head, Waiting);
      if (!Matcher(Content, It->second.size(), Model).Matches()) TraceLog(Content, It->second.size(), Model);
      FUZZ_CHECK(Matcher(Content, It->second.size(), Model).Matches(),
                 "the log holds each accepted text once, whole, in acceptance order, and nothing else");
    }
  }

  // A log that does not match, and the texts it should hold.
  static void TraceLog(const std::string &Content, size_t FileSize, const LogModel &M) {
    Trace(0, "log (%zu in the file): \"%s\"", FileSize, Escaped(Content).c_str());
    for (const Piece &P : M.Pieces)
      Trace(1, "text \"%s\" taken %llu..%llu, %s, queued at %zu of fill %llu", Escaped(P.Line).c_str(),
            static_cast<unsigned long long>(P.Lo), static_cast<unsigned long long>(P.Hi),
            P.Fate == Piece::Waiting  ? "waiting"
            : P.Fate == Piece::Landed ? "landed"
                                      : "at risk",
            static_cast<size_t>(P.QueuePos), static_cast<unsigned long long>(P.Epoch));
    for (size_t C : M.Cuts) Trace(1, "cut at %zu", C);
  }
  static std::string Escaped(const std::string &S) {
    std::string E;
    for (char C : S) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02x", static_cast<unsigned char>(C));
      E += C == '\n' ? std::string("\\n") : C >= 0x20 && C < 0x7f ? std::string(1, C) : std::string(Hex);
    }
    return E;
  }

  // What a driver that is not running must have given back.
  void CheckReleased() {
    FUZZ_CHECK(gLogger.Queue.Bytes == nullptr, "the queue goes with the image");
    FUZZ_CHECK(Fw.BootServices()->ExitBootServices != &ExitBootServicesHook, "the hook goes with the image");
    FUZZ_CHECK(Fw.BootServicesCrcValid() || CrcRefused(), "the boot services table keeps a valid CRC");
    Queue = nullptr;
    FUZZ_CHECK(Fw.LiveEvents() == 0, "no event of the driver outlives it");
    FUZZ_CHECK(Fw.ResetFunctions() <= RefusedUnregisters(), "no reset function of the driver outlives it");
  }

  // The last CRC was not computed: the table's stays wrong until the next.
  bool CrcRefused() const {
    for (size_t I = Fw.Calls().size(); I-- > 0;)
      if (Fw.Calls()[I].Which == Fn::CalculateCrc32) return Fw.Calls()[I].Result != EFI_SUCCESS;
    return false;
  }

  // A firmware that refuses to unregister keeps the function.
  size_t RefusedUnregisters() const {
    size_t N = 0;
    for (const Call &C : Fw.Calls()) N += C.Which == Fn::UnregisterResetNotify && EFI_ERROR(C.Result);
    return N;
  }
  // Something on the way to registering the reset function failed since
  // the driver started (a warning still acts, but not for the lookup).
  bool RegistrationFailed() const {
    for (size_t I = LastLoad; I < Fw.Calls().size(); ++I) {
      const Call &C = Fw.Calls()[I];
      const bool Failed = C.Which == Fn::LocateProtocol ? C.Result != EFI_SUCCESS && C.Result != EFI_NOT_FOUND
                                                        : EFI_ERROR(C.Result);
      if (Failed && (C.Which == Fn::RegisterResetNotify || C.Which == Fn::LocateProtocol ||
                     C.Which == Fn::CreateEventEx || C.Which == Fn::RegisterProtocolNotify))
        return true;
    }
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzinput::Reader In(Data, Size);
  Session(In).Run();
  return 0;
}
