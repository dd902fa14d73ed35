// The entry point and unload: what a start publishes and hooks, a failed
// start that undoes itself, one driver per machine, and an unload that
// closes the log and leaves nothing of the image behind.
#include "driver/options.h"
#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

using EntryAndUnloadTest = LoggerTest;

TEST_F(EntryAndUnloadTest, EntryPublishesProtocolAndHooksUnload) {
  Fw.AddVolume(u"ESP", SataPath());
  Fw.SetImageVolume(0);
  ASSERT_EQ(StartDriver(Fw), EFI_SUCCESS);

  EXPECT_EQ(Fw.Console, u"Starting logger\r\n");
  const LOGGER_PROTOCOL *P = Fw.InstalledProtocol();
  ASSERT_EQ(P, &gLoggerProtocol);
  EXPECT_STREQ(P->Name, "VuvovuvuDriver");
  EXPECT_STREQ(P->Version, LOGGER_VERSION);  // the build's, from VERSION
  EXPECT_EQ(Fw.LoadedImage().Unload, &LoggerUnload);
  EXPECT_EQ(gST, Fw.SystemTable());
  EXPECT_EQ(gBS, Fw.BootServices());
  EXPECT_EQ(gLogger.Lock.Tpl, TPL_NOTIFY);
  EXPECT_EQ(gLogger.LogFile, nullptr);
  EXPECT_NE(gLogger.BootRoot, nullptr);
  ExpectBalanced(1);  // the root stays open for the life of the image
}

TEST_F(EntryAndUnloadTest, EntryTakesTheLoadOptionsAndReportsARefusedWordAfterItsBanner) {
  Fw.AddVolume(u"ESP", SataPath());
  Fw.SetImageVolume(0);
  // As bcfg's -opt stores them: UCS-2.
  const std::u16string Options = u"syslog=10.0.2.2:5140 keep=x capture=on";
  Fw.LoadedImage().LoadOptions = const_cast<char16_t *>(Options.data());
  Fw.LoadedImage().LoadOptionsSize = static_cast<UINT32>(2 * Options.size());
  Fw.AddNic();
  ASSERT_EQ(StartDriver(Fw), EFI_SUCCESS);

  EXPECT_EQ(Fw.Console, u"Starting logger\r\nLogger option keep=x refused: want a count\r\n");
  EXPECT_TRUE(gOptions.SyslogOn);
  EXPECT_EQ(gOptions.SyslogPort, 5140);
  EXPECT_TRUE(gOptions.Capture);
  EXPECT_EQ(gOptions.Keep, 0u);
  // The target of the options: the NIC connected and the UDP child made at
  // the entry, not in the middle of a tool's lines.
  EXPECT_EQ(Fw.CallCount(Fn::ConnectController), 1);
  EXPECT_TRUE(Fw.UdpChildLive());
  ExpectBalanced(1);
  // A fresh load starts from the defaults.
  ResetDriverState();
  EXPECT_FALSE(gOptions.SyslogOn);
  EXPECT_FALSE(gOptions.Capture);
}

struct EntryFailure {
  Fn Which;
  int Nth;
  EFI_STATUS Status;
  const char16_t *Console;
};

