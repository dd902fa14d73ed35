// The whole protocol against the fake firmware: a fuzz-chosen sequence of
// the five operations, loads and unloads, firmware failures of any call with
// any status, short writes, and notification functions that call the
// protocol while an operation is under way.
//
// After every step: the driver is in one of its states (not started, ready
// with no log, log open, withdrawn) and got there by a step that may lead
// there; the busy flag is free; pool memory, file handles and the TPL
// balance; each operation's result is the one its firmware calls imply; and
// every log file holds what the writes made to it allow (see LogMatches).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "fake_firmware.h"
#include "fuzz_input.h"

namespace {

using fake::Call;
using fake::Firmware;
using fake::Fn;

constexpr size_t kMaxSteps = 64;
constexpr EFI_STATUS kAllOnes = ~EFI_STATUS{0};

const CHAR16 *const kNames[] = {nullptr, u"", u"diag.log", u"other.log"};
const char16_t *const kLabels[] = {u"DOZIZE", u"DIAGLOGS", u"diaglogs", u"DIAGLOGS ", u"ESP", u""};
const char *const kOldContents[] = {nullptr, "old run\n", "partial", ""};
constexpr Fn kFailable[] = {
    Fn::AllocatePool, Fn::FreePool,   Fn::InstallProtocolInterface, Fn::UninstallProtocolInterface,
    Fn::HandleProtocol, Fn::LocateHandleBuffer, Fn::OpenProtocol, Fn::Stall, Fn::OutputString,
    Fn::OpenVolume,   Fn::Open,       Fn::Close, Fn::Write, Fn::Flush, Fn::GetInfo, Fn::SetPosition,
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

enum class State { NotStarted, Ready, LogOpen, Withdrawn };

// PROTOCOL_FUZZ_TRACE=1 prints each step, to see what an input does.
void Trace(const char *What, EFI_STATUS Result, bool Nested = false) {
  static const bool On = std::getenv("PROTOCOL_FUZZ_TRACE") != nullptr;
  if (On) std::fprintf(stderr, "%s%s -> 0x%llx\n", Nested ? "  notification: " : "", What, Result);
}

// A WriteLog whose Write calls reached a log file.
struct Attempt {
  std::string Text;
  bool Succeeded;
  size_t FirstWrite;  // index in Calls of its first Write: the file's order
};

struct LogModel {
  std::string Initial;  // what the file held before the driver touched it
  std::vector<Attempt> Attempts;
};

// The file must be Initial followed by one piece per attempt, in order: a
// write that reported EFI_SUCCESS leaves its text and one line feed (none
// added when the text ends with one); any other leaves a prefix of its text
// of k bytes, 0 <= k <= length, followed by a line feed only if k > 0 and the
// prefix does not end with one, and maybe not even then (the line-feed Write
// may fail). Nothing else may be in the file. The pieces of failed writes
// can be ambiguous, so every split is tried (positions reachable so far).
bool LogMatches(const std::string &File, const LogModel &M) {
  if (File.compare(0, M.Initial.size(), M.Initial) != 0) return false;
  std::vector<char> Reach(File.size() + 1, 0);
  Reach[M.Initial.size()] = 1;
  std::vector<Attempt> Order = M.Attempts;
  std::stable_sort(Order.begin(), Order.end(),
                   [](const Attempt &A, const Attempt &B) { return A.FirstWrite < B.FirstWrite; });
  for (const Attempt &A : Order) {
    std::vector<char> Next(File.size() + 1, 0);
    const std::string &T = A.Text;
    for (size_t P = 0; P <= File.size(); ++P) {
      if (!Reach[P]) continue;
      if (A.Succeeded) {
        const std::string Piece = T.back() == '\n' ? T : T + "\n";
        if (File.compare(P, Piece.size(), Piece) == 0) Next[P + Piece.size()] = 1;
        continue;
      }
      for (size_t K = 0; K <= T.size() && P + K <= File.size(); ++K) {
        if (K > 0 && File[P + K - 1] != T[K - 1]) break;
        Next[P + K] = 1;
        if (K > 0 && T[K - 1] != '\n' && P + K < File.size() && File[P + K] == '\n') Next[P + K + 1] = 1;
      }
    }
    Reach.swap(Next);
  }
  return Reach[File.size()] != 0;
}

// The text in an allocation of exactly its bytes and NUL, so that ASan sees
// any read past the NUL.
std::unique_ptr<char[]> Exact(const std::string &T) {
  std::unique_ptr<char[]> P(new char[T.size() + 1]);
  std::copy(T.begin(), T.end(), P.get());
  P[T.size()] = '\0';
  return P;
}

// A nested call made by a notification function: what it is and its text.
struct Nested {
  int Op;  // 0 SetAutoFlush, 1 WriteLog, 2 FlushLog, 3 CloseLog, 4 OpenLog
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
    Load();
    for (size_t Step = 0; Step < kMaxSteps && !In.Empty() && !Stale; ++Step) {
      const size_t Op = In.Pick(11);
      const bool Reachable = S == State::Ready || S == State::LogOpen;
      if (!Reachable && Op <= 6) {
        Load();
        continue;
      }
      switch (Op) {
        case 0: break;  // the image is loaded already
        case 1: DoOpenLog(kNames[In.Pick(4)]); break;
        case 2: DoSetAutoFlush(In.Byte()); break;
        case 3: {
          bool Null = false;
          const std::string T = PickText(&Null);
          DoWriteLog(T, Null);
          break;
        }
        case 4: DoFlushLog(); break;
        case 5: DoCloseLog(); break;
        case 6: DoUnload(); break;
        case 7: Fw.FailCall(Fw.StatusCalls() + 1 + static_cast<int>(In.Pick(24)), PickStatus(In)); break;
        case 8: {
          const Fn F = kFailable[In.Pick(sizeof kFailable / sizeof kFailable[0])];
          Fw.FailNth(F, Fw.CallCount(F) + 1 + static_cast<int>(In.Pick(4)), PickStatus(In));
          break;
        }
        case 9: Fw.ShortWrite(Fw.CallCount(Fn::Write) + 1 + static_cast<int>(In.Pick(3)), In.Pick(6)); break;
        case 10: ArmInterrupt(); break;
      }
    }
  }

 private:
  fuzzinput::Reader &In;
  Firmware Fw;
  State S = State::NotStarted;
  std::map<std::pair<size_t, std::u16string>, LogModel> Logs;
  // Calls made by notification functions, left out of the enclosing
  // operation's accounting.
  std::vector<std::pair<size_t, size_t>> NestedRanges;
  bool Interrupted = false;  // during the current step
  // The firmware refused to uninstall the interface of an image that did
  // not start: it points into an image the firmware is about to unload, and
  // a new load here would share that image's state. The session ends.
  bool Stale = false;
  bool Opened = false, Closed = false;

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
      if (const char *Old = kOldContents[(Flags >> 2) % 4]) {
        Vol.Files[u"diag.log"] = Old;
        Logs[{V, u"diag.log"}].Initial = Old;
      }
    }
    const size_t Own = In.Pick(Count + 1);
    if (Own < Count) Fw.SetImageVolume(Own);
  }

  std::string PickText(bool *Null) {
    const UINT8 Kind = In.Byte();
    *Null = Kind % 16 == 0;
    if (*Null) return {};
    if (Kind % 16 == 1) return {};
    std::string T;
    const size_t Length = In.Pick(24);
    for (size_t I = 0; I < Length; ++I) {
      const char C = static_cast<char>(In.Byte());
      if (C == '\0') break;
      T.push_back(C);
    }
    if (Kind % 4 == 2 && !T.empty()) T.back() = '\n';
    return T;
  }

  // --- bookkeeping of the calls an operation made -------------------------

  bool IsNested(size_t Index) const {
    for (const auto &R : NestedRanges)
      if (Index >= R.first && Index < R.second) return true;
    return false;
  }
  std::vector<Call> CallsSince(size_t From, size_t To = SIZE_MAX) const {
    std::vector<Call> Out;
    for (size_t I = From; I < std::min(To, Fw.Calls.size()); ++I)
      if (!IsNested(I)) Out.push_back(Fw.Calls[I]);
    return Out;
  }
  static std::vector<Call> Only(const std::vector<Call> &Calls, Fn F) {
    std::vector<Call> Out;
    for (const Call &C : Calls)
      if (C.Which == F) Out.push_back(C);
    return Out;
  }
  static bool NoFirmwareCall(size_t Before, size_t After) { return Before == After; }

  // The expected result of one WriteLog with a log open, from its Write and
  // Flush calls: the first failure wins, a Write that stores back less than
  // asked is EFI_DEVICE_ERROR, nothing stored means no line feed, and the
  // flush runs only when both writes succeeded.
  static EFI_STATUS WriteResult(const std::string &T, const std::vector<Call> &Calls, bool AutoFlush) {
    const std::vector<Call> Writes = Only(Calls, Fn::Write);
    const std::vector<Call> Flushes = Only(Calls, Fn::Flush);
    FUZZ_CHECK(!Writes.empty(), "a write with a log open writes");
    auto Effective = [](const Call &C, UINTN Asked) {
      return C.Result == EFI_SUCCESS && C.Bytes < Asked ? EFI_DEVICE_ERROR : C.Result;
    };
    const UINTN Stored = Writes[0].Bytes;
    FUZZ_CHECK(Stored <= T.size(), "Write stores at most what was asked");
    EFI_STATUS Status = Effective(Writes[0], T.size());
    const bool LineFeed = Stored > 0 && T[Stored - 1] != '\n';
    FUZZ_CHECK(Writes.size() == (LineFeed ? 2u : 1u), "a line feed after what was stored, when it lacks one");
    if (LineFeed && Status == EFI_SUCCESS) Status = Effective(Writes[1], 1);
    if (Status == EFI_SUCCESS && AutoFlush) {
      FUZZ_CHECK(Flushes.size() == 1, "auto-flush after successful writes");
      return Flushes[0].Result;
    }
    FUZZ_CHECK(Flushes.empty(), "no flush after a failed write or with auto-flush off");
    return Status;
  }

  // Notes a WriteLog's writes against the file it wrote to. An operation's
  // own calls are those in [From, To) outside any notification's, unless it
  // is the notification's.
  void Record(const std::string &T, EFI_STATUS Result, const std::pair<size_t, std::u16string> &Target,
              size_t From, size_t To, bool Nested) {
    size_t First = SIZE_MAX;
    for (size_t I = From; I < std::min(To, Fw.Calls.size()); ++I)
      if ((Nested || !IsNested(I)) && Fw.Calls[I].Which == Fn::Write) {
        First = I;
        break;
      }
    if (First == SIZE_MAX) {
      FUZZ_CHECK(Result != EFI_SUCCESS, "a successful write wrote");
      return;
    }
    Logs[Target].Attempts.push_back({T, Result == EFI_SUCCESS, First});
  }

  bool LogTarget(std::pair<size_t, std::u16string> *Target) const {
    UINT64 Position = 0;
    return gLogFile != nullptr && Fw.DescribeFile(gLogFile, &Target->first, &Target->second, &Position);
  }

  // --- notification functions ---------------------------------------------

  void ArmInterrupt() {
    Nested N{static_cast<int>(In.Pick(5)), In.Byte(), {}, false, nullptr};
    if (N.Op == 1) N.Text = PickText(&N.NullText);
    if (N.Op == 4) N.Name = kNames[In.Pick(4)];
    const size_t At = Fw.Calls.size() + 1 + In.Pick(32);
    Fw.InterruptAfter(At, [this, N] { RunNested(N); });
  }

  void RunNested(const Nested &N) {
    // A client reaches the protocol only while it is installed, and the
    // firmware does not unload an image while one of its calls runs. Once a
    // failing entry undoes its installation, a client that still finds the
    // interface (the firmware refused the undo) races the image's teardown,
    // which nothing in the image can make safe.
    if (Fw.InstalledProtocol() == nullptr || InUnload) return;
    if (LoadFrom != SIZE_MAX && !Only(CallsSinceRaw(LoadFrom), Fn::UninstallProtocolInterface).empty()) return;
    Interrupted = true;
    const LOGGER_PROTOCOL *Api = Fw.InstalledProtocol();
    const bool Busy = gLogLock.Busy != 0;
    const bool Log = gLogFile != nullptr;
    const bool AutoFlush = gAutoFlush != 0;
    std::pair<size_t, std::u16string> Target;
    const bool HasTarget = LogTarget(&Target);
    const size_t From = Fw.Calls.size();
    const size_t Stalls = Fw.Stalls.size();
    NestedRanges.push_back({From, SIZE_MAX});
    const size_t Slot = NestedRanges.size() - 1;
    EFI_STATUS R = EFI_SUCCESS;
    switch (N.Op) {
      case 0:
        R = Api->SetAutoFlush(N.Enable);
        FUZZ_CHECK(R == (Log ? EFI_SUCCESS : EFI_NOT_READY), "nested SetAutoFlush");
        break;
      case 1: {
        const bool Empty = N.NullText || N.Text.empty();
        R = Api->WriteLog(N.NullText ? nullptr : Exact(N.Text).get());
        if (Empty) {
          FUZZ_CHECK(R == EFI_INVALID_PARAMETER, "nested WriteLog of no text");
        } else if (!Log) {
          FUZZ_CHECK(R == EFI_NOT_READY, "nested WriteLog with no log");
        } else if (Busy) {
          FUZZ_CHECK(R == EFI_ACCESS_DENIED, "nested WriteLog while a write holds the flag");
          FUZZ_CHECK(Only(CallsSinceRaw(From), Fn::Write).empty(), "a denied write writes nothing");
        } else if (HasTarget) {
          FUZZ_CHECK(R == WriteResult(N.Text, CallsSinceRaw(From), AutoFlush), "nested WriteLog's status");
          Record(N.Text, R, Target, From, Fw.Calls.size(), true);
        }
        break;
      }
      case 4: {
        R = Api->OpenLog(N.Name);
        if (Log) {
          FUZZ_CHECK(R == EFI_ALREADY_STARTED && CallsSinceRaw(From).empty(), "nested OpenLog with a log open");
        } else if (N.Name == nullptr || N.Name[0] == 0) {
          FUZZ_CHECK(R == EFI_INVALID_PARAMETER, "nested OpenLog of no name");
        } else if (gLogFile != nullptr) {
          FUZZ_CHECK(R == EFI_SUCCESS, "a log opened means success");
          Opened = true;
        }
        break;
      }
      case 2:
      case 3: {
        R = N.Op == 2 ? Api->FlushLog() : Api->CloseLog();
        if (!Log) {
          FUZZ_CHECK(R == EFI_NOT_READY, "nested flush or close with no log");
        } else if (Busy) {
          FUZZ_CHECK(R == EFI_ACCESS_DENIED, "nested flush or close gives up while the flag is taken");
          FUZZ_CHECK(Fw.Stalls.size() - Stalls == 10, "ten attempts, ten stalls");
          const std::vector<Call> Made = CallsSinceRaw(From);
          FUZZ_CHECK(Only(Made, Fn::Flush).empty() && Only(Made, Fn::Close).empty(), "giving up touches nothing");
          FUZZ_CHECK(gLogFile != nullptr, "giving up keeps the log");
        } else {
          const std::vector<Call> Done = Only(CallsSinceRaw(From), N.Op == 2 ? Fn::Flush : Fn::Close);
          FUZZ_CHECK(Done.size() == 1 && R == Done[0].Result, "nested flush or close returns its call's status");
          if (N.Op == 3) {
            FUZZ_CHECK(gLogFile == nullptr, "a close that got the flag closes");
            Closed = true;
          }
        }
        break;
      }
    }
    static const char *const kNestedNames[] = {"SetAutoFlush", "WriteLog", "FlushLog", "CloseLog", "OpenLog"};
    Trace(kNestedNames[N.Op], R, true);
    FUZZ_CHECK((gLogLock.Busy != 0) == Busy, "a notification leaves the flag as it found it");
    NestedRanges[Slot].second = Fw.Calls.size();
  }

  std::vector<Call> CallsSinceRaw(size_t From) const {
    return std::vector<Call>(Fw.Calls.begin() + static_cast<std::ptrdiff_t>(From), Fw.Calls.end());
  }
  bool InUnload = false;
  size_t LoadFrom = SIZE_MAX;  // first call of the entry point under way

  // --- the steps ------------------------------------------------------------

  void BeginStep() {
    Interrupted = false;
    Opened = false;
    Closed = false;
  }

  void Load() {
    BeginStep();
    fake::ResetDriverState();
    const size_t From = Fw.Calls.size();
    LoadFrom = From;
    const EFI_STATUS R = fake::StartDriver(Fw);
    LoadFrom = SIZE_MAX;
    Trace("load", R);
    // The first of the steps that count failing decides the result.
    EFI_STATUS Expected = EFI_SUCCESS;
    for (const Call &C : CallsSince(From)) {
      const bool Counts =
          C.Which == Fn::HandleProtocol || C.Which == Fn::OpenVolume || C.Which == Fn::InstallProtocolInterface;
      if (Counts && C.Result != EFI_SUCCESS) {
        Expected = C.Result;
        break;
      }
    }
    if (!Interrupted) FUZZ_CHECK(R == Expected, "entry returns the first failing step's status");
    const State Before = S;
    // A client woken by the installation may already have opened a log.
    S = R != EFI_SUCCESS ? State::NotStarted : gLogFile != nullptr ? State::LogOpen : State::Ready;
    CheckState(Before);
  }

  void DoOpenLog(const CHAR16 *Name) {
    BeginStep();
    const State Before = S;
    const size_t From = Fw.Calls.size();
    const EFI_STATUS R = Fw.InstalledProtocol()->OpenLog(Name);
    Trace("OpenLog", R);
    if (Before == State::LogOpen && !Interrupted) {
      FUZZ_CHECK(R == EFI_ALREADY_STARTED && NoFirmwareCall(From, Fw.Calls.size()), "OpenLog with a log open");
    } else if ((Name == nullptr || Name[0] == 0) && !Interrupted) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && NoFirmwareCall(From, Fw.Calls.size()), "OpenLog of no name");
    } else if (Before == State::Ready && !Interrupted) {
      const std::vector<Call> Locates = Only(CallsSince(From), Fn::LocateHandleBuffer);
      if (Locates.size() == 3 && EFI_ERROR(Locates[2].Result))
        FUZZ_CHECK(R == kAllOnes && gLogFile == nullptr, "no handle list: all ones");
    }
    // A log that a notification opened meanwhile leaves this open's own
    // result standing: a failure, or EFI_ALREADY_STARTED when it gave its
    // file up.
    if (gLogFile != nullptr && Before == State::Ready && !(Interrupted && R != EFI_SUCCESS)) {
      FUZZ_CHECK(R == EFI_SUCCESS, "a log opened means success");
      std::pair<size_t, std::u16string> Target;
      UINT64 Position = 0;
      FUZZ_CHECK(Fw.DescribeFile(gLogFile, &Target.first, &Target.second, &Position), "the log is an open file");
      FUZZ_CHECK(Interrupted || (Name != nullptr && Target.second == Name), "the log has the name asked for");
      FUZZ_CHECK(Interrupted || Position == Fw.Vol(Target.first).Files[Target.second].size(),
                 "an existing log is appended to");
      Opened = true;
    }
    Settle(Before);
  }

  void DoSetAutoFlush(UINT8 Enable) {
    BeginStep();
    const State Before = S;
    const UINT8 Old = gAutoFlush;
    const size_t From = Fw.Calls.size();
    const EFI_STATUS R = Fw.InstalledProtocol()->SetAutoFlush(Enable);
    Trace("SetAutoFlush", R);
    FUZZ_CHECK(NoFirmwareCall(From, Fw.Calls.size()), "SetAutoFlush calls nothing");
    if (Before == State::LogOpen) {
      FUZZ_CHECK(R == EFI_SUCCESS && gAutoFlush == Enable, "SetAutoFlush with a log stores the byte");
    } else {
      FUZZ_CHECK(R == EFI_NOT_READY && gAutoFlush == Old, "SetAutoFlush with no log changes nothing");
    }
    Settle(Before);
  }

  void DoWriteLog(const std::string &T, bool Null) {
    BeginStep();
    const State Before = S;
    const bool AutoFlush = gAutoFlush != 0;
    std::pair<size_t, std::u16string> Target;
    bool HasTarget = LogTarget(&Target);
    const size_t From = Fw.Calls.size();
    const EFI_STATUS R = Fw.InstalledProtocol()->WriteLog(Null ? nullptr : Exact(T).get());
    Trace("WriteLog", R);
    const size_t To = Fw.Calls.size();
    // With no log before, the only one it can have written to is one that a
    // notification opened during its echo.
    if (!HasTarget) HasTarget = LogTarget(&Target);
    if (Null || T.empty()) {
      FUZZ_CHECK(R == EFI_INVALID_PARAMETER && NoFirmwareCall(From, To), "WriteLog of no text");
    } else if (Before == State::Ready && !Interrupted) {
      FUZZ_CHECK(R == EFI_NOT_READY, "WriteLog with no log");
      FUZZ_CHECK(Only(CallsSince(From), Fn::Write).empty(), "no write with no log");
    } else if (HasTarget) {
      if (!Interrupted) FUZZ_CHECK(R == WriteResult(T, CallsSince(From, To), AutoFlush), "WriteLog's status");
      Record(T, R, Target, From, To, false);
    }
    Settle(Before);
  }

  void DoFlushLog() {
    BeginStep();
    const State Before = S;
    const size_t From = Fw.Calls.size();
    const size_t Stalls = Fw.Stalls.size();
    const EFI_STATUS R = Fw.InstalledProtocol()->FlushLog();
    Trace("FlushLog", R);
    if (!Interrupted) {
      const std::vector<Call> Made = CallsSince(From);
      if (Before == State::Ready) {
        FUZZ_CHECK(R == EFI_NOT_READY && Made.empty(), "FlushLog with no log");
      } else {
        const std::vector<Call> Flushes = Only(Made, Fn::Flush);
        FUZZ_CHECK(Flushes.size() == 1 && R == Flushes[0].Result, "FlushLog returns the Flush status");
        FUZZ_CHECK(Fw.Stalls.size() == Stalls, "a free flag is taken at once");
      }
    }
    Settle(Before);
  }

  void DoCloseLog() {
    BeginStep();
    const State Before = S;
    const size_t From = Fw.Calls.size();
    const EFI_STATUS R = Fw.InstalledProtocol()->CloseLog();
    Trace("CloseLog", R);
    if (!Interrupted) {
      const std::vector<Call> Made = CallsSince(From);
      if (Before == State::Ready) {
        FUZZ_CHECK(R == EFI_NOT_READY && Made.empty(), "CloseLog with no log");
      } else {
        const std::vector<Call> Closes = Only(Made, Fn::Close);
        FUZZ_CHECK(Only(Made, Fn::Flush).size() == 1, "CloseLog flushes first");
        FUZZ_CHECK(Closes.size() == 1 && R == Closes[0].Result, "CloseLog returns the Close status");
        FUZZ_CHECK(gLogFile == nullptr, "the log is closed whatever Close returned");
      }
    }
    // A Close status may be EFI_ACCESS_DENIED too: the Close call tells.
    if (!Only(CallsSince(From), Fn::Close).empty()) Closed = true;
    Settle(Before);
  }

  void DoUnload() {
    BeginStep();
    const State Before = S;
    const size_t From = Fw.Calls.size();
    InUnload = true;
    const EFI_STATUS R = Fw.LoadedImage().Unload(Fw.ImageHandle());
    InUnload = false;
    Trace("unload", R);
    const std::vector<Call> Made = CallsSince(From);
    const std::vector<Call> Opens = Only(Made, Fn::OpenProtocol);
    const std::vector<Call> Uninstalls = Only(Made, Fn::UninstallProtocolInterface);
    FUZZ_CHECK(Opens.size() == 1, "unload looks the interface up once");
    FUZZ_CHECK(gLogFile == nullptr, "unload closes the log");
    if (EFI_ERROR(Opens[0].Result)) {
      FUZZ_CHECK(R == Opens[0].Result && Uninstalls.empty(), "unload stops at a failed lookup");
    } else {
      FUZZ_CHECK(Uninstalls.size() == 1 && R == Uninstalls[0].Result, "unload returns the uninstall status");
    }
    Closed = Before == State::LogOpen;
    if (!EFI_ERROR(R)) {
      S = State::Withdrawn;
      CheckState(Before);
      return;
    }
    Settle(Before);
  }

  // The state after an operation that leaves the driver started.
  void Settle(State Before) {
    S = gLogFile != nullptr ? State::LogOpen : State::Ready;
    CheckState(Before);
  }

  void CheckState(State Before) {
    FUZZ_CHECK(Fw.Tpl == TPL_APPLICATION, "the TPL is restored");
    FUZZ_CHECK(gLogLock.Busy == 0, "the busy flag is free between calls");
    FUZZ_CHECK(Fw.LivePoolBuffers() == (gLogger.Queue.Bytes != nullptr ? 1u : 0u),
               "every pool buffer is freed by the routine that got it, but an open log's queue");
    FUZZ_CHECK(gLogFile != nullptr || gLogger.Queue.Bytes == nullptr, "a closed log leaves no queue");
    FUZZ_CHECK(Fw.BadFrees == 0, "only pool buffers are freed");
    FUZZ_CHECK(Fw.BadHandleUses == 0, "no closed or unknown handle is used");
    const size_t Handles = (gBootRoot != nullptr) + (gLogFile != nullptr);
    FUZZ_CHECK(Fw.OpenFileHandles() == Handles, "open handles are the root and the log, nothing else");

    const LOGGER_PROTOCOL *Installed = Fw.InstalledProtocol();
    switch (S) {
      case State::NotStarted: {
        FUZZ_CHECK(gBootRoot == nullptr && gLogFile == nullptr, "a driver that did not start holds nothing");
        // A warned install is undone; only a firmware that refuses the undo
        // can leave the interface behind.
        const std::vector<Call> Undo = Only(Fw.Calls, Fn::UninstallProtocolInterface);
        FUZZ_CHECK(Installed == nullptr || (!Undo.empty() && EFI_ERROR(Undo.back().Result)),
                   "a driver that did not start is not reachable");
        Stale = Installed != nullptr;
        break;
      }
      case State::Withdrawn:
        FUZZ_CHECK(Installed == nullptr && gBootRoot == nullptr && gLogFile == nullptr, "withdrawn holds nothing");
        break;
      case State::Ready:
      case State::LogOpen:
        FUZZ_CHECK(Installed == &gLoggerProtocol, "a started driver is reachable");
        FUZZ_CHECK(gBootRoot != nullptr, "a started driver keeps its root");
        FUZZ_CHECK(gLogLock.Tpl == TPL_NOTIFY, "the lock works at TPL_NOTIFY");
        FUZZ_CHECK(Fw.LoadedImage().Unload == &LoggerUnload, "unload is hooked");
        break;
    }
    if (S == State::LogOpen && Before == State::Ready) FUZZ_CHECK(Opened, "only an open opens a log");
    if (S == State::Ready && Before == State::LogOpen) FUZZ_CHECK(Closed, "only a close or an unload closes it");

    // Files that were not there before were made by the driver, empty.
    for (size_t V = 0; V < Fw.VolumeCount(); ++V)
      for (const auto &[Name, Content] : Fw.Vol(V).Files) Logs.try_emplace({V, Name});
    for (const auto &[Key, Model] : Logs) {
      const auto &Files = Fw.Vol(Key.first).Files;
      const auto It = Files.find(Key.second);
      FUZZ_CHECK(It != Files.end(), "a log file is never removed");
      FUZZ_CHECK(LogMatches(It->second, Model), "the log holds the clients' texts and line feeds only");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzinput::Reader In(Data, Size);
  Session(In).Run();
  return 0;
}
