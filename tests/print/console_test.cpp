// ConsolePrint, ConsoleEcho and ConsoleSay on the fake firmware: what
// reaches OutputString, the cuts, and a console that is missing or failing.
#include <gtest/gtest.h>

#include <string>

#include "fake_firmware.h"
#include "print/console.h"
#include "uefi/firmware.h"

namespace {

class PrintConsole : public ::testing::Test {
 protected:
  void SetUp() override { gST = Fw.SystemTable(); }
  void TearDown() override { gST = nullptr; }
  fake::Firmware Fw;
};

TEST_F(PrintConsole, LineFeedReachesTheConsoleAsCrLf) {
  EXPECT_EQ(ConsolePrint(u"Starting logger\n"), 18u);
  EXPECT_EQ(Fw.Console, u"Starting logger\r\n");
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString), 1);
}

TEST_F(PrintConsole, ArgumentsAreFormatted) {
  EXPECT_EQ(ConsolePrint(u"OpenLog %x\n", EFI_NOT_FOUND), 27u);
  EXPECT_EQ(ConsolePrint(u"%a|%r", "text", EFI_SUCCESS), 13u);
  EXPECT_EQ(Fw.Console, u"OpenLog 800000000000000E\r\ntext|Success");
}

TEST_F(PrintConsole, WithoutConOutNothingIsWrittenAndTheCountStands) {
  Fw.RemoveConOut();
  EXPECT_EQ(ConsolePrint(u"Starting logger\n"), 18u);
  EXPECT_EQ(Fw.Console, u"");
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString), 0);
}

TEST_F(PrintConsole, EmptyTextIsStillHandedOver) {
  EXPECT_EQ(ConsolePrint(u""), 1u);
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString), 1);
}

TEST_F(PrintConsole, FailingConsoleDoesNotChangeTheResult) {
  Fw.FailAlways(fake::Fn::OutputString, EFI_DEVICE_ERROR);
  EXPECT_EQ(ConsolePrint(u"abc%d", UINT64{7}), 5u);
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString), 1);
}

TEST_F(PrintConsole, AtMost319CharactersPerCall) {
  const std::u16string Long(400, u'x');
  const struct {
    std::u16string Format;
    std::u16string Console;
  } Cases[] = {
      {Long, Long.substr(0, 319)},
      {std::u16string(317, u'x') + u"\n", std::u16string(317, u'x') + u"\r\n"},
      {std::u16string(318, u'x') + u"\n", std::u16string(318, u'x') + u"\n"},
      {std::u16string(319, u'x') + u"\n", std::u16string(319, u'x')},
  };
  for (const auto &C : Cases) {
    Fw.Console.clear();
    EXPECT_EQ(ConsolePrint(C.Format.c_str()), 320u) << C.Format.size();
    EXPECT_EQ(Fw.Console, C.Console) << C.Format.size();
  }
  // A text argument is cut the same way.
  Fw.Console.clear();
  EXPECT_EQ(ConsolePrint(u"ab%s", Long.c_str()), 320u);
  EXPECT_EQ(Fw.Console, u"ab" + Long.substr(0, 317));
}

