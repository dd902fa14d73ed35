// What keeps a tool's lines on the disk without CloseLog: the flush on a
// reset and at ExitBootServices, the periodic flush, one driver per machine,
// and an unload that leaves nothing of the image behind.
#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"life.log";

class LifecycleTest : public LoggerTest {
 protected:
  void OpenAndWrite(std::initializer_list<const char *> Texts) {
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    for (const char *T : Texts) ASSERT_EQ(gLoggerProtocol.WriteLog(T), EFI_SUCCESS);
  }
  // Flush and Close calls on the log file since From.
  int CallsSince(size_t From, Fn Which) const {
    int N = 0;
    for (size_t I = From; I < Fw.Calls().size(); ++I) N += Fw.Calls()[I].Which == Which && Fw.Calls()[I].Volume == 0;
    return N;
  }
};

TEST(LifecycleTables, ResetFlushesAndClosesTheLogOnceWhenTheProtocolIsThereOrComesLater) {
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
    EXPECT_EQ(gLogFile, nullptr);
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

TEST(LifecycleTables, ResetFailuresStillReset) {
  struct Case {
    const char *Name;
    bool Protocol;
    void (*Arrange)(Firmware &);
    bool Registered;
  };
  const Case Cases[] = {
      {"protocol absent", false, [](Firmware &) {}, false},
      {"registration refused", true, [](Firmware &F) { F.FailAlways(Fn::RegisterResetNotify, EFI_OUT_OF_RESOURCES); },
       false},
      {"protocol notification refused", false,
       [](Firmware &F) { F.FailAlways(Fn::RegisterProtocolNotify, EFI_OUT_OF_RESOURCES); }, false},
      {"flush fails at reset", true, [](Firmware &F) { F.FailAlways(Fn::Flush, EFI_DEVICE_ERROR); }, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    if (C.Protocol) F.InstallResetNotification();
    C.Arrange(F);
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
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
    EXPECT_EQ(gLogFile == nullptr, C.Registered);  // closed although the flush failed
  }
}

TEST_F(LifecycleTest, ResetAboveCallbackTouchesNoFile) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"line"}));
  Fw.Tpl = TPL_NOTIFY;  // the fake fails the test on any file call from here
  Fw.ResetSystem(EfiResetCold);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_NE(gLogFile, nullptr);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);
}

// The log is written, flushed and closed in front of the firmware's
// ExitBootServices, at the loader's TPL. File services allocate, so the
// firmware's first ExitBootServices finds the map changed and the loader
// calls again; no file or pool call comes inside the exit notifications
// (the fake ends the test on one), whether or not the firmware signals the
// before-exit group, and whenever the platform stops its disks.
TEST(LifecycleTables, HandOffPutsEveryLineOnTheDiskBeforeTheFirmwaresExit) {
  for (int Variant = 0; Variant < 4; ++Variant) {
    const bool Group = (Variant & 1) != 0, DisksFirst = (Variant & 2) != 0;
    SCOPED_TRACE(std::string(Group ? "before-exit group signalled" : "no before-exit group") +
                 (DisksFirst ? ", disks stopped before the exit notifications" : ""));
    ResetDriverState();
    Firmware F;
    F.InstallResetNotification();
    F.SignalBeforeExitGroup = Group;
    F.DisksStopBeforeExitNotifications = DisksFirst;
    F.FileCallsAllocate = true;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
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
TEST_F(LifecycleTest, AfterAFailedExitBootServicesOnlyAToolsOpenLogResumes) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"before the hand-off"}));
  Fw.FailAlways(Fn::ExitBootServices, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.ExitBootServices(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileOn(0, kName), "before the hand-off\n");
  EXPECT_EQ(gLogFile, nullptr);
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

  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"the loader gave up"}));
  EXPECT_EQ(Fw.ResetFunctions(), 1u);
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "before the hand-off\nthe loader gave up\n");
}

// A loader above TPL_CALLBACK may not use file services, and one that calls
// the firmware's ExitBootServices past the hook leaves the driver only its
// exit notification: either way no file or pool call, and the reset
// function goes. What was not flushed is lost.
TEST(LifecycleTables, HandOffWithoutTheFileWork) {
  for (bool PastTheHook : {false, true}) {
    SCOPED_TRACE(PastTheHook ? "the firmware's own ExitBootServices called" : "called at TPL_NOTIFY");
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
    if (PastTheHook) F.BootServices()->ExitBootServices = Firmwares;
    else F.Tpl = TPL_NOTIFY;
    EXPECT_EQ(F.ExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ(F.ExitCalls(), 1);
    F.Tpl = TPL_APPLICATION;
    EXPECT_EQ(F.CallCount(Fn::Flush), Flushes);
    EXPECT_EQ(F.ResetFunctions(), 0u);
    EXPECT_EQ(gLoggerProtocol.WriteLog("late"), EFI_UNSUPPORTED);
  }
}

TEST_F(LifecycleTest, HookStandsInTheTableWithItsCrcUntilUnload) {
  const EFI_EXIT_BOOT_SERVICES Firmwares = Fw.BootServices()->ExitBootServices;
  ASSERT_TRUE(Fw.BootServicesCrcValid());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Fw.BootServices()->ExitBootServices, &ExitBootServicesHook);
  EXPECT_TRUE(Fw.BootServicesCrcValid());
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.BootServices()->ExitBootServices, Firmwares);
  EXPECT_TRUE(Fw.BootServicesCrcValid());
}

