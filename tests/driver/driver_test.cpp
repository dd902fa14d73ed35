// The driver's entry, its five operations, the busy lock and unload, run
// against the fake firmware through the installed interface, as a client
// calls them.
#include <cstdio>

#include "logger_fixture.h"
#include "volume/volume.h"

namespace fake {
namespace {

// Serves both as the argument to OpenLog and as the key into a fake volume's Files map, so a test
// can read back what the driver wrote.
const CHAR16 *const kName = u"test.log";

// The TEST_F cases share this fixture's one firmware, Fw. Table cases are plain TESTs named
// DriverTables: each row makes its own Firmware, so call counts and injected faults start afresh,
// and operations are called on gLoggerProtocol directly.
class DriverTest : public LoggerTest {
 protected:
  // Asks the firmware for the interface at each call instead of keeping a pointer. EXPECT_NE is
  // used because the ASSERT_ macros need a void function; a missing interface is therefore
  // recorded as a failure and still returned as null, so call this after a successful start.
  const LOGGER_PROTOCOL *Api() {
    const LOGGER_PROTOCOL *P = Fw.InstalledProtocol();
    EXPECT_NE(P, nullptr);
    return P;
  }
  // An ASSERT_ failure leaves this helper but not the test that called it, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void StartAndOpen() {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
    // Drops OpenLog's own status line, so later console checks see just the output of the
    // operation under test.
    Fw.Console.clear();
  }
};

TEST_F(DriverTest, EntryPublishesProtocolAndHooksUnload) {
  Fw.AddVolume(u"ESP", SataPath());
  Fw.SetImageVolume(0);
  ASSERT_EQ(StartDriver(Fw), EFI_SUCCESS);

  EXPECT_EQ(Fw.Console, u"Starting logger\r\n");
  const LOGGER_PROTOCOL *P = Fw.InstalledProtocol();
  // Compares addresses, not contents: the installed interface is the driver's global itself, which
  // is why the table tests may call gLoggerProtocol without looking it up.
  ASSERT_EQ(P, &gLoggerProtocol);
  EXPECT_STREQ(P->Name, "VuvovuvuDriver");
  EXPECT_STREQ(P->Version, "1.0.45v1");
  EXPECT_EQ(Fw.LoadedImage().Unload, &LoggerUnload);
  EXPECT_EQ(gST, Fw.SystemTable());
  EXPECT_EQ(gBS, Fw.BootServices());
  EXPECT_EQ(gLogLock.Tpl, TPL_NOTIFY);
  // A start opens the root of the image's volume but no log; that waits for a client's OpenLog.
  EXPECT_EQ(gLogFile, nullptr);
  EXPECT_NE(gBootRoot, nullptr);
  ExpectBalanced(1);  // the root stays open for the life of the image
}

// One injected fault: call number Nth of Which returns Status. Console is the complete output
// expected, including lines printed before the failing step.
struct EntryFailure {
  Fn Which;
  int Nth;
  EFI_STATUS Status;
  const char16_t *Console;
};

// The rows follow the entry's steps in order: the first two HandleProtocol calls and OpenVolume
// fail before "Starting logger" appears, the third HandleProtocol and the installation after it.
// Warnings end the start just as errors do, although EFI_ERROR is false for them. The status is
// printed with sixteen digits: EFI_NOT_FOUND, the top bit plus 14, gives 800000000000000E, and
// warning 1 gives 0000000000000001.
TEST(DriverTables, EntryFailuresReturnTheFailingStatusAndReleaseTheRoot) {
  const EntryFailure Cases[] = {
      {Fn::HandleProtocol, 1, EFI_UNSUPPORTED, u"Failed to get root file system\r\n"},
      {Fn::HandleProtocol, 2, EFI_UNSUPPORTED, u"Failed to get root file system\r\n"},
      {Fn::OpenVolume, 1, EFI_DEVICE_ERROR, u"Failed to get root file system\r\n"},
      {Fn::OpenVolume, 1, EFI_WARN_WRITE_FAILURE, u"Failed to get root file system\r\n"},
      {Fn::HandleProtocol, 3, EFI_NOT_FOUND,
       u"Starting logger\r\nInitialize Logging failed with Status 800000000000000E\r\n"},
      {Fn::HandleProtocol, 3, EFI_WARN_UNKNOWN_GLYPH,
       u"Starting logger\r\nInitialize Logging failed with Status 0000000000000001\r\n"},
      {Fn::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES, u"Starting logger\r\n"},
      {Fn::InstallProtocolInterface, 1, EFI_WARN_DELETE_FAILURE, u"Starting logger\r\n"},
  };
  for (const EntryFailure &C : Cases) {
    SCOPED_TRACE(std::string(FnName(C.Which)) + " #" + std::to_string(C.Nth));
    // The driver's globals outlive each row's Firmware, so a root or log left from the row before
    // must not carry over.
    ResetDriverState();
    Firmware F;
    F.AddVolume(u"ESP", SataPath());
    F.SetImageVolume(0);
    F.FailNth(C.Which, C.Nth, C.Status);
    EXPECT_EQ(StartDriver(F), C.Status);
    EXPECT_EQ(F.Console, C.Console);
    EXPECT_EQ(F.InstalledProtocol(), nullptr);
    EXPECT_EQ(gBootRoot, nullptr);
    // Firmware discards a driver image whose entry returns an error, so handles or pool memory
    // left here would have no owner to release them.
    EXPECT_EQ(F.OpenFileHandles(), 0u);
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
  }
}

// Failing the installation stops the entry at exactly that step, so whatever state the lock shows
// afterwards was set earlier. The order matters because a client may call in as soon as the
// interface can be found.
TEST_F(DriverTest, LockIsReadyBeforeTheInterfaceIsInstalled) {
  Fw.AddVolume(u"ESP", SataPath());
  Fw.SetImageVolume(0);
  Fw.FailNth(Fn::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES);
  // A static lock starts at zero anyway; planting 1 makes the zero checked below proof that the
  // entry initialised it.
  gLogLock.Busy = 1;  // whatever it held before, the lock is made ready first
  EXPECT_EQ(StartDriver(Fw), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gLogLock.Tpl, TPL_NOTIFY);
  EXPECT_EQ(gLogLock.Busy, 0);
}

TEST_F(DriverTest, OpenLogEarlyReturnsPrintNothing) {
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
  // Uses count because the map's operator[] would create the entry whose absence is being checked.
  EXPECT_EQ(Fw.Vol(0).Files.count(u"other.log"), 0u);
}

TEST_F(DriverTest, OpenLogOnOwnVolumeCreatesTheFile) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
  EXPECT_EQ(FileOn(0, kName), "");
  EXPECT_NE(gLogFile, nullptr);
  // Two handles are open: the volume's root and the log.
  ExpectBalanced(2);
}

