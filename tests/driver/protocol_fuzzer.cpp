// The whole protocol against the fake firmware: a fuzz-chosen sequence of
// the five operations, loads and unloads, a second copy, firmware failures
// of any call with any status, short writes, timer firings, a reset,
// ExitBootServices, and notification functions at TPL_CALLBACK and
// TPL_NOTIFY that call the protocol while an operation is under way (and
// may arm the next one, so notifications nest).
//
// Every operation is recorded with its calls, its caller's TPL and what it
// found; after each step the step's calls are replayed in order to check
// each result against what the calls imply, including a failure that a
// queued text's write left for a later operation to report. After every
// step: the driver is in one of its states and got there by a step that may
// lead there; the busy flag is free; the TPL, pool memory, file handles,
// events and the reset registration balance; and every log file holds
// exactly the texts accepted for it, each once, whole, with its line feed
// and in an order their calls allow (see Matcher), where only a Write
// that stopped short may cut one.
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

EFI_STATUS PickStatus(fuzzinput::Reader &In) {
  const size_t K = In.Pick(32);
  if (K < 24) return EfiError(K + 1);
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
    return {gBootRoot,        gLogFile,          gAutoFlush,          gUnflushed,   gLineOpen,
            gHandingOff,      gBootServicesGone, gLogLock.Busy,       gLogLock.Tpl, gLogQueue.Bytes,
            gLogQueue.Head,   gLogQueue.Used,    gDeferred,           gDrainEvent,  gFlushTimer,
            gBeforeExitEvent, gExitEvent,        gResetProtocolEvent, gResetNotify, gFirmwareExitBootServices};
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
  return C.Which == Fn::Write && C.Result == EFI_SUCCESS && C.Bytes < C.Asked ? EFI_DEVICE_ERROR : C.Result;
}

// A text accepted for a log (queued, or written by its own call).
struct Piece {
  std::string Line;
  uint64_t Begin, End;  // the clock when its WriteLog was called and returned
  bool Queued;
  UINTN QueuePos;  // where in the queue it went, when queued
};

struct LogModel {
  std::string Initial;  // what the file held before the driver touched it
  std::vector<Piece> Pieces;
  std::set<size_t> Cuts;  // where a Write to the file stopped short of what it was asked
  // Where a log was opened whose last byte could not be read: a line left
  // open there may stay open.
  std::set<size_t> Unread;
};

// Acceptance order: a text accepted after another's WriteLog returned comes
// after it; of two queued while one's call was inside the other's, the one
// queued first (lower in the queue) comes first. A text written by its own
// call and one queued during that call may come in either order.
bool Precedes(const Piece &A, const Piece &B) {
  if (A.End < B.Begin) return true;
  if (A.Queued && B.Queued) {
    const bool Nested = (A.Begin < B.Begin && B.End < A.End) || (B.Begin < A.Begin && A.End < B.End);
    if (Nested) return A.QueuePos < B.QueuePos;
  }
  return false;
}

