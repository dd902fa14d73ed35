// The busy flag and the caller's TPL: what each operation does from each
// TPL a client may call at, with the flag free or held by an operation in
// progress. No file call above TPL_CALLBACK (the fake fails the test on
// one), no wait, and a text that cannot be written at once is queued and
// written later in the order it was accepted.
#include <functional>

#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

using BusyFlagTest = LoggerTest;

// Two Writes, the text and then its line feed: the notification comes
// between them.
const std::string kLong(LINE_BUFFER_BYTES, 'L');

enum class Op { WriteLog, FlushLog, CloseLog, OpenLog, SetAutoFlush };
const char *OpName(Op O) {
  switch (O) {
    case Op::WriteLog: return "WriteLog";
    case Op::FlushLog: return "FlushLog";
    case Op::CloseLog: return "CloseLog";
    case Op::OpenLog: return "OpenLog";
    case Op::SetAutoFlush: return "SetAutoFlush";
  }
  return "?";
}

EFI_STATUS Perform(Op O, const char *Text) {
  switch (O) {
    case Op::WriteLog: return gLoggerProtocol.WriteLog(Text);
    case Op::FlushLog: return gLoggerProtocol.FlushLog();
    case Op::CloseLog: return gLoggerProtocol.CloseLog();
    case Op::OpenLog: return gLoggerProtocol.OpenLog(kName);
    case Op::SetAutoFlush: return gLoggerProtocol.SetAutoFlush(TRUE);
  }
  return EFI_ABORTED;
}

TEST(BusyFlagTables, NotificationsDuringAnOperationQueueOrGiveUp) {
  struct Case {
    Op Holder;  // WriteLog of kLong, or FlushLog after a WriteLog of "first"
    Op Nested;
    EFI_TPL Tpl;
    EFI_STATUS Result;  // of the nested call
    bool Queued;        // "nested" follows the holder's line when it returns
  };
  const Case Cases[] = {
      {Op::WriteLog, Op::WriteLog, TPL_CALLBACK, EFI_SUCCESS, true},
      {Op::WriteLog, Op::WriteLog, TPL_NOTIFY, EFI_SUCCESS, true},
      {Op::WriteLog, Op::FlushLog, TPL_CALLBACK, EFI_ACCESS_DENIED, false},
      {Op::WriteLog, Op::FlushLog, TPL_NOTIFY, EFI_UNSUPPORTED, false},
      {Op::WriteLog, Op::CloseLog, TPL_CALLBACK, EFI_ACCESS_DENIED, false},
      {Op::WriteLog, Op::CloseLog, TPL_NOTIFY, EFI_UNSUPPORTED, false},
      {Op::FlushLog, Op::WriteLog, TPL_CALLBACK, EFI_SUCCESS, true},
      {Op::FlushLog, Op::WriteLog, TPL_NOTIFY, EFI_SUCCESS, true},
      {Op::FlushLog, Op::FlushLog, TPL_CALLBACK, EFI_ACCESS_DENIED, false},
      {Op::FlushLog, Op::FlushLog, TPL_NOTIFY, EFI_UNSUPPORTED, false},
      {Op::FlushLog, Op::CloseLog, TPL_CALLBACK, EFI_ACCESS_DENIED, false},
      {Op::FlushLog, Op::CloseLog, TPL_NOTIFY, EFI_UNSUPPORTED, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(OpName(C.Nested)) + " inside " + OpName(C.Holder) + " at TPL " + std::to_string(C.Tpl));
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    const bool ByWrite = C.Holder == Op::WriteLog;
    std::string Line = ByWrite ? kLong + "\n" : "first\n";
    if (!ByWrite) {
      ASSERT_EQ(gLoggerProtocol.WriteLog("first"), EFI_SUCCESS);
    }
    const int Flushes = F.CallCount(Fn::Flush);

    EFI_STATUS Nested = EFI_NOT_STARTED;
    UINT8 BusyInside = 0;
    NotifyInside(F, ByWrite ? Fn::Write : Fn::Flush, C.Tpl, [&] {
      BusyInside = gLogLock.Busy;
      Nested = Perform(C.Nested, "nested");
    });
    EXPECT_EQ(Perform(C.Holder, kLong.c_str()), EFI_SUCCESS);

    EXPECT_EQ(BusyInside, 1);  // taken by the holder, not by hand
    EXPECT_EQ(Nested, C.Result);
    EXPECT_TRUE(F.Stalls.empty());  // the holder cannot go on while the nested call waits
    // The holder wrote what was queued after its own line, before it let go.
    EXPECT_EQ(F.Vol(0).Files[kName], Line + (C.Queued ? "nested\n" : ""));
    EXPECT_EQ(F.CallCount(Fn::Flush), Flushes + (ByWrite ? 0 : 1));  // the holder's own flush only
    EXPECT_EQ(F.CallCount(Fn::Close), 0);
    EXPECT_NE(gLogFile, nullptr);
    EXPECT_EQ(gLogLock.Busy, 0);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);

    // Nothing failed on the way that a later operation would report.
    EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Line + (C.Queued ? "nested\n" : ""));
    EXPECT_EQ(F.OpenFileHandles(), 1u);
    EXPECT_EQ(F.LivePoolBuffers(), 1u);  // the queue, kept for the next log
    EXPECT_EQ(F.BadHandleUses(), 0u);
  }
}

