// WriteLog: the text and its line feed in the file, the echo, the first
// failure returned, and the edges: a Write that stores back more or less
// than it was given, a line a failed Write left open, and texts around the console
// cut and around the sizes that make a batch due or too long to gather. Edge texts sit in allocations of their
// exact size, so that AddressSanitizer sees any read past their NUL.
#include <algorithm>
#include <cstring>
#include <memory>

#include "driver/log_file.h"
#include "driver/output.h"
#include "logger_fixture.h"
#include "print/console.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

using WriteLogTest = LoggerTest;

struct WriteCase {
  const char *Text;
  const char *File;
  const char16_t *Console;
};

TEST_F(WriteLogTest, WriteLogCompletesLinesAndEchoes) {
  const std::string Long(400, 'L');
  const std::u16string LongEcho = U16(Long.substr(0, 317)) + u"\r\n";
  // The file gets the client's bytes and a line feed where one is missing;
  // the console shows every line end as CR LF and closes the line once.
  const WriteCase Cases[] = {
      {"abc", "abc\n", u"abc\r\n"},
      {"abc\n", "abc\n", u"abc\r\n"},
      {"a\nb", "a\nb\n", u"a\r\nb\r\n"},
      {"\n", "\n", u"\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n", u"a\r\nb\r\n"},
      {"\x41\x80\xE9\xFF", "\x41\x80\xE9\xFF\n", u"\u0041\u0080\u00E9\u00FF\r\n"},
      {"cr\r", "cr\r\n", u"cr\r\r\n"},
  };
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  std::string Expected;
  for (const WriteCase &C : Cases) {
    SCOPED_TRACE(C.Text);
    Fw.Console.clear();
    EXPECT_EQ(Api()->WriteLog(C.Text), EFI_SUCCESS);
    EXPECT_EQ(Fw.Console, C.Console);
    Expected += C.File;
    EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(FileOn(0, kName), Expected);
  }
  // Longer than the console buffer: whole in the file, cut on the console.
  Fw.Console.clear();
  EXPECT_EQ(Api()->WriteLog(Long.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected + Long + "\n");
  EXPECT_EQ(Fw.Console, LongEcho);
  ExpectBalanced(2);
}

// While the echo hands the console a text, it says which: a capture of the
// console tells the driver's own echo from anything else, a notification's
// text of the same characters among them, and nothing after.
TEST_F(WriteLogTest, TheEchoTellsTheTextItHandsTheConsole) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  std::u16string Inside;
  bool Own = false, OtherOwn = true;
  NotifyInside(Fw, Fn::OutputString, TPL_NOTIFY, [&] {
    if (gLogger.EchoShowing != nullptr) Inside = gLogger.EchoShowing;
    Own = EchoIsShowing(gLogger.EchoShowing);
    const std::u16string Same = u"abc\r\n";
    OtherOwn = EchoIsShowing(Same.c_str()) || EchoIsShowing(nullptr);
  });
  ASSERT_EQ(Api()->WriteLog("abc"), EFI_SUCCESS);
  EXPECT_EQ(Inside, u"abc\r\n");
  EXPECT_TRUE(Own);
  EXPECT_FALSE(OtherOwn);
  EXPECT_EQ(gLogger.EchoShowing, nullptr);
  EXPECT_EQ(Fw.Console, u"abc\r\n");
}

