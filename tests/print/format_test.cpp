// The format engine: literal text, directives, every conversion, truncation
// and the argument cursor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "render.h"

namespace {

using namespace std::literals;
using printtest::Case;
using printtest::ExpectRenders;
using printtest::Ptr;
using printtest::Render;
using printtest::Show;

// Builds expected padding. Widths are capped at 29, so a one-digit number under a larger width is
// Blanks(28) followed by the digit.
std::u16string Blanks(size_t N) { return std::u16string(N, u' '); }

// Used in two roles: as a signed number its magnitude does not fit a positive INT64, and as a
// status it has the top bit set with no code below it.
constexpr UINT64 MIN64 = 0x8000000000000000ull;
// As a number this is the largest unsigned value; as a '*' argument it is a huge width that has to
// end at the cap of 29.
constexpr UINT64 ALL_ONES = ~0ull;
// Sign-extends so that the whole 64-bit slot is defined: Neg(-5) is 0xFFFFFFFFFFFFFFFB, which '%d'
// renders as -5 and '%u' as 18446744073709551611.
constexpr UINT64 Neg(INT64 V) { return static_cast<UINT64>(V); }

// A slot carries only an address, so the texts and records used as arguments live at namespace
// scope, where they outlast every rendering.
const CHAR8 Hello[] = "hello";
const CHAR8 Ab8[] = "ab";
const CHAR16 Ab16[] = u"ab";
const CHAR8 Empty8[] = "";
const CHAR16 Long16[] = u"abcdef";
const CHAR8 Long8[] = "abcdefgh";
const CHAR16 Lf16[] = u"a\nb";
const CHAR8 Lf8[] = "a\nb";
// Bytes above 0x7F must widen without their sign: 0xE9 becomes U+00E9, where a sign-extending copy
// would give U+FFE9.
const CHAR8 HighBytes[] = "\x41\xE9\xFF";
const CHAR8 One8[] = "1";
const CHAR16 Two16[] = u"2";
const CHAR8 X8[] = "x";

// The first three fields print as numbers and the eight trailing bytes in storage order, split
// after the second, which gives 90EA-8FA92E7A0354 at the end. The text is 36 characters long, so
// an uncut result is 37.
const EFI_GUID LoggerGuid = {0x64549510, 0x6B66, 0x4B26, {0x90, 0xEA, 0x8F, 0xA9, 0x2E, 0x7A, 0x03, 0x54}};
const EFI_GUID ZeroGuid = {};
const char16_t LoggerGuidText[] = u"64549510-6B66-4B26-90EA-8FA92E7A0354";

EFI_TIME Time(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second = 0) {
  EFI_TIME T{};
  T.Year = Year;
  T.Month = Month;
  T.Day = Day;
  T.Hour = Hour;
  T.Minute = Minute;
  T.Second = Second;
  // This field and the two after it are nonzero although '%t' shows none of them, so a renderer
  // that picked one up would change the expected text. The same goes for the 59 seconds of
  // YearFive.
  T.Nanosecond = 999999999;
  T.TimeZone = -60;
  T.Daylight = 3;
  return T;
}
const EFI_TIME July = Time(2023, 7, 4, 13, 5);
const EFI_TIME YearFive = Time(5, 12, 31, 0, 0, 59);
// Fields are printed as they are, without a range check. The five-digit year is not cut but makes
// the text one longer: 18 characters, result 19.
const EFI_TIME OutOfRange = Time(10000, 13, 0, 99, 60);

// Each case lists the format, its slots, BufferSize in bytes, the expected text and the result,
// which counts the NUL. With 8 bytes there is room for three characters: "ab\n" has one place left
// at the line feed and stores it alone, while "a\nb" has two, stores CR and LF, and drops the 'b'.
// A CR already in the format is not recognised as half of a pair, so it ends up doubled.
TEST(PrintFormat, LiteralTextAndLineFeeds) {
  ExpectRenders({
      {u"abc", {}, 640, u"abc", 4},
      {u"a\nb", {}, 640, u"a\r\nb", 5},
      {u"a\r\nb", {}, 640, u"a\r\r\nb", 6},
      {u"", {}, 640, u"", 1},
      {u"\u00E9\uFFFF", {}, 640, u"\u00E9\uFFFF", 3},
      // Line feeds near the end: the CR goes only when both fit.
      {u"ab\n", {}, 8, u"ab\n", 4},
      {u"a\nb", {}, 8, u"a\r\n", 4},
      {u"\n\n", {}, 8, u"\r\n\n", 4},
      {u"x\n", {}, 6, u"x\n", 3},
      {u"\n", {}, 4, u"\n", 2},
  });
}

// Only NUL, '%' and the line feed mean anything in a format; every other
// character below and just above them, U+0001 first, is copied as it is,
// also in a run long enough for the block copy.
TEST(PrintFormat, LowControlsInLiteralTextPassThrough) {
  std::vector<printtest::Case> Cases;
  for (char16_t C = 0x01; C <= u'/'; ++C) {
    if (C == u'\n' || C == u'%') continue;
    const std::u16string One(1, C), Run(9, C);
    // The character alone is the whole format, so it is both the first and the last thing the
    // engine reads before the NUL.
    Cases.push_back({One, {}, 640, One, 2});
    // Here it stands before a letter, before a directive and right after one, where '-', ',', '*'
    // or a blank must be text again and not a flag. The text is 1 + 1 + 1 + 2 + 9 + 1 = 15
    // characters, so the result is 16.
    Cases.push_back({One + u"a" + One + u"%d" + Run + One, {42}, 640, One + u"a" + One + u"42" + Run + One, 16});
  }
  printtest::ExpectRenders(Cases);
}

// '%a' reads 8-bit text, '%s' and '%S' read 16-bit text. Padding counts against the buffer like
// any other output: with the capped width of 29 and 16 bytes, "ab" is followed by five blanks, and
// the '|' is lost.
TEST(PrintFormat, TextConversions) {
  ExpectRenders({
      {u"%a", {Ptr(Hello)}, 640, u"hello", 6},
      {u"%a", {0}, 640, u"<null string>", 14},
      {u"%s", {0}, 640, u"<null string>", 14},
      {u"%S", {0}, 640, u"<null string>", 14},
      {u"%s", {0}, 10, u"<nul", 5},
      // Padding always goes right, whatever the flags say, and never cuts.
      {u"%5a|", {Ptr(Ab8)}, 640, u"ab   |", 7},
      {u"%-5a|", {Ptr(Ab8)}, 640, u"ab   |", 7},
      {u"%05s|", {Ptr(Ab16)}, 640, u"ab   |", 7},
      {u"%5S|", {Ptr(Ab16)}, 640, u"ab   |", 7},
      {u"%3s|", {Ptr(Long16)}, 640, u"abcdef|", 8},
      {u"%5a|", {Ptr(Empty8)}, 640, u"     |", 7},
      {u"%*a|", {5, Ptr(Ab8)}, 640, u"ab   |", 7},
      {u"%*s|", {ALL_ONES, Ptr(Ab16)}, 16, u"ab     ", 8},
      // Line feeds inside arguments and as a letter are not expanded.
      {u"%s", {Ptr(Lf16)}, 640, u"a\nb", 4},
      {u"%a", {Ptr(Lf8)}, 640, u"a\nb", 4},
      {u"%\n", {}, 640, u"\n", 2},
      {u"%a", {Ptr(HighBytes)}, 640, u"\u0041\u00E9\u00FF", 4},
      {u"a%a b%s c%d", {Ptr(One8), Ptr(Two16), 3}, 640, u"a1 b2 c3", 9},
  });
}

// '%X' means sixteen digits with leading zeros and overrides any width or '0', but '-' switches
// off all padding, even for '%X'. A comma has no effect on hexadecimal. The width
// 18446744073709551617 is 2^64 + 1: an accumulator that wrapped would arrive at 1 and print just
// "7|", so the limit has to apply while the digits are being read.
TEST(PrintFormat, Hexadecimal) {
  ExpectRenders({
      {u"%x", {0}, 640, u"0", 2},
      {u"%x", {0xABC}, 640, u"ABC", 4},
      {u"%x", {ALL_ONES}, 640, u"FFFFFFFFFFFFFFFF", 17},
      {u"%X", {0xABC}, 640, u"0000000000000ABC", 17},
      {u"%lX", {0xABC}, 640, u"0000000000000ABC", 17},
      {u"%04X", {0xABC}, 640, u"0000000000000ABC", 17},
      {u"%5X", {0xABC}, 640, u"0000000000000ABC", 17},
      {u"%40X", {0xABC}, 640, u"0000000000000ABC", 17},
      {u"%-X|", {0xABC}, 640, u"ABC|", 5},
      {u"%08x", {0x1F}, 640, u"0000001F", 9},
      {u"%8x|", {0x1F}, 640, u"      1F|", 10},
      {u"%-8x|", {0x1F}, 640, u"1F|", 4},
      {u"%0x|", {0x1F}, 640, u"1F|", 4},
      {u"%5,lx|", {0x1F}, 640, u"   1F|", 7},
      {u"%,x", {0x1234567}, 640, u"1234567", 8},
      {u"%+x % x", {0x1F, 0x1F}, 640, u"1F 1F", 6},
      // Widths are capped at 29 characters, however they are given.
      {u"%40x", {1}, 640, Blanks(28) + u"1", 30},
      {u"%*x|", {ALL_ONES, 7}, 640, Blanks(28) + u"7|", 31},
      {u"%099999999999999999999999x|", {7}, 640, std::u16string(28, u'0') + u"7|", 31},
      {u"%18446744073709551617x|", {7}, 640, Blanks(28) + u"7|", 31},
  });
}

// Digits after a '*' start a new width: "%*5x" with 3 gives width 5, not 35, yet the slot holding
// 3 is still used up. An unknown letter ends the directive, is copied and takes no slot, which is
// why "%q%d" still finds its 7. The '.' and 'h' are such letters, so whatever follows them is
// plain text.
TEST(PrintFormat, DirectiveSyntax) {
  ExpectRenders({
      // A later width replaces an earlier one, '*' or digits alike.
      {u"%5*x|", {3, 7}, 640, u"  7|", 5},
      {u"%*5x|", {3, 7}, 640, u"    7|", 7},
      {u"%%", {}, 640, u"%", 2},
      {u"%5%|", {}, 640, u"%|", 3},
      {u"%q", {}, 640, u"q", 2},
      {u"%Y", {}, 640, u"Y", 2},
      {u"%.2f", {}, 640, u".2f", 4},
      {u"%5.2d", {}, 640, u".2d", 4},
      {u"%hd", {7}, 640, u"hd", 3},
      {u"%q%d", {7}, 640, u"q7", 3},
      {u"%d%%", {50}, 640, u"50%", 4},
      {u"%\u00E9", {}, 640, u"\u00E9", 2},
      {u"%\u0001|", {}, 640, u"\u0001|", 3},  // any character but the NUL is a letter
      // A format that ends inside a directive ends the text there.
      {u"ab%", {}, 640, u"ab", 3},
      {u"ab%-+ ,lL", {}, 640, u"ab", 3},
      {u"ab%05", {}, 640, u"ab", 3},
      {u"ab%*", {9}, 640, u"ab", 3},
      {u"%", {}, 640, u"", 1},
  });
}

// A negative number gives up zero fill for blanks before the sign. The width counts the commas:
// "%,08d" of 1234 has five characters, "1,234", so three zeros go in front. Only 'd' depends on
// 'l'; 'u' reads all 64 bits with or without it. A number that does not fit is cut like text and
// keeps its leading digits.
TEST(PrintFormat, Decimal) {
  ExpectRenders({
      {u"%d", {Neg(-5)}, 640, u"-5", 3},
      {u"%5d|", {Neg(-5)}, 640, u"   -5|", 7},
      {u"%05d", {Neg(-5)}, 640, u"   -5", 6},
      {u"%05d", {5}, 640, u"00005", 6},
      {u"%010d|", {42}, 640, u"0000000042|", 12},
      {u"%-5d|", {3}, 640, u"3|", 3},
      {u"%-05d|", {42}, 640, u"42|", 4},
      {u"%0-5d|", {42}, 640, u"42|", 4},
      {u"%-5u|", {42}, 640, u"42|", 4},
      {u"%05u|", {42}, 640, u"00042|", 7},
      {u"%+d", {5}, 640, u"5", 2},
      {u"% d", {5}, 640, u"5", 2},
      {u"%*d", {6, 42}, 640, u"    42", 7},
      {u"%0*d|", {4, 7}, 640, u"0007|", 6},
      {u"%30d|", {1}, 640, Blanks(28) + u"1|", 31},
      // Grouping; pad characters are never grouped.
      {u"%,d", {1234567}, 640, u"1,234,567", 10},
      {u"%,d", {Neg(-1234)}, 640, u"-1,234", 7},
      {u"%,d", {123}, 640, u"123", 4},
      {u"%,d", {0}, 640, u"0", 2},
      {u"%,,d", {1234}, 640, u"1,234", 6},
      {u"%,08d", {1234}, 640, u"0001,234", 9},
      {u"%,012d|", {Neg(-1234567)}, 640, u"  -1,234,567|", 14},
      {u"%,5u|", {1234}, 640, u"1,234|", 7},
      {u"%,u", {1000}, 640, u"1,000", 6},
      {u"%,u", {999}, 640, u"999", 4},
      {u"%,u", {ALL_ONES}, 640, u"18,446,744,073,709,551,615", 27},
      // Without 'l', 'd' keeps the low 32 bits, sign-extended.
      {u"%d", {0x100000005}, 640, u"5", 2},
      {u"%ld", {0x100000005}, 640, u"4294967301", 11},
      {u"%lld", {0x100000005}, 640, u"4294967301", 11},
      {u"%u", {0x100000005}, 640, u"4294967301", 11},
      {u"%lu", {0x100000005}, 640, u"4294967301", 11},
      {u"%d", {0x80000000}, 640, u"-2147483648", 12},
      {u"%d", {0xFFFFFFFF}, 640, u"-1", 3},
      {u"%d", {0x7FFFFFFF}, 640, u"2147483647", 11},
      {u"%ld", {MIN64}, 640, u"-9223372036854775808", 21},
      {u"%,ld", {MIN64}, 640, u"-9,223,372,036,854,775,808", 27},
      {u"%u", {ALL_ONES}, 640, u"18446744073709551615", 21},
      {u"%u", {Neg(-5)}, 640, u"18446744073709551611", 21},
      {u"%d", {123456}, 8, u"123", 4},
  });
}

// Only the low 16 bits of the slot count, so 0x12341 gives U+2341, and a width is ignored. A zero
// argument is stored as a real character inside the text; its expected string needs the 's'
// suffix, since a plain literal would be taken to end at that NUL.
TEST(PrintFormat, Character) {
  ExpectRenders({
      {u"%c", {0x41}, 640, u"A", 2},
      {u"%c", {0x12341}, 640, u"\u2341", 2},
      {u"%5c|", {0x41}, 640, u"A|", 3},
      {u"%lc", {0x42}, 640, u"B", 2},
      {u"%c%c", {0x48, 0x69}, 640, u"Hi", 3},
      {u"%c|", {0}, 640, u"\0|"s, 3},
      {u"%c", {0x0A}, 640, u"\n", 2},
  });
}

// A null record renders nothing, and a width is ignored. Sizes 12 and 13 both leave six
// characters, five of them text, because an odd last byte is unusable. In the last case the
// lengths are 36 + 17, plus the NUL, hence 54.
TEST(PrintFormat, GuidAndTime) {
  ExpectRenders({
      {u"%g", {Ptr(&LoggerGuid)}, 640, LoggerGuidText, 37},
      {u"%g|", {0}, 640, u"|", 2},
      {u"%5g|", {Ptr(&ZeroGuid)}, 640, u"00000000-0000-0000-0000-000000000000|", 38},
      {u"%g", {Ptr(&LoggerGuid)}, 20, u"64549510-", 10},
      {u"%t", {Ptr(&July)}, 640, u"07/04/2023  13:05", 18},
      {u"%t", {Ptr(&YearFive)}, 640, u"12/31/0005  00:00", 18},
      {u"%t", {Ptr(&OutOfRange)}, 640, u"13/00/10000  99:60", 19},
      {u"%5t|", {Ptr(&July)}, 640, u"07/04/2023  13:05|", 19},
      {u"%t", {Ptr(&July)}, 20, u"07/04/202", 10},
      {u"%t|", {0}, 640, u"|", 2},
      // Direct renderers start at the current position with the room left.
      {u"ab%g", {Ptr(&LoggerGuid)}, 12, u"ab645", 6},
      {u"ab%g", {Ptr(&LoggerGuid)}, 13, u"ab645", 6},
      {u"%g%t", {Ptr(&LoggerGuid), Ptr(&July)}, 640, LoggerGuidText + u"07/04/2023  13:05"s, 54},
  });
}

TEST(PrintFormat, StatusNames) {
  ExpectRenders({
      {u"%r", {EFI_SUCCESS}, 640, u"Success", 8},
      {u"%r", {EFI_NOT_FOUND}, 640, u"Not Found", 10},
      {u"%r", {EFI_LOAD_ERROR}, 640, u"Load Error", 11},
      {u"%r", {EFI_PROTOCOL_ERROR}, 640, u"Protocol Error", 15},
      {u"%r", {EFI_WARN_WRITE_FAILURE}, 640, u"Warning Write Failure", 22},
      {u"%r", {EFI_WARN_BUFFER_TOO_SMALL}, 640, u"Warning Buffer Too Small", 25},
      {u"%r", {0x8000000000000019}, 640, u"8000000000000019", 17},
      {u"%r", {0x800000000000001F}, 640, u"800000000000001F", 17},
      {u"%r", {5}, 640, u"0000000000000005", 17},
      {u"%r", {MIN64}, 640, u"8000000000000000", 17},
      {u"%20r|", {EFI_SUCCESS}, 640, u"Success|", 9},
      {u"x%r", {EFI_INVALID_PARAMETER}, 12, u"xInva", 6},
      // A named status's low bits with other high bits set name nothing.
      {u"%r", {0x800000000000008E}, 640, u"800000000000008E", 17},
      {u"%r", {0xC00000000000000E}, 640, u"C00000000000000E", 17},
      {u"%r", {0x000000000000000E}, 640, u"000000000000000E", 17},
      {u"%r", {0x0000000000000081}, 640, u"0000000000000081", 17},
  });
}

// Every status with a name, as the console and the log have always shown it.
TEST(PrintFormat, EveryNamedStatus) {
  const struct {
    EFI_STATUS Status;
    const char *Name;
  } Named[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
  };
  for (const auto &N : Named) {
    ASSERT_NE(StatusName(N.Status), nullptr) << N.Name;
    EXPECT_STREQ(StatusName(N.Status), N.Name);
  }
}

// BufferSize / 2 is the number of characters including the NUL, so 9 bytes behave like 8 and 3
// like 2. In "ab%5a|" the argument takes the last free place and its padding is dropped.
TEST(PrintFormat, SmallBuffers) {
  ExpectRenders({
      {u"abcdefgh", {}, 10, u"abcd", 5},
      {u"%a", {Ptr(Long8)}, 10, u"abcd", 5},
      {u"ab%5a|", {Ptr(X8)}, 8, u"abx", 4},
      {u"%x", {0x123456}, 8, u"123", 4},
      {u"abc", {}, 2, u"", 1},
      {u"abc", {}, 3, u"", 1},
      {u"abcdefgh", {}, 9, u"abc", 4},
      {u"", {}, 2, u"", 1},
  });
  // Below 2 bytes not even the NUL fits: nothing is stored, the result is 1.
  for (UINTN Size : {0u, 1u}) {
    // The empty format belongs here because even it would normally store a NUL. The slot is there
    // for "%d"; the other two ignore it.
    for (const char16_t *Format : {u"abc", u"", u"%d"}) {
      const auto R = Render(Format, {42}, Size);
      EXPECT_EQ(R.Result, 1u) << "BufferSize " << Size;
      EXPECT_TRUE(R.Untouched) << "BufferSize " << Size;
    }
  }
}

// Whatever the BufferSize, the text is the leading part of the full text
// that fits, and nothing lands past the buffer. Line feeds are left out:
// their CR depends on the room.
TEST(PrintFormat, TruncationKeepsTheLeadingCharacters) {
  const struct {
    std::u16string Format;
    printtest::Slots Args;
  } Formats[] = {
      {u"%g", {Ptr(&LoggerGuid)}},
      {u"ab%g|", {Ptr(&LoggerGuid)}},
      {u"%t", {Ptr(&July)}},
      {u"x%t", {Ptr(&OutOfRange)}},
      {u"%r", {EFI_INVALID_PARAMETER}},
      {u"x%r", {0x8000000000000019}},
      {u"%a|%s", {Ptr(Hello), Ptr(Long16)}},
      {u"%8a|", {Ptr(Ab8)}},
      {u"%,ld", {MIN64}},
      {u"%,u", {ALL_ONES}},
      {u"%X", {0xABC}},
      {u"%20x", {0x1F}},
      {u"%c%c%%%q", {0x48, 0x69}},
  };
  for (const auto &F : Formats) {
    // Rendered without a size argument to obtain the uncut text, which then serves as the
    // reference for every smaller size.
    const std::u16string Full = Render(F.Format, F.Args).Text;
    // An exact fit takes 2 * Full.size() + 2 bytes, so the sweep covers each cut, odd sizes
    // included, the exact fit and two bytes more. For "%X", with 16 characters, that is 0 to 36
    // with the exact fit at 34.
    for (UINTN Size = 0; Size <= 2 * Full.size() + 4; ++Size) {
      SCOPED_TRACE("format \"" + Show(F.Format) + "\", BufferSize " + std::to_string(Size));
      const auto R = Render(F.Format, F.Args, Size);
      ASSERT_TRUE(R.GuardIntact);
      // These sizes must leave the loop here: Size / 2 - 1 below is unsigned and would wrap to a
      // huge value.
      if (Size < 2) {
        EXPECT_TRUE(R.Untouched);
        continue;
      }
      const size_t Kept = std::min<size_t>(Full.size(), Size / 2 - 1);
      EXPECT_EQ(Show(R.Text), Show(Full.substr(0, Kept)));
      EXPECT_EQ(R.Result, Kept + 1);
      EXPECT_TRUE(R.NulAtEnd);
    }
  }
}

// A format whose NUL is the last character before an inaccessible page:
// reading one character past it faults.
class FormatAtPageEnd {
 public:
  // Maps two pages, closes the second and places the text against the boundary. The format with
  // its NUL must fit in one page, or it would start before the mapping.
  explicit FormatAtPageEnd(const std::u16string &Format) {
    Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Map = mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(Map, MAP_FAILED);
    EXPECT_EQ(mprotect(static_cast<char *>(Map) + Page, Page, PROT_NONE), 0);
    const size_t Bytes = (Format.size() + 1) * sizeof(CHAR16);
    // "ab%" takes four units, 8 bytes, so it starts 8 bytes before the boundary. Bytes is a
    // multiple of the unit size, which keeps the pointer aligned.
    Text = reinterpret_cast<CHAR16 *>(static_cast<char *>(Map) + Page - Bytes);
    std::memcpy(Text, Format.c_str(), Bytes);
  }
  ~FormatAtPageEnd() { munmap(Map, 2 * Page); }
  // Valid only while this object lives, since the destructor unmaps both pages.
  const CHAR16 *Get() const { return Text; }

