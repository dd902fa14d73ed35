// The busy flag held by an operation in progress: a notification calls the
// protocol while a WriteLog or FlushLog is inside its file call.
#include <functional>

#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";
// Two Writes, the text and then its line feed: the notification comes
// between them.
const std::string kLong(LINE_BUFFER_BYTES, 'L');

enum class Op { WriteLog, FlushLog, CloseLog };

EFI_STATUS Perform(Op O, const char *Text) {
  switch (O) {
    case Op::WriteLog: return gLoggerProtocol.WriteLog(Text);
    case Op::FlushLog: return gLoggerProtocol.FlushLog();
    case Op::CloseLog: return gLoggerProtocol.CloseLog();
  }
  return EFI_ABORTED;
}

// Runs Action as a notification at Tpl right after the next call of Which
// returns, before the caller sees it.
void NotifyInside(Firmware &F, Fn Which, EFI_TPL Tpl, std::function<void()> Action) {
  F.InterruptAfter(
      F.Calls().size() + 1,
      [&F, Which, Tpl, Action] {
        if (F.Calls().back().Which == Which) Action();
        else NotifyInside(F, Which, Tpl, Action);
      },
      Tpl);
}

TEST(BusyFlag, NotificationsDuringAnOperationQueueOrGiveUp) {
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
  const char *const Names[] = {"WriteLog", "FlushLog", "CloseLog"};
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(Names[int(C.Nested)]) + " inside " + Names[int(C.Holder)] + " at TPL " +
                 std::to_string(C.Tpl));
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

}  // namespace
}  // namespace fake