// The file (and after it what still waits in the queue, when this is the
// open log) must be Initial followed by every piece once, in an order
// Precedes allows. A piece is whole, or cut at a place where a Write to the
// file stopped short: k bytes of it, 0 <= k < its length, then possibly a
// line feed (a cut line completed) when k > 0 and the k bytes do not end
// with one. Nothing else may be in the file.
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
    const std::string &L = M.Pieces[I].Line;
    bool Ok = false;
    // Whole: in the file, or whole in the queue after it.
    if ((P + L.size() <= FileSize || P >= FileSize) && Content.compare(P, L.size(), L) == 0) Ok = From(P + L.size());
    if (!Ok && P <= FileSize) {
      size_t Common = 0;
      while (Common < L.size() && P + Common < FileSize && Content[P + Common] == L[Common]) ++Common;
      for (auto It = M.Cuts.lower_bound(P); !Ok && It != M.Cuts.end() && *It <= P + Common && *It - P < L.size();
           ++It) {
        const size_t Cut = *It;
        const size_t K = Cut - P;
        Ok = From(Cut);
        if (!Ok && K > 0 && L[K - 1] != '\n' && Cut < FileSize && Content[Cut] == '\n') Ok = From(Cut + 1);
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

enum class Kind { Load, SecondCopy, OpenLog, SetAutoFlush, WriteLog, FlushLog, CloseLog, Unload };
const char *KindName(Kind K) {
  static const char *const Names[] = {"load",     "second copy", "OpenLog",  "SetAutoFlush",
                                      "WriteLog", "FlushLog",    "CloseLog", "unload"};
  return Names[static_cast<int>(K)];
}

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
  // What it was given.
  std::string Text;
  bool Null = false;
  EFI_STATUS Result = EFI_SUCCESS;
  // What ran inside it.
  bool Interrupted = false, LogTouched = false, AutoFlushTouched = false;
  // Found by the checks.
  bool Queued = false;     // its text went to the queue
  bool Published = false;  // the log it opened became the log
  UINTN QueuePos = 0;
  size_t ReportAt = SIZE_MAX;  // the call after which its own status is known
  EFI_STATUS Own = EFI_SUCCESS;
  std::vector<size_t> OwnParts;  // its own Writes and Flushes that make its status
};

// A call made by a notification function: which operation, at which TPL,
// and whether it arms the next notification first.
struct Nested {
  int Op;  // 0 SetAutoFlush, 1 WriteLog, 2 FlushLog, 3 CloseLog, 4 OpenLog
  EFI_TPL Tpl;
  bool Chain;
  UINT8 Enable;
  std::string Text;
  bool NullText;
  const CHAR16 *Name;
};

class Session {
 public:
  explicit Session(fuzzinput::Reader &In) : In(In) {}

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
  EFI_STATUS Deferred = EFI_SUCCESS;  // what a queued write's failure left to report
  bool DrainMayLag = false;           // texts may wait in the queue for a later operation
  bool Unflushed = false;             // the open log has bytes no successful Flush followed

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
    if (Own < Count) Fw.SetImageVolume(Own);
  }

  // Short texts of input bytes; from 0xF2 up, texts around the console's
  // and the line buffer's widths, and texts that fill much of the queue.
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
      case 0: break;  // the image is loaded already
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
    switch (Op % 5) {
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
    Trace(0, "after ExitBootServices: op %zu -> 0x%llx", Op % 5, static_cast<unsigned long long>(R));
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
    R.LogOpen = gLogFile != nullptr;
    R.HandingOff = gHandingOff != 0;
    R.Busy = gLogLock.Busy != 0;
    R.AutoFlush = gAutoFlush != 0;
    R.Log = gLogFile;
    R.QueueUsed = gLogQueue.Used;
    R.HasQueue = gLogQueue.Bytes != nullptr;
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
    const bool LogChanged = gLogFile != R.Log;
    const bool AutoFlushChanged = R.What == Kind::SetAutoFlush;
    for (size_t A : Active) {
      Records[A].LogTouched = Records[A].LogTouched || LogChanged || Records[Index].LogTouched;
      Records[A].AutoFlushTouched = Records[A].AutoFlushTouched || AutoFlushChanged;
    }
    Trace(R.Depth, "%s%s at TPL %llu -> 0x%llx", R.Nested ? "notification: " : "", KindName(R.What),
          static_cast<unsigned long long>(R.Tpl), static_cast<unsigned long long>(Result));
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
  bool OwnCallsOnly(const Record &R, std::initializer_list<Fn> Allowed) const {
    for (size_t I : OwnCalls(R))
      if (std::find(Allowed.begin(), Allowed.end(), Fw.Calls()[I].Which) == Allowed.end()) return false;
    return true;
  }

  bool LogTarget(FileKey *Target) const {
    UINT64 Position = 0;
    return gLogFile != nullptr && Fw.DescribeFile(gLogFile, &Target->first, &Target->second, &Position);
  }

  // A one-byte Write of a line feed where the file holds a line that a
  // failed Write left open (a new log starts with none open).
  bool EndsOpenLine(const Call &C) {
    if (!EndsALine(C) || C.Volume < 0) return false;
    const auto &Files = Fw.Vol(static_cast<size_t>(C.Volume)).Files;
    const auto It = Files.find(C.File);
    return It != Files.end() && C.Offset > 0 && C.Offset <= It->second.size() && It->second[C.Offset - 1] != '\n';
  }

  // The file bytes [Offset, Offset + Bytes) of a Write, as the file holds them now.
  std::string Stored(const Call &C) {
    const auto &Files = Fw.Vol(static_cast<size_t>(C.Volume)).Files;
    const auto It = Files.find(C.File);
    if (It == Files.end() || C.Offset + StoredBytes(C) > It->second.size()) return "<gone>";
    return It->second.substr(C.Offset, StoredBytes(C));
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
             nullptr};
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
      case 1: CallWriteLog(Api, N.Text, N.NullText, true, N.Tpl); break;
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
    if (Rec.LogOpen && Untouched) {
      FUZZ_CHECK(R == EFI_ALREADY_STARTED && OwnCalls(Rec).empty(), "OpenLog with a log open");
    } else if (BadName && Untouched) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && OwnCalls(Rec).empty(), "OpenLog of no name");
    } else if (Tpl > TPL_CALLBACK || Rec.HandingOff) {
      // A notification between a loader's two ExitBootServices may not
      // change the map with a new log either.
      FUZZ_CHECK(R == EFI_UNSUPPORTED, "OpenLog above TPL_CALLBACK or in a hand-off is unsupported");
      FUZZ_CHECK(OwnCallsOnly(Rec, {Fn::RaiseTPL, Fn::RestoreTPL}), "OpenLog above TPL_CALLBACK touches nothing");
      FUZZ_CHECK(gLogFile == Rec.Log, "OpenLog above TPL_CALLBACK opens nothing");
    } else if (!Rec.LogOpen && !Rec.Interrupted && R == kAllOnes) {
      // Or a volume's failure was all ones itself.
      size_t Refused = 0;
      for (size_t I : OwnCalls(Rec)) {
        const Call &C = Fw.Calls()[I];
        Refused += C.Which == Fn::LocateHandleBuffer && C.Result != EFI_SUCCESS;
        if (C.Which != Fn::LocateHandleBuffer && C.Result == kAllOnes) Refused = 3;
      }
      FUZZ_CHECK(Refused >= 3 && gLogFile == nullptr, "all ones only when the volumes could not be listed");
    }
    FUZZ_CHECK(R != EFI_SUCCESS || gLogFile != nullptr || Rec.LogTouched, "OpenLog succeeds only with a log open");
    // A log that a notification opened meanwhile leaves this open's own
    // result standing: a failure, or EFI_ALREADY_STARTED when it gave its
    // file up.
    if (gLogFile != nullptr && !Rec.LogOpen && !BadName && Tpl <= TPL_CALLBACK &&
        !(Rec.Interrupted && R != EFI_SUCCESS)) {
      FUZZ_CHECK(R == EFI_SUCCESS, "a log opened means success");
      FileKey Target;
      UINT64 Position = 0;
      FUZZ_CHECK(Fw.DescribeFile(gLogFile, &Target.first, &Target.second, &Position), "the log is an open file");
      FUZZ_CHECK(Rec.Interrupted || Target.second == Name, "the log has the name asked for");
      FUZZ_CHECK(Rec.Interrupted || Position == Fw.Vol(Target.first).Files[Target.second].size(),
                 "an existing log is appended to");
    }
    if (R == EFI_SUCCESS && gLogFile != nullptr) {
      Opened = true;
      bool Unread = false;
      for (size_t I : OwnCalls(Rec, Fn::Read)) Unread = Unread || Fw.Calls()[I].Result != EFI_SUCCESS;
      FileKey Target;
      // Where the log ended when it was opened: a notification may have written to it since.
      if (Unread && LogTarget(&Target)) Logs[Target].Unread.insert(SizesBefore[Target]);
    }
    bool InnerPublished = false;
    for (size_t J = Index + 1; J < Records.size(); ++J) InnerPublished = InnerPublished || Records[J].Published;
    Records[Index].Published = R == EFI_SUCCESS && gLogFile != nullptr && !Rec.LogOpen && !InnerPublished;
  }

  void CallSetAutoFlush(const LOGGER_PROTOCOL *Api, UINT8 Enable, bool IsNested, EFI_TPL Tpl) {
    const size_t Index = Open(Kind::SetAutoFlush, IsNested, Tpl);
    const UINT8 Old = gAutoFlush;
    const EFI_STATUS R = Api->SetAutoFlush(Enable);
    Close(Index, R);
    const Record &Rec = Records[Index];
    FUZZ_CHECK(Rec.To == Rec.From, "SetAutoFlush calls nothing");
    if (RefusedForHandOff(Rec)) return;
    if (Rec.LogOpen) {
      FUZZ_CHECK(R == EFI_SUCCESS && gAutoFlush == Enable, "SetAutoFlush with a log stores the byte");
    } else {
      FUZZ_CHECK(R == EFI_NOT_READY && gAutoFlush == Old, "SetAutoFlush with no log changes nothing");
    }
  }

  void CallWriteLog(const LOGGER_PROTOCOL *Api, const std::string &T, bool Null, bool IsNested, EFI_TPL Tpl) {
    const size_t Index = Open(Kind::WriteLog, IsNested, Tpl);
    Records[Index].Text = T;
    Records[Index].Null = Null;
    const EFI_STATUS R = Api->WriteLog(Null ? nullptr : Exact(T).get());
    Close(Index, R);
    Record &Rec = Records[Index];
    if (RefusedForHandOff(Rec)) return;
    if (Null || T.empty()) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && Rec.To == Rec.From, "WriteLog of no text");
      return;
    }
    const std::vector<size_t> Own = OwnCalls(Rec);
    FUZZ_CHECK(!Own.empty() && Fw.Calls()[Own[0]].Which == Fn::OutputString, "WriteLog echoes first");
    bool Direct = false;
    for (size_t I : Own) Direct = Direct || (Fw.Calls()[I].Which == Fn::Write && !Fw.Calls()[I].FromPool);
    const bool MustQueue = Rec.Busy || Tpl > TPL_CALLBACK;
    if (Direct) {
      FUZZ_CHECK(!MustQueue, "WriteLog writes itself only at TPL_CALLBACK or below with the flag free");
      // Its status and its line are checked when the step is replayed.
      return;
    }
    FUZZ_CHECK(Rec.LogTouched || !Rec.LogOpen || MustQueue, "WriteLog with a log and the flag free writes");
    if (R == EFI_NOT_READY) {
      FUZZ_CHECK(!Rec.LogOpen || Rec.LogTouched, "WriteLog with no log");
      FUZZ_CHECK(OwnCallsOnly(Rec, {Fn::OutputString, Fn::RaiseTPL, Fn::RestoreTPL}), "no log, no write");
      return;
    }
    FUZZ_CHECK(MustQueue && (R == EFI_SUCCESS || R == EFI_OUT_OF_RESOURCES),
               "WriteLog that cannot write queues or finds no room");
    FUZZ_CHECK(OwnCallsOnly(Rec, {Fn::OutputString, Fn::RaiseTPL, Fn::RestoreTPL, Fn::SignalEvent}),
               "a queued text touches no file");
    const LOG_QUEUE &Q = gLogQueue;
    const std::string Line = LineOf(T);
    // What notifications inside this call queued.
    UINTN Inner = 0;
    std::vector<std::pair<UINTN, UINTN>> Taken;  // [from, to) of each
    for (size_t J = Index + 1; J < Records.size(); ++J)
      if (Records[J].Queued && Records[J].Begin > Rec.Begin && Records[J].End < Rec.End) {
        const UINTN Size = LineOf(Records[J].Text).size();
        Inner += Size;
        Taken.push_back({Records[J].QueuePos, Records[J].QueuePos + Size});
      }
    // Its bytes are the ones no inner text took: one text can hold another's.
    const auto Free = [&](UINTN At) {
      for (const auto &[From, To] : Taken)
        if (At < To && From < At + Line.size()) return false;
      return true;
    };
    FUZZ_CHECK(Rec.HasQueue == (Q.Bytes != nullptr), "the queue stays for the log's life");
    if (R == EFI_OUT_OF_RESOURCES) {
      FUZZ_CHECK(Q.Bytes == nullptr || QUEUE_BYTES - Q.Used < Line.size(),
                 "a text is refused only when it does not fit");
      FUZZ_CHECK(Q.Bytes == nullptr || Q.Used - Rec.QueueUsed == Inner, "a refused text leaves the queue as it was");
      FUZZ_CHECK(Q.Bytes == nullptr || Inner > 0 || QUEUE_BYTES - Rec.QueueUsed < Line.size(),
                 "a text that fits is queued");
      FUZZ_CHECK(OwnCalls(Rec, Fn::SignalEvent).empty(), "a refused text signals nothing");
      return;
    }
    FUZZ_CHECK(Q.Bytes != nullptr && Q.Used - Rec.QueueUsed == Inner + Line.size(),
               "a queued text is queued once, whole");
    bool Found = false;
    for (UINTN At = Rec.QueueUsed; !Found && At + Line.size() <= Q.Used; ++At)
      if (Free(At) && std::memcmp(Q.Bytes + At, Line.data(), Line.size()) == 0) {
        Rec.QueuePos = At;
        Found = true;
      }
    FUZZ_CHECK(Found, "the queue holds the text and its line feed");
    FUZZ_CHECK(OwnCalls(Rec, Fn::SignalEvent).size() == (gDrainEvent != nullptr ? 1u : 0u),
               "a queued text signals the drain event");
    // The holder of the flag writes it before letting go; else only the
    // drain event would.
    if (gDrainEvent == nullptr && !Rec.Busy) DrainMayLag = true;
    Rec.Queued = true;
    FileKey Target;
    FUZZ_CHECK(LogTarget(&Target), "a queued text has a log");
    Logs[Target].Pieces.push_back({Line, Rec.Begin, Rec.End, true, Rec.QueuePos});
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

  void CheckFlushOrClose(const Record &Rec, size_t Stalls) {
    const EFI_STATUS R = Rec.Result;
    const bool IsClose = Rec.What == Kind::CloseLog;
    if (RefusedForHandOff(Rec)) {
      FUZZ_CHECK(Stalls == 0, "refused without a wait");
    } else if (!Rec.LogOpen) {
      FUZZ_CHECK(R == EFI_NOT_READY && OwnCalls(Rec).empty(), "flush or close with no log");
    } else if (Rec.Tpl > TPL_CALLBACK) {
      FUZZ_CHECK(R == EFI_UNSUPPORTED, "flush or close above TPL_CALLBACK is unsupported");
      FUZZ_CHECK(Stalls == 0 && OwnCallsOnly(Rec, {Fn::RaiseTPL, Fn::RestoreTPL}),
                 "flush or close above TPL_CALLBACK returns at once and touches nothing");
      FUZZ_CHECK(gLogFile == Rec.Log, "flush or close above TPL_CALLBACK keeps the log");
    } else if (Rec.Busy) {
      // The holder is the code the caller interrupted: waiting could not end.
      FUZZ_CHECK(R == EFI_ACCESS_DENIED, "flush or close refuses at once while the flag is taken");
      FUZZ_CHECK(Stalls == 0 && OwnCallsOnly(Rec, {Fn::RaiseTPL, Fn::RestoreTPL}), "refusing touches nothing");
      FUZZ_CHECK(gLogFile == Rec.Log, "refusing keeps the log");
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
        FUZZ_CHECK(gLogFile == nullptr || Rec.LogTouched, "the log is closed whatever Close returned");
        UINT64 Position = 0;
        FileKey Target;
        FUZZ_CHECK(!Fw.DescribeFile(Rec.Log, &Target.first, &Target.second, &Position), "the log's handle is closed");
      } else {
        FUZZ_CHECK(Closes.empty() && (gLogFile == Rec.Log || Rec.LogTouched), "FlushLog keeps the log");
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
    Deferred = EFI_SUCCESS;
    Unflushed = false;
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
    S = R != EFI_SUCCESS ? State::NotStarted : gLogFile != nullptr ? State::LogOpen : State::Ready;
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
    FUZZ_CHECK(Opens.size() == 1, "unload looks the interface up once");
    FUZZ_CHECK(gLogFile == nullptr, "unload closes the log");
    FUZZ_CHECK(OwnCalls(Rec, Fn::Flush).empty(), "unload does not flush");
    for (size_t I : OwnCalls(Rec, Fn::Write))
      FUZZ_CHECK(Fw.Calls()[I].FromPool || EndsALine(Fw.Calls()[I]), "unload writes only the queue");
    if (EFI_ERROR(Fw.Calls()[Opens[0]].Result)) {
      FUZZ_CHECK(R == Fw.Calls()[Opens[0]].Result && Uninstalls.empty(), "unload stops at a failed lookup");
    } else {
      FUZZ_CHECK(Uninstalls.size() == 1 && R == Fw.Calls()[Uninstalls[0]].Result,
                 "unload returns the uninstall status");
    }
    Closed = Closed || Rec.LogOpen;
    if (!EFI_ERROR(R)) S = State::Withdrawn;
  }

  void DoFireTimers() {
    const bool Armed = Fw.ArmedTimers() > 0;
    const bool Log = gLogFile != nullptr;
    const bool Waiting = gLogQueue.Used != gLogQueue.Head;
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
    if (Armed && Log && !Raised && (Unflushed || Stored))
      FUZZ_CHECK(Flushes >= 1, "unflushed text is flushed within the period");
    if (Armed && (!Log || (!Unflushed && !Waiting)) && Fw.Calls().size() > From)
      FUZZ_CHECK(!Files, "nothing unflushed, no file call");
  }

  void DoExitBootServices(UINT8 How) {
    Fw.SignalBeforeExitGroup = (How & 1) != 0;
    Fw.FileCallsAllocate = (How & 2) != 0;
    Fw.DisksStopBeforeExitNotifications = (How & 4) != 0;
    const bool Started = S == State::Ready || S == State::LogOpen;
    const bool Hooked = Started && Fw.BootServices()->ExitBootServices == &ExitBootServicesHook;
    const bool Log = gLogFile != nullptr;
    Finishing = true;
    const EFI_STATUS R = Fw.ExitBootServices();
    Trace(0, "ExitBootServices -> 0x%llx after %d call(s) (before-exit group %s)", static_cast<unsigned long long>(R),
          Fw.ExitCalls(), Fw.SignalBeforeExitGroup ? "signalled" : "not signalled");
    TraceCalls();
    FUZZ_CHECK(Fw.Tpl == TPL_APPLICATION, "ExitBootServices leaves the TPL as it was");
    // A loader that gives up stays in boot services with the log closed;
    // what follows is left to the host tests.
    if (R != EFI_SUCCESS) {
      if (Log && gLogFile == nullptr) Closed = true;  // for the hand-off
      Over = true;
      if (Started) S = State::Exited;
      return;
    }
    const bool Told = Hooked || gExitEvent != nullptr;
    if (Started) FUZZ_CHECK((gBootServicesGone != 0) == Told, "the driver knows boot services are gone");
    // The OS may reuse the image's memory: no reset may call into it, unless
    // the firmware refused to let the function go.
    if (Started && Told) {
      FUZZ_CHECK(gResetNotify == nullptr, "ExitBootServices withdraws the reset function");
      FUZZ_CHECK(Fw.ResetFunctions() <= RefusedUnregisters(), "no reset function of the driver after ExitBootServices");
    }
    const bool Finishes = Hooked || (gBeforeExitEvent != nullptr && Fw.SignalBeforeExitGroup);
    if (Log && Finishes) {
      FUZZ_CHECK(gLogFile == nullptr, "ExitBootServices closes the log");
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
    EFI_FILE_PROTOCOL *const Log = gLogFile;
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
      S = gLogFile != nullptr ? State::LogOpen : State::Ready;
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

  // The step's calls in order: the results that depend on a failure left
  // by a queued write, the structure of each operation's own writes, and
  // where each Write to a log stopped short.
  void Replay() {
    const size_t To = Fw.Calls().size();
    std::vector<int> Owner(To - StepFrom, -1);
    for (size_t R = 0; R < Records.size(); ++R)
      for (size_t I : OwnCalls(Records[R])) Owner[I - StepFrom] = static_cast<int>(R);
    for (Record &R : Records) Analyse(R);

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
      const Record *R = O >= 0 ? &Records[static_cast<size_t>(O)] : nullptr;
      const bool OwnPart = R != nullptr && std::find(R->OwnParts.begin(), R->OwnParts.end(), I) != R->OwnParts.end();
      if (C.Which == Fn::Write && StoredBytes(C) > 0) Unflushed = true;
      if (C.Which == Fn::Flush && C.Result == EFI_SUCCESS) Unflushed = false;
      if (C.Which == Fn::SignalEvent && EFI_ERROR(C.Result)) DrainMayLag = true;
      if (C.Which == Fn::Write || C.Which == Fn::Flush) {
        bool Note = true;
        if (R == nullptr) {
          if (C.Which == Fn::Write)
            FUZZ_CHECK(C.FromPool || EndsALine(C), "the driver's own events write only the queue");
          if (Finishing && C.Which == Fn::Flush) Note = false;  // a last flush before the end has nobody to report to
        } else {
          if (OwnPart) Note = false;
          // Close decides; a flush after it is the next log's.
          if (R->What == Kind::CloseLog && C.Which == Fn::Flush && I < R->ReportAt) Note = false;
        }
        if (Note && Deferred == EFI_SUCCESS) Deferred = Effective(C);
      }
      // A log is new once published, right after it is put at its end (the
      // queue, kept from an earlier log, needs no allocation).
      if (R != nullptr && R->Published && C.Which == Fn::SetPosition && I == OwnCalls(*R, Fn::SetPosition).back())
        Unflushed = false;
      // Unload closes the log for good: nothing is left to report.
      if (R != nullptr && R->What == Kind::Unload && I == OwnCalls(*R).back() && !R->Busy) Deferred = EFI_SUCCESS;
      if (R != nullptr && R->ReportAt == I) {
        EFI_STATUS Expected = R->Own != EFI_SUCCESS ? R->Own : Deferred;
        if (R->Own == EFI_SUCCESS || R->What == Kind::CloseLog) Deferred = EFI_SUCCESS;
        FUZZ_CHECK(R->Result == Expected,
                   R->What == Kind::WriteLog   ? "WriteLog's status: its own first, else what a queued write left"
                   : R->What == Kind::FlushLog ? "FlushLog's status: its Flush first, else what a queued write left"
                                               : "CloseLog's status: its Close first, else what a queued write left");
      }
    }
    if (Finishing) Deferred = EFI_SUCCESS;
  }

  // Finds a record's own status and the calls that make it; for a WriteLog
  // that wrote, also its line, which goes to its log as a piece.
  void Analyse(Record &R) {
    if (R.What == Kind::FlushLog || R.What == Kind::CloseLog) {
      if (!R.LogOpen || R.Tpl > TPL_CALLBACK || R.Busy) return;
      const Fn Decides = R.What == Kind::FlushLog ? Fn::Flush : Fn::Close;
      const std::vector<size_t> Calls = OwnCalls(R, Decides);
      FUZZ_CHECK(!Calls.empty(), "flush and close call what decides their status");
      R.OwnParts = {Calls[0]};
      R.Own = Effective(Fw.Calls()[Calls[0]]);
      R.ReportAt = Calls[0];
      if (R.What == Kind::FlushLog) CheckDrainedBeforeRelease(R);
      return;
    }
    if (R.What != Kind::WriteLog) return;
    std::vector<size_t> Parts;  // own Writes and Flushes
    for (size_t I : OwnCalls(R))
      if (Fw.Calls()[I].Which == Fn::Write || Fw.Calls()[I].Which == Fn::Flush) Parts.push_back(I);
    // Its line, the first Write of its own that does not end a line an
    // earlier Write left open. The text's own try to end such a line comes
    // right before it; with no line written, it is the last try that
    // follows a call other than a Write (a drain of the queue ends a line
    // right after its batch).
    size_t First = SIZE_MAX, OwnEnd = SIZE_MAX;
    const std::vector<size_t> All = OwnCalls(R);
    auto Before = [&](size_t Part) {
      const auto At = std::find(All.begin(), All.end(), Parts[Part]);
      return At == All.begin() ? SIZE_MAX : *(At - 1);
    };
    for (size_t K = 0; K < Parts.size(); ++K) {
      const Call &C = Fw.Calls()[Parts[K]];
      if (C.Which != Fn::Write || C.FromPool) continue;
      if (EndsOpenLine(C)) {
        if (Before(K) != SIZE_MAX && Fw.Calls()[Before(K)].Which != Fn::Write) OwnEnd = K;
        continue;
      }
      First = K;
      break;
    }
    if (First != SIZE_MAX)
      OwnEnd = First > 0 && Before(First) == Parts[First - 1] && EndsOpenLine(Fw.Calls()[Parts[First - 1]]) ? First - 1
                                                                                                            : SIZE_MAX;
    const EFI_STATUS Ended = OwnEnd != SIZE_MAX ? Effective(Fw.Calls()[Parts[OwnEnd]]) : EFI_SUCCESS;
    if (First == SIZE_MAX) {
      // A line left open that could not be ended: the text is not written.
      // Its own try is one of the failed ones after a call other than a
      // Write; a drain before or after it tries too, and the calls do not
      // tell which is which.
      size_t Own = SIZE_MAX;
      for (size_t K = 0; K < Parts.size(); ++K) {
        const Call &C = Fw.Calls()[Parts[K]];
        if (!EndsOpenLine(C) || Effective(C) == EFI_SUCCESS || Before(K) == SIZE_MAX ||
            Fw.Calls()[Before(K)].Which == Fn::Write)
          continue;
        // The first that returned its status: one of equal status is as good.
        if (Own == SIZE_MAX || (Effective(C) == R.Result && Effective(Fw.Calls()[Parts[Own]]) != R.Result)) Own = K;
      }
      if (Own != SIZE_MAX) {
        R.Own = Effective(Fw.Calls()[Parts[Own]]);
        R.OwnParts = {Parts[Own]};
        R.ReportAt = Parts[Own];
      }
      return;  // else queued or refused
    }
    const std::string &T = R.Text;
    // The line as one Write when its line feed fits the line buffer.
    const bool Joined = T.back() != '\n' && T.size() < LINE_BUFFER_BYTES;
    const std::string Bytes = Joined ? T + "\n" : T;
    const Call &Line = Fw.Calls()[Parts[First]];
    FUZZ_CHECK(Line.Asked == Bytes.size(), "one Write for a text and its line feed when they fit the line buffer");
    FUZZ_CHECK(Stored(Line) == Bytes.substr(0, StoredBytes(Line)), "a text's Write carries the text");
    for (size_t K = 0; K < First; ++K) FUZZ_CHECK(Fw.Calls()[Parts[K]].Which == Fn::Write, "no flush before the line");
    // The first failure is its status: a warning that ended the line counts.
    R.Own = Ended != EFI_SUCCESS ? Ended : Effective(Line);
    R.OwnParts = {Parts[First]};
    if (OwnEnd != SIZE_MAX) R.OwnParts.insert(R.OwnParts.begin(), Parts[OwnEnd]);
    size_t Next = First + 1;
    const bool LineFeed = StoredBytes(Line) > 0 && Bytes[StoredBytes(Line) - 1] != '\n';
    if (LineFeed) {
      FUZZ_CHECK(Next < Parts.size() && Fw.Calls()[Parts[Next]].Which == Fn::Write &&
                     !Fw.Calls()[Parts[Next]].FromPool && Fw.Calls()[Parts[Next]].Asked == 1,
                 "a line feed right after what was stored, when it lacks one");
      const Call &Feed = Fw.Calls()[Parts[Next]];
      FUZZ_CHECK(Stored(Feed) == std::string("\n").substr(0, StoredBytes(Feed)),
                 "the line feed's Write carries a line feed");
      if (R.Own == EFI_SUCCESS) R.Own = Effective(Feed);
      R.OwnParts.push_back(Parts[Next]);
      ++Next;
    }
    for (size_t K = Next; K < Parts.size(); ++K)
      FUZZ_CHECK(
          Fw.Calls()[Parts[K]].Which == Fn::Flush || Fw.Calls()[Parts[K]].FromPool || EndsALine(Fw.Calls()[Parts[K]]),
          "one line per WriteLog");
    const bool FlushNext = Next < Parts.size() && Fw.Calls()[Parts[Next]].Which == Fn::Flush;
    if (FlushNext) {
      FUZZ_CHECK(R.Own == EFI_SUCCESS && (R.AutoFlush || R.AutoFlushTouched),
                 "a flush only after a successful write, with auto-flush on");
      R.Own = Effective(Fw.Calls()[Parts[Next]]);
      R.OwnParts.push_back(Parts[Next]);
    } else {
      FUZZ_CHECK(!(R.Own == EFI_SUCCESS && R.AutoFlush && !R.AutoFlushTouched), "auto-flush after a successful write");
    }
    R.ReportAt = R.OwnParts.back();
    CheckDrainedBeforeRelease(R);
    Logs[{static_cast<size_t>(Line.Volume), Line.File}].Pieces.push_back({LineOf(T), R.Begin, R.End, false, 0});
  }

  // What was queued while the flag was held goes out before it is freed,
  // flushed when auto-flush is on, and not otherwise.
  void CheckDrainedBeforeRelease(const Record &R) {
    bool Wrote = false, Flushed = false;
    for (size_t I : OwnCalls(R)) {
      if (I <= R.ReportAt) continue;
      const Fn F = Fw.Calls()[I].Which;
      if (F == Fn::Write) {
        FUZZ_CHECK(Fw.Calls()[I].FromPool || EndsALine(Fw.Calls()[I]),
                   "after its own work an operation writes only the queue");
        Wrote = true;
        Flushed = false;
      }
      if (F == Fn::Flush) {
        FUZZ_CHECK(Wrote, "a flush after the queue went out, not before");
        Flushed = true;
      }
    }
    if (R.AutoFlushTouched) return;
    if (Wrote && R.AutoFlush) FUZZ_CHECK(Flushed, "what was queued meanwhile is flushed with auto-flush on");
    if (!R.AutoFlush) FUZZ_CHECK(!Flushed, "no flush with auto-flush off");
  }

  void CheckState() {
    FUZZ_CHECK(Fw.Tpl == TPL_APPLICATION, "the TPL is restored");
    FUZZ_CHECK(Fw.NotifyDepth() == 0, "no notification is under way between steps");
    FUZZ_CHECK(gLogLock.Busy == 0, "the busy flag is free between calls");
    FUZZ_CHECK(Fw.LivePoolBuffers() == (gLogQueue.Bytes != nullptr ? 1u : 0u),
               "every pool buffer is freed by the routine that got it, but the queue");
    FUZZ_CHECK(Fw.BadFrees() == 0, "only pool buffers are freed");
    FUZZ_CHECK(Fw.BadHandleUses() == 0, "no closed or unknown handle is used");
    FUZZ_CHECK(Fw.BadEventUses() == 0, "no closed or unknown event is used");
    const size_t Handles = (gBootRoot != nullptr) + (gLogFile != nullptr);
    FUZZ_CHECK(Fw.OpenFileHandles() == Handles, "open handles are the root and the log, nothing else");

    const LOGGER_PROTOCOL *Installed = Fw.InstalledProtocol();
    const size_t Events = DriverState::Now().Events();
    const size_t Registered = gResetNotify != nullptr ? 1u : 0u;
    switch (S) {
      case State::NotStarted: {
        FUZZ_CHECK(gBootRoot == nullptr && gLogFile == nullptr, "a driver that did not start holds nothing");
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
        FUZZ_CHECK(Installed == nullptr && gBootRoot == nullptr && gLogFile == nullptr, "withdrawn holds nothing");
        CheckReleased();
        break;
      case State::Ready:
      case State::LogOpen:
      case State::Exited:
        FUZZ_CHECK(Installed == &gLoggerProtocol, "a started driver is reachable");
        FUZZ_CHECK(gBootRoot != nullptr, "a started driver keeps its root");
        FUZZ_CHECK(gLogLock.Tpl == TPL_NOTIFY, "the lock works at TPL_NOTIFY");
        FUZZ_CHECK(Fw.LoadedImage().Unload == &LoggerUnload, "unload is hooked");
        if (S != State::Exited) {
          FUZZ_CHECK(Fw.BootServices()->ExitBootServices == &ExitBootServicesHook, "ExitBootServices is hooked");
          FUZZ_CHECK(Fw.BootServicesCrcValid() || CrcRefused(), "the boot services table keeps a valid CRC");
        }
        FUZZ_CHECK(Fw.LiveEvents() == Events, "the events alive are the driver's own");
        FUZZ_CHECK(Fw.ArmedTimers() == (gFlushTimer != nullptr ? 1u : 0u), "the periodic flush is armed");
        FUZZ_CHECK(Fw.ResetFunctions() >= Registered && Fw.ResetFunctions() <= Registered + RefusedUnregisters(),
                   "the reset function is registered where the driver says");
        if (ResetInstalled && Registered == 0 && S != State::Exited)
          FUZZ_CHECK(gResetProtocolEvent != nullptr || RegistrationFailed(),
                     "with the reset notification there, the driver registers or waits for it");
        // The first log brings the queue; it stays until the image goes.
        if (Queue != nullptr) FUZZ_CHECK(gLogQueue.Bytes == Queue, "the queue stays with the image");
        Queue = gLogQueue.Bytes;
        break;
    }
    if (S == State::LogOpen && Before == State::Ready) FUZZ_CHECK(Opened, "only an open opens a log");
    if (S == State::Ready && Before == State::LogOpen)
      FUZZ_CHECK(Closed, "only a close, an unload or the end closes it");

    const UINTN Waiting = gLogQueue.Used - gLogQueue.Head;
    if (Waiting == 0) DrainMayLag = false;
    FUZZ_CHECK(Waiting == 0 || DrainMayLag, "nothing waits in the queue between steps once the drain event could run");
    FUZZ_CHECK(Waiting == 0 || gLogFile != nullptr, "nothing waits in the queue of a closed log");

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
      if (HasOpen && Key == Open && Waiting > 0) Content.append(gLogQueue.Bytes + gLogQueue.Head, Waiting);
      if (!Matcher(Content, It->second.size(), Model).Matches()) TraceLog(Content, It->second.size(), Model);
      FUZZ_CHECK(Matcher(Content, It->second.size(), Model).Matches(),
                 "the log holds each accepted text once, whole, in acceptance order, and nothing else");
    }
  }

  // A log that does not match, and the texts it should hold.
  static void TraceLog(const std::string &Content, size_t FileSize, const LogModel &M) {
    Trace(0, "log (%zu in the file): \"%s\"", FileSize, Escaped(Content).c_str());
    for (const Piece &P : M.Pieces)
      Trace(1, "text \"%s\" from %llu to %llu%s %zu", Escaped(P.Line).c_str(), static_cast<unsigned long long>(P.Begin),
            static_cast<unsigned long long>(P.End), P.Queued ? " queued at" : "", static_cast<size_t>(P.QueuePos));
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
    FUZZ_CHECK(gLogQueue.Bytes == nullptr, "the queue goes with the image");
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
