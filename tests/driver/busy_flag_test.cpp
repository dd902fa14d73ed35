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

// Too long to gather: written at once in two Writes, the text and then its
// line feed, and the notification comes between them.
const std::string kLong(QUEUE_BYTES, 'L');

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
    bool Queued;        // "nested" follows the holder's line in the next batch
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
      BusyInside = gLogger.Lock.Busy;
      Nested = Perform(C.Nested, "nested");
    });
    EXPECT_EQ(Perform(C.Holder, kLong.c_str()), EFI_SUCCESS);

    EXPECT_EQ(BusyInside, 1);  // taken by the holder, not by hand
    EXPECT_EQ(Nested, C.Result);
    EXPECT_TRUE(F.Stalls.empty());  // the holder cannot go on while the nested call waits
    // A queued text waits for its batch, behind the holder's line.
    EXPECT_EQ(F.Vol(0).Files[kName], Line);
    EXPECT_EQ(F.CallCount(Fn::Flush), Flushes + (ByWrite ? 0 : 1));  // the holder's own flush only
    EXPECT_EQ(F.CallCount(Fn::Close), 0);
    EXPECT_NE(gLogger.LogFile, nullptr);
    EXPECT_EQ(gLogger.Lock.Busy, 0);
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
  // Each text due at once, so the holder must write it before it lets go.
  ASSERT_EQ(Api()->SetAutoFlush(TRUE), EFI_SUCCESS);
  // The holder: a FlushLog, inside its Flush.
  EFI_STATUS Late = EFI_NOT_STARTED;
  NotifyInside(Fw, Fn::Flush, TPL_CALLBACK, [&] {
    const int Writes = Fw.CallCount(Fn::Write);
    Late = Api()->WriteLog("late");
    EXPECT_EQ(Fw.Console, u"late\r\n");
    EXPECT_EQ(gLogger.Lock.Busy, 1);
    EXPECT_EQ(Fw.CallCount(Fn::Write), Writes);
    EXPECT_EQ(FileOn(0, kName), "");
  });
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(Late, EFI_SUCCESS);
  // The holder, done, wrote it before the flag was free, and flushed it.
  EXPECT_EQ(gLogger.Lock.Busy, 0);
  EXPECT_EQ(FileOn(0, kName), "late\n");
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 2);
  EXPECT_EQ(LastCallOf(Fw, {Fn::Write, Fn::Flush}), Fn::Flush);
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
    // The holder: a WriteLog, inside its Write.
    EFI_STATUS Nested = EFI_NOT_STARTED;
    NotifyInside(F, Fn::Write, TPL_CALLBACK, [&] {
      Nested = Operation();
      EXPECT_EQ(gLogger.Lock.Busy, 1);
      EXPECT_NE(gLogger.LogFile, nullptr);
    });
    ASSERT_EQ(gLoggerProtocol.WriteLog(kLong.c_str()), EFI_SUCCESS);
    EXPECT_EQ(Nested, EFI_ACCESS_DENIED);
    EXPECT_TRUE(F.Stalls.empty());
    EXPECT_EQ(F.CallCount(Fn::Flush), 0);
    EXPECT_EQ(F.CallCount(Fn::Close), 0);
    EXPECT_NE(gLogger.LogFile, nullptr);
  }
}

// A notification that closes the log after WriteLog found it open and
// before WriteLog takes the flag: the text goes nowhere, and WriteLog says
// there is no log.
TEST_F(BusyFlagTest, LogClosedJustBeforeWriteLogTakesTheFlagGetsNoText) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->WriteLog("first"), EFI_SUCCESS);
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  Fw.Console.clear();
  EFI_STATUS Closed = EFI_NOT_STARTED;
  // WriteLog's one RaiseTPL looks at its caller's TPL, then at the log, and
  // queues.
  Fw.InterruptBeforeRaise(Fw.RaisesEntered() + 1, [&] { Closed = Api()->CloseLog(); });
  const int Writes = Fw.CallCount(Fn::Write);
  EXPECT_EQ(Api()->WriteLog("second"), EFI_NOT_READY);
  EXPECT_EQ(Closed, EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"second\r\n");
  EXPECT_EQ(Fw.CallCount(Fn::Write), Writes);
  EXPECT_EQ(FileOn(0, kName), "first\n");
  ExpectBalanced(1);
}

// The same close once WriteLog has queued its text, due at once, and before
// it takes the flag: the closing log wrote the text, so it was taken.
TEST_F(BusyFlagTest, TextQueuedThenWrittenByAClosingNotificationIsASuccess) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->SetAutoFlush(TRUE), EFI_SUCCESS);
  EFI_STATUS Closed = EFI_NOT_STARTED;
  // The second RaiseTPL, the flag's: the first looked at the log and queued
  // the text.
  Fw.InterruptBeforeRaise(Fw.RaisesEntered() + 2, [&] { Closed = Api()->CloseLog(); });
  EXPECT_EQ(Api()->WriteLog("taken"), EFI_SUCCESS);
  EXPECT_EQ(Closed, EFI_SUCCESS);
  EXPECT_EQ(gLogger.LogFile, nullptr);
  EXPECT_EQ(FileOn(0, kName), "taken\n");
  ExpectBalanced(1);
}

