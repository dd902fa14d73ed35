// Texts gathered into batches: one Write per batch, in the order they were
// accepted from any TPL, and nothing lost or written twice when texts come
// while a batch is being written.
#include <functional>

#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

using BatchingTest = LoggerTest;

TEST_F(BatchingTest, ManyLinesOneWriteInTheOrderAccepted) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  std::string Expected;
  const int Before = Fw.CallCount(Fn::Write);
  for (int K = 0; K < 100; ++K) {
    const std::string Line = "line " + std::to_string(K);
    // Every third from a notification above TPL_CALLBACK.
    if (K % 3 == 0) Fw.Tpl = TPL_NOTIFY;
    ASSERT_EQ(Api()->WriteLog(Line.c_str()), EFI_SUCCESS);
    Fw.Tpl = TPL_APPLICATION;
    Expected += Line + "\n";
  }
  EXPECT_EQ(Fw.CallCount(Fn::Write), Before);
  EXPECT_EQ(Fw.CallCount(Fn::SignalEvent), 0);  // none was due: no drain event either
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected);
  EXPECT_EQ(Fw.CallCount(Fn::Write), Before + 1);
}

// A batch is due at half the queue: written by the call that makes it so,
// in one Write, so a steady stream costs a Write per half queue.
TEST_F(BatchingTest, ABatchIsWrittenWhenItReachesHalfTheQueue) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  const std::string Line(99, 'x');  // 100 bytes with its line feed
  const int PerBatch = (QUEUE_BYTES / 2 + 99) / 100, Lines = 6 * PerBatch + PerBatch / 2;
  const int Before = Fw.CallCount(Fn::Write);
  std::string Expected;
  for (int K = 0; K < Lines; ++K) {
    ASSERT_EQ(Api()->WriteLog(Line.c_str()), EFI_SUCCESS);
    Expected += Line + "\n";
  }
  EXPECT_EQ(Fw.CallCount(Fn::Write) - Before, 6);
  for (size_t K = 0; K < Fw.Calls().size(); ++K)
    if (Fw.Calls()[K].Which == Fn::Write) {
      EXPECT_GE(Fw.Calls()[K].Bytes, QUEUE_BYTES / 2);
    }
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected);
}

// While the holder writes a batch, texts from notifications at either
// level land behind it, written by the same holder before it returns: each
// once, in order.
TEST(BatchingTables, TextsQueuedWhileABatchIsWrittenAreNeitherLostNorDoubled) {
  for (bool AutoFlush : {false, true}) {
    for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
      SCOPED_TRACE(std::to_string(Tpl) + (AutoFlush ? ", auto-flush" : ""));
      ResetDriverState();
      Firmware F;
      ASSERT_NO_FATAL_FAILURE(StartOn(F));
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
      ASSERT_EQ(gLoggerProtocol.SetAutoFlush(AutoFlush), EFI_SUCCESS);
      if (!AutoFlush) {
        ASSERT_EQ(gLoggerProtocol.WriteLog("one"), EFI_SUCCESS);
      }
      int Nested = 0;
      NotifyInside(F, Fn::Write, Tpl, [&] {
        EXPECT_EQ(gLoggerProtocol.WriteLog("inside a"), EFI_SUCCESS);
        EXPECT_EQ(gLoggerProtocol.WriteLog("inside b"), EFI_SUCCESS);
        ++Nested;
      });
      // With auto-flush WriteLog writes its batch; else FlushLog does.
      ASSERT_EQ(AutoFlush ? gLoggerProtocol.WriteLog("one") : gLoggerProtocol.FlushLog(), EFI_SUCCESS);
      EXPECT_EQ(Nested, 1);
      EXPECT_EQ(F.Vol(0).Files[kName], "one\ninside a\ninside b\n");
      EXPECT_EQ(LastCallOf(F, {Fn::Write, Fn::Flush}), Fn::Flush);  // and flushed after the last of them
      ASSERT_EQ(gLoggerProtocol.WriteLog("two"), EFI_SUCCESS);
      ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
      EXPECT_EQ(F.Vol(0).Files[kName], "one\ninside a\ninside b\ntwo\n");
    }
  }
}

