// What keeps a tool's lines on the disk when boot services end: the flush
// on a reset, and the hand-off to an OS loader's ExitBootServices through
// the hook the driver puts in the table.
#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

using ResetAndHandOffTest = LoggerTest;

TEST(ResetAndHandOffTables, ResetFlushesAndClosesTheLogOnceWhenTheProtocolIsThereOrComesLater) {
  for (bool Late : {false, true}) {
    SCOPED_TRACE(Late ? "protocol installed after the driver" : "protocol there at start");
    ResetDriverState();
    Firmware F;
    if (!Late) F.InstallResetNotification();
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    EXPECT_EQ(F.ResetFunctions(), Late ? 0u : 1u);
    if (Late) F.InstallResetNotification();
    ASSERT_EQ(F.ResetFunctions(), 1u);

    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("one"), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("two\n"), EFI_SUCCESS);
    const size_t Before = F.Calls().size();
    F.ResetSystem(EfiResetWarm);
    EXPECT_EQ(F.Resets(), 1);
    EXPECT_EQ(F.CallCount(Fn::Flush), 1);
    EXPECT_EQ(gLogger.LogFile, nullptr);
    EXPECT_EQ(F.Vol(0).Files[kName], "one\ntwo\n");
    EXPECT_EQ(F.OpenFileHandles(), 1u);  // the root
    EXPECT_EQ(F.LivePoolBuffers(), 1u);  // the queue stays: no pool call inside a reset

    // Once: a second reset finds nothing to do.
    const size_t After = F.Calls().size();
    F.ResetSystem(EfiResetCold);
    EXPECT_EQ(F.Calls().size(), After);
    EXPECT_GT(After, Before);
  }
}

TEST(ResetAndHandOffTables, ResetFailuresStillReset) {
  struct Case {
    const char *Name;
    bool Protocol;
    void (*Arrange)(Firmware &);
    bool Registered;
    size_t Events;  // live after the start: the four of the log, and the one that waits for the protocol
  };
  const Case Cases[] = {
      {"protocol absent", false, [](Firmware &) {}, false, 5},
      {"registration refused", true, [](Firmware &F) { F.FailAlways(Fn::RegisterResetNotify, EFI_OUT_OF_RESOURCES); },
       false, 5},
      // An event nothing can signal is not kept.
      {"protocol notification refused", false,
       [](Firmware &F) { F.FailAlways(Fn::RegisterProtocolNotify, EFI_OUT_OF_RESOURCES); }, false, 4},
      {"flush fails at reset", true, [](Firmware &F) { F.FailAlways(Fn::Flush, EFI_DEVICE_ERROR); }, true, 4},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    if (C.Protocol) F.InstallResetNotification();
    C.Arrange(F);
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    EXPECT_EQ(F.LiveEvents(), C.Events);
    // The driver starts regardless. With its notification refused, a
    // protocol that comes later cannot reach it.
    bool Refused = false;
    for (const Call &K : F.Calls()) Refused |= K.Which == Fn::RegisterProtocolNotify && EFI_ERROR(K.Result);
    if (Refused) F.InstallResetNotification();
    EXPECT_EQ(F.ResetFunctions(), C.Registered ? 1u : 0u);
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("kept"), EFI_SUCCESS);
    F.ResetSystem(EfiResetCold);
    EXPECT_EQ(F.Resets(), 1);
    EXPECT_EQ(F.CallCount(Fn::Flush), C.Registered ? 1 : 0);
    EXPECT_EQ(gLogger.LogFile == nullptr, C.Registered);  // closed although the flush failed
  }
}

TEST_F(ResetAndHandOffTest, ResetAboveCallbackTouchesNoFile) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"line"}));
  Fw.Tpl = TPL_NOTIFY;  // the fake fails the test on any file call from here
  Fw.ResetSystem(EfiResetCold);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_NE(gLogger.LogFile, nullptr);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);
}

// A reset from a notification that interrupted one of the driver's own
// Writes: that Write may be under way and never goes on, so the file is
// only flushed as it stands.
TEST_F(ResetAndHandOffTest, ResetInsideTheDriversOwnWriteFlushesTheFileAsItStands) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"first"}));
  // Due at once: the batch of both texts is written inside WriteLog.
  ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
  int WritesInside = -1, FlushesInside = -1;
  NotifyWhen(
      Fw, [&] { return Fw.Calls().back().Which == Fn::Write; },
      [&] {
        const int Writes = Fw.CallCount(Fn::Write), Flushes = Fw.CallCount(Fn::Flush);
        Fw.ResetSystem(EfiResetCold);
        WritesInside = Fw.CallCount(Fn::Write) - Writes;
        FlushesInside = Fw.CallCount(Fn::Flush) - Flushes;
      });
  ASSERT_EQ(gLoggerProtocol.WriteLog("second"), EFI_SUCCESS);
  EXPECT_EQ(Fw.Resets(), 1);
  EXPECT_EQ(WritesInside, 0);
  EXPECT_EQ(FlushesInside, 1);
  EXPECT_NE(gLogger.LogFile, nullptr);  // its holder still has it
  EXPECT_EQ(FileOn(0, kName), "first\nsecond\n");
}

