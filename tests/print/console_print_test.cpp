// ConsolePrint on the fake firmware: what reaches OutputString, the
// 320-character cut, and a console that is missing or failing.
#include <gtest/gtest.h>

#include <string>

#include "firmware.h"
#include "fake_firmware.h"
#include "print/console.h"

namespace {

// GoogleTest builds a new fixture for each test, so the console text and call counts start fresh.
// gST points at Fw's table only between SetUp and TearDown, and is cleared before Fw is destroyed.
class PrintConsole : public ::testing::Test {
 protected:
  void SetUp() override { gST = Fw.SystemTable(); }
  void TearDown() override { gST = nullptr; }
  fake::Firmware Fw;
};

TEST_F(PrintConsole, LineFeedReachesTheConsoleAsCrLf) {
  // The result counts the added CR and the terminator: 16 characters in the format, plus 1, plus
  // 1.
  EXPECT_EQ(ConsolePrint(u"Starting logger\n"), 18u);
  EXPECT_EQ(Fw.Console, u"Starting logger\r\n");
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString), 1);
}

TEST_F(PrintConsole, ArgumentsAreFormatted) {
  // 8 characters of text, 16 hex digits, CR LF and the terminator make 27. Fw.Console keeps
  // growing across calls, so the last check sees both outputs joined.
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
  // The 1 is the terminator alone.
  EXPECT_EQ(ConsolePrint(u""), 1u);
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString), 1);
}

TEST_F(PrintConsole, FailingConsoleDoesNotChangeTheResult) {
  Fw.FailAlways(fake::Fn::OutputString, EFI_DEVICE_ERROR);
  // "abc7" and its terminator give 5; the device error shows up nowhere in the result.
  EXPECT_EQ(ConsolePrint(u"abc%d", UINT64{7}), 5u);
  EXPECT_EQ(Fw.CallCount(fake::Fn::OutputString), 1);
}

// Each case fills all 319 places, so the result is 320 with the terminator. After 317 characters
// CR LF just fits; after 318 the one place left takes the LF alone; after 319 the line feed is
// dropped.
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
  // "ab" takes two of the 319 places, which leaves 317 for the argument.
  EXPECT_EQ(ConsolePrint(u"ab%s", Long.c_str()), 320u);
  EXPECT_EQ(Fw.Console, u"ab" + Long.substr(0, 317));
}

}  // namespace