// A text that does not fit what waits makes its caller write the batch
// first; from above TPL_CALLBACK it is refused and counted.
TEST_F(BatchingTest, ATextThatDoesNotFitWritesTheBatchOrIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  const std::string Big(QUEUE_BYTES / 2 - 2, 'b');  // not due on its own
  const std::string Other(QUEUE_BYTES / 2 + 100, 'o');
  Fw.Tpl = TPL_NOTIFY;
  ASSERT_EQ(Api()->WriteLog(Big.c_str()), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog(Big.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Api()->WriteLog(Other.c_str()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gLogger.FileCounters.Refused, 1u);
  Fw.BootServices()->RestoreTPL(TPL_APPLICATION);  // the drain event writes what waits, now due
  EXPECT_EQ(FileOn(0, kName), Big + "\n" + Big + "\n");
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);  // flushing is auto-flush's or the timer's
  ASSERT_EQ(Api()->WriteLog(Big.c_str()), EFI_SUCCESS);
  const int Before = Fw.CallCount(Fn::Write);
  ASSERT_EQ(Api()->WriteLog(Other.c_str()), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Big + "\n" + Big + "\n" + Big + "\n" + Other + "\n");
  EXPECT_EQ(Fw.CallCount(Fn::Write) - Before, 2);
}

// A text a notification queues after the holder wrote what waited, before
// the holder's own text too long to gather goes out, is older: it lands
// first.
TEST_F(BatchingTest, ATextQueuedJustBeforeALongOneGoesOutLandsBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->WriteLog("waiting"), EFI_SUCCESS);
  const std::string Long(QUEUE_BYTES, 'L');
  const int Writes = Fw.CallCount(Fn::Write);
  // Right after the Write of what waited has returned and the queue is
  // reset, at TPL_NOTIFY.
  std::function<void()> AfterTheBatch = [&] {
    if (Fw.CallCount(Fn::Write) == Writes || Fw.Calls().back().Which != Fn::RestoreTPL) {
      Fw.InterruptAfter(Fw.Calls().size() + 1, AfterTheBatch, TPL_NOTIFY);
      return;
    }
    EXPECT_EQ(Api()->WriteLog("between"), EFI_SUCCESS);
  };
  Fw.InterruptAfter(Fw.Calls().size() + 1, AfterTheBatch, TPL_NOTIFY);
  ASSERT_EQ(Api()->WriteLog(Long.c_str()), EFI_SUCCESS);
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "waiting\nbetween\n" + Long + "\n");
}

// Without a periodic flush (its timer could not be made or set), nothing
// would bound a text's wait: each is written as it comes.
TEST(BatchingTables, WithoutAPeriodicFlushTextsAreWrittenAsTheyCome) {
  const std::pair<Fn, int> Refused[] = {{Fn::CreateEventEx, 2}, {Fn::SetTimer, 1}};
  for (const auto &[Which, Nth] : Refused) {
    SCOPED_TRACE(FnName(Which));
    ResetDriverState();
    Firmware F;
    F.FailNth(Which, Nth, EFI_OUT_OF_RESOURCES);
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    EXPECT_EQ(F.ArmedTimers(), 0u);
    EXPECT_EQ(F.LiveEvents(), 4u);  // the timer is not kept
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("at once"), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], "at once\n");
  }
}

// A batch the volume has no room for goes a line at a time until a line
// does not fit: every line the room holds lands whole and in order, the
// rest are refused, and the operation reports the volume full. A line
// whose Write warned having stored it all is in the file: the next goes.
TEST(BatchingTables, ABatchThatDoesNotFitLandsTheLinesThatDo) {
  const std::string Line(39, 'v');  // 40 bytes with its line feed
  struct Case {
    UINT64 Room;
    int Lines;      // in the batch
    int Landed;     // lines in the file afterwards
    int Writes;     // the batch's, then a line's each
    int Warns = 0;  // of those Writes, the one that warns; 0 for none
  };
  const Case Cases[] = {
      {400, 10, 10, 1},    // it fits
      {200, 10, 5, 7},     // five lines, and the sixth that did not fit
      {239, 10, 5, 7},     // the room left is less than a line
      {39, 10, 0, 2},      // not even the first line
      {39, 1, 0, 1},       // one line is not tried twice
      {200, 10, 5, 7, 3},  // the second line warns
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE("room " + std::to_string(C.Room) + ", " + std::to_string(C.Lines) + " lines, warns " +
                 std::to_string(C.Warns));
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    std::string Expected, Offered;
    for (int K = 0; K < C.Lines; ++K) {
      std::string Text = Line;
      Text[0] = static_cast<char>('0' + K);
      ASSERT_EQ(gLoggerProtocol.WriteLog(Text.c_str()), EFI_SUCCESS);
      if (K < C.Landed) Expected += Text + "\n";
    }
    F.Vol(0).Room = C.Room;
    const int Before = F.CallCount(Fn::Write);
    if (C.Warns > 0) F.FailNth(Fn::Write, Before + C.Warns, EFI_WARN_WRITE_FAILURE);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), C.Landed == C.Lines ? EFI_SUCCESS : EFI_VOLUME_FULL);
    EXPECT_EQ(F.Vol(0).Files[kName], Expected);
    EXPECT_EQ(F.CallCount(Fn::Write) - Before, C.Writes);
    EXPECT_EQ(gLogger.FileCounters.Refused, static_cast<UINT64>(C.Lines - C.Landed));
    EXPECT_EQ(gLogger.FileCounters.Written, Expected.size());
    // Reported once: the next operation finds nothing more to say.
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace fake