// The log is written, flushed and closed in front of the firmware's
// ExitBootServices, at the loader's TPL. File services allocate, so the
// firmware's first ExitBootServices finds the map changed and the loader
// calls again; no file or pool call comes inside the exit notifications
// (the fake ends the test on one), whether or not the firmware signals the
// before-exit group, and whenever the platform stops its disks.
// A loader that reaches the firmware's ExitBootServices past the hook
// leaves the work to the before-exit group, which runs before any exit
// notification can stop the disks.
TEST(ResetAndHandOffTables, HandOffPutsEveryLineOnTheDiskBeforeTheFirmwaresExit) {
  for (int Variant = 0; Variant < 6; ++Variant) {
    const bool Group = (Variant & 1) != 0, DisksFirst = (Variant & 2) != 0, PastTheHook = (Variant & 4) != 0;
    if (PastTheHook && !Group) continue;  // nothing of ours runs in time: HandOffWithoutTheFileWork
    SCOPED_TRACE(std::string(Group ? "before-exit group signalled" : "no before-exit group") +
                 (DisksFirst ? ", disks stopped before the exit notifications" : "") +
                 (PastTheHook ? ", the firmware's own ExitBootServices called" : ""));
    ResetDriverState();
    Firmware F;
    F.InstallResetNotification();
    F.SignalBeforeExitGroup = Group;
    F.DisksStopBeforeExitNotifications = DisksFirst;
    F.FileCallsAllocate = true;
    const EFI_EXIT_BOOT_SERVICES Firmwares = F.BootServices()->ExitBootServices;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    if (PastTheHook) F.BootServices()->ExitBootServices = Firmwares;
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("direct"), EFI_SUCCESS);
    // One more queued from a notification that is still waiting to drain.
    F.Tpl = TPL_NOTIFY;
    ASSERT_EQ(gLoggerProtocol.WriteLog("queued"), EFI_SUCCESS);
    F.Tpl = TPL_APPLICATION;
    EXPECT_EQ(F.ExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ(F.ExitCalls(), 2);  // the first found the map changed by the file work
    EXPECT_EQ(F.Vol(0).Files[kName], "direct\nqueued\n");
    EXPECT_EQ(F.CallCount(Fn::Flush), 1);
    EXPECT_EQ(F.CallCount(Fn::Close), 1);
    for (const Call &C : F.Calls()) {
      if (C.Which == Fn::Write || C.Which == Fn::Flush || C.Which == Fn::Close) {
        EXPECT_EQ(C.Result, EFI_SUCCESS) << FnName(C.Which);
      }
    }

    // From here every operation answers at once; the fake fails the test
    // on any firmware call.
    const size_t Calls = F.Calls().size();
    EXPECT_EQ(gLoggerProtocol.OpenLog(kName), EFI_UNSUPPORTED);
    EXPECT_EQ(gLoggerProtocol.WriteLog("late"), EFI_UNSUPPORTED);
    EXPECT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_UNSUPPORTED);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_UNSUPPORTED);
    EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_UNSUPPORTED);
    const LOGGER_EX_PROTOCOL &Ex = gLoggerExProtocol;
    EXPECT_EQ(Ex.WriteFormatted(0, "late %d", 1), EFI_UNSUPPORTED);
    EXPECT_EQ(Ex.SetPrefixes(LOGGER_PREFIX_TAG, "t"), EFI_UNSUPPORTED);
    EXPECT_EQ(Ex.SetEcho(LOGGER_ECHO_NONE), EFI_UNSUPPORTED);
    LOGGER_LOG_INFO Info{};
    UINT64 Size = sizeof Info;
    EXPECT_EQ(Ex.Query(&Size, &Info), EFI_UNSUPPORTED);
    F.FireTimers();
    F.ResetSystem(EfiResetShutdown);
    EXPECT_EQ(F.Calls().size(), Calls);
    EXPECT_EQ(F.ResetFunctions(), 0u);  // the OS may reuse the image's memory
  }
}