TEST(EntryAndUnloadTables, EntryFailuresReturnTheFailingStatusAndReleaseTheRoot) {
  const EntryFailure Cases[] = {
      {Fn::HandleProtocol, 1, EFI_UNSUPPORTED, u"Failed to get root file system\r\n"},
      {Fn::HandleProtocol, 2, EFI_UNSUPPORTED, u"Failed to get root file system\r\n"},
      {Fn::OpenVolume, 1, EFI_DEVICE_ERROR, u"Failed to get root file system\r\n"},
      {Fn::OpenVolume, 1, EFI_WARN_WRITE_FAILURE, u"Failed to get root file system\r\n"},
      {Fn::HandleProtocol, 3, EFI_NOT_FOUND,
       u"Starting logger\r\nInitialize Logging failed with Status 800000000000000E\r\n"},
      {Fn::HandleProtocol, 3, EFI_WARN_UNKNOWN_GLYPH,
       u"Starting logger\r\nInitialize Logging failed with Status 0000000000000001\r\n"},
      {Fn::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES, u"Starting logger\r\n"},
      {Fn::InstallProtocolInterface, 1, EFI_WARN_DELETE_FAILURE, u"Starting logger\r\n"},
      // The second interface: the first goes again.
      {Fn::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES, u"Starting logger\r\n"},
      {Fn::InstallProtocolInterface, 2, EFI_WARN_DELETE_FAILURE, u"Starting logger\r\n"},
  };
  for (const EntryFailure &C : Cases) {
    SCOPED_TRACE(std::string(FnName(C.Which)) + " #" + std::to_string(C.Nth) + " " + std::to_string(C.Status));
    ResetDriverState();
    Firmware F;
    F.AddVolume(u"ESP", SataPath());
    F.SetImageVolume(0);
    const EFI_EXIT_BOOT_SERVICES Firmwares = F.BootServices()->ExitBootServices;
    F.FailNth(C.Which, C.Nth, C.Status);
    EXPECT_EQ(StartDriver(F), C.Status);
    EXPECT_EQ(F.Console, C.Console);
    EXPECT_EQ(F.InstalledProtocol(), nullptr);
    EXPECT_EQ(F.InstalledExProtocol(), nullptr);
    // Nothing of the image stays in the table either.
    EXPECT_EQ(F.BootServices()->ExitBootServices, Firmwares);
    EXPECT_TRUE(F.BootServicesCrcValid());
    EXPECT_EQ(gLogger.BootRoot, nullptr);
    EXPECT_EQ(F.OpenFileHandles(), 0u);
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
  }
}

// A client woken by the installation may call straight in: the flag works
// from the moment the interface can be found.
TEST_F(EntryAndUnloadTest, LockIsReadyBeforeTheInterfaceIsInstalled) {
  Fw.AddVolume(u"ESP", SataPath());
  Fw.SetImageVolume(0);
  EFI_STATUS Opened = EFI_NOT_STARTED, Written = EFI_NOT_STARTED;
  NotifyWhen(
      Fw, [this] { return Fw.InstalledProtocol() != nullptr; },
      [&] {
        Opened = Fw.InstalledProtocol()->OpenLog(kName);
        Written = Fw.InstalledProtocol()->WriteLog("early");
      });
  EXPECT_EQ(StartDriver(Fw), EFI_SUCCESS);
  EXPECT_EQ(Opened, EFI_SUCCESS);
  EXPECT_EQ(Written, EFI_SUCCESS);
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "early\n");
  EXPECT_EQ(gLogger.Lock.Busy, 0);
}

