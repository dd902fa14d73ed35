// WriteLog at its edges: a Write that stores back more than it was given,
// a line a failed Write left open, and texts around the console cut and
// the one-Write line buffer. Texts
// sit in allocations of their exact size, so that AddressSanitizer sees
// any read past their NUL.
#include <cstring>
#include <memory>

#include "logger_fixture.h"
#include "print/console.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

// Length characters of a pattern that shows where a cut falls, then a NUL,
// then Tail: heap memory of exactly that size.
std::unique_ptr<char[]> TextOf(size_t Length, bool EndsWithLineFeed, const char *Tail = "") {
  const size_t TailBytes = *Tail == '\0' ? 0 : std::strlen(Tail) + 1;
  std::unique_ptr<char[]> Text(new char[Length + 1 + TailBytes]);
  for (size_t I = 0; I < Length; ++I) Text[I] = static_cast<char>('A' + I % 26);
  if (EndsWithLineFeed) Text[Length - 1] = '\n';
  Text[Length] = '\0';
  if (TailBytes != 0) std::memcpy(Text.get() + Length + 1, Tail, TailBytes);
  return Text;
}

TEST(WriteEdges, WriteStoringBackMoreThanAskedCountsAsWhatWasAsked) {
  struct Case {
    const char *Name;
    size_t Length;   // of a text without line feed; LINE_BUFFER_BYTES and up take two Writes
    bool Queued;     // "q" waits in the queue; the drain event writes it in Write 1
    int Nth;         // the Write that stores back too much
    UINTN Reported;  // what it stores back
    int Writes;
  };
  const Case Cases[] = {
      {"joined line, one more", 3, false, 1, 5, 1},
      {"joined line, far more", 3, false, 1, 4096, 1},
      {"long text, two more", LINE_BUFFER_BYTES, false, 1, LINE_BUFFER_BYTES + 2, 2},
      {"long text, far more", LINE_BUFFER_BYTES, false, 1, 1 << 16, 2},
      {"its line feed, one more", LINE_BUFFER_BYTES, false, 2, 2, 2},
      {"queued batch, far more", 3, true, 1, 4096, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
    const int Before = F.CallCount(Fn::Write);
    F.OverlongWrite(Before + C.Nth, C.Reported);
    const auto Text = TextOf(C.Length, false);
    std::string File = std::string(Text.get()) + "\n";
    if (C.Queued) {
      const EFI_TPL Old = F.BootServices()->RaiseTPL(TPL_NOTIFY);
      ASSERT_EQ(gLoggerProtocol.WriteLog("q"), EFI_SUCCESS);
      F.BootServices()->RestoreTPL(Old);  // the drain event runs here
      File = "q\n" + File;
    }
    EXPECT_EQ(gLoggerProtocol.WriteLog(Text.get()), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], File);
    EXPECT_EQ(F.CallCount(Fn::Write) - Before, C.Writes);  // no line feed to complete anything
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);    // nor a failure kept for later
    EXPECT_EQ(gLogLock.Busy, 0);
  }
}

TEST(WriteEdges, TextsAroundTheConsoleCutAndTheLineBuffer) {
  static_assert(ECHO_TEXT_CHARS == 317 && LINE_BUFFER_BYTES == 320, "the edges below");
  struct Case {
    size_t Length;  // line feed included
    bool EndsWithLineFeed;
    size_t Echoed;  // characters of the text before the console's CR LF
    int Writes;
  };
  const Case Cases[] = {
      {316, false, 316, 1}, {317, false, 317, 1}, {318, false, 317, 1}, {319, false, 317, 1},
      {320, false, 317, 2}, {321, false, 317, 2}, {316, true, 315, 1},  {317, true, 316, 1},
      {318, true, 317, 1},  {319, true, 317, 1},  {320, true, 317, 1},  {321, true, 317, 1},
  };
  for (const Case &C : Cases) {
    for (const char *Tail : {"", "TAIL"}) {
      SCOPED_TRACE(std::to_string(C.Length) + (C.EndsWithLineFeed ? " with" : " without") + " line feed, tail '" +
                   Tail + "'");
      Firmware F;
      ASSERT_NO_FATAL_FAILURE(StartOn(F));
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
      F.Console.clear();
      const auto Text = TextOf(C.Length, C.EndsWithLineFeed, Tail);
      const std::string Own(Text.get(), C.Length);
      const int Before = F.CallCount(Fn::Write);
      EXPECT_EQ(gLoggerProtocol.WriteLog(Text.get()), EFI_SUCCESS);
      EXPECT_EQ(F.Vol(0).Files[kName], C.EndsWithLineFeed ? Own : Own + "\n");
      EXPECT_EQ(F.CallCount(Fn::Write) - Before, C.Writes);
      EXPECT_EQ(F.Console, U16(Own.substr(0, C.Echoed)) + u"\r\n");
    }
  }
}