TEST_F(DriverTest, ExistingLogIsKeptAndAppendedTo) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Planted before OpenLog so the log already exists. Without a move to the end of the file,
  // "new\n" would overwrite the first four bytes, "old ", instead of following the second line.
  Fw.Vol(0).Files[kName] = "old run line one\nold run line two\n";
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("new"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "old run line one\nold run line two\nnew\n");
}

TEST_F(DriverTest, FileThatCannotBePositionedIsClosedAndTheSearchRuns) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Added after the start, so this passes only if OpenLog looks for volumes when called rather
  // than using a list made at entry.
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  // The own volume's file opens and then fails to seek, so OpenLog holds a handle it must close
  // before it turns to the stick.
  Fw.FailNth(Fn::SetPosition, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
  ASSERT_EQ(Api()->WriteLog("x"), EFI_SUCCESS);
  // Volumes are numbered in the order they were added: 0 is the driver's own, 1 the stick.
  EXPECT_EQ(FileOn(1, kName), "x\n");
  ExpectBalanced(2);  // own root and the stick's log; the failed file is closed
}

TEST_F(DriverTest, ReadOnlyOwnVolumeFallsBackToAcceptedStick) {
  ASSERT_NO_FATAL_FAILURE(StartOn(Fw, /*OwnVolumeWriteProtected=*/true));
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  EXPECT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
  EXPECT_EQ(Api()->WriteLog("on the stick"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(1, kName), "on the stick\n");
  EXPECT_EQ(Fw.Vol(0).Files.count(kName), 0u);
}

TEST_F(DriverTest, NoAcceptedVolumeOpensNothingAndSaysNotFound) {
  ASSERT_NO_FATAL_FAILURE(StartOn(Fw, /*OwnVolumeWriteProtected=*/true));
  // The same label in capitals is accepted in the tests around this one, so the match is
  // case-sensitive.
  Fw.AddVolume(u"diaglogs", UsbPath());
  EXPECT_EQ(Api()->OpenLog(kName), EFI_NOT_FOUND);
  EXPECT_EQ(gLogFile, nullptr);
  EXPECT_EQ(Api()->WriteLog("x"), EFI_NOT_READY);
  // Two calls made this output: OpenLog's status line, then WriteLog's echo, which appears even
  // though that call returns EFI_NOT_READY.
  EXPECT_EQ(Fw.Console, u"OpenLog 800000000000000E\r\nx\r\n");
  EXPECT_EQ(Api()->SetAutoFlush(TRUE), EFI_NOT_READY);
  ExpectBalanced(1);
}

TEST_F(DriverTest, OpenLogReportsTheSearchFailure) {
  ASSERT_NO_FATAL_FAILURE(StartOn(Fw, /*OwnVolumeWriteProtected=*/true));
  // The label is an accepted one, so the search gets as far as trying the stick, and its write
  // protection is reported instead of EFI_NOT_FOUND.
  Fw.AddVolume(u"DOZIZE", UsbPath(), /*WriteProtected=*/true);
  EXPECT_EQ(Api()->OpenLog(kName), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Fw.Console, u"OpenLog 8000000000000008\r\n");
  EXPECT_EQ(gLogFile, nullptr);
}

// EFI_SUCCESS only with a log open; else the status that says what to mend,
// on the console too. The own volume's failure is reported when no stick
// takes the log, but for a read-only own volume, which is what the sticks
// are for.
TEST(DriverTables, OpenLogSucceedsOnlyWithALogOpen) {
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
    // Only the first Open fails, and that is the own volume's because it is tried before any
    // stick. In "bad name, accepted stick" the stick's Open is therefore untouched and the call
    // succeeds.
    if (C.OwnOpen != EFI_SUCCESS) F.FailNth(Fn::Open, 1, C.OwnOpen);
    EXPECT_EQ(gLoggerProtocol.OpenLog(kName), C.Result);
    // gLogFile is set exactly when OpenLog returns EFI_SUCCESS; a warning is no success here.
    EXPECT_EQ(gLogFile != nullptr, C.Result == EFI_SUCCESS);
    std::u16string Expected = u"OpenLog ";
    char Hex[20];
    // OpenLog prints its status without padding, so success is a single 0. The longest text is
    // sixteen digits, CR, LF and the terminator, 19 bytes of the 20.
    std::snprintf(Hex, sizeof Hex, "%llX\r\n", static_cast<unsigned long long>(C.Result));
    Expected += U16(Hex);
    EXPECT_EQ(F.Console, Expected);
    // No log: the next OpenLog tries again rather than finding one open.
    if (C.Result != EFI_SUCCESS) {
      // The injected fault is used up by now, so the second OpenLog may well succeed, as it can
      // for "bad name, no stick". What must hold is that it is not turned away as already started
      // and that it really opens volumes or files again.
      const int Opens = F.CallCount(Fn::OpenVolume) + F.CallCount(Fn::Open);
      EXPECT_NE(gLoggerProtocol.OpenLog(kName), EFI_ALREADY_STARTED);
      EXPECT_GT(F.CallCount(Fn::OpenVolume) + F.CallCount(Fn::Open), Opens);
    }
  }
}

