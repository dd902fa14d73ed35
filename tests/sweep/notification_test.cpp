// Notification functions that call the protocol while the driver is inside
// a firmware call, in the two cases the protocol fuzzer found leaking a log
// file handle: an OpenLog during another OpenLog, and a client woken by an
// installation that the entry point then undoes.
#include <functional>

#include "logger_fixture.h"

namespace fake {
namespace {

// Runs Action as a notification function right after the first call for
// which Ready holds.
void NotifyWhen(Firmware &F, std::function<bool()> Ready, std::function<void()> Action) {
  F.InterruptAfter(F.Calls().size() + 1, [&F, Ready, Action] {
    if (Ready()) Action();
    else NotifyWhen(F, Ready, Action);
  });
}

TEST(Notification, OpenLogDuringOpenLogKeepsTheFirstLogAndClosesTheOther) {
  struct Case {
    const char *Name;
    bool OwnVolumeReadOnly;  // the log goes through the volume search
    size_t LogVolume;
    const char16_t *Console;
  };
  const Case Cases[] = {
      {"own volume", false, 0, u"OpenLog 0\r\n"},
      {"volume search", true, 1, u"OpenLog 0\r\nOpenLog 8000000000000014\r\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    F.AddVolume(u"ESP", SataPath(), C.OwnVolumeReadOnly);
    F.AddVolume(u"DIAGLOGS", UsbPath());
    F.SetImageVolume(0);
    ASSERT_EQ(StartDriver(F), EFI_SUCCESS);
    F.Console.clear();

    EFI_STATUS Nested = EFI_NOT_STARTED;
    NotifyWhen(
        F, [&F] { return F.Calls().back().Which == Fn::Open && F.Calls().back().Result == EFI_SUCCESS; },
        [&Nested] { Nested = gLoggerProtocol.OpenLog(u"notify.log"); });
    EXPECT_EQ(gLoggerProtocol.OpenLog(u"test.log"), EFI_ALREADY_STARTED);
    EXPECT_EQ(Nested, EFI_SUCCESS);
    EXPECT_EQ(F.Console, C.Console);

    size_t Volume = 99;
    std::u16string Name;
    UINT64 Position = 0;
    ASSERT_TRUE(F.DescribeFile(gLogFile, &Volume, &Name, &Position));
    EXPECT_EQ(Name, u"notify.log");
    EXPECT_EQ(Volume, C.LogVolume);
    // The root and the notification's log; the other file is closed.
    EXPECT_EQ(F.OpenFileHandles(), 2u);
    EXPECT_EQ(F.LivePoolBuffers(), 1u);  // the queue of the notification's log
    EXPECT_EQ(F.BadHandleUses(), 0u);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);

    ASSERT_EQ(gLoggerProtocol.WriteLog("after"), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(C.LogVolume).Files[u"notify.log"], "after\n");
    EXPECT_EQ(F.Vol(C.LogVolume).Files[u"test.log"], "");
  }
}

TEST(Notification, LogOpenedByAClientOfAnUndoneInstallationIsClosed) {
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
  EXPECT_EQ(gLogFile, nullptr);
  EXPECT_EQ(gBootRoot, nullptr);
  EXPECT_EQ(F.OpenFileHandles(), 0u);
  EXPECT_EQ(F.BadHandleUses(), 0u);
  EXPECT_EQ(F.LivePoolBuffers(), 0u);
}

}  // namespace
}  // namespace fake
