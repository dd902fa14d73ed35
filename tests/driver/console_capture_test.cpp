// The console capture on the fake firmware: which record is patched,
// loaded before a Shell or inside one; the driver's echo never logged
// twice; unload's order and refusal; the hand-off; lines from TPL_NOTIFY
// and a full queue.
#include <string>

#include "driver/capture.h"
#include "logger_fixture.h"

namespace fake {
namespace {

EFI_STATUS Print(const char16_t *Text) { return gST->ConOut->OutputString(gST->ConOut, Text); }

const LOGGER_EX_PROTOCOL *Ex(Firmware &Fw) { return Fw.InstalledExProtocol(); }

class ConsoleCaptureTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    Splitter = *Fw.Splitter();  // the firmware's own slots
  }
  // The slots hold the firmware's functions again.
  void ExpectSplitterAsFound() {
    EXPECT_EQ(Fw.Splitter()->OutputString, Splitter.OutputString);
    EXPECT_EQ(Fw.Splitter()->SetCursorPosition, Splitter.SetCursorPosition);
  }
  std::string Log() {
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    return FileOn(0, u"C.LOG");
  }
  LOGGER_LOG_INFO Info() {
    LOGGER_LOG_INFO I{};
    UINT64 Size = sizeof I;
    EXPECT_EQ(Ex(Fw)->Query(&Size, &I), EFI_SUCCESS);
    return I;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Splitter{};
};

TEST_F(ConsoleCaptureTest, EveryProgramsLinesOnceTheEchoNotAgainTheStatusLinesOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_GE(Ex(Fw)->Revision, 0x00020000u);
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  const EFI_TEXT_STRING Ours = Fw.Splitter()->OutputString;
  EXPECT_NE(Ours, Splitter.OutputString);
  EXPECT_EQ(Print(u"before any log\r\n"), EFI_SUCCESS);  // nothing to keep it for
  ASSERT_EQ(gLoggerProtocol.OpenLog(u"C.LOG"), EFI_SUCCESS);
  EXPECT_EQ(Print(u"tool: one\r\ntool: "), EFI_SUCCESS);
  EXPECT_EQ(Print(u"two\r\n"), EFI_SUCCESS);
  EXPECT_EQ(gLoggerProtocol.WriteLog("client text"), EFI_SUCCESS);
  EXPECT_EQ(Ex(Fw)->WriteFormatted(LOGGER_LINE_IMPORTANT, "formatted %d", 7), EFI_SUCCESS);
  // The console showed it all, the driver's lines too.
  EXPECT_EQ(Fw.Console, u"before any log\r\nOpenLog 0\r\ntool: one\r\ntool: two\r\nclient text\r\nformatted 7\r\n");
  EXPECT_EQ(Log(), "[console] OpenLog 0\n[console] tool: one\n[console] tool: two\nclient text\nformatted 7\n");
  const LOGGER_LOG_INFO I = Info();
  EXPECT_EQ(I.Capturing, 1);
  EXPECT_EQ(I.Captured, 3u);
  EXPECT_EQ(I.CapturedCut + I.CapturedLost, 0u);
  // Off: the row so far is a line, and the slots are the firmware's again.
  EXPECT_EQ(Print(u"unfinished"), EFI_SUCCESS);
  ASSERT_EQ(Ex(Fw)->SetCapture(FALSE), EFI_SUCCESS);
  ExpectSplitterAsFound();
  EXPECT_EQ(Print(u"not captured\r\n"), EFI_SUCCESS);
  // A program that kept the patched function still reaches the console.
  Fw.Console.clear();
  EXPECT_EQ(Ours(Fw.Splitter(), u"kept\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"kept\r\n");
  EXPECT_EQ(Log(),
            "[console] OpenLog 0\n[console] tool: one\n[console] tool: two\nclient text\nformatted 7\n"
            "[console] unfinished\n");
  EXPECT_EQ(Info().Capturing, 0);
  ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  ExpectBalanced(1);
}

TEST_F(ConsoleCaptureTest, LinesCarryTheTimeButNotTheClientsTag) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  ASSERT_EQ(Ex(Fw)->SetPrefixes(LOGGER_PREFIX_TAG, "tool"), EFI_SUCCESS);
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  EXPECT_EQ(Print(u"shown\r\n"), EFI_SUCCESS);
  EXPECT_EQ(gLoggerProtocol.WriteLog("told"), EFI_SUCCESS);
  EXPECT_EQ(Log(), "[console] shown\n[tool] told\n");
}

TEST_F(ConsoleCaptureTest, InsideAShellTheSplitterIsPatchedNotTheShellsRecord) {
  Fw.StartShell();
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *const ShellRecord = gST->ConOut;
  const EFI_TEXT_STRING ShellOwn = ShellRecord->OutputString;
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  EXPECT_EQ(ShellRecord->OutputString, ShellOwn);
  EXPECT_NE(Fw.Splitter()->OutputString, Splitter.OutputString);
  EXPECT_EQ(Print(u"in the Shell\r\n"), EFI_SUCCESS);
  // The Shell frees its record at exit (calling it ends the test); what
  // comes after still reaches the log, through the splitter.
  Fw.ExitShell();
  EXPECT_EQ(Print(u"after the Shell\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Log(), "[console] in the Shell\n[console] after the Shell\n");
}

TEST_F(ConsoleCaptureTest, ARowRedrawnInPlaceIsOneLine) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  for (const char16_t *Text : {u"Press ESC in 3 seconds", u"Press ESC in 2 seconds", u"Press ESC in 1 seconds"}) {
    const UINTN Row = static_cast<UINTN>(gST->ConOut->Mode->CursorRow);
    EXPECT_EQ(gST->ConOut->SetCursorPosition(gST->ConOut, 0, Row), EFI_SUCCESS);
    EXPECT_EQ(Print(Text), EFI_SUCCESS);
  }
  // A move to another row ends the line drawn so far; the console's own
  // status is the caller's.
  EXPECT_EQ(Print(u"\r\nnext\r\nabc"), EFI_SUCCESS);
  Fw.FailNth(Fn::SetCursorPosition, 4, EFI_UNSUPPORTED);
  EXPECT_EQ(gST->ConOut->SetCursorPosition(gST->ConOut, 0, 20), EFI_UNSUPPORTED);
  EXPECT_EQ(Print(u"def\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Log(), "[console] Press ESC in 1 seconds\n[console] next\n[console] abc\n[console] def\n");
}

TEST_F(ConsoleCaptureTest, LoadOptionTurnsItOnAtEntry) {
  static char16_t Options[] = u"capture=on";
  Fw.LoadedImage().LoadOptions = Options;
  Fw.LoadedImage().LoadOptionsSize = sizeof Options;
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  EXPECT_EQ(Info().Capturing, 1);
  EXPECT_EQ(Print(u"from the start\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Log(), "[console] OpenLog 0\n[console] from the start\n");
  ASSERT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  ExpectSplitterAsFound();
}

// A program that patched the splitter after us, calling ours on.
EFI_TEXT_STRING gBehind;
EFI_STATUS EFIAPI InFront(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) { return gBehind(This, String); }

TEST_F(ConsoleCaptureTest, UnloadRefusedWhileAnotherPatchStandsInFrontThenRestores) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  EXPECT_EQ(Print(u"last words before unload"), EFI_SUCCESS);
  gBehind = Fw.Splitter()->OutputString;
  Fw.Splitter()->OutputString = InFront;
  EXPECT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Fw.ProtocolInstalled());
  // Off, ours stays behind the other patch and passes calls on untouched.
  ASSERT_EQ(Ex(Fw)->SetCapture(FALSE), EFI_SUCCESS);
  EXPECT_EQ(Fw.Splitter()->OutputString, InFront);
  EXPECT_EQ(Print(u"passed on\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"last words before unloadpassed on\r\n");
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  EXPECT_EQ(Print(u"again\r\n"), EFI_SUCCESS);
  // The other program goes: the unload writes the row it had and gives the
  // slots back.
  Fw.Splitter()->OutputString = gBehind;
  EXPECT_EQ(Print(u"unfinished"), EFI_SUCCESS);
  ASSERT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  ExpectSplitterAsFound();
  EXPECT_EQ(FileOn(0, u"C.LOG"), "[console] last words before unload\n[console] again\n[console] unfinished\n");
  ExpectBalanced(0);
}

TEST_F(ConsoleCaptureTest, HandOffLeavesNothingInThePath) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  EXPECT_EQ(Print(u"a loader's last line\r\nunended"), EFI_SUCCESS);
  EXPECT_EQ(Fw.ExitBootServices(), EFI_SUCCESS);
  ExpectSplitterAsFound();
  EXPECT_EQ(FileOn(0, u"C.LOG"), "[console] a loader's last line\n[console] unended\n");
}

TEST_F(ConsoleCaptureTest, FromTplNotifyQueuedWrittenAtCallbackAFullQueueCountedAndSaid) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  const std::u16string Line = std::u16string(200, u'n') + u"\r\n";
  // No file call is made at TPL_NOTIFY (the fake ends the test on one).
  const EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  size_t Printed = 0;
  for (; Printed < 60; ++Printed) EXPECT_EQ(Print(Line.c_str()), EFI_SUCCESS);
  const UINT64 Lost = gLogger.Log.CapturedLost;
  EXPECT_GT(Lost, 0u);
  EXPECT_EQ(Fw.CallCount(Fn::Write), 0);
  // The drain, signalled when the queue was due, runs once the TPL drops.
  gBS->RestoreTPL(Old);
  EXPECT_GT(Fw.CallCount(Fn::Write), 0);
  EXPECT_EQ(Print(u"after\r\n"), EFI_SUCCESS);
  const std::string Got = Log();
  const std::string Kept = "[console] " + std::string(200, 'n') + "\n";
  size_t Count = 0;
  for (size_t At = Got.find(Kept); At != std::string::npos; At = Got.find(Kept, At + 1)) ++Count;
  EXPECT_EQ(Count + Lost, Printed);
  EXPECT_EQ(Got.substr(Count * Kept.size()), "[console] " + std::to_string(Lost) +
                                                 " lines lost: no room\n"
                                                 "[console] after\n");
  EXPECT_EQ(Info().CapturedLost, Lost);
}

TEST_F(ConsoleCaptureTest, NoSplitterFoundFallsBackToTheTablesConsole) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(u"C.LOG"));
  Fw.FailAlways(Fn::LocateHandleBuffer, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_SUCCESS);
  EXPECT_NE(Fw.Splitter()->OutputString, Splitter.OutputString);
  Fw.RemoveConOut();
  ASSERT_EQ(Ex(Fw)->SetCapture(FALSE), EFI_SUCCESS);
  ExpectSplitterAsFound();
  // No console at all: nothing to capture.
  ASSERT_EQ(Ex(Fw)->SetCapture(TRUE), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace fake