// File is what this row adds to the log, not the log's whole content; Console is the echo of this
// row alone.
struct WriteCase {
  const char *Text;
  const char *File;
  const char16_t *Console;
};

// The row "cr\r" shows that a lone CR does not end a line: the file gains a line feed and the
// console a full CR LF after it. The row of high bytes shows that each byte becomes the character
// of the same value; widened as a signed char, E9 would come out as FFE9.
TEST_F(DriverTest, WriteLogCompletesLinesAndEchoes) {
  const std::string Long(400, 'L');
  // Of the 400 letters the console shows 317 and then CR LF, while the file receives all 400 and a
  // line feed.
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
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  std::string Expected;
  for (const WriteCase &C : Cases) {
    SCOPED_TRACE(C.Text);
    Fw.Console.clear();
    EXPECT_EQ(Api()->WriteLog(C.Text), EFI_SUCCESS);
    EXPECT_EQ(Fw.Console, C.Console);
    // One log stays open across the rows, so the expected content grows: after the first three it
    // is "abc\nabc\na\nb\n". This also catches a row that damages earlier lines.
    Expected += C.File;
    EXPECT_EQ(FileOn(0, kName), Expected);
  }
  // Longer than the console buffer: whole in the file, cut on the console.
  Fw.Console.clear();
  EXPECT_EQ(Api()->WriteLog(Long.c_str()), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected + Long + "\n");
  EXPECT_EQ(Fw.Console, LongEcho);
  ExpectBalanced(2);
}

