// What puts the log on the disk: FlushLog, CloseLog, auto-flush and the
// periodic flush.
#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

using FlushAndCloseTest = LoggerTest;

TEST_F(FlushAndCloseTest, FlushAndCloseWithNoLogTouchNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int Raises = Fw.CallCount(Fn::RaiseTPL);
  EXPECT_EQ(Api()->FlushLog(), EFI_NOT_READY);
  EXPECT_EQ(Api()->CloseLog(), EFI_NOT_READY);
  // Each only looked at its caller's TPL: the busy flag was not touched.
  EXPECT_EQ(Fw.CallCount(Fn::RaiseTPL), Raises + 2);
  EXPECT_TRUE(Fw.Stalls.empty());
}

TEST_F(FlushAndCloseTest, FlushLogReturnsFlushStatus) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  Fw.FailNth(Fn::Flush, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Api()->FlushLog(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 2);
  EXPECT_TRUE(Fw.Stalls.empty());
  ExpectBalanced(2);
}

TEST_F(FlushAndCloseTest, CloseLogClosesWhateverCloseReturnsAndAllowsReopen) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->WriteLog("first"), EFI_SUCCESS);
  Fw.FailNth(Fn::Flush, 1, EFI_DEVICE_ERROR);  // ignored: Close decides
  Fw.FailNth(Fn::Close, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Api()->CloseLog(), EFI_DEVICE_ERROR);
  EXPECT_EQ(gLogger.LogFile, nullptr);
  ExpectBalanced(1);
  EXPECT_EQ(Api()->WriteLog("between"), EFI_NOT_READY);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("second"), EFI_SUCCESS);
  EXPECT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "first\nsecond\n");
  ExpectBalanced(1);
}

// The next run appends to the same file: a line open at CloseLog is ended
// before the file is closed.
TEST(FlushAndCloseTables, CloseEndsALineLeftOpen) {
  Firmware F;
  ASSERT_NO_FATAL_FAILURE(StartOn(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  F.ShortWrite(F.CallCount(Fn::Write) + 1, 3);
  F.FailNth(Fn::Write, F.CallCount(Fn::Write) + 2, EFI_VOLUME_FULL);
  ASSERT_EQ(gLoggerProtocol.WriteLog("partly"), EFI_SUCCESS);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_DEVICE_ERROR);  // the batch's first failure
  EXPECT_EQ(F.Vol(0).Files[kName], "par");
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(F.Vol(0).Files[kName], "par\n");
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(gLoggerProtocol.WriteLog("next run"), EFI_SUCCESS);
  ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(F.Vol(0).Files[kName], "par\nnext run\n");
}

TEST_F(FlushAndCloseTest, AutoFlushNeedsALogAndOutlivesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Api()->SetAutoFlush(TRUE), EFI_NOT_READY);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("a"), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);  // the early TRUE did not stick

  ASSERT_EQ(Api()->SetAutoFlush(TRUE), EFI_SUCCESS);
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  const int Before = Fw.CallCount(Fn::Flush);
  ASSERT_EQ(Api()->WriteLog("b"), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), Before + 1);
  ASSERT_EQ(Api()->SetAutoFlush(FALSE), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("c"), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), Before + 1);
}

TEST_F(FlushAndCloseTest, TimerFlushesWhatIsUnflushedWithoutWaiting) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Fw.ArmedTimers(), 1u);
  Fw.FireTimers();  // no log: nothing to do
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);

  ASSERT_NO_FATAL_FAILURE(OpenAndWrite(kName, {"a", "b"}));
  Fw.FireTimers();
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);
  Fw.FireTimers();  // flushed already
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);

  // Inside another operation the timer leaves the log alone and never
  // stalls: "c" waits for a flush when the timer expires during the Write
  // of a text too long to gather, and its notification runs as soon as the
  // one that fired it returns, before the Write does.
  const std::string Long(QUEUE_BYTES, 'd');
  ASSERT_EQ(gLoggerProtocol.WriteLog("c"), EFI_SUCCESS);
  NotifyInside(Fw, Fn::Write, TPL_CALLBACK, [&] { Fw.FireTimers(); });
  const size_t From = Fw.Calls().size();
  ASSERT_EQ(gLoggerProtocol.WriteLog(Long.c_str()), EFI_SUCCESS);
  int TimerCalls = 0;
  for (size_t K = From; K < Fw.Calls().size(); ++K) TimerCalls += Fw.Calls()[K].Depth > 0;
  EXPECT_GT(TimerCalls, 0);  // it ran, and looked at the flag
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);
  EXPECT_TRUE(Fw.Stalls.empty());
  Fw.FireTimers();
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 2);

  // A failed timer flush is reported by the next operation, once (a
  // failure of the device itself would take the log away).
  ASSERT_EQ(gLoggerProtocol.WriteLog("e"), EFI_SUCCESS);
  Fw.FailNth(Fn::Flush, 3, EFI_ACCESS_DENIED);
  Fw.FireTimers();
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_ACCESS_DENIED);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "a\nb\nc\n" + Long + "\ne\n");
  ExpectBalanced(2);
}

// The periodic flush writes the batch; what part of a failed line reached
// the file is ended and flushed, and the failure told by the next operation.
TEST(FlushAndCloseTables, PartOfAFailedLineIsFlushedByTheTimer) {
  ResetDriverState();
  Firmware F;
  ASSERT_NO_FATAL_FAILURE(StartOn(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  F.ShortWrite(F.CallCount(Fn::Write) + 1, 2);
  ASSERT_EQ(gLoggerProtocol.WriteLog("partly"), EFI_SUCCESS);
  F.FireTimers();
  EXPECT_EQ(F.CallCount(Fn::Flush), 1);
  EXPECT_EQ(F.Vol(0).Files[kName], "pa\n");
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_DEVICE_ERROR);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
}

}  // namespace
}  // namespace fake