// Another image's hook, put in front of ours, calls ours: the image must
// stay, log and interface too, until that hook is gone.
EFI_EXIT_BOOT_SERVICES gBehindOtherHook = nullptr;
EFI_STATUS EFIAPI OtherHook(EFI_HANDLE Image, UINTN Key) { return gBehindOtherHook(Image, Key); }

TEST_F(LifecycleTest, UnloadIsRefusedWhileAnotherHookStandsInFrontOfOurs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"kept"}));
  gBehindOtherHook = Fw.BootServices()->ExitBootServices;
  Fw.BootServices()->ExitBootServices = OtherHook;
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Fw.InstalledProtocol(), &gLoggerProtocol);
  EXPECT_NE(gLogFile, nullptr);
  EXPECT_EQ(Fw.BootServices()->ExitBootServices, &OtherHook);
  // The other image goes first; then ours may.
  Fw.BootServices()->ExitBootServices = gBehindOtherHook;
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "kept\n");
  ExpectBalanced(0);
}

// A reset from a notification that interrupted one of the driver's own
// Writes: that Write may be under way and never goes on, so the file is
// only flushed as it stands.
TEST_F(LifecycleTest, ResetInsideTheDriversOwnWriteFlushesTheFileAsItStands) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"first"}));
  int WritesInside = -1, FlushesInside = -1;
  Fw.InterruptAfter(Fw.Calls().size() + 1, [&] {
    ASSERT_EQ(Fw.Calls().back().Which, Fn::OutputString);  // the echo: the Write is next
    Fw.InterruptAfter(Fw.Calls().size() + 1, [&] {
      const int Writes = Fw.CallCount(Fn::Write), Flushes = Fw.CallCount(Fn::Flush);
      Fw.ResetSystem(EfiResetCold);
      WritesInside = Fw.CallCount(Fn::Write) - Writes;
      FlushesInside = Fw.CallCount(Fn::Flush) - Flushes;
    });
  });
  ASSERT_EQ(gLoggerProtocol.WriteLog("second"), EFI_SUCCESS);
  EXPECT_EQ(Fw.Resets(), 1);
  EXPECT_EQ(WritesInside, 0);
  EXPECT_EQ(FlushesInside, 1);
  EXPECT_NE(gLogFile, nullptr);  // its holder still has it
  EXPECT_EQ(FileOn(0, kName), "first\nsecond\n");
}

TEST_F(LifecycleTest, TimerFlushesWhatIsUnflushedWithoutWaiting) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Fw.ArmedTimers(), 1u);
  Fw.FireTimers();  // no log: nothing to do
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);

  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"a", "b"}));
  Fw.FireTimers();
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);
  Fw.FireTimers();  // flushed already
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);

  // Inside another operation the timer leaves the log alone and never stalls.
  ASSERT_EQ(gLoggerProtocol.WriteLog("c"), EFI_SUCCESS);
  gLogLock.Busy = 1;
  Fw.FireTimers();
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);
  EXPECT_TRUE(Fw.Stalls.empty());
  gLogLock.Busy = 0;
  Fw.FireTimers();
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 2);

  // A failed timer flush is reported by the next operation, once.
  ASSERT_EQ(gLoggerProtocol.WriteLog("d"), EFI_SUCCESS);
  Fw.FailNth(Fn::Flush, 3, EFI_DEVICE_ERROR);
  Fw.FireTimers();
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_DEVICE_ERROR);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "a\nb\nc\nd\n");
  ExpectBalanced(2);
}

TEST_F(LifecycleTest, SecondCopyRefusesToStartAndLeavesTheFirstAlone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"first copy"}));
  EFI_FILE_PROTOCOL *const Log = gLogFile;
  const size_t Events = Fw.LiveEvents();
  Fw.Console.clear();
  const size_t Calls = Fw.Calls().size();

  char OtherImage = 0;
  EXPECT_EQ(LoggerDriverEntry(&OtherImage, Fw.SystemTable()), EFI_ALREADY_STARTED);
  EXPECT_EQ(Fw.Console, u"Logger already started, this copy stays unloaded\r\n");
  // It looked, said so, and touched nothing: no volume, event or install.
  for (size_t I = Calls; I < Fw.Calls().size(); ++I) {
    EXPECT_TRUE(Fw.Calls()[I].Which == Fn::LocateProtocol || Fw.Calls()[I].Which == Fn::OutputString)
        << FnName(Fw.Calls()[I].Which);
  }
  EXPECT_EQ(gLogFile, Log);
  EXPECT_EQ(Fw.LiveEvents(), Events);
  EXPECT_EQ(Fw.InstalledProtocol(), &gLoggerProtocol);
  ASSERT_EQ(gLoggerProtocol.WriteLog("still logging"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "first copy\nstill logging\n");
}