TEST_F(WriteLogTest, WriteLogBadTextsAndNoLog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int Raises = Fw.CallCount(Fn::RaiseTPL);
  EXPECT_EQ(Api()->WriteLog(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Api()->WriteLog(""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.Console, u"");
  EXPECT_EQ(Api()->WriteLog("x"), EFI_NOT_READY);
  EXPECT_EQ(Fw.Console, u"x\r\n");  // the line is closed although nothing is written
  EXPECT_EQ(Fw.CallCount(Fn::Write), 0);
  // Each only looked at its caller's TPL: no queue was touched.
  EXPECT_EQ(Fw.CallCount(Fn::RaiseTPL), Raises + 3);
}

// A line with a log open and nothing due, echoed or not, prefixed or not,
// from a tool or a notification: one raise, which also tells the caller's
// TPL, and one restore, for WriteLog and WriteFormatted alike.
TEST_F(WriteLogTest, AQueuedLineCostsOneRaiseAndOneRestore) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->SetAutoFlush(FALSE), EFI_SUCCESS);
  const LOGGER_EX_PROTOCOL *Ex = Fw.InstalledExProtocol();
  struct {
    UINT32 Echo, Prefixes;
    EFI_TPL Tpl;
  } const Cases[] = {
      {LOGGER_ECHO_ALL, 0, TPL_APPLICATION},
      {LOGGER_ECHO_NONE, 0, TPL_APPLICATION},
      {LOGGER_ECHO_ALL, LOGGER_PREFIX_TAG, TPL_CALLBACK},
      {LOGGER_ECHO_NONE, 0, TPL_NOTIFY},
  };
  std::string Expected;
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Tpl);
    ASSERT_EQ(Ex->SetEcho(C.Echo), EFI_SUCCESS);
    ASSERT_EQ(Ex->SetPrefixes(C.Prefixes, "t"), EFI_SUCCESS);
    for (bool Formatted : {false, true}) {
      Fw.Console.clear();
      const int Raises = Fw.CallCount(Fn::RaiseTPL), Restores = Fw.CallCount(Fn::RestoreTPL);
      EFI_STATUS Status = EFI_NOT_STARTED;
      const auto Write = [&] { Status = Formatted ? Ex->WriteFormatted(0, "line %d", 7) : Api()->WriteLog("line 7"); };
      Fw.Tpl = C.Tpl;  // as if called from a notification function at Tpl
      Write();
      Fw.Tpl = TPL_APPLICATION;
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Fw.CallCount(Fn::RaiseTPL) - Raises, 1);
      EXPECT_EQ(Fw.CallCount(Fn::RestoreTPL) - Restores, 1);
      EXPECT_EQ(Fw.Console, C.Echo == LOGGER_ECHO_ALL ? u"line 7\r\n" : u"");
      Expected += C.Prefixes != 0 ? "[t] line 7\n" : "line 7\n";
    }
  }
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected);
}

struct WriteFault {
  const char *Name;
  const char *Text;
  bool AutoFlush;
  void (*Arrange)(Firmware &);
  EFI_STATUS Result;
  const char *File;
  int Flushes;
};

// A text that its line feed makes too long for the queue goes out at once
// in two Writes, the text and its line feed.
const std::string kLongText(QUEUE_BYTES, 'L');

