// Fault-injection sweep. Each operation scenario runs once clean to list the
// firmware calls it makes; then, for every k from 1 to one past that count,
// it runs again with its k-th status-returning call failing, once with an
// error and once with a warning (k past the end runs with no fault). The
// result, the log, the interface and the root must be what the driver's
// rules give for a failure at that call, and nothing may leak.
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";
const CHAR8 kText[] = "abc";
// Neither is a status the driver makes up itself, so a result equal to one
// of them came from the failed call.
constexpr EFI_STATUS kError = EFI_NO_MEDIA;
constexpr EFI_STATUS kWarning = EFI_WARN_DELETE_FAILURE;

// Where the failing call stands in the operation.
struct Fault {
  Fn Which;
  int Volume;  // the volume it concerned, else that of the last call that concerned one
  int Nth;     // 1-based count of such calls (same entry, same volume) in the operation
  EFI_STATUS Status;
  bool Warning() const { return !EFI_ERROR(Status); }
};

struct Outcome {
  EFI_STATUS Result;
  int LogVolume;  // volume holding the open log afterwards, -1 for none
  bool Installed;
  bool Root;
  const char *File = nullptr;  // content of kName on volume 0, when checked
  int Flushes = -1;            // Flush calls the operation makes, when checked
  bool Abandoned = false;      // the log's handle left open: its device failed (kError is such a failure)
};

// The log's file failed with kError, a device failure: the log is gone, its
// handle left as it was, and nothing more is called on it.
Outcome Gone(EFI_STATUS Status, const char *File, int Flushes) { return {Status, -1, true, true, File, Flushes, true}; }

struct Scenario {
  const char *Name;
  void (*Arrange)(Firmware &);
  EFI_STATUS (*Act)(Firmware &);
  Outcome (*Expect)(const Fault *F);  // F is null for the run with no fault
};

// --- arrangements -------------------------------------------------------------

