// The operations from every TPL a client may call at, with the busy flag
// free or held: no file call above TPL_CALLBACK (the fake fails the test on
// one), no wait above it, and a text that cannot be written at once queued
// and written later in the order it was accepted.
#include <functional>

#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"tpl.log";

enum class Op { Write, Flush, Close, Open, AutoFlush };
const char *OpName(Op O) {
  switch (O) {
    case Op::Write: return "WriteLog";
    case Op::Flush: return "FlushLog";
    case Op::Close: return "CloseLog";
    case Op::Open: return "OpenLog";
    case Op::AutoFlush: return "SetAutoFlush";
  }
  return "?";
}

struct Expect {
  EFI_STATUS Result;
  const char *FileAfterCall;  // the log's content right after the call
};

// What each operation does from each TPL, flag free or held.
Expect Rule(Op O, EFI_TPL Tpl, bool Held) {
  const bool FileAllowed = Tpl <= TPL_CALLBACK;
  switch (O) {
    case Op::Write:
      // Written at once only by a caller that may and can take the flag;
      // else queued, and accepted all the same.
      return {EFI_SUCCESS, FileAllowed && !Held ? "before\ntext\n" : "before\n"};
    case Op::Flush:
    case Op::Close:
      if (!FileAllowed) return {EFI_UNSUPPORTED, "before\n"};
      // The holder is the code the caller interrupted.
      if (Held) return {EFI_ACCESS_DENIED, "before\n"};
      return {EFI_SUCCESS, "before\n"};
    case Op::Open:  // with no log open
      return {FileAllowed ? EFI_SUCCESS : EFI_UNSUPPORTED, "before\n"};
    case Op::AutoFlush: return {EFI_SUCCESS, "before\n"};
  }
  return {};
}

TEST(TplTable, EveryOperationFromEveryTplWithTheFlagFreeOrHeld) {
  for (Op O : {Op::Write, Op::Flush, Op::Close, Op::Open, Op::AutoFlush}) {
    for (EFI_TPL Tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY}) {
      for (bool Held : {false, true}) {
        SCOPED_TRACE(std::string(OpName(O)) + " at TPL " + std::to_string(Tpl) + (Held ? ", flag held" : ""));
        ResetDriverState();
        Firmware F;
        ASSERT_NO_FATAL_FAILURE(StartOn(F));
        ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.WriteLog("before"), EFI_SUCCESS);
        if (O == Op::Open) {
          ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
        }
        const Expect E = Rule(O, Tpl, Held);

        gLogLock.Busy = Held ? 1 : 0;
        F.Tpl = Tpl;  // as if called from a notification function at Tpl
        F.Stalls.clear();
        EFI_STATUS Result = EFI_NOT_STARTED;
        switch (O) {
          case Op::Write: Result = gLoggerProtocol.WriteLog("text"); break;
          case Op::Flush: Result = gLoggerProtocol.FlushLog(); break;
          case Op::Close: Result = gLoggerProtocol.CloseLog(); break;
          case Op::Open: Result = gLoggerProtocol.OpenLog(kName); break;
          case Op::AutoFlush: Result = gLoggerProtocol.SetAutoFlush(TRUE); break;
        }
        EXPECT_EQ(F.Tpl, Tpl);
        F.Tpl = TPL_APPLICATION;
        EXPECT_EQ(Result, E.Result);
        EXPECT_EQ(F.Vol(0).Files[kName], E.FileAfterCall);
        EXPECT_TRUE(F.Stalls.empty());           // nothing waits: what it would wait for cannot run
        EXPECT_EQ(gLogLock.Busy, Held ? 1 : 0);  // a held flag stays with its holder

        // Once the holder is done, the next operation writes what waits
        // first, then its own text.
        gLogLock.Busy = 0;
        if (gLogFile != nullptr) {
          ASSERT_EQ(gLoggerProtocol.WriteLog("after"), EFI_SUCCESS);
          EXPECT_EQ(F.Vol(0).Files[kName], std::string("before\n") + (O == Op::Write ? "text\n" : "") + "after\n");
        }
      }
    }
  }
}

