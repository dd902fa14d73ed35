// The number renderers called directly: padding, grouping, sign and the
// cut to Size, which keeps the least significant end.
#include <algorithm>
#include <string>

#include "render.h"

namespace {

using printtest::Show;

// Picks the renderer for a table row, so one loop can put both through the same arguments and
// checks.
enum class Renderer { Hex, Decimal };

// Size counts characters, not bytes, and includes the NUL. The length of Expected doubles as the
// expected return value, which leaves the NUL out.
struct NumberCase {
  Renderer Fn;
  UINTN Size;
  UINT64 Value;
  UINTN Flags;
  UINTN Width;
  std::u16string Expected;
};

// The conversion wraps modulo 2^64, so Neg(-5) is 18446744073709551611, the very text expected
// when FLAG_SIGNED is absent.
constexpr UINT64 Neg(INT64 V) { return static_cast<UINT64>(V); }
constexpr UINTN SIGNED_ZERO = FLAG_SIGNED | FLAG_ZERO;

TEST(PrintNumbers, RenderersPadGroupAndCut) {
  // Padding comes before the cut: 0x1F at width 8 is 0000001F, and Size 5 keeps its last four
  // characters, 001F. A width of ~0ull still yields just 29 characters, here 13 zeros and 16 F
  // digits. Decimal rows with FLAG_ZERO expect spaces as padding.
  const NumberCase Cases[] = {
      {Renderer::Hex, 3, 0x12345, 0, 0, u"45"},
      {Renderer::Hex, 0, 0x12345, 0, 0, u"12345"},
      {Renderer::Hex, 1, 0x12345, 0, 0, u""},
      {Renderer::Hex, 30, 0x1F, FLAG_ZERO | FLAG_LEFT, 8, u"1F"},
      {Renderer::Hex, 5, 0x1F, FLAG_ZERO, 8, u"001F"},
      {Renderer::Hex, 30, 0x1F, FLAG_COMMA | FLAG_SIGN | FLAG_BLANK | FLAG_LONG | FLAG_SIGNED, 0, u"1F"},
      {Renderer::Hex, 30, ~0ull, FLAG_ZERO, ~0ull, u"0000000000000FFFFFFFFFFFFFFFF"},
      {Renderer::Hex, 0, 0, FLAG_ZERO, 29, u"00000000000000000000000000000"},
      {Renderer::Decimal, 3, 12345, 0, 0, u"45"},
      {Renderer::Decimal, 0, 12345, 0, 0, u"12345"},
      {Renderer::Decimal, 1, 12345, 0, 0, u""},
      {Renderer::Decimal, 30, Neg(-5), SIGNED_ZERO, 5, u"   -5"},
      {Renderer::Decimal, 30, Neg(-5), FLAG_SIGNED | FLAG_LEFT, 5, u"-5"},
      {Renderer::Decimal, 30, Neg(-1234567), SIGNED_ZERO | FLAG_COMMA, 12, u"  -1,234,567"},
      {Renderer::Decimal, 30, Neg(-5), FLAG_ZERO, 0, u"18446744073709551611"},
      {Renderer::Decimal, 30, 0x8000000000000000, FLAG_SIGNED | FLAG_COMMA, 0, u"-9,223,372,036,854,775,808"},
      {Renderer::Decimal, 30, 0x8000000000000000, FLAG_COMMA, 0, u"9,223,372,036,854,775,808"},
      {Renderer::Decimal, 30, 5, FLAG_SIGNED | FLAG_SIGN | FLAG_BLANK, 3, u"  5"},
      // A cut can drop the sign: only the rightmost characters stay.
      {Renderer::Decimal, 4, Neg(-1234), FLAG_SIGNED, 0, u"234"},
      {Renderer::Decimal, 30, 1, 0, ~0ull, std::u16string(28, u' ') + u"1"},
  };
  for (const NumberCase &C : Cases) {
    SCOPED_TRACE((C.Fn == Renderer::Hex ? "Hex" : "Decimal") + std::string(" Size ") + std::to_string(C.Size) +
                 " Value " + std::to_string(C.Value) + " Flags " + std::to_string(C.Flags) + " Width " +
                 std::to_string(C.Width));
    // Size 0 means no limit: give such a call the room of the scratch text.
    const UINTN Capacity = C.Size == 0 ? SCRATCH_CHARS : C.Size;
    // The eight extra characters make a write past the capacity visible and keep the reads at and
    // after Count inside the string.
    std::u16string Text(Capacity + 8, u'#');
    const UINTN Count = C.Fn == Renderer::Hex ? HexToText(Text.data(), C.Size, C.Value, C.Flags, C.Width)
                                              : DecimalToText(Text.data(), C.Size, C.Value, C.Flags, C.Width);
    EXPECT_EQ(Count, C.Expected.size());
    EXPECT_EQ(Show(Text.substr(0, Count)), Show(C.Expected));
    // The fill is not NUL, so a zero here must have been stored by the renderer.
    EXPECT_EQ(Text[Count], 0);
    // With Size 3, the text 45 and its NUL take indexes 0 to 2, and 3 to 10 must still hold the
    // fill.
    EXPECT_TRUE(std::all_of(Text.begin() + Count + 1, Text.end(), [](char16_t Ch) { return Ch == u'#'; }));
  }
}

}  // namespace