void OwnVolume(Firmware &F) {
  F.AddVolume(u"ESP", SataPath());
  F.SetImageVolume(0);
}
void Started(Firmware &F) {
  OwnVolume(F);
  ASSERT_EQ(StartDriver(F), EFI_SUCCESS);
}
void Opened(Firmware &F) {
  ASSERT_NO_FATAL_FAILURE(Started(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
}
void OpenedAutoFlush(Firmware &F) {
  ASSERT_NO_FATAL_FAILURE(Opened(F));
  ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
}
void OpenedWithTextWaiting(Firmware &F) {
  ASSERT_NO_FATAL_FAILURE(Opened(F));
  ASSERT_EQ(gLoggerProtocol.WriteLog(kText), EFI_SUCCESS);
}
// The own volume is read-only; of the others only 3 and 4 are accepted, and
// 3 comes first.
void SearchVolumes(Firmware &F) {
  F.AddVolume(u"ESP", SataPath(), /*WriteProtected=*/true);
  F.AddVolume(u"DATA", UsbPath());
  F.AddVolume(u"DOZIZE", SataPath());
  F.AddVolume(u"DIAGLOGS", UsbPath());
  F.AddVolume(u"DOZIZE", UsbPath());
  F.SetImageVolume(0);
  ASSERT_EQ(StartDriver(F), EFI_SUCCESS);
}

// --- the rules, per failing call ------------------------------------------------

Outcome EntryRules(const Fault *F) {
  const Outcome Started{EFI_SUCCESS, -1, true, true};
  if (F == nullptr) return Started;
  switch (F->Which) {
    // Every step of the start-up fails on anything but EFI_SUCCESS; what
    // was opened or installed before is released.
    case Fn::HandleProtocol:
    case Fn::OpenVolume:
    case Fn::InstallProtocolInterface: return {F->Status, -1, false, false};
    default: return Started;  // console output is not looked at
  }
}

Outcome UnloadRules(const Fault *F) {
  const Outcome Withdrawn{EFI_SUCCESS, -1, false, false};
  if (F == nullptr) return Withdrawn;
  switch (F->Which) {
    // Judged by the error bit: a warning goes on, and the uninstall's is
    // the one returned.
    case Fn::OpenProtocol: return F->Warning() ? Withdrawn : Outcome{F->Status, -1, true, true};
    case Fn::UninstallProtocolInterface:
      return F->Warning() ? Outcome{F->Status, -1, false, false} : Outcome{F->Status, -1, true, true};
    default: return Withdrawn;  // the Close results are not looked at
  }
}

Outcome OwnOpenRules(const Fault *F) {
  const Outcome OnOwn{EFI_SUCCESS, 0, true, true};
  if (F == nullptr) return OnOwn;
  switch (F->Which) {
    // A log that cannot be opened or put at its end sends OpenLog to the
    // search, which finds the own volume not on USB: no log, and the own
    // volume's error (a warning is none: then no volume took the log).
    case Fn::Open:
    case Fn::SetPosition:
    case Fn::GetPosition: return {F->Warning() ? EFI_NOT_FOUND : F->Status, -1, true, true};
    default: return OnOwn;
  }
}

// An existing log whose last line lacks its line feed: its last byte is
// read to know that. A byte that cannot be read tells nothing, and the
// file is put back at its end.
const char kOldLog[] = "old line\nno line feed";
void StartedWithOldLog(Firmware &F) {
  ASSERT_NO_FATAL_FAILURE(Started(F));
  F.Vol(0).Files[kName] = kOldLog;
}
Outcome OldLogOpenRules(const Fault *F) {
  const Outcome OnOwn{EFI_SUCCESS, 0, true, true, kOldLog};
  if (F == nullptr) return OnOwn;
  switch (F->Which) {
    case Fn::Open:
    case Fn::SetPosition:
    case Fn::GetPosition: return {F->Warning() ? EFI_NOT_FOUND : F->Status, -1, true, true, kOldLog};
    default: return OnOwn;
  }
}

Outcome SearchRules(const Fault *F) {
  const Outcome OnThree{EFI_SUCCESS, 3, true, true};
  const Outcome OnFour{EFI_SUCCESS, 4, true, true};
  // A failure elsewhere costs that volume or is retried (the handle list);
  // the log still lands on the first accepted one.
  if (F == nullptr || F->Volume != 3) return OnThree;
  switch (F->Which) {
    // Any failure of these skips volume 3, and the scan goes on to 4.
    // The file system, then the device path; the two after the log opened
    // look up its disk, and cost only the guard over it.
    case Fn::HandleProtocol: return F->Nth > 2 ? OnThree : OnFour;
    case Fn::OpenVolume: return OnFour;
    // A warned allocation did allocate. The third is the log's queue, made
    // after the log opened: without it the log still works.
    case Fn::AllocatePool: return F->Warning() || F->Nth == 3 ? OnThree : OnFour;
    // The probe is expected to fail; an error leaves the size at 36, so the
    // second request fails too. A warning does not hide its real result.
    // The third is the opened log's free space: without it, no reserve.
    case Fn::GetInfo: return (F->Nth == 1 && F->Warning()) || F->Nth == 3 ? OnThree : OnFour;
    // A failed open on an accepted volume ends the scan with its status.
    case Fn::Open:
    case Fn::SetPosition:
    case Fn::GetPosition: return {F->Status, -1, true, true};
    default: return OnThree;  // releases are not looked at
  }
}

// Without auto-flush the text waits for its batch: no file call at all.
Outcome WriteNoFlushRules(const Fault *) { return {EFI_SUCCESS, 0, true, true, "", 0}; }

// A Write that fails with an error writes nothing; one with a warning
// wrote all. The first failure is the result, and a flush follows only
// successful writes.
Outcome WriteAutoFlushRules(const Fault *F) {
  const Outcome Written{EFI_SUCCESS, 0, true, true, "abc\n", 1};
  if (F == nullptr) return Written;
  switch (F->Which) {
    case Fn::Write:
      if (!F->Warning()) return Gone(F->Status, F->Nth == 1 ? "" : "abc", 0);
      return {F->Status, 0, true, true, "abc\n", 0};
    case Fn::Flush: return F->Warning() ? Outcome{F->Status, 0, true, true, "abc\n", 1} : Gone(F->Status, "abc\n", 1);
    default: return Written;
  }
}

// FlushLog writes the waiting batch, then flushes whatever the Write did;
// the Write's failure comes first.
Outcome BatchFlushRules(const Fault *F) {
  const Outcome Flushed{EFI_SUCCESS, 0, true, true, "abc\n", 1};
  if (F == nullptr) return Flushed;
  switch (F->Which) {
    case Fn::Write: return F->Warning() ? Outcome{F->Status, 0, true, true, "abc\n", 1} : Gone(F->Status, "", 0);
    case Fn::Flush: return F->Warning() ? Outcome{F->Status, 0, true, true, "abc\n", 1} : Gone(F->Status, "abc\n", 1);
    default: return Flushed;
  }
}

Outcome FlushRules(const Fault *F) {
  if (F != nullptr && F->Which == Fn::Flush)
    return F->Warning() ? Outcome{F->Status, 0, true, true, "", 1} : Gone(F->Status, "", 1);
  return {EFI_SUCCESS, 0, true, true, "", 1};
}

Outcome CloseRules(const Fault *F) {
  // Close decides the result, and the log is closed whatever it said.
  if (F != nullptr && F->Which == Fn::Close) return {F->Status, -1, true, true, "", 1};
  return {EFI_SUCCESS, -1, true, true, "", 1};
}

const Scenario kScenarios[] = {
    {"entry", OwnVolume, [](Firmware &F) { return StartDriver(F); }, EntryRules},
    {"unload with a log open", Opened, [](Firmware &F) { return F.LoadedImage().Unload(F.ImageHandle()); },
     UnloadRules},
    {"OpenLog on the own volume", Started, [](Firmware &) { return gLoggerProtocol.OpenLog(kName); }, OwnOpenRules},
    {"OpenLog of an existing log", StartedWithOldLog, [](Firmware &) { return gLoggerProtocol.OpenLog(kName); },
     OldLogOpenRules},
    {"OpenLog through the volume search", SearchVolumes, [](Firmware &) { return gLoggerProtocol.OpenLog(kName); },
     SearchRules},
    {"WriteLog", Opened, [](Firmware &) { return gLoggerProtocol.WriteLog(kText); }, WriteNoFlushRules},
    {"WriteLog with auto-flush", OpenedAutoFlush, [](Firmware &) { return gLoggerProtocol.WriteLog(kText); },
     WriteAutoFlushRules},
    {"FlushLog", Opened, [](Firmware &) { return gLoggerProtocol.FlushLog(); }, FlushRules},
    {"FlushLog of a waiting batch", OpenedWithTextWaiting, [](Firmware &) { return gLoggerProtocol.FlushLog(); },
     BatchFlushRules},
    {"CloseLog", Opened, [](Firmware &) { return gLoggerProtocol.CloseLog(); }, CloseRules},
};

// --- the sweep --------------------------------------------------------------------

bool ReturnsStatus(Fn F) { return F != Fn::RaiseTPL && F != Fn::RestoreTPL; }

// The status-returning calls made since From, with their place.
std::vector<Fault> Places(const Firmware &F, size_t From) {
  std::vector<Fault> Out;
  std::map<std::pair<Fn, int>, int> Seen;
  int Volume = -1;
  for (size_t I = From; I < F.Calls().size(); ++I) {
    const Call &C = F.Calls()[I];
    if (!ReturnsStatus(C.Which)) continue;
    if (C.Volume >= 0) Volume = C.Volume;
    Out.push_back({C.Which, Volume, ++Seen[{C.Which, Volume}], C.Result});
  }
  return Out;
}

std::string Describe(const Fault &F) {
  return std::string(FnName(F.Which)) + " #" + std::to_string(F.Nth) + " on volume " + std::to_string(F.Volume) +
         (F.Warning() ? " with a warning" : " with an error");
}

// Runs the scenario with its K-th call failing with Status (K = 0: none; K
// past the calls of the clean run fails nothing) and checks the outcome
// against the rules. Returns the calls it made.
std::vector<Fault> RunOnce(const Scenario &S, size_t K, EFI_STATUS Status, const std::vector<Fault> &Clean) {
  ResetDriverState();
  Firmware F;
  S.Arrange(F);
  if (::testing::Test::HasFatalFailure()) return {};
  const size_t From = F.Calls().size();
  if (K != 0) F.FailCall(F.StatusCalls() + static_cast<int>(K), Status);
  const EFI_STATUS Result = S.Act(F);
  const std::vector<Fault> Made = Places(F, From);

  Fault Injected{};
  const Fault *Where = nullptr;
  if (K >= 1 && K <= Clean.size()) {
    Injected = Clean[K - 1];
    Injected.Status = Status;
    Where = &Injected;
    // The same calls lead up to the K-th, so it is the one listed, and it
    // returned the status (a warning shows where the call would succeed).
    EXPECT_GE(Made.size(), K);
    if (Made.size() >= K) {
      EXPECT_EQ(Made[K - 1].Which, Injected.Which);
      if (EFI_ERROR(Status) || Clean[K - 1].Status == EFI_SUCCESS) {
        EXPECT_EQ(Made[K - 1].Status, Status);
      }
    }
  }
  const Outcome O = S.Expect(Where);
  EXPECT_EQ(Result, O.Result);
  EXPECT_EQ(F.InstalledProtocol() != nullptr, O.Installed);
  EXPECT_EQ(gLogger.BootRoot != nullptr, O.Root);
  int LogVolume = -1;
  if (gLogger.LogFile != nullptr) {
    size_t Volume = 0;
    std::u16string Name;
    UINT64 Position = 0;
    EXPECT_TRUE(F.DescribeFile(gLogger.LogFile, &Volume, &Name, &Position));
    EXPECT_EQ(Name, kName);
    LogVolume = static_cast<int>(Volume);
  }
  EXPECT_EQ(LogVolume, O.LogVolume);
  if (O.File != nullptr) {
    EXPECT_EQ(F.Vol(0).Files[kName], O.File);
  }
  if (O.Flushes >= 0) {
    int Flushes = 0;
    for (const auto &C : Made) Flushes += C.Which == Fn::Flush;
    EXPECT_EQ(Flushes, O.Flushes);
  }
  // Nothing leaked or misused; an open log holds its queue.
  EXPECT_EQ(F.LivePoolBuffers(), gLogger.Queue.Bytes != nullptr ? 1u : 0u);
  if (!O.Installed) {
    EXPECT_EQ(gLogger.Queue.Bytes, nullptr);  // an image nobody can reach holds no pool
  }
  EXPECT_EQ(F.BadFrees(), 0u);
  EXPECT_EQ(F.BadHandleUses(), 0u);
  EXPECT_EQ(F.OpenFileHandles(), size_t{O.Root} + (LogVolume >= 0 || O.Abandoned ? 1u : 0u));
  if (O.Abandoned) {
    EXPECT_EQ(gLogger.Log.Lost, O.Result);  // Query tells why the log went
  }
  EXPECT_EQ(F.Tpl, TPL_APPLICATION);
  EXPECT_EQ(gLogger.Lock.Busy, 0);
  return Made;
}

TEST(FaultSweep, EveryCallOfEveryOperationFailsOnceWithAnErrorAndOnceWithAWarning) {
  size_t Total = 0;
  for (const Scenario &S : kScenarios) {
    SCOPED_TRACE(S.Name);
    const std::vector<Fault> Clean = RunOnce(S, 0, EFI_SUCCESS, {});
    ASSERT_FALSE(Clean.empty());
    size_t Injected = 0;
    for (size_t K = 1; K <= Clean.size(); ++K) {
      for (EFI_STATUS Status : {kError, kWarning}) {
        Fault Place = Clean[K - 1];
        Place.Status = Status;
        SCOPED_TRACE("call " + std::to_string(K) + " of " + std::to_string(Clean.size()) + ": " + Describe(Place));
        RunOnce(S, K, Status, Clean);
        ++Injected;
      }
    }
    // Past the last call nothing fails: the clean outcome again.
    const std::vector<Fault> Again = RunOnce(S, Clean.size() + 1, kError, Clean);
    EXPECT_EQ(Again.size(), Clean.size());
    std::cout << "[ sweep    ] " << S.Name << ": " << Clean.size() << " calls, " << Injected << " faults\n";
    Total += Injected;
  }
  std::cout << "[ sweep    ] " << Total << " injected faults covered\n";
  ::testing::Test::RecordProperty("injected_faults", static_cast<int>(Total));
}

}  // namespace
}  // namespace fake
