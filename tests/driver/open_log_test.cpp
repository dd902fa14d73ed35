// OpenLog: the own volume, an existing log, the fall-back to a USB stick,
// the status it reports, the mode the log is opened with, and an OpenLog
// from a notification while another is under way.
#include <cstdio>

#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

using OpenLogTest = LoggerTest;

TEST_F(OpenLogTest, OpenLogEarlyReturnsPrintNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Api()->OpenLog(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Api()->OpenLog(u""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.Console, u"");
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  Fw.Console.clear();
  // The open log is tested before the name.
  EXPECT_EQ(Api()->OpenLog(nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Api()->OpenLog(u"other.log"), EFI_ALREADY_STARTED);
  EXPECT_EQ(Fw.Console, u"");
  EXPECT_EQ(Fw.Vol(0).Files.count(u"other.log"), 0u);
}

TEST_F(OpenLogTest, OpenLogOnOwnVolumeCreatesTheFile) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
  EXPECT_EQ(FileOn(0, kName), "");
  EXPECT_NE(gLogger.LogFile, nullptr);
  ExpectBalanced(2);
}

TEST_F(OpenLogTest, ExistingLogIsKeptAndAppendedTo) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Fw.Vol(0).Files[kName] = "old run line one\nold run line two\n";
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("new"), EFI_SUCCESS);
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "old run line one\nold run line two\nnew\n");
}

// A notification that opens the same file, writes and closes it while
// OpenLog has it positioned: OpenLog's handle stands before that text, and
// its line may have been ended meanwhile.
TEST_F(OpenLogTest, TextALogOpenedMeanwhileLeftInTheFileIsKept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Fw.Vol(0).Files[kName] = "partial";
  EFI_STATUS Nested[3] = {EFI_NOT_STARTED, EFI_NOT_STARTED, EFI_NOT_STARTED};
  NotifyInside(Fw, Fn::SetPosition, TPL_CALLBACK, [&Nested] {
    Nested[0] = gLoggerProtocol.OpenLog(kName);
    Nested[1] = gLoggerProtocol.WriteLog("notified");
    Nested[2] = gLoggerProtocol.CloseLog();
  });
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Nested[0], EFI_SUCCESS);
  EXPECT_EQ(Nested[1], EFI_SUCCESS);
  EXPECT_EQ(Nested[2], EFI_SUCCESS);
  EXPECT_EQ(Api()->WriteLog("after"), EFI_SUCCESS);
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "partial\nnotified\nafter\n");
  ExpectBalanced(2);
}

TEST_F(OpenLogTest, FileThatCannotBePositionedIsClosedAndTheSearchRuns) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  Fw.FailNth(Fn::SetPosition, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
  ASSERT_EQ(Api()->WriteLog("x"), EFI_SUCCESS);
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(1, kName), "x\n");
  ExpectBalanced(2);  // own root and the stick's log; the failed file is closed
}

TEST_F(OpenLogTest, ReadOnlyOwnVolumeFallsBackToAcceptedStick) {
  ASSERT_NO_FATAL_FAILURE(StartOn(Fw, /*OwnVolumeWriteProtected=*/true));
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  EXPECT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
  EXPECT_EQ(Api()->WriteLog("on the stick"), EFI_SUCCESS);
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(1, kName), "on the stick\n");
  EXPECT_EQ(Fw.Vol(0).Files.count(kName), 0u);
}

TEST_F(OpenLogTest, NoAcceptedVolumeOpensNothingAndSaysNotFound) {
  ASSERT_NO_FATAL_FAILURE(StartOn(Fw, /*OwnVolumeWriteProtected=*/true));
  Fw.AddVolume(u"diaglogs", UsbPath());
  EXPECT_EQ(Api()->OpenLog(kName), EFI_NOT_FOUND);
  EXPECT_EQ(gLogger.LogFile, nullptr);
  EXPECT_EQ(Api()->WriteLog("x"), EFI_NOT_READY);
  EXPECT_EQ(Fw.Console, u"OpenLog 800000000000000E\r\nx\r\n");
  EXPECT_EQ(Api()->SetAutoFlush(TRUE), EFI_NOT_READY);
  ExpectBalanced(1);
}

TEST_F(OpenLogTest, OpenLogReportsTheSearchFailure) {
  ASSERT_NO_FATAL_FAILURE(StartOn(Fw, /*OwnVolumeWriteProtected=*/true));
  Fw.AddVolume(u"DOZIZE", UsbPath(), /*WriteProtected=*/true);
  EXPECT_EQ(Api()->OpenLog(kName), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Fw.Console, u"OpenLog 8000000000000008\r\n");
  EXPECT_EQ(gLogger.LogFile, nullptr);
}