TEST_F(DriverTest, WriteLogBadTextsAndNoLog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The start may raise the TPL itself, so the count is taken after it. An unchanged count at the
  // end shows that bad texts and a missing log are turned away before the lock is touched.
  const int Raises = Fw.CallCount(Fn::RaiseTPL);
  EXPECT_EQ(Api()->WriteLog(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Api()->WriteLog(""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.Console, u"");
  EXPECT_EQ(Api()->WriteLog("x"), EFI_NOT_READY);
  EXPECT_EQ(Fw.Console, u"x\r\n");  // the line is closed although nothing is written
  EXPECT_EQ(Fw.CallCount(Fn::Write), 0);
  EXPECT_EQ(Fw.CallCount(Fn::RaiseTPL), Raises);
}

// Arrange is a plain function pointer, so the lambdas in the table cannot capture. File is the
// log's whole content after the call, and Flushes counts from the creation of the row's Firmware.
struct WriteFault {
  const char *Name;
  const char *Text;
  bool AutoFlush;
  void (*Arrange)(Firmware &);
  EFI_STATUS Result;
  const char *File;
  int Flushes;
};

// A text longer than the line buffer goes out in two Writes, the text and
// its line feed.
const std::string kLongText(LINE_BUFFER_BYTES, 'L');

// In "short write" the volume takes 2 of the 7 bytes of "abcdef\n"; the driver then closes the
// fragment with a line feed, leaving "ab\n", and still returns EFI_DEVICE_ERROR. When nothing was
// written there is no line to close, so the file stays empty. A warning is returned as it came
// and, like an error, prevents the flush.
TEST(DriverTables, WriteLogReturnsTheFirstFailureAndFlushesOnlyAfterSuccess) {
  const char *Long = kLongText.c_str();
  // The table keeps raw pointers, so this string needs a name and must live as long as the loop;
  // c_str() of a temporary would dangle.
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
      {"nothing written", "abc", false, [](Firmware &F) { F.ShortWrite(1, 0); }, EFI_DEVICE_ERROR, "", 0},
      {"long text: line feed warns", Long, true, [](Firmware &F) { F.FailNth(Fn::Write, 2, EFI_WARN_WRITE_FAILURE); },
       EFI_WARN_WRITE_FAILURE, LongLine.c_str(), 0},
      {"long text: line feed fails", Long, true, [](Firmware &F) { F.FailNth(Fn::Write, 2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, Long, 0},
      {"long text: short line feed", Long, false, [](Firmware &F) { F.ShortWrite(2, 0); }, EFI_DEVICE_ERROR, Long, 0},
      {"flush fails", "abc", true, [](Firmware &F) { F.FailNth(Fn::Flush, 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
       "abc\n", 1},
      {"auto flush", "abc", true, [](Firmware &) {}, EFI_SUCCESS, "abc\n", 1},
      {"no auto flush", "abc", false, [](Firmware &) {}, EFI_SUCCESS, "abc\n", 0},
  };
  for (const WriteFault &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    // Set explicitly for both values because the setting is kept by the driver rather than by the
    // open log.
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(C.AutoFlush), EFI_SUCCESS);
    C.Arrange(F);
    EXPECT_EQ(gLoggerProtocol.WriteLog(C.Text), C.Result);
    EXPECT_EQ(F.Vol(0).Files[kName], C.File);
    EXPECT_EQ(F.CallCount(Fn::Flush), C.Flushes);
    // Checked on the failing rows too: an error path that kept the flag would block later
    // operations, and one that kept the raised TPL would hold back the caller's notifications.
    EXPECT_EQ(gLogLock.Busy, 0);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);
  }
}

TEST(DriverTables, OneWritePerLineUpToTheLineBuffer) {
  // Length includes the line feed when there is one. A text one byte short of LINE_BUFFER_BYTES is
  // joined with its line feed and just fits in one Write; at the full size the joined line would
  // be a byte too long, so the line feed goes separately. A text that already ends in one needs no
  // joining and takes one Write even at 4096 bytes.
  struct Case {
    size_t Length;
    bool EndsWithLineFeed;
    int Writes;
  };
  const Case Cases[] = {
      {1, false, 1},
      {LINE_BUFFER_BYTES - 1, false, 1},
      {LINE_BUFFER_BYTES, false, 2},
      {LINE_BUFFER_BYTES, true, 1},
      {4096, true, 1},
      {4096, false, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Length) + (C.EndsWithLineFeed ? " with" : " without") + " line feed");
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    std::string Text(C.Length, 'x');
    if (C.EndsWithLineFeed) Text.back() = '\n';
    const int Before = F.CallCount(Fn::Write);
    EXPECT_EQ(gLoggerProtocol.WriteLog(Text.c_str()), EFI_SUCCESS);
    EXPECT_EQ(F.CallCount(Fn::Write) - Before, C.Writes);
    EXPECT_EQ(F.Vol(0).Files[kName], C.EndsWithLineFeed ? Text : Text + "\n");
    EXPECT_EQ(F.LivePoolBuffers(), 1u);  // the queue, and nothing allocated for the write
  }
}

TEST_F(DriverTest, WriteLogFindingTheFlagTakenQueuesItsTextForTheHolder) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  // Stands in for an operation that was interrupted while holding the lock.
  gLogLock.Busy = 1;
  // Success here means the text was accepted, not that it has reached the file.
  EXPECT_EQ(Api()->WriteLog("late"), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"late\r\n");
  // A caller that did not take the flag must not clear it, or a third caller could enter while the
  // holder is still at work.
  EXPECT_EQ(gLogLock.Busy, 1);
  EXPECT_EQ(Fw.CallCount(Fn::Write), 0);
  EXPECT_EQ(FileOn(0, kName), "");
  // The holder, done, writes it before the flag is free.
  gLogLock.Busy = 0;
  // This call takes the flag and so acts as the holder: it writes the queued text along with its
  // own, in the order the calls were made.
  ASSERT_EQ(Api()->WriteLog("next"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "late\nnext\n");
}

TEST_F(DriverTest, FlushAndCloseWithNoLogTouchNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int Raises = Fw.CallCount(Fn::RaiseTPL);
  EXPECT_EQ(Api()->FlushLog(), EFI_NOT_READY);
  EXPECT_EQ(Api()->CloseLog(), EFI_NOT_READY);
  EXPECT_EQ(Fw.CallCount(Fn::RaiseTPL), Raises);
  EXPECT_TRUE(Fw.Stalls.empty());
}

// The holder is the code the caller interrupted: waiting for it could
// never succeed.
TEST(DriverTables, FlushAndCloseFindingTheFlagHeldReturnAtOnceLeavingIt) {
  using Op = EFI_STATUS(EFIAPI *)();
  // Both operations have the same signature and must give the same answer, so one body serves for
  // both.
  for (Op Operation : {gLoggerProtocol.FlushLog, gLoggerProtocol.CloseLog}) {
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    gLogLock.Busy = 1;
    EXPECT_EQ(Operation(), EFI_ACCESS_DENIED);
    EXPECT_TRUE(F.Stalls.empty());
    EXPECT_EQ(F.CallCount(Fn::Flush), 0);
    // The interrupted holder may be using the file at this moment, so CloseLog must leave both the
    // handle and gLogFile alone.
    EXPECT_EQ(F.CallCount(Fn::Close), 0);
    EXPECT_EQ(gLogLock.Busy, 1);
    EXPECT_NE(gLogFile, nullptr);
  }
}

TEST_F(DriverTest, FlushLogReturnsFlushStatus) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  // Calls are numbered from the creation of the firmware, not from this line: the successful flush
  // above was the first, so the next is the second.
  Fw.FailNth(Fn::Flush, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Api()->FlushLog(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 2);
  EXPECT_TRUE(Fw.Stalls.empty());
  ExpectBalanced(2);
}

TEST_F(DriverTest, CloseLogClosesWhateverCloseReturnsAndAllowsReopen) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  ASSERT_EQ(Api()->WriteLog("first"), EFI_SUCCESS);
  Fw.FailNth(Fn::Flush, 1, EFI_DEVICE_ERROR);  // ignored: Close decides
  Fw.FailNth(Fn::Close, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Api()->CloseLog(), EFI_DEVICE_ERROR);
  // The handle is given up even though Close reported an error; keeping it would block the next
  // OpenLog with EFI_ALREADY_STARTED.
  EXPECT_EQ(gLogFile, nullptr);
  ExpectBalanced(1);
  EXPECT_EQ(Api()->WriteLog("between"), EFI_NOT_READY);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("second"), EFI_SUCCESS);
  EXPECT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  // "between" is absent: a text refused for want of a log is not saved for the next one. The
  // reopened file continues after "first".
  EXPECT_EQ(FileOn(0, kName), "first\nsecond\n");
  ExpectBalanced(1);
}