TEST(WriteLogTables, WriteLogReturnsTheFirstFailureAndFlushesOnlyAfterSuccess) {
  const char *Long = kLongText.c_str();
  const std::string LongLine = kLongText + "\n";
  const WriteFault Cases[] = {
      {"write fails", "abc", true, [](Firmware &F) { F.FailNth(Fn::Write, 1, EFI_VOLUME_FULL); }, EFI_VOLUME_FULL, "",
       0},
      {"write warns", "abc", true, [](Firmware &F) { F.FailNth(Fn::Write, 1, EFI_WARN_WRITE_FAILURE); },
       EFI_WARN_WRITE_FAILURE, "abc\n", 0},
      {"short write", "abcdef", true, [](Firmware &F) { F.ShortWrite(1, 2); }, EFI_DEVICE_ERROR, "ab\n", 0},
      // The joined line lost only its line feed: completed, still a failure.
      {"line feed of the joined line not written", "abc", true, [](Firmware &F) { F.ShortWrite(1, 3); },
       EFI_DEVICE_ERROR, "abc\n", 0},
      {"nothing written", "abc", true, [](Firmware &F) { F.ShortWrite(1, 0); }, EFI_DEVICE_ERROR, "", 0},
      {"long text: its Write fails", Long, true, [](Firmware &F) { F.FailNth(Fn::Write, 1, EFI_VOLUME_FULL); },
       EFI_VOLUME_FULL, "", 0},
      {"long text: line feed warns", Long, true, [](Firmware &F) { F.FailNth(Fn::Write, 2, EFI_WARN_WRITE_FAILURE); },
       EFI_WARN_WRITE_FAILURE, LongLine.c_str(), 0},
      {"long text: line feed fails", Long, true, [](Firmware &F) { F.FailNth(Fn::Write, 2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, Long, 0},
      {"long text: short line feed", Long, false, [](Firmware &F) { F.ShortWrite(2, 0); }, EFI_DEVICE_ERROR, Long, 0},
      {"flush fails", "abc", true, [](Firmware &F) { F.FailNth(Fn::Flush, 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
       "abc\n", 1},
      {"auto flush", "abc", true, [](Firmware &) {}, EFI_SUCCESS, "abc\n", 1},
      // Gathered for a later Write.
      {"no auto flush", "abc", false, [](Firmware &) {}, EFI_SUCCESS, "", 0},
      {"no auto flush, long text", Long, false, [](Firmware &) {}, EFI_SUCCESS, LongLine.c_str(), 0},
  };
  for (const WriteFault &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(C.AutoFlush), EFI_SUCCESS);
    C.Arrange(F);
    EXPECT_EQ(gLoggerProtocol.WriteLog(C.Text), C.Result);
    EXPECT_EQ(F.Vol(0).Files[kName], C.File);
    EXPECT_EQ(F.CallCount(Fn::Flush), C.Flushes);
    EXPECT_EQ(gLogger.Lock.Busy, 0);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);
  }
}

// A Write that stores less than it was given failed, whatever it says: a
// warning must not reach the caller as if the text were taken. The warning
// is the one WriteFormatted gives a cut line, which must not hide it either.
TEST(WriteLogTables, AWarnedShortWriteIsAFailure) {
  struct Case {
    bool Formatted;  // WriteFormatted of a line it cuts, else WriteLog
    bool AutoFlush;  // off: the text waits, and FlushLog writes it
  };
  const Case Cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  const std::string Long(LOGGER_LINE_MAX + 10, 'F');
  for (const Case &C : Cases) {
    // An old log ending inside a line: Write 1 ends it; else Write 1 is the text's.
    for (const char *Old : {"torn", ""}) {
      SCOPED_TRACE(std::string(C.Formatted ? "WriteFormatted" : "WriteLog") +
                   (C.AutoFlush ? ", auto-flush" : ", no auto-flush") + ", old '" + Old + "'");
      Firmware F;
      ASSERT_NO_FATAL_FAILURE(StartOn(F));
      F.Vol(0).Files[kName] = Old;
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
      ASSERT_EQ(gLoggerProtocol.SetAutoFlush(C.AutoFlush), EFI_SUCCESS);
      const int Nth = F.CallCount(Fn::Write) + 1;
      F.FailNth(Fn::Write, Nth, EFI_WARN_BUFFER_TOO_SMALL);
      F.ShortWrite(Nth, 0);
      EFI_STATUS Status = C.Formatted ? gLoggerExProtocol.WriteFormatted(0, "%a", Long.c_str())
                                      : gLoggerProtocol.WriteLog("abc");
      if (!C.AutoFlush) {
        EXPECT_EQ(Status, C.Formatted ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS);  // taken into the queue
        Status = gLoggerProtocol.FlushLog();
      }
      EXPECT_EQ(Status, EFI_DEVICE_ERROR);
      EXPECT_EQ(F.Vol(0).Files[kName], Old);
      LOGGER_LOG_INFO Info{};
      UINT64 Size = sizeof Info;
      ASSERT_EQ(gLoggerExProtocol.Query(&Size, &Info), EFI_SUCCESS);
      EXPECT_EQ(Info.Refused, 1u);
      EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);  // reported once
    }
  }
}

// A Write that warns having stored all it was given put its bytes in the
// file: what follows it is still written, and a later failure, which
// refused lines, is the result rather than the warning. A status for which
// EFI_ERROR is false is given only for a text in the file whole.
TEST(WriteLogTables, AWarnedWriteThatStoredAllHidesNoLaterFailure) {
  struct Case {
    const char *Name;
    const char *Old;   // the log before; "torn" ends inside a line
    bool Tag;          // the tag prefix "t"
    std::string Text;  // written at once when too long for the queue, else by FlushLog
    int Warns, Empty;  // of the Writes from the first one it makes: the one that warns, the one that stores nothing
    EFI_STATUS Result;
    std::string File;
    UINT64 Refused;
    UINT64 Room = ~0ull;  // the volume's, after the log is opened
  };
  // Too long for the queue, and for a room of 50 of its 90 lines: they go a
  // Write each once the whole did not fit.
  std::string Lines;
  for (int K = 0; K < 90; ++K) Lines += std::string(99, static_cast<char>('0' + K % 10)) + "\n";
  Lines.pop_back();
  const Case Cases[] = {
      {"its tag warns", "", true, kLongText, 1, 0, EFI_WARN_WRITE_FAILURE, "[t] " + kLongText + "\n", 0},
      {"its tag warns, then it fails", "", true, kLongText, 1, 2, EFI_DEVICE_ERROR, "[t] \n", 1},
      {"the tag of its first line warns", "", true, "a\n" + kLongText, 1, 0, EFI_WARN_WRITE_FAILURE,
       "[t] a\n[t] " + kLongText + "\n", 0},
      {"the end of the old line warns", "torn", false, "abc", 1, 0, EFI_WARN_WRITE_FAILURE, "torn\nabc\n", 0},
      {"the end of the old line warns, then the batch fails", "torn", false, "abc", 1, 2, EFI_DEVICE_ERROR, "torn\n",
       1},
      {"a line warns once they go one by one", "", false, Lines, 3, 0, EFI_VOLUME_FULL, Lines.substr(0, 5000), 40,
       5000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    F.Vol(0).Files[kName] = C.Old;
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    if (C.Tag) {
      ASSERT_EQ(gLoggerExProtocol.SetPrefixes(LOGGER_PREFIX_TAG, "t"), EFI_SUCCESS);
    }
    F.Vol(0).Room = C.Room;
    const int Writes = F.CallCount(Fn::Write);
    F.FailNth(Fn::Write, Writes + C.Warns, EFI_WARN_WRITE_FAILURE);
    if (C.Empty > 0) F.ShortWrite(Writes + C.Empty, 0);
    EFI_STATUS Status = gLoggerProtocol.WriteLog(C.Text.c_str());
    if (C.Text.size() < QUEUE_BYTES) {
      EXPECT_EQ(Status, EFI_SUCCESS);  // it waits
      Status = gLoggerProtocol.FlushLog();
    }
    EXPECT_EQ(Status, C.Result);
    EXPECT_EQ(F.Vol(0).Files[kName], C.File);
    EXPECT_EQ(gLogger.FileCounters.Refused, C.Refused);
  }
}

// Texts wait for a later Write until half the queue is taken; one too long
// for the queue is written at once, in a Write of its own.
TEST(WriteLogTables, WritesWaitUntilABatchIsDue) {
  struct Case {
    size_t Length;
    bool EndsWithLineFeed;
    int Writes;
  };
  const Case Cases[] = {
      {1, false, 0},
      {QUEUE_BYTES / 2 - 2, false, 0},
      {QUEUE_BYTES / 2 - 1, false, 1},
      {QUEUE_BYTES / 2 - 1, true, 0},
      {QUEUE_BYTES / 2, true, 1},
      {QUEUE_BYTES - 1, false, 1},
      {QUEUE_BYTES, true, 1},
      {QUEUE_BYTES, false, 2},
      {QUEUE_BYTES + 1, true, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Length) + (C.EndsWithLineFeed ? " with" : " without") + " line feed");
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    std::string Text(C.Length, 'x');
    if (C.EndsWithLineFeed) Text.back() = '\n';
    const std::string Line = C.EndsWithLineFeed ? Text : Text + "\n";
    const int Before = F.CallCount(Fn::Write);
    EXPECT_EQ(gLoggerProtocol.WriteLog(Text.c_str()), EFI_SUCCESS);
    EXPECT_EQ(F.CallCount(Fn::Write) - Before, C.Writes);
    EXPECT_EQ(F.Vol(0).Files[kName], C.Writes == 0 ? "" : Line);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Line);
    EXPECT_EQ(F.CallCount(Fn::Write) - Before, C.Writes == 0 ? 1 : C.Writes);
    EXPECT_EQ(F.LivePoolBuffers(), 1u);  // the queue, and nothing allocated for the write
  }
}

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

