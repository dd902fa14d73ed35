// The renderers called directly: the numbers' padding, grouping, sign and
// cut to Size (which keeps the least significant end), numbers that
// exactly fill Size, and the GUID, time and status renderers in tiny
// buffers and with null pointers.
#include <algorithm>
#include <string>
#include <vector>

#include "render.h"

namespace {

using printtest::Show;

enum class Renderer { Hex, Decimal };

struct NumberCase {
  Renderer Fn;
  UINTN Size;
  UINT64 Value;
  UINTN Flags;
  UINTN Width;
  std::u16string Expected;
};

constexpr UINT64 Neg(INT64 V) { return static_cast<UINT64>(V); }
constexpr UINTN SIGNED_ZERO = FLAG_SIGNED | FLAG_ZERO;

TEST(PrintRenderers, RenderersPadGroupAndCut) {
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
    std::u16string Text(Capacity + 8, u'#');
    const UINTN Count = C.Fn == Renderer::Hex ? HexToText(Text.data(), C.Size, C.Value, C.Flags, C.Width)
                                              : DecimalToText(Text.data(), C.Size, C.Value, C.Flags, C.Width);
    EXPECT_EQ(Count, C.Expected.size());
    EXPECT_EQ(Show(Text.substr(0, Count)), Show(C.Expected));
    EXPECT_EQ(Text[Count], 0);
    EXPECT_TRUE(std::all_of(Text.begin() + Count + 1, Text.end(), [](char16_t Ch) { return Ch == u'#'; }));
  }
}

constexpr char16_t GUARD_CHAR = 0xA5A5;

struct FilledNumber {
  Renderer Fn;
  UINT64 Value;
  UINTN Flags;
  UINTN Width;
  std::u16string Full;
};

// Size counts the NUL, so Size == length keeps all but the leading
// character and Size == length + 1 is the first that keeps them all.
TEST(PrintRenderers, NumberThatFillsItsSize) {
  const FilledNumber Cases[] = {
      {Renderer::Hex, 0xABC, 0, 0, u"ABC"},
      {Renderer::Hex, 0xF, 0, 0, u"F"},
      {Renderer::Hex, ~0ull, 0, 0, u"FFFFFFFFFFFFFFFF"},
      {Renderer::Hex, 0x1F, FLAG_ZERO, 8, u"0000001F"},
      {Renderer::Hex, 0, FLAG_ZERO, 29, std::u16string(29, u'0')},
      {Renderer::Decimal, 7, 0, 0, u"7"},
      {Renderer::Decimal, 12345, 0, 0, u"12345"},
      {Renderer::Decimal, 4294967296, 0, 0, u"4294967296"},
      {Renderer::Decimal, ~0ull, FLAG_COMMA, 0, u"18,446,744,073,709,551,615"},
      {Renderer::Decimal, 0x8000000000000000, FLAG_SIGNED | FLAG_COMMA, 0, u"-9,223,372,036,854,775,808"},
      {Renderer::Decimal, static_cast<UINT64>(-5), FLAG_SIGNED | FLAG_ZERO, 5, u"   -5"},
      {Renderer::Decimal, 1, 0, ~0ull, std::u16string(28, u' ') + u"1"},
  };
  for (const FilledNumber &C : Cases) {
    const UINTN Length = C.Full.size();
    for (UINTN Size : {Length - 1, Length, Length + 1}) {
      if (Size == 0) continue;  // 0 is "no limit", not a size
      SCOPED_TRACE(std::string(C.Fn == Renderer::Hex ? "Hex " : "Decimal ") + Show(C.Full) + ", Size " +
                   std::to_string(Size));
      std::vector<CHAR16> Text(Size + 8, GUARD_CHAR);
      const UINTN Count = C.Fn == Renderer::Hex ? HexToText(Text.data(), Size, C.Value, C.Flags, C.Width)
                                                : DecimalToText(Text.data(), Size, C.Value, C.Flags, C.Width);
      const std::u16string Expected = Size > Length ? C.Full : C.Full.substr(Length - (Size - 1));
      ASSERT_EQ(Count, Expected.size());
      EXPECT_EQ(Show(std::u16string(Text.data(), Count)), Show(Expected));
      EXPECT_EQ(Text[Count], 0);
      for (UINTN I = Count + 1; I < Text.size(); ++I) EXPECT_EQ(Text[I], GUARD_CHAR) << "written at " << I;
    }
  }
}