TEST(EntryAndUnloadTables, FailedStartLeavesNoEventOrRegistration) {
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

TEST(EntryAndUnloadTables, LogOpenedByAClientOfAnUndoneInstallationIsClosed) {
  ResetDriverState();
  Firmware F;
  F.AddVolume(u"ESP", SataPath());
  F.SetImageVolume(0);
  F.FailNth(Fn::InstallProtocolInterface, 1, EFI_WARN_DELETE_FAILURE);
  EFI_STATUS Nested = EFI_NOT_STARTED;
  NotifyWhen(
      F, [&F] { return F.InstalledProtocol() != nullptr; },
      [&F, &Nested] { Nested = F.InstalledProtocol()->OpenLog(u"early.log"); });

  EXPECT_EQ(StartDriver(F), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(Nested, EFI_SUCCESS);
  EXPECT_EQ(F.InstalledProtocol(), nullptr);
  EXPECT_EQ(gLogger.LogFile, nullptr);
  EXPECT_EQ(F.CallCount(Fn::Flush), 0);  // as at an unload: the Close writes what a flush would
  EXPECT_EQ(gLogger.BootRoot, nullptr);
  EXPECT_EQ(F.OpenFileHandles(), 0u);
  EXPECT_EQ(F.BadHandleUses(), 0u);
  EXPECT_EQ(F.LivePoolBuffers(), 0u);
}

// An event the firmware refused leaves nothing behind that the driver
// would later signal, arm or close: the driver works without it.
TEST(EntryAndUnloadTables, AnEventTheFirmwareRefusedIsNeverUsed) {
  // The drain event, the timer, the before-exit group, the exit event and
  // the one that waits for the reset protocol.
  for (int Nth = 1; Nth <= 5; ++Nth) {
    SCOPED_TRACE("CreateEventEx #" + std::to_string(Nth));
    ResetDriverState();
    Firmware F;
    F.FailNth(Fn::CreateEventEx, Nth, EFI_OUT_OF_RESOURCES);
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
    F.Tpl = TPL_NOTIFY;  // due at once: the drain event is signalled
    ASSERT_EQ(gLoggerProtocol.WriteLog("queued"), EFI_SUCCESS);
    F.BootServices()->RestoreTPL(TPL_APPLICATION);
    F.FireTimers();
    ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], "queued\n");
    EXPECT_EQ(LoggerUnload(F.ImageHandle()), EFI_SUCCESS);
    EXPECT_EQ(F.BadEventUses(), 0u);
    EXPECT_EQ(F.LiveEvents(), 0u);
  }
}

TEST_F(EntryAndUnloadTest, SecondCopyRefusesToStartAndLeavesTheFirstAlone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"first copy"}));
  EFI_FILE_PROTOCOL *const Log = gLogger.LogFile;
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
  EXPECT_EQ(gLogger.LogFile, Log);
  EXPECT_EQ(Fw.LiveEvents(), Events);
  EXPECT_EQ(Fw.InstalledProtocol(), &gLoggerProtocol);
  ASSERT_EQ(gLoggerProtocol.WriteLog("still logging"), EFI_SUCCESS);
  ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "first copy\nstill logging\n");
}

TEST_F(EntryAndUnloadTest, UnloadClosesTheLogAndWithdrawsTheProtocol) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->WriteLog("kept"), EFI_SUCCESS);
  EXPECT_EQ(Fw.LoadedImage().Unload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.InstalledProtocol(), nullptr);
  EXPECT_EQ(gLogger.LogFile, nullptr);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);
  EXPECT_EQ(FileOn(0, kName), "kept\n");
  EXPECT_EQ(Fw.Console, u"kept\r\n");
  ExpectBalanced(0);
}

TEST_F(EntryAndUnloadTest, UnloadWritesTheQueueAndLeavesNothingBehind) {
  Fw.InstallResetNotification();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_GT(Fw.LiveEvents(), 0u);
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"written"}));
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

struct UnloadFault {
  Fn Which;
  EFI_STATUS Status;
  const char16_t *Console;
  bool StillInstalled;
};

TEST(EntryAndUnloadTables, UnloadFailuresKeepTheProtocolWorking) {
  const UnloadFault Cases[] = {
      {Fn::OpenProtocol, EFI_NOT_FOUND, u"Vuvovuvu Unload OpenProtocol: 0x800000000000000E\r\n", true},
      {Fn::UninstallProtocolInterface, EFI_ACCESS_DENIED,
       u"Vuvovuvu UninstallProtocolInterface: 0x800000000000000F\r\n", true},
      // A warning passes and comes back unchanged.
      {Fn::UninstallProtocolInterface, EFI_WARN_DELETE_FAILURE, u"", false},
  };
  for (const UnloadFault &C : Cases) {
    SCOPED_TRACE(FnName(C.Which));
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    F.Console.clear();
    F.FailNth(C.Which, 1, C.Status);
    EXPECT_EQ(LoggerUnload(F.ImageHandle()), C.Status);
    EXPECT_EQ(F.Console, C.Console);
    EXPECT_EQ(gLogger.LogFile, nullptr);  // the log is closed before either step
    EXPECT_EQ(F.ProtocolInstalled(), C.StillInstalled);
    if (EFI_ERROR(C.Status)) {
      EXPECT_EQ(gLoggerProtocol.WriteLog("x"), EFI_NOT_READY);
      EXPECT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    }
  }
}