// EFI_SUCCESS only with a log open; else the status that says what to mend,
// on the console too. The own volume's failure is reported when no stick
// takes the log, but for a read-only own volume, which is what the sticks
// are for.
TEST(OpenLogTables, OpenLogSucceedsOnlyWithALogOpen) {
  struct Case {
    const char *Name;
    bool OwnReadOnly;
    EFI_STATUS OwnOpen;          // injected into the own volume's Open, EFI_SUCCESS for none
    const char16_t *StickLabel;  // a USB stick, or none
    bool StickReadOnly;
    EFI_STATUS Result;
  };
  const Case Cases[] = {
      {"own volume", false, EFI_SUCCESS, nullptr, false, EFI_SUCCESS},
      {"read-only own volume, no stick", true, EFI_SUCCESS, nullptr, false, EFI_NOT_FOUND},
      {"read-only own volume, unaccepted stick", true, EFI_SUCCESS, u"OTHER", false, EFI_NOT_FOUND},
      {"read-only own volume, accepted stick", true, EFI_SUCCESS, u"DIAGLOGS", false, EFI_SUCCESS},
      {"read-only own volume, read-only stick", true, EFI_SUCCESS, u"DOZIZE", true, EFI_WRITE_PROTECTED},
      {"no such directory, no stick", false, EFI_NOT_FOUND, nullptr, false, EFI_NOT_FOUND},
      {"bad name, no stick", false, EFI_INVALID_PARAMETER, nullptr, false, EFI_INVALID_PARAMETER},
      {"read-only file, unaccepted stick", false, EFI_ACCESS_DENIED, u"OTHER", false, EFI_ACCESS_DENIED},
      {"bad name, accepted stick", false, EFI_INVALID_PARAMETER, u"DIAGLOGS", false, EFI_SUCCESS},
      // A warning from the own volume is no error to report: no volume took the log.
      {"own open warns, no stick", false, EFI_WARN_DELETE_FAILURE, nullptr, false, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F, C.OwnReadOnly));
    if (C.StickLabel != nullptr) F.AddVolume(C.StickLabel, UsbPath(), C.StickReadOnly);
    if (C.OwnOpen != EFI_SUCCESS) F.FailNth(Fn::Open, 1, C.OwnOpen);
    EXPECT_EQ(gLoggerProtocol.OpenLog(kName), C.Result);
    EXPECT_EQ(gLogger.LogFile != nullptr, C.Result == EFI_SUCCESS);
    std::u16string Expected = u"OpenLog ";
    char Hex[20];
    std::snprintf(Hex, sizeof Hex, "%llX\r\n", static_cast<unsigned long long>(C.Result));
    Expected += U16(Hex);
    EXPECT_EQ(F.Console, Expected);
    // No log: the next OpenLog tries again rather than finding one open.
    if (C.Result != EFI_SUCCESS) {
      const int Opens = F.CallCount(Fn::OpenVolume) + F.CallCount(Fn::Open);
      EXPECT_NE(gLoggerProtocol.OpenLog(kName), EFI_ALREADY_STARTED);
      EXPECT_GT(F.CallCount(Fn::OpenVolume) + F.CallCount(Fn::Open), Opens);
    }
  }
}

TEST(OpenLogTables, LogIsOpenedForCreateReadWriteWithNoAttributes) {
  struct Case {
    const char *Name;
    bool OwnVolumeWriteProtected;  // the log goes to the stick through the search
    bool Exists;                   // the own volume holds a log of an earlier run
    std::vector<int> Volumes;      // of the log's Opens, in order
    size_t LogVolume;
  };
  const Case Cases[] = {
      {"own volume", false, false, {0}, 0},
      {"own volume, existing log", false, true, {0}, 0},
      {"through the search", true, false, {0, 1}, 1},
  };
  constexpr UINT64 kMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  static_assert(kMode == 0x8000000000000003ull, "create, read and write");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F, C.OwnVolumeWriteProtected));
    F.AddVolume(u"DIAGLOGS", UsbPath());
    if (C.Exists) F.Vol(0).Files[kName] = "old\n";
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);

    ASSERT_EQ(F.Opens().size(), C.Volumes.size());
    for (size_t K = 0; K < F.Opens().size(); ++K) {
      SCOPED_TRACE("Open " + std::to_string(K + 1));
      EXPECT_EQ(F.Opens()[K].Volume, C.Volumes[K]);
      EXPECT_EQ(F.Opens()[K].Name, kName);
      EXPECT_EQ(F.Opens()[K].Mode, kMode);
      EXPECT_EQ(F.Opens()[K].Attributes, 0u);
    }
    EXPECT_EQ(F.Opens().back().Result, EFI_SUCCESS);
    // The fake refuses Writes to a handle or file that is not writable.
    EXPECT_EQ(gLoggerProtocol.WriteLog("x"), EFI_SUCCESS);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(C.LogVolume).Files[kName], C.Exists ? "old\nx\n" : "x\n");
  }
}

TEST(OpenLogTables, OpenLogDuringOpenLogKeepsTheFirstLogAndClosesTheOther) {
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
    ASSERT_TRUE(F.DescribeFile(gLogger.LogFile, &Volume, &Name, &Position));
    EXPECT_EQ(Name, u"notify.log");
    EXPECT_EQ(Volume, C.LogVolume);
    // The root and the notification's log; the other file is closed.
    EXPECT_EQ(F.OpenFileHandles(), 2u);
    EXPECT_EQ(F.LivePoolBuffers(), 1u);  // the queue of the notification's log
    EXPECT_EQ(F.BadHandleUses(), 0u);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);

    ASSERT_EQ(gLoggerProtocol.WriteLog("after"), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(C.LogVolume).Files[u"notify.log"], "after\n");
    EXPECT_EQ(F.Vol(C.LogVolume).Files[u"test.log"], "");
  }
}

}  // namespace
}  // namespace fake