// Between a loader's failed ExitBootServices and its retry nothing of the
// driver may change the map: no echo, no file, no open from a
// notification. A loader that gives up and stays leaves the driver to a
// tool's next OpenLog.
TEST_F(ResetAndHandOffTest, AfterAFailedExitBootServicesOnlyAToolsOpenLogResumes) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"before the hand-off"}));
  // Both of the loader's tries fail.
  Fw.FailNth(Fn::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  Fw.FailNth(Fn::ExitBootServices, 2, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.ExitBootServices(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileOn(0, kName), "before the hand-off\n");
  EXPECT_EQ(gLogger.LogFile, nullptr);
  EXPECT_EQ(Fw.ResetFunctions(), 0u);

  Fw.Console.clear();
  const size_t Calls = Fw.Calls().size();
  for (EFI_TPL Tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY}) {
    Fw.Tpl = Tpl;
    EXPECT_EQ(gLoggerProtocol.WriteLog("refused"), EFI_UNSUPPORTED);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_UNSUPPORTED);
    EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_UNSUPPORTED);
    EXPECT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_UNSUPPORTED);
  }
  Fw.Tpl = TPL_CALLBACK;
  EXPECT_EQ(gLoggerProtocol.OpenLog(kName), EFI_UNSUPPORTED);
  Fw.Tpl = TPL_APPLICATION;
  for (size_t I = Calls; I < Fw.Calls().size(); ++I) {
    const Fn Which = Fw.Calls()[I].Which;
    EXPECT_TRUE(Which == Fn::RaiseTPL || Which == Fn::RestoreTPL) << FnName(Which);
  }
  EXPECT_EQ(Fw.Console, u"");

  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"the loader gave up"}));
  EXPECT_EQ(Fw.ResetFunctions(), 1u);
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "before the hand-off\nthe loader gave up\n");

  // Resumed for good: a notification may open the next log, and the next
  // loader's ExitBootServices hands it off again.
  Fw.Tpl = TPL_CALLBACK;
  EXPECT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  Fw.Tpl = TPL_APPLICATION;
  ASSERT_EQ(gLoggerProtocol.WriteLog("the next loader"), EFI_SUCCESS);
  EXPECT_EQ(Fw.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "before the hand-off\nthe loader gave up\nthe next loader\n");
  EXPECT_EQ(Fw.ResetFunctions(), 0u);
}

// A loader that gave up may unload the driver: what the hand-off withdrew
// is not withdrawn again.
TEST_F(ResetAndHandOffTest, UnloadAfterAFailedExitBootServicesUndoesEachThingOnce) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"before the hand-off"}));
  Fw.FailNth(Fn::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  Fw.FailNth(Fn::ExitBootServices, 2, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.ExitBootServices(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(Fn::UnregisterResetNotify), 1);
  for (const Call &C : Fw.Calls()) {
    if (C.Which == Fn::UnregisterResetNotify || C.Which == Fn::CloseEvent) {
      EXPECT_EQ(C.Result, EFI_SUCCESS) << FnName(C.Which);
    }
  }
  EXPECT_EQ(Fw.LiveEvents(), 0u);
  EXPECT_EQ(FileOn(0, kName), "before the hand-off\n");
  ExpectBalanced(0);
}

// A loader above TPL_CALLBACK may not use file services, and one that calls
// the firmware's ExitBootServices past the hook leaves the driver only its
// exit notification: either way no file or pool call, and the reset
// function goes. What was not flushed is lost. The hand-off happens once: a
// loader whose try at TPL_NOTIFY failed and that retries from below gets no
// file work in between either, which would change its map again.
TEST(ResetAndHandOffTables, HandOffWithoutTheFileWork) {
  enum class Loader { AtNotify, PastTheHook, RetriesFromBelow };
  const std::pair<Loader, const char *> Loaders[] = {
      {Loader::AtNotify, "called at TPL_NOTIFY"},
      {Loader::PastTheHook, "the firmware's own ExitBootServices called"},
      {Loader::RetriesFromBelow, "a failed try at TPL_NOTIFY, retried at TPL_APPLICATION"},
  };
  for (const auto &[How, Name] : Loaders) {
    SCOPED_TRACE(Name);
    ResetDriverState();
    Firmware F;
    F.InstallResetNotification();
    F.FileCallsAllocate = true;
    F.SignalBeforeExitGroup = false;
    const EFI_EXIT_BOOT_SERVICES Firmwares = F.BootServices()->ExitBootServices;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("unflushed"), EFI_SUCCESS);
    const int Flushes = F.CallCount(Fn::Flush);
    if (How == Loader::PastTheHook) F.BootServices()->ExitBootServices = Firmwares;
    else F.Tpl = TPL_NOTIFY;
    if (How == Loader::RetriesFromBelow) {
      F.FailNth(Fn::ExitBootServices, 1, EFI_INVALID_PARAMETER);
      EXPECT_EQ(F.BootServices()->ExitBootServices(F.ImageHandle(), 0), EFI_INVALID_PARAMETER);
      F.Tpl = TPL_APPLICATION;
    }
    EXPECT_EQ(F.ExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ(F.ExitCalls(), 1);
    F.Tpl = TPL_APPLICATION;
    EXPECT_EQ(F.CallCount(Fn::Flush), Flushes);
    EXPECT_EQ(F.Vol(0).Files[kName], "");
    EXPECT_EQ(F.ResetFunctions(), 0u);
    EXPECT_EQ(gLoggerProtocol.WriteLog("late"), EFI_UNSUPPORTED);
  }
}

TEST_F(ResetAndHandOffTest, HookStandsInTheTableWithItsCrcUntilUnload) {
  const EFI_EXIT_BOOT_SERVICES Firmwares = Fw.BootServices()->ExitBootServices;
  ASSERT_TRUE(Fw.BootServicesCrcValid());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Fw.BootServices()->ExitBootServices, &ExitBootServicesHook);
  EXPECT_TRUE(Fw.BootServicesCrcValid());
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.BootServices()->ExitBootServices, Firmwares);
  EXPECT_TRUE(Fw.BootServicesCrcValid());
}

}  // namespace
}  // namespace fake