// A Write that stops inside a line (a full disk) leaves the line open; the
// line is ended before anything else lands, whichever write comes next,
// and nothing is written after a line that could not be ended.
TEST(WriteEdges, ALineLeftOpenIsEndedBeforeTheNextText) {
  struct Case {
    const char *Name;
    bool NextQueued;     // the next text comes from a notification, written by the drain
    bool EndFailsAgain;  // the first try to end the line fails too
    const char *File;    // after the next text, then a WriteLog of "last"
    EFI_STATUS Next;     // the next WriteLog's result (for a queued one, the one after)
  };
  const std::string Long(LINE_BUFFER_BYTES, 'L');  // its line feed is a Write of its own
  const Case Cases[] = {
      {"direct", false, false, "\nnext\nlast\n", EFI_SUCCESS},
      {"direct, ending it fails again", false, true, "\nlast\n", EFI_VOLUME_FULL},
      {"queued", true, false, "\nnext\nlast\n", EFI_SUCCESS},
      {"queued, ending it fails again", true, true, "\nlast\n", EFI_VOLUME_FULL},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    const int Before = F.CallCount(Fn::Write);
    F.FailNth(Fn::Write, Before + 2, EFI_VOLUME_FULL);  // the text lands, its line feed does not
    if (C.EndFailsAgain) F.FailNth(Fn::Write, Before + 3, EFI_VOLUME_FULL);
    EXPECT_EQ(gLoggerProtocol.WriteLog(Long.c_str()), EFI_VOLUME_FULL);
    EXPECT_EQ(F.Vol(0).Files[kName], Long);
    EFI_STATUS Next = EFI_NOT_STARTED;
    if (C.NextQueued) {
      const EFI_TPL Old = F.BootServices()->RaiseTPL(TPL_NOTIFY);
      ASSERT_EQ(gLoggerProtocol.WriteLog("next"), EFI_SUCCESS);
      F.BootServices()->RestoreTPL(Old);  // the drain event runs here
      Next = gLoggerProtocol.WriteLog("last");
    } else {
      Next = gLoggerProtocol.WriteLog("next");
      if (C.EndFailsAgain) {
        EXPECT_EQ(F.Vol(0).Files[kName], Long);  // not glued on
      }
      ASSERT_EQ(gLoggerProtocol.WriteLog("last"), EFI_SUCCESS);
    }
    EXPECT_EQ(Next, C.Next);
    EXPECT_EQ(F.Vol(0).Files[kName], Long + C.File);
  }
}

// A log that an earlier run left inside a line (its Write stopped short)
// gets the line ended before this run's first text.
TEST(WriteEdges, AnExistingLogEndingInsideALineIsEndedFirst) {
  const std::pair<const char *, const char *> Cases[] = {
      {"", "new\n"},
      {"old\n", "old\nnew\n"},
      {"old\ntorn", "old\ntorn\nnew\n"},
      {"x", "x\nnew\n"},
  };
  for (const auto &[Old, After] : Cases) {
    SCOPED_TRACE(Old);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    F.Vol(0).Files[kName] = Old;
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Old);  // nothing written before a text comes
    ASSERT_EQ(gLoggerProtocol.WriteLog("new"), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], After);
  }
}

// The next run appends to the same file: a line open at CloseLog is ended
// before the file is closed.
TEST(WriteEdges, CloseEndsALineLeftOpen) {
  Firmware F;
  ASSERT_NO_FATAL_FAILURE(StartOn(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  F.ShortWrite(F.CallCount(Fn::Write) + 1, 3);
  F.FailNth(Fn::Write, F.CallCount(Fn::Write) + 2, EFI_VOLUME_FULL);
  EXPECT_EQ(gLoggerProtocol.WriteLog("partly"), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.Vol(0).Files[kName], "par");
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(F.Vol(0).Files[kName], "par\n");
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(gLoggerProtocol.WriteLog("next run"), EFI_SUCCESS);
  EXPECT_EQ(F.Vol(0).Files[kName], "par\nnext run\n");
}

}  // namespace
}  // namespace fake