TEST_F(BusyFlagTest, WriteLogFindingTheFlagTakenQueuesItsTextForTheHolder) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  gLogLock.Busy = 1;
  EXPECT_EQ(Api()->WriteLog("late"), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"late\r\n");
  EXPECT_EQ(gLogLock.Busy, 1);
  EXPECT_EQ(Fw.CallCount(Fn::Write), 0);
  EXPECT_EQ(FileOn(0, kName), "");
  // The holder, done, writes it before the flag is free.
  gLogLock.Busy = 0;
  ASSERT_EQ(Api()->WriteLog("next"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "late\nnext\n");
}

// The holder is the code the caller interrupted: waiting for it could
// never succeed.
TEST(BusyFlagTables, FlushAndCloseFindingTheFlagHeldReturnAtOnceLeavingIt) {
  using Operation = EFI_STATUS(EFIAPI *)();
  for (Operation Operation : {gLoggerProtocol.FlushLog, gLoggerProtocol.CloseLog}) {
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    gLogLock.Busy = 1;
    EXPECT_EQ(Operation(), EFI_ACCESS_DENIED);
    EXPECT_TRUE(F.Stalls.empty());
    EXPECT_EQ(F.CallCount(Fn::Flush), 0);
    EXPECT_EQ(F.CallCount(Fn::Close), 0);
    EXPECT_EQ(gLogLock.Busy, 1);
    EXPECT_NE(gLogFile, nullptr);
  }
}

struct Expect {
  EFI_STATUS Result;
  const char *FileAfterCall;  // the log's content right after the call
};

// What each operation does from each TPL, flag free or held.
Expect Rule(Op O, EFI_TPL Tpl, bool Held) {
  const bool FileAllowed = Tpl <= TPL_CALLBACK;
  switch (O) {
    case Op::WriteLog:
      // Written at once only by a caller that may and can take the flag;
      // else queued, and accepted all the same.
      return {EFI_SUCCESS, FileAllowed && !Held ? "before\ntext\n" : "before\n"};
    case Op::FlushLog:
    case Op::CloseLog:
      if (!FileAllowed) return {EFI_UNSUPPORTED, "before\n"};
      // The holder is the code the caller interrupted.
      if (Held) return {EFI_ACCESS_DENIED, "before\n"};
      return {EFI_SUCCESS, "before\n"};
    case Op::OpenLog:  // with no log open
      return {FileAllowed ? EFI_SUCCESS : EFI_UNSUPPORTED, "before\n"};
    case Op::SetAutoFlush: return {EFI_SUCCESS, "before\n"};
  }
  return {};
}

TEST(BusyFlagTables, EveryOperationFromEveryTplWithTheFlagFreeOrHeld) {
  for (Op O : {Op::WriteLog, Op::FlushLog, Op::CloseLog, Op::OpenLog, Op::SetAutoFlush}) {
    for (EFI_TPL Tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY}) {
      for (bool Held : {false, true}) {
        SCOPED_TRACE(std::string(OpName(O)) + " at TPL " + std::to_string(Tpl) + (Held ? ", flag held" : ""));
        ResetDriverState();
        Firmware F;
        ASSERT_NO_FATAL_FAILURE(StartOn(F));
        ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.WriteLog("before"), EFI_SUCCESS);
        if (O == Op::OpenLog) {
          ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
        }
        const Expect E = Rule(O, Tpl, Held);

        gLogLock.Busy = Held ? 1 : 0;
        F.Tpl = Tpl;  // as if called from a notification function at Tpl
        F.Stalls.clear();
        const EFI_STATUS Result = Perform(O, "text");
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
          EXPECT_EQ(F.Vol(0).Files[kName], std::string("before\n") + (O == Op::WriteLog ? "text\n" : "") + "after\n");
        }
      }
    }
  }
}

// A notification that interrupts a WriteLog inside its Write: its text goes
// after the interrupted one, whole, from either level.
TEST(BusyFlagTables, NotificationDuringAWriteAddsItsTextAfterIt) {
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
    // FlushLog cannot take the flag from inside the write, and does not
    // wait for it: refused at once, above TPL_CALLBACK as such.
    EXPECT_EQ(Nested[2], Tpl == TPL_NOTIFY ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED);
    EXPECT_EQ(F.Vol(0).Files[kName], "outer\nnested one\nnested two\n");
    EXPECT_EQ(gLogLock.Busy, 0);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);
  }
}

}  // namespace
}  // namespace fake