const EFI_GUID LoggerGuid = {0x64549510, 0x6B66, 0x4B26, {0x90, 0xEA, 0x8F, 0xA9, 0x2E, 0x7A, 0x03, 0x54}};
const EFI_TIME July = {2023, 7, 4, 13, 5, 0, 0, 999999999, -60, 3, 0};
// Every field at its widest, far past any valid time.
const EFI_TIME Widest = {65535, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0};

using DirectCall = UINTN (*)(CHAR16 *Buffer, UINTN BufferSize);

struct DirectCase {
  const char *Name;
  DirectCall Call;
  std::u16string Full;
};

const DirectCase DirectCases[] = {
    {"guid", [](CHAR16 *B, UINTN S) { return GuidToText(&LoggerGuid, B, S); }, u"64549510-6B66-4B26-90EA-8FA92E7A0354"},
    {"time", [](CHAR16 *B, UINTN S) { return TimeToText(&July, B, S); }, u"07/04/2023  13:05"},
    {"widest time", [](CHAR16 *B, UINTN S) { return TimeToText(&Widest, B, S); }, u"255/255/65535  255:255"},
    {"named status", [](CHAR16 *B, UINTN S) { return StatusToText(EFI_NOT_FOUND, B, S); }, u"Not Found"},
    {"unnamed status", [](CHAR16 *B, UINTN S) { return StatusToText(0x8000000000000019, B, S); }, u"8000000000000019"},
    {"null guid", [](CHAR16 *B, UINTN S) { return GuidToText(nullptr, B, S); }, u""},
    {"null time", [](CHAR16 *B, UINTN S) { return TimeToText(nullptr, B, S); }, u""},
};

// Calls into a guard-filled buffer and checks that exactly the kept
// characters and their NUL were written: nothing after the NUL, and in
// particular nothing at or past BufferSize, odd sizes included.
void ExpectDirect(const DirectCase &C, UINTN BufferSize) {
  SCOPED_TRACE(std::string(C.Name) + ", BufferSize " + std::to_string(BufferSize));
  std::vector<CHAR16> Storage(BufferSize / 2 + 16, GUARD_CHAR);
  const UINTN Count = C.Call(Storage.data(), BufferSize);
  if (BufferSize < 2) {
    EXPECT_EQ(Count, 0u);
    for (UINTN I = 0; I < Storage.size(); ++I) EXPECT_EQ(Storage[I], GUARD_CHAR) << "written at " << I;
    return;
  }
  const UINTN Kept = std::min<UINTN>(C.Full.size(), BufferSize / 2 - 1);
  ASSERT_EQ(Count, Kept);
  EXPECT_EQ(Show(std::u16string(Storage.data(), Count)), Show(C.Full.substr(0, Kept)));
  EXPECT_EQ(Storage[Count], 0) << "the NUL is stored whenever it fits";
  for (UINTN I = Count + 1; I < Storage.size(); ++I) EXPECT_EQ(Storage[I], GUARD_CHAR) << "written at " << I;
}

TEST(PrintRenderers, DirectRenderersInSmallBuffers) {
  for (const DirectCase &C : DirectCases) {
    for (UINTN Size : {0, 1, 2, 3, 4, 5, 640}) ExpectDirect(C, Size);
    // Around the text and its NUL: one character short, odd sizes, exact.
    const UINTN Exact = 2 * (C.Full.size() + 1);
    for (UINTN Size = Exact < 3 ? 0 : Exact - 3; Size <= Exact + 2; ++Size) ExpectDirect(C, Size);
  }
}

// Below 2 bytes nothing may be stored, so a null buffer is acceptable there.
TEST(PrintRenderers, DirectRenderersStoreNothingInANullBufferOfNoRoom) {
  for (UINTN Size : {UINTN{0}, UINTN{1}}) {
    EXPECT_EQ(GuidToText(&LoggerGuid, nullptr, Size), 0u);
    EXPECT_EQ(GuidToText(nullptr, nullptr, Size), 0u);
    EXPECT_EQ(TimeToText(&July, nullptr, Size), 0u);
    EXPECT_EQ(TimeToText(nullptr, nullptr, Size), 0u);
    EXPECT_EQ(StatusToText(EFI_NOT_FOUND, nullptr, Size), 0u);
    EXPECT_EQ(StatusToText(0x8000000000000019, nullptr, Size), 0u);
  }
}

}  // namespace