TEST_F(LifecycleTest, UnloadWritesTheQueueAndLeavesNothingBehind) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_GT(Fw.LiveEvents(), 0u);
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite({"written"}));
  Fw.Tpl = TPL_NOTIFY;
  ASSERT_EQ(gLoggerProtocol.WriteLog("queued"), EFI_SUCCESS);
  Fw.Tpl = TPL_APPLICATION;

  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "written\nqueued\n");
  EXPECT_EQ(Fw.LiveEvents(), 0u);
  EXPECT_EQ(Fw.ResetFunctions(), 0u);
  EXPECT_EQ(Fw.InstalledProtocol(), nullptr);
  ExpectBalanced(0);
  // A reset now calls nothing of the image.
  const size_t Calls = Fw.Calls().size();
  Fw.ResetSystem(EfiResetShutdown);
  EXPECT_EQ(Fw.Calls().size(), Calls);
  EXPECT_EQ(Fw.Resets(), 1);
}

// A client's notification that opens a log at any point of the unload must
// not leave a log behind: at TPL_CALLBACK it runs only once the unload is
// done (the protocol and the root are gone), at TPL_NOTIFY it is refused.
TEST(LifecycleTables, NoNotificationOpensALogThatOutlivesTheUnload) {
  size_t UnloadCalls = 0;
  {
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    const size_t From = F.Calls().size();
    ASSERT_EQ(LoggerUnload(F.ImageHandle()), EFI_SUCCESS);
    UnloadCalls = F.Calls().size() - From;
  }
  for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    for (size_t K = 1; K <= UnloadCalls; ++K) {
      SCOPED_TRACE("TPL " + std::to_string(Tpl) + ", after call " + std::to_string(K));
      ResetDriverState();
      Firmware F;
      ASSERT_NO_FATAL_FAILURE(StartOn(F));
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
      EFI_STATUS Nested = EFI_NOT_STARTED;
      F.InterruptAfter(
          F.Calls().size() + K, [&] { Nested = gLoggerProtocol.OpenLog(u"late.log"); }, Tpl);
      EXPECT_EQ(LoggerUnload(F.ImageHandle()), EFI_SUCCESS);
      EXPECT_NE(Nested, EFI_NOT_STARTED);  // it did run
      EXPECT_EQ(gLogFile, nullptr);
      EXPECT_EQ(F.Vol(0).Files.count(u"late.log"), 0u);
      EXPECT_EQ(F.OpenFileHandles(), 0u);
      EXPECT_EQ(F.LivePoolBuffers(), 0u);
    }
  }
}

TEST(LifecycleTables, FailedStartLeavesNoEventOrRegistration) {
  ResetDriverState();
  Firmware F;
  F.InstallResetNotification();
  F.AddVolume(u"ESP", SataPath());
  F.SetImageVolume(0);
  F.FailNth(Fn::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StartDriver(F), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(F.LiveEvents(), 0u);
  EXPECT_EQ(F.ResetFunctions(), 0u);
  EXPECT_EQ(F.OpenFileHandles(), 0u);
}

}  // namespace
}  // namespace fake

namespace fake {
namespace {

// A warning from the firmware still made the event or the registration: the
// unload must undo it like any other, or a reset would call into a freed image.
TEST(LifecycleTables, WarnedEventsAndRegistrationsAreUndoneAtUnload) {
  const Fn Warned[] = {Fn::CreateEventEx, Fn::SetTimer, Fn::RegisterResetNotify, Fn::RegisterProtocolNotify};
  for (Fn Which : Warned) {
    SCOPED_TRACE(FnName(Which));
    ResetDriverState();
    Firmware F;
    if (Which != Fn::RegisterProtocolNotify) F.InstallResetNotification();
    F.FailAlways(Which, EFI_WARN_UNKNOWN_GLYPH);
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    EXPECT_EQ(F.ResetFunctions(), Which == Fn::RegisterProtocolNotify ? 0u : 1u);
    EXPECT_EQ(F.ArmedTimers(), 1u);
    EXPECT_EQ(LoggerUnload(F.ImageHandle()), EFI_SUCCESS);
    EXPECT_EQ(F.LiveEvents(), 0u);
    EXPECT_EQ(F.ResetFunctions(), 0u);
  }
}

// What part of a failed line reached the file is flushed by the periodic flush.
TEST(LifecycleTables, PartOfAFailedLineIsFlushedByTheTimer) {
  ResetDriverState();
  Firmware F;
  ASSERT_NO_FATAL_FAILURE(StartOn(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  F.ShortWrite(F.CallCount(Fn::Write) + 1, 2);
  ASSERT_EQ(gLoggerProtocol.WriteLog("partly"), EFI_DEVICE_ERROR);
  F.FireTimers();
  EXPECT_EQ(F.CallCount(Fn::Flush), 1);
  EXPECT_EQ(F.Vol(0).Files[kName], "pa\n");
}

}  // namespace
}  // namespace fake