// The echo of a client's text: one OutputString, every line end CR LF,
// the line closed exactly once, cut so that the closing CR LF still fits.
TEST_F(PrintConsole, EchoShowsLineEndsAsCrLfAndClosesTheLineOnce) {
  const std::string X317(317, 'x');
  const std::u16string U317(317, u'x');
  const struct {
    std::string Text;
    std::u16string Console;
    UINTN Shown;  // bytes of the text that reached the console
  } Cases[] = {
      {"abc", u"abc\r\n", 3},
      {"abc\n", u"abc\r\n", 4},
      {"a\nb", u"a\r\nb\r\n", 3},
      {"a\n\nb\n", u"a\r\n\r\nb\r\n", 5},
      {"\n", u"\r\n", 1},
      {"a\r\nb", u"a\r\nb\r\n", 4},  // CR LF in the text stays one line end
      {"a\r\n", u"a\r\n", 3},
      {"\r\n", u"\r\n", 2},
      {"cr\r", u"cr\r\r\n", 3},  // a lone CR is not a line end
      {"\r", u"\r\r\n", 1},
      {"\x01\x7F\x80\xFF", u"\u0001\u007F\u0080\u00FF\r\n", 4},
      // The cut: 317 characters of the text and CR LF fill the 319 places.
      {std::string(316, 'x'), std::u16string(316, u'x') + u"\r\n", 316},
      {X317, U317 + u"\r\n", 317},
      {X317 + "y", U317 + u"\r\n", 317},
      {std::string(400, 'x'), U317 + u"\r\n", 317},
      {std::string(315, 'x') + "\n", std::u16string(315, u'x') + u"\r\n", 316},
      {std::string(315, 'x') + "\nB", std::u16string(315, u'x') + u"\r\n", 316},  // cut after a line end: no second one
      {std::string(315, 'x') + "\n\n", std::u16string(315, u'x') + u"\r\n", 316},  // nor an empty line's
      {std::string(316, 'x') + "\n", std::u16string(316, u'x') + u"\r\n", 317},
      // A line end may take the last two places: nothing needs to follow it.
      {X317 + "\n", U317 + u"\r\n", 318},
      {X317 + "\nmore", U317 + u"\r\n", 318},
      {std::string(316, 'x') + "\r\n", std::u16string(316, u'x') + u"\r\n", 318},
      {std::string(317, 'x') + "\r\n", U317 + u"\r\n", 317},  // the CR is cut with its LF
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Text.size()) + " bytes: " + C.Text.substr(0, 12));
    Fw.Console.clear();
    const int Before = Fw.CallCount(fake::Fn::OutputString);
    EXPECT_EQ(ConsoleEcho(C.Text.c_str()), C.Shown);
    EXPECT_EQ(Fw.Console, C.Console);
    EXPECT_LE(Fw.Console.size(), CONSOLE_BUFFER_CHARS - 1);
    EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString) - Before, 1);
  }
  // A long text of line feeds only: each takes two places.
  Fw.Console.clear();
  const std::string Feeds(200, '\n');
  EXPECT_EQ(ConsoleEcho(Feeds.c_str()), 159u);
  std::u16string Want;
  for (int I = 0; I < 159; ++I) Want += u"\r\n";
  EXPECT_EQ(Fw.Console, Want);
}

TEST_F(PrintConsole, EchoWithoutConOutShowsNothingAndStillCounts) {
  Fw.RemoveConOut();
  EXPECT_EQ(ConsoleEcho("abc"), 3u);
  EXPECT_EQ(Fw.Console, u"");
}

// The driver's messages in 8-bit text show as their CHAR16 spelling did
// through ConsolePrint, directives and line feeds alike; one too long for
// the echo is cut there and still ends its line.
TEST_F(PrintConsole, AnEightBitMessageShowsAsItsWideSpellingDid) {
  const std::string Word(255, 'w');
  const std::u16string WideWord(Word.begin(), Word.end());
  ConsoleSay("Starting logger\n");
  ConsoleSay("OpenLog %x\n", EFI_NOT_FOUND);
  ConsoleSay("Initialize Logging failed with Status %X\n", EFI_DEVICE_ERROR);
  ConsoleSay("Logger options past %u characters ignored\n", UINTN{255});
  ConsoleSay("Logger syslog: %a (%r), no network log\n", "no UDP child", EFI_NOT_FOUND);
  const std::u16string Said = Fw.Console;
  Fw.Console.clear();
  ConsolePrint(u"Starting logger\n");
  ConsolePrint(u"OpenLog %x\n", EFI_NOT_FOUND);
  ConsolePrint(u"Initialize Logging failed with Status %X\n", EFI_DEVICE_ERROR);
  ConsolePrint(u"Logger options past %u characters ignored\n", UINTN{255});
  ConsolePrint(u"Logger syslog: %a (%r), no network log\n", "no UDP child", EFI_NOT_FOUND);
  EXPECT_EQ(Said, Fw.Console);
  EXPECT_EQ(Said.substr(0, 43), u"Starting logger\r\nOpenLog 800000000000000E\r\n");

  Fw.Console.clear();
  const int Before = Fw.CallCount(fake::Fn::OutputString);
  ConsoleSay("Logger option %a refused: %a%a\n", Word.c_str(), "want a size, K or M after", "; no network log");
  const std::u16string Shown = u"Logger option " + WideWord + u" refused: want a size, K or M after; no network log";
  EXPECT_EQ(Fw.Console, Shown.substr(0, ECHO_TEXT_CHARS) + u"\r\n");
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString) - Before, 1);
}

}  // namespace