// A notification that interrupts a WriteLog inside its Write: its text goes
// after the interrupted one, whole, from either level.
TEST(TplTable, NotificationDuringAWriteAddsItsTextAfterIt) {
  for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    SCOPED_TRACE(Tpl);
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    EFI_STATUS Nested[3] = {EFI_NOT_STARTED, EFI_NOT_STARTED, EFI_NOT_STARTED};
    std::function<void()> WhenWriting = [&] {
      if (F.Calls().back().Which != Fn::Write) {
        F.InterruptAfter(F.Calls().size() + 1, WhenWriting, Tpl);
        return;
      }
      Nested[0] = gLoggerProtocol.WriteLog("nested one\n");
      Nested[1] = gLoggerProtocol.WriteLog("nested two");
      Nested[2] = gLoggerProtocol.FlushLog();
    };
    F.InterruptAfter(F.Calls().size() + 1, WhenWriting, Tpl);
    ASSERT_EQ(gLoggerProtocol.WriteLog("outer"), EFI_SUCCESS);
    EXPECT_EQ(Nested[0], EFI_SUCCESS);
    EXPECT_EQ(Nested[1], EFI_SUCCESS);
    // FlushLog cannot take the flag from inside the write: from
    // TPL_CALLBACK it gives up after its wait, from TPL_NOTIFY at once.
    EXPECT_EQ(Nested[2], Tpl == TPL_NOTIFY ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED);
    EXPECT_EQ(F.Vol(0).Files[kName], "outer\nnested one\nnested two\n");
    EXPECT_EQ(gLogLock.Busy, 0);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);
  }
}

class QueueTest : public LoggerTest {
 protected:
  void QueueAtNotify(const std::string &Text, EFI_STATUS Want) {
    Fw.Tpl = TPL_NOTIFY;
    EXPECT_EQ(gLoggerProtocol.WriteLog(Text.c_str()), Want);
    Fw.Tpl = TPL_APPLICATION;
  }
};

TEST_F(QueueTest, TextThatDoesNotFitIsRefusedWholeAndTheQueueKept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  // 25 texts of 319 bytes and their line feeds leave 192 bytes free.
  std::string Expected;
  for (int I = 0; I < 25; ++I) {
    const std::string T(319, static_cast<char>('a' + I));
    QueueAtNotify(T, EFI_SUCCESS);
    Expected += T + "\n";
  }
  ASSERT_EQ(Expected.size(), QUEUE_BYTES - 192);
  Fw.Console.clear();
  QueueAtNotify(std::string(192, 'z'), EFI_OUT_OF_RESOURCES);  // with its line feed, one too many
  EXPECT_EQ(Fw.Console, std::u16string(192, u'z') + u"\r\n");  // echoed all the same
  QueueAtNotify(std::string(191, 'y'), EFI_SUCCESS);           // exactly fills it
  Expected += std::string(191, 'y') + "\n";
  QueueAtNotify("full", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FileOn(0, kName), "");
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected);
  // Written out, the queue takes texts again.
  QueueAtNotify("again", EFI_SUCCESS);
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected + "again\n");
  ExpectBalanced(1);
}

TEST_F(QueueTest, DrainEventWritesTheQueueAtCallbackAndAutoFlushApplies) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
  // The queuing call signals the drain event; it runs as soon as the TPL
  // drops below TPL_CALLBACK.
  Fw.Tpl = TPL_NOTIFY;
  ASSERT_EQ(gLoggerProtocol.WriteLog("from a notification"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "");
  Fw.BootServices()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(FileOn(0, kName), "from a notification\n");
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);
  ExpectBalanced(2);
}

TEST_F(QueueTest, AFailedQueuedWriteIsReportedOnceByTheNextOperation) {
  struct Case {
    const char *Name;
    EFI_STATUS (*Next)();
  };
  const Case Cases[] = {
      {"WriteLog", [] { return gLoggerProtocol.WriteLog("next"); }},
      {"FlushLog", [] { return gLoggerProtocol.FlushLog(); }},
      {"CloseLog", [] { return gLoggerProtocol.CloseLog(); }},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (gLogFile == nullptr) {
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    }
    QueueAtNotify("lost", EFI_SUCCESS);
    Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, EFI_VOLUME_FULL);
    EXPECT_EQ(C.Next(), EFI_VOLUME_FULL);
    if (gLogFile != nullptr) {
      EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);  // reported once
    }
  }
}

TEST_F(QueueTest, WithoutAQueueOnlyTextsThatCannotWaitAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Fw.FailNth(Fn::AllocatePool, Fw.CallCount(Fn::AllocatePool) + 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  QueueAtNotify("no room", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gLoggerProtocol.WriteLog("direct"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "direct\n");
  ExpectBalanced(2);
}

}  // namespace
}  // namespace fake
