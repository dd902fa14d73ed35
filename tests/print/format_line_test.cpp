// The driver's 8-bit lines: directives up to their length limit rendered by
// the engine, longer ones cut, and what a rendered character becomes when
// it does not fit eight bits. The line sits in heap memory of exactly the
// size FormatLine asks for, so that AddressSanitizer sees a store past it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "print/print.h"

namespace {

constexpr UINTN kCapacity = 64;

std::string EFIAPI Line(const char *Format, ...) {
  // 2 * Capacity + 4 bytes, 2-aligned.
  std::unique_ptr<char16_t[]> Storage(new char16_t[kCapacity + 2]);
  auto *Out = reinterpret_cast<CHAR8 *>(Storage.get());
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Length = FormatLine(Out, kCapacity, Format, &Args);
  VA_END(Args);
  return std::string(Out, Length);
}

// A directive is at most its '%', 29 flag and width characters and its
// letter; one longer renders nothing, and what is left of it is text.
TEST(FormatLine, DirectivesAtTheLengthLimit) {
  struct Case {
    size_t Zeros;  // '0' flags before the width 5
    const char *Rendered;
  };
  const Case Cases[] = {
      {27, "<00042>"},  // 28 flag and width characters
      {28, "<00042>"},  // 29: the longest whole directive
      {29, "<d>"},      // 30: cut before its letter
      {30, "<5d>"},     // 31: cut inside its width
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Zeros);
    const std::string Format = "<%" + std::string(C.Zeros, '0') + "5d>";
    EXPECT_EQ(Line(Format.c_str(), 42), C.Rendered);
  }
  // A '%' that ends the format is nothing, and nothing past the NUL is read.
  EXPECT_EQ(Line("end%"), "end");
}

TEST(FormatLine, CharactersTheEngineRendersAreNarrowedToEightBits) {
  EXPECT_EQ(Line("[%c|%c|%c|%c]", 0x01, 0x7F, 0xFF, 0x100), std::string("[\x01|\x7F|\xFF|?]"));
  EXPECT_EQ(Line("%s", u"\u00E9\u00FF\u0100\uFFFF"), "\xE9\xFF??");
}

}  // namespace