struct Expect {
  EFI_STATUS Result;
  const char *FileAfterCall;  // the log's content right after the call
};

// What each operation does from each TPL, flag free or held.
Expect Rule(Op O, EFI_TPL Tpl, bool Held, bool AutoFlush) {
  const bool FileAllowed = Tpl <= TPL_CALLBACK;
  switch (O) {
    case Op::WriteLog:
      // Written at once only when due, by a caller that may and can take the
      // flag; else queued, and accepted all the same.
      return {EFI_SUCCESS, FileAllowed && !Held && AutoFlush ? "before\ntext\n" : "before\n"};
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
      for (auto [Held, AutoFlush] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        // A caller finds the flag held only from a notification that
        // interrupted its holder, which runs below it.
        if (Held && Tpl == TPL_APPLICATION) continue;
        SCOPED_TRACE(std::string(OpName(O)) + " at TPL " + std::to_string(Tpl) + (Held ? ", flag held" : "") +
                     (AutoFlush ? ", auto-flush" : ""));
        ResetDriverState();
        Firmware F;
        ASSERT_NO_FATAL_FAILURE(StartOn(F));
        ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.SetAutoFlush(AutoFlush), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.WriteLog("before"), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
        // OpenLog finds no log open; with the flag held, its holder closes it.
        if (O == Op::OpenLog && !Held) {
          ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
        }
        const Expect E = Rule(O, Tpl, Held, AutoFlush);

        F.Stalls.clear();
        EFI_STATUS Result = EFI_NOT_STARTED;
        EFI_TPL TplAfter = 0;
        std::string FileAfter;
        UINT8 BusyAfter = 2;
        auto Call = [&] {
          Result = Perform(O, "text");
          TplAfter = F.Tpl;
          FileAfter = F.Vol(0).Files[kName];
          BusyAfter = gLogger.Lock.Busy;
        };
        if (Held) {
          // The holder: a FlushLog inside its Flush, or a CloseLog inside
          // its Close, the log already taken away.
          const bool ByClose = O == Op::OpenLog;
          NotifyInside(F, ByClose ? Fn::Close : Fn::Flush, Tpl, Call);
          EXPECT_EQ(Perform(ByClose ? Op::CloseLog : Op::FlushLog, nullptr), EFI_SUCCESS);
          EXPECT_NE(Result, EFI_NOT_STARTED);  // it did run
        } else {
          F.Tpl = Tpl;  // as if called from a notification function at Tpl
          Call();
          F.Tpl = TPL_APPLICATION;
        }
        EXPECT_EQ(TplAfter, Tpl);
        EXPECT_EQ(Result, E.Result);
        EXPECT_EQ(FileAfter, E.FileAfterCall);
        EXPECT_TRUE(F.Stalls.empty());       // nothing waits: what it would wait for cannot run
        EXPECT_EQ(BusyAfter, Held ? 1 : 0);  // a held flag stays with its holder

        // Once the holder is done, the next operation writes what waits
        // first, then its own text.
        EXPECT_EQ(gLogger.Lock.Busy, 0);
        if (gLogger.LogFile != nullptr) {
          ASSERT_EQ(gLoggerProtocol.WriteLog("after"), EFI_SUCCESS);
          ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
          EXPECT_EQ(F.Vol(0).Files[kName], std::string("before\n") + (O == Op::WriteLog ? "text\n" : "") + "after\n");
        }
      }
    }
  }
}

// A notification that interrupts a WriteLog inside its Write: its text goes
// after the interrupted one, whole, from either level, written by the
// holder before it returns when auto-flush makes each text due.
TEST(BusyFlagTables, NotificationDuringAWriteAddsItsTextAfterIt) {
  for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    SCOPED_TRACE(Tpl);
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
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
    EXPECT_EQ(gLogger.Lock.Busy, 0);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);
  }
}