TEST_F(EntryAndUnloadTest, OpenProtocolWarningStillUninstalls) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Fw.FailNth(Fn::OpenProtocol, 1, EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.InstalledProtocol(), nullptr);
  EXPECT_EQ(Fw.Console, u"");
  ExpectBalanced(0);
}

// A warning from the firmware still made the event or the registration: the
// unload must undo it like any other, or a reset would call into a freed image.
TEST(EntryAndUnloadTables, WarnedEventsAndRegistrationsAreUndoneAtUnload) {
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

// A client's notification that opens a log at any point of the unload must
// not leave a log behind: at TPL_CALLBACK it runs only once the unload is
// done (the protocol and the root are gone), at TPL_NOTIFY it is refused.
TEST(EntryAndUnloadTables, NoNotificationOpensALogThatOutlivesTheUnload) {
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
      EXPECT_EQ(gLogger.LogFile, nullptr);
      EXPECT_EQ(F.Vol(0).Files.count(u"late.log"), 0u);
      EXPECT_EQ(F.OpenFileHandles(), 0u);
      EXPECT_EQ(F.LivePoolBuffers(), 0u);
    }
  }
}

// An operation of ours that the unload interrupted would return into an
// image that is gone: the unload is refused, and the interface and the log
// stay until it can go.
TEST_F(EntryAndUnloadTest, UnloadIsRefusedWhileAnOperationHoldsTheFlag) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  const std::string Long(QUEUE_BYTES, 'L');  // written at once, inside WriteLog
  EFI_STATUS Unloaded = EFI_NOT_STARTED;
  NotifyInside(Fw, Fn::Write, TPL_CALLBACK, [&] { Unloaded = LoggerUnload(Fw.ImageHandle()); });
  ASSERT_EQ(Api()->WriteLog(Long.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Unloaded, EFI_ACCESS_DENIED);
  EXPECT_EQ(Fw.InstalledProtocol(), &gLoggerProtocol);
  EXPECT_NE(Fw.InstalledExProtocol(), nullptr);
  EXPECT_NE(gLogger.LogFile, nullptr);
  EXPECT_EQ(Fw.CallCount(Fn::Close), 0);
  ASSERT_EQ(Api()->WriteLog("after"), EFI_SUCCESS);
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Long + "\nafter\n");
  ExpectBalanced(0);
}

// Another image's hook, put in front of ours, calls ours: the image must
// stay, log and interface too, until that hook is gone.
EFI_EXIT_BOOT_SERVICES gBehindOtherHook = nullptr;

EFI_STATUS EFIAPI OtherHook(EFI_HANDLE Image, UINTN Key) { return gBehindOtherHook(Image, Key); }

TEST_F(EntryAndUnloadTest, UnloadIsRefusedWhileAnotherHookStandsInFrontOfOurs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"kept"}));
  gBehindOtherHook = Fw.BootServices()->ExitBootServices;
  Fw.BootServices()->ExitBootServices = OtherHook;
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Fw.InstalledProtocol(), &gLoggerProtocol);
  EXPECT_NE(gLogger.LogFile, nullptr);
  EXPECT_EQ(Fw.BootServices()->ExitBootServices, &OtherHook);
  // The other image goes first; then ours may.
  Fw.BootServices()->ExitBootServices = gBehindOtherHook;
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "kept\n");
  ExpectBalanced(0);
}

}  // namespace
}  // namespace fake