TEST_F(DriverTest, AutoFlushNeedsALogAndOutlivesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Api()->SetAutoFlush(TRUE), EFI_NOT_READY);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("a"), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);  // the early TRUE did not stick

  ASSERT_EQ(Api()->SetAutoFlush(TRUE), EFI_SUCCESS);
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  // Taken after the reopening, so that the difference below counts just the flush made by
  // WriteLog.
  const int Before = Fw.CallCount(Fn::Flush);
  ASSERT_EQ(Api()->WriteLog("b"), EFI_SUCCESS);
  // The new log is flushed without another SetAutoFlush, so the setting survived CloseLog.
  EXPECT_EQ(Fw.CallCount(Fn::Flush), Before + 1);
  ASSERT_EQ(Api()->SetAutoFlush(FALSE), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("c"), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), Before + 1);
}

TEST_F(DriverTest, UnloadClosesTheLogAndWithdrawsTheProtocol) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  ASSERT_EQ(Api()->WriteLog("kept"), EFI_SUCCESS);
  // Goes through the pointer the entry placed in the loaded image, the way the firmware itself
  // would unload the driver.
  EXPECT_EQ(Fw.LoadedImage().Unload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.InstalledProtocol(), nullptr);
  EXPECT_EQ(gLogFile, nullptr);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);
  EXPECT_EQ(FileOn(0, kName), "kept\n");
  EXPECT_EQ(Fw.Console, u"kept\r\n");
  // No handle remains, so the unload released the volume's root as well as the log.
  ExpectBalanced(0);
}