TEST(WriteLogTables, WriteStoringBackMoreThanAskedCountsAsWhatWasAsked) {
  struct Case {
    const char *Name;
    size_t Length;   // of a text without line feed; QUEUE_BYTES and up take two Writes
    bool Queued;     // "q" waits in the queue; the drain event writes it in Write 1
    int Nth;         // the Write that stores back too much
    UINTN Reported;  // what it stores back
    int Writes;
  };
  const Case Cases[] = {
      {"joined line, one more", 3, false, 1, 5, 1},
      {"joined line, far more", 3, false, 1, 4096, 1},
      {"long text, two more", QUEUE_BYTES, false, 1, QUEUE_BYTES + 2, 2},
      {"long text, far more", QUEUE_BYTES, false, 1, 1 << 20, 2},
      {"its line feed, one more", QUEUE_BYTES, false, 2, 2, 2},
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
    EXPECT_EQ(gLogger.Lock.Busy, 0);
  }
}

TEST(WriteLogTables, TextsAroundTheConsoleCut) {
  static_assert(ECHO_TEXT_CHARS == 317, "the edges below");
  struct Case {
    size_t Length;  // line feed included
    bool EndsWithLineFeed;
    size_t Echoed;  // characters of the text before the console's CR LF
  };
  const Case Cases[] = {
      {316, false, 316}, {317, false, 317}, {318, false, 317}, {319, false, 317},
      {316, true, 315},  {317, true, 316},  {318, true, 317},  {319, true, 317},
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
      EXPECT_EQ(gLoggerProtocol.WriteLog(Text.get()), EFI_SUCCESS);
      EXPECT_EQ(F.Console, U16(Own.substr(0, C.Echoed)) + u"\r\n");
      EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
      EXPECT_EQ(F.Vol(0).Files[kName], C.EndsWithLineFeed ? Own : Own + "\n");
    }
  }
}