// Above TPL_NOTIFY UEFI allows no console and no raise to a lower level (the
// fake fails the test on either): every operation of both interfaces, with
// a log open or none, answers EFI_UNSUPPORTED once it knows its caller's
// TPL, and changes nothing.
TEST(BusyFlagTables, AboveTplNotifyEveryOperationIsUnsupportedAtOnce) {
  LOGGER_LOG_INFO Info{};
  UINT64 Size = sizeof Info;
  const std::pair<const char *, std::function<EFI_STATUS()>> Operations[] = {
      {"OpenLog", [] { return gLoggerProtocol.OpenLog(u"other.log"); }},
      {"SetAutoFlush", [] { return gLoggerProtocol.SetAutoFlush(TRUE); }},
      {"WriteLog", [] { return gLoggerProtocol.WriteLog("text"); }},
      {"FlushLog", [] { return gLoggerProtocol.FlushLog(); }},
      {"CloseLog", [] { return gLoggerProtocol.CloseLog(); }},
      {"WriteFormatted", [] { return gLoggerExProtocol.WriteFormatted(LOGGER_LINE_IMPORTANT, "n=%d", 5); }},
      {"SetPrefixes", [] { return gLoggerExProtocol.SetPrefixes(LOGGER_PREFIX_TAG | LOGGER_PREFIX_WALL_CLOCK, "t"); }},
      {"SetEcho", [] { return gLoggerExProtocol.SetEcho(LOGGER_ECHO_NONE); }},
      {"Query", [&] { return gLoggerExProtocol.Query(&Size, &Info); }},
  };
  for (const auto &[Name, Call] : Operations) {
    for (EFI_TPL Tpl : {TPL_NOTIFY + 1, TPL_HIGH_LEVEL}) {
      for (bool LogOpen : {false, true}) {
        SCOPED_TRACE(std::string(Name) + " at TPL " + std::to_string(Tpl) + (LogOpen ? ", log open" : ""));
        Firmware F;
        ASSERT_NO_FATAL_FAILURE(StartOn(F));
        if (LogOpen) {
          ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
          ASSERT_EQ(gLoggerProtocol.WriteLog("before"), EFI_SUCCESS);
          ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
        }
        F.Console.clear();
        const size_t From = F.Calls().size();
        F.Tpl = Tpl;  // as if called from a notification function at Tpl
        EXPECT_EQ(Call(), EFI_UNSUPPORTED);
        EXPECT_EQ(F.Tpl, Tpl);
        F.Tpl = TPL_APPLICATION;
        // The raise to TPL_HIGH_LEVEL that tells the TPL, and its restore.
        ASSERT_EQ(F.Calls().size() - From, 2u);
        EXPECT_EQ(F.Calls()[From].Which, Fn::RaiseTPL);
        EXPECT_EQ(F.Calls()[From + 1].Which, Fn::RestoreTPL);
        EXPECT_EQ(F.Console, u"");
        EXPECT_EQ(gLogger.Log.Open, LogOpen ? TRUE : FALSE);
        EXPECT_EQ(gLogger.AutoFlush, FALSE);
        EXPECT_EQ(gLogger.Settings.Prefixes, 0u);
        EXPECT_EQ(gLogger.Settings.EchoMode, LOGGER_ECHO_ALL);
        EXPECT_EQ(gLogger.Queue.Used, gLogger.Queue.Head);
        EXPECT_EQ(F.Vol(0).Files[kName], LogOpen ? "before\n" : "");
        EXPECT_EQ(F.Vol(0).Files.count(u"other.log"), 0u);
      }
    }
  }
}

// The operations that need file services answer EFI_UNSUPPORTED above
// TPL_CALLBACK whatever else holds: the caller's TPL is looked at first.
// At TPL_CALLBACK the log decides.
TEST(BusyFlagTables, AboveTplCallbackTheTplDecidesBeforeTheLog) {
  struct Case {
    Op O;
    bool LogOpen;
    EFI_STATUS AtCallback, AtNotify;
  };
  const Case Cases[] = {
      {Op::OpenLog, true, EFI_ALREADY_STARTED, EFI_UNSUPPORTED}, {Op::OpenLog, false, EFI_SUCCESS, EFI_UNSUPPORTED},
      {Op::FlushLog, false, EFI_NOT_READY, EFI_UNSUPPORTED},     {Op::FlushLog, true, EFI_SUCCESS, EFI_UNSUPPORTED},
      {Op::CloseLog, false, EFI_NOT_READY, EFI_UNSUPPORTED},     {Op::CloseLog, true, EFI_SUCCESS, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
      SCOPED_TRACE(std::string(OpName(C.O)) + (C.LogOpen ? " with a log" : " with none") + " at TPL " +
                   std::to_string(Tpl));
      Firmware F;
      ASSERT_NO_FATAL_FAILURE(StartOn(F));
      if (C.LogOpen) {
        ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
      }
      F.Tpl = Tpl;
      EXPECT_EQ(Perform(C.O, "text"), Tpl == TPL_CALLBACK ? C.AtCallback : C.AtNotify);
      F.Tpl = TPL_APPLICATION;
      const bool OpenAfter = Tpl == TPL_NOTIFY ? C.LogOpen : C.O == Op::OpenLog || (C.LogOpen && C.O != Op::CloseLog);
      EXPECT_EQ(gLogger.Log.Open, OpenAfter ? TRUE : FALSE);
    }
  }
}

}  // namespace
}  // namespace fake