 private:
  size_t Page = 0;
  void *Map = nullptr;
  CHAR16 *Text = nullptr;
};

TEST(PrintFormat, NeverReadsPastTheFormat) {
  const struct {
    std::u16string Format;
    std::u16string Expected;
  } Cases[] = {
      {u"ab%", u"ab"}, {u"ab%-", u"ab"},   {u"ab%0", u"ab"}, {u"ab%12", u"ab"},  {u"ab%*", u"ab"}, {u"ab%l,", u"ab"},
      {u"%", u""},     {u"a\n", u"a\r\n"}, {u"%d", u"42"},   {u"%5x", u"   2A"}, {u"x%%", u"x%"},
  };
  for (const auto &C : Cases) {
    FormatAtPageEnd Format(C.Format);
    // Larger than any expected text, so the engine is never stopped by a full buffer before it has
    // reached the end of the format.
    CHAR16 Buffer[64];
    // Both slots are passed for every case, though none takes more than one: "%5x" prints 42 as 2A
    // behind three blanks, and "ab%*" uses up 42 as a width that nothing follows.
    const UINTN Result = FormatTo(Buffer, sizeof Buffer, Format.Get(), UINT64{42}, UINT64{42});
    EXPECT_EQ(Show(std::u16string(Buffer, Result - 1)), Show(C.Expected)) << Show(C.Format);
    EXPECT_EQ(Buffer[Result - 1], 0);
  }
}

// Formats with the caller's cursor, then reads the slot it points at.
UINT64 EFIAPI NextSlotAfter(const CHAR16 *Format, ...) {
  // The text must fit, because a rendering cut short may stop before the later directives and
  // leave their slots unread.
  CHAR16 Buffer[128];
  VA_LIST Args;
  VA_START(Args, Format);
  // The cursor goes in by address, so the engine's progress through the slots is visible to the
  // VA_ARG that follows.
  FormatV(Buffer, sizeof Buffer, Format, &Args);
  const UINT64 Next = VA_ARG(Args, UINT64);
  VA_END(Args);
  return Next;
}

TEST(PrintFormat, CursorAdvancesPastUsedSlots) {
  // Each case is given exactly the slots it should use, then a marker: the
  // cursor must be left on the marker.
  constexpr UINT64 MARKER = 0x5EB7'0000'0000'0001;
  const struct {
    const char16_t *Format;
    // Slots are used even when their value has no effect: "%*5*x" takes both widths, though only
    // the second counts, and a null '%g', '%t' or '%s' takes its slot too.
    printtest::Slots Used;
  } Cases[] = {
      {u"", {}},
      {u"abc\n", {}},
      {u"%%%5%", {}},
      {u"%q%hd", {}},
      {u"ab%", {}},
      {u"ab%*", {3}},
      {u"%d", {1}},
      {u"%*d", {2, 3}},
      {u"%*5*x", {2, 3, 4}},
      {u"%c%c", {0x41, 0x42}},
      {u"%g%g", {0, Ptr(&LoggerGuid)}},
      {u"%t%t", {Ptr(&July), 0}},
      {u"%r%X%u", {1, 2, 3}},
      {u"%ld%lx", {1, 2}},
      {u"%s%a%S", {0, Ptr(Hello), Ptr(Ab16)}},
      {u"%*s", {4, Ptr(Ab16)}},
  };
  for (const auto &C : Cases) {
    printtest::Slots S(C.Used);
    S.push_back(MARKER);
    // The call below always passes six slots. A case may therefore use five at most, since with
    // six the marker would be cut off here.
    S.resize(6, 0);
    EXPECT_EQ(NextSlotAfter(C.Format, S[0], S[1], S[2], S[3], S[4], S[5]), MARKER) << Show(C.Format);
  }
}

// Two renderings sharing one cursor: the second starts where the first
// stopped.
UINTN EFIAPI RenderTwice(CHAR16 *First, CHAR16 *Second, const CHAR16 *Format1, const CHAR16 *Format2, ...) {
  VA_LIST Args;
  VA_START(Args, Format2);
  // 64 is a size in bytes and matches the caller's arrays of 32 characters.
  FormatV(First, 64, Format1, &Args);
  // Args is neither restarted nor copied between the two calls, so this one depends on where the
  // first left it.
  const UINTN Result = FormatV(Second, 64, Format2, &Args);
  VA_END(Args);
  return Result;
}

TEST(PrintFormat, FormatVSharesTheCallersCursor) {
  CHAR16 First[32], Second[32];
  // The first format takes 1, then 3 as a width and 2 as its number, which leaves 0xAB and Hello
  // for the second. The UINT64 braces make each number fill its slot; a plain int need not define
  // the upper half, which '%x' reads.
  RenderTwice(First, Second, u"%d|%*d", u"%x %a", UINT64{1}, UINT64{3}, UINT64{2}, UINT64{0xAB}, Hello);
  EXPECT_EQ(Show(First), "1|  2");
  EXPECT_EQ(Show(Second), "AB hello");
}

// The echo's and "%a"'s widening takes a word at a time where no byte of
// the word ends the line: every start within a word, lengths over several
// words, and at every place one byte of each kind the word test must tell
// apart (the line feed and the NUL's other neighbours below the cut, the
// first byte above it, high bytes), with room for all and for less.
TEST(PrintFormat, LineWidenedByWordsAsByBytes) {
  const CHAR8 Odd[] = {'\n', '\0', '\t', '\x01', '\x0B', '\x7F', '\x80', '\xFF'};
  alignas(8) CHAR8 Bytes[64];
  for (size_t Start = 0; Start < 8; ++Start) {
    for (size_t Length = 0; Length <= 40; ++Length) {
      for (size_t At = 0; At <= Length; ++At) {
        for (const CHAR8 Kind : Odd) {
          for (size_t I = 0; I < Length; ++I) Bytes[Start + I] = static_cast<CHAR8>('a' + I % 26);
          if (At < Length) Bytes[Start + At] = Kind;
          Bytes[Start + Length] = '\0';
          const size_t Ends = Kind == '\n' || Kind == '\0' ? At : Length;
          for (const size_t Room : {size_t{64}, Length / 2}) {
            CHAR16 Out[64] = {};
            const UINTN Count = WidenLine(Out, Bytes + Start, Room);
            const size_t Want = Ends < Room ? Ends : Room;
            ASSERT_EQ(Count, Want) << "start " << Start << ", length " << Length << ", byte " << int(UINT8(Kind))
                                   << " at " << At << ", room " << Room;
            for (size_t I = 0; I < Want; ++I) ASSERT_EQ(Out[I], UINT8(Bytes[Start + I])) << I;
            ASSERT_EQ(Out[Want], 0) << "nothing stored past the count";
          }
          if (At == Length) break;  // no odd byte: one kind is enough
        }
      }
    }
  }
}

}  // namespace