// A Write that stops inside a line (a full disk) leaves the line open; the
// line is ended before anything else lands, whether the next text goes out
// in a batch or on its own, and nothing is written after a line that could
// not be ended: the batch or text is refused and the failure reported.
TEST(WriteLogTables, ALineLeftOpenIsEndedBeforeTheNextText) {
  struct Case {
    const char *Name;
    const char *Text;    // the next text; one too long to gather is written at once
    bool EndFailsAgain;  // the first try to end the line fails too
    EFI_STATUS Next;     // what the call that writes the next text returns
    UINT64 Refused;
  };
  const std::string Long(QUEUE_BYTES, 'L');  // its line feed is a Write of its own
  const std::string Alone(QUEUE_BYTES, 'M');
  const Case Cases[] = {
      // The long text whose line feed failed counts as refused too.
      {"in a batch", "next", false, EFI_SUCCESS, 1},
      {"in a batch, ending it fails again", "next", true, EFI_VOLUME_FULL, 2},
      {"an empty line in a batch, ending it fails again", "\n", true, EFI_VOLUME_FULL, 2},
      {"alone", Alone.c_str(), false, EFI_SUCCESS, 1},
      {"alone, ending it fails again", Alone.c_str(), true, EFI_VOLUME_FULL, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const bool NextAlone = std::strlen(C.Text) >= QUEUE_BYTES;
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    const int Before = F.CallCount(Fn::Write);
    F.FailNth(Fn::Write, Before + 2, EFI_VOLUME_FULL);  // the text lands, its line feed does not
    if (C.EndFailsAgain) F.FailNth(Fn::Write, Before + 3, EFI_VOLUME_FULL);
    EXPECT_EQ(gLoggerProtocol.WriteLog(Long.c_str()), EFI_VOLUME_FULL);
    EXPECT_EQ(F.Vol(0).Files[kName], Long);
    const std::string Next = C.Text[std::strlen(C.Text) - 1] == '\n' ? std::string(C.Text, std::strlen(C.Text) - 1)
                                                                     : std::string(C.Text);
    EFI_STATUS Status = gLoggerProtocol.WriteLog(C.Text);
    if (!NextAlone) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      Status = gLoggerProtocol.FlushLog();
    }
    EXPECT_EQ(Status, C.Next);
    EXPECT_EQ(F.Vol(0).Files[kName], C.EndFailsAgain ? Long : Long + "\n" + Next + "\n");  // never glued on
    ASSERT_EQ(gLoggerProtocol.WriteLog("last"), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Long + "\n" + (C.EndFailsAgain ? "" : Next + "\n") + "last\n");
    EXPECT_EQ(gLogger.FileCounters.Refused, C.Refused);
  }
}