// Status is both what the faulty call returns and what LoggerUnload must return; StillInstalled
// tells whether clients can find the interface afterwards.
struct UnloadFault {
  Fn Which;
  EFI_STATUS Status;
  const char16_t *Console;
  bool StillInstalled;
};

TEST(DriverTables, UnloadFailuresKeepTheProtocolWorking) {
  const UnloadFault Cases[] = {
      {Fn::OpenProtocol, EFI_NOT_FOUND, u"Vuvovuvu Unload OpenProtocol: 0x800000000000000E\r\n", true},
      {Fn::UninstallProtocolInterface, EFI_ACCESS_DENIED,
       u"Vuvovuvu UninstallProtocolInterface: 0x800000000000000F\r\n", true},
      // A warning passes and comes back unchanged.
      {Fn::UninstallProtocolInterface, EFI_WARN_DELETE_FAILURE, u"", false},
  };
  for (const UnloadFault &C : Cases) {
    SCOPED_TRACE(FnName(C.Which));
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    F.Console.clear();
    F.FailNth(C.Which, 1, C.Status);
    EXPECT_EQ(LoggerUnload(F.ImageHandle()), C.Status);
    EXPECT_EQ(F.Console, C.Console);
    EXPECT_EQ(gLogFile, nullptr);  // the log is closed before either step
    EXPECT_EQ(F.ProtocolInstalled(), C.StillInstalled);
    // EFI_ERROR is false for the warning row, where the interface has been withdrawn and there is
    // nothing left to call.
    if (EFI_ERROR(C.Status)) {
      EXPECT_EQ(gLoggerProtocol.WriteLog("x"), EFI_NOT_READY);
      // With no stick present the log must go to the driver's own volume, so an unload that fails
      // must leave the driver able to use it.
      EXPECT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    }
  }
}

TEST_F(DriverTest, OpenProtocolWarningStillUninstalls) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Fw.FailNth(Fn::OpenProtocol, 1, EFI_WARN_UNKNOWN_GLYPH);
  // The warning from OpenProtocol neither stops the unload nor reaches the caller, unlike one from
  // UninstallProtocolInterface, which is returned.
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.InstalledProtocol(), nullptr);
  EXPECT_EQ(Fw.Console, u"");
  ExpectBalanced(0);
}

}  // namespace
}  // namespace fake