// A log that an earlier run left inside a line (its Write stopped short)
// gets the line ended before this run's first text.
TEST(WriteLogTables, AnExistingLogEndingInsideALineIsEndedFirst) {
  struct Case {
    const char *Old;
    bool ReadFails;  // its last byte cannot be read: it tells nothing, and the file is put back at its end
    const char *After;
  };
  const Case Cases[] = {
      {"", false, "new\n"},     {"old\n", false, "old\nnew\n"}, {"old\ntorn", false, "old\ntorn\nnew\n"},
      {"x", false, "x\nnew\n"}, {"old\n", true, "old\nnew\n"},  {"old\ntorn", true, "old\ntornnew\n"},
  };
  for (const auto &[Old, ReadFails, After] : Cases) {
    SCOPED_TRACE(std::string(Old) + (ReadFails ? ", read fails" : ""));
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    if (ReadFails) F.FailNth(Fn::Read, 1, EFI_DEVICE_ERROR);
    F.Vol(0).Files[kName] = Old;
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Old);  // nothing written before a text comes
    ASSERT_EQ(gLoggerProtocol.WriteLog("new"), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], After);
  }
}

// A text not echoed whole is counted a word at a time after its first
// aligned byte: every start within a word and every length over several.
TEST(WriteLogTables, TextLengthAtEveryStartWithinAWord) {
  alignas(8) CHAR8 Bytes[64];
  for (size_t Start = 0; Start < 8; ++Start) {
    for (size_t Length = 0; Length <= 40; ++Length) {
      for (size_t I = 0; I < Length; ++I) Bytes[Start + I] = static_cast<CHAR8>(I % 2 == 0 ? '\x80' : '\x01');
      Bytes[Start + Length] = '\0';
      Bytes[Start + Length + 1] = 'x';
      EXPECT_EQ(AsciiLength(Bytes + Start), Length) << "start " << Start;
    }
  }
}

// Lines are counted a word at a time inside the bytes: every start within a
// word, every length over several, a line feed at every place among bytes
// an inexact word test would take for one (0x0B, 0x8A, 0x0A's neighbours)
// or among line feeds, and nothing outside the bytes read (all line feeds).
TEST(WriteLogTables, LineFeedsAtEveryStartAndPlace) {
  const CHAR8 Fill[] = {'a', '\x0B', '\x8A', '\x09', '\xFF', '\x00', '\n'};
  alignas(8) CHAR8 Bytes[64];
  for (const CHAR8 F : Fill) {
    for (size_t Start = 0; Start < 8; ++Start) {
      for (size_t Size = 0; Size <= 40; ++Size) {
        for (size_t At = 0; At <= Size; ++At) {
          std::memset(Bytes, '\n', sizeof Bytes);
          for (size_t I = 0; I < Size; ++I) Bytes[Start + I] = I == At ? '\n' : F;
          const size_t Want = static_cast<size_t>(std::count(Bytes + Start, Bytes + Start + Size, '\n'));
          ASSERT_EQ(LineFeeds(Bytes + Start, Size), Want)
              << "fill " << int(UINT8(F)) << ", start " << Start << ", size " << Size << ", at " << At;
        }
      }
    }
  }
}

}  // namespace
}  // namespace fake
