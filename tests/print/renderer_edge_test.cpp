// The renderers at the edges of their room: numbers that exactly fill Size,
// the direct renderers called with tiny buffers and null pointers, and low
// control characters in a format's literal text.
#include <string>
#include <vector>

#include "render.h"

namespace {

using printtest::Show;

constexpr char16_t GUARD_CHAR = 0xA5A5;

enum class Renderer { Hex, Decimal };

struct FilledNumber {
  Renderer Fn;
  UINT64 Value;
  UINTN Flags;
  UINTN Width;
  std::u16string Full;
};

// Size counts the NUL, so Size == length keeps all but the leading
// character and Size == length + 1 is the first that keeps them all.
TEST(PrintRendererEdges, NumberThatFillsItsSize) {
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

using DirectCall = UINTN (*)(CHAR16 *Buffer, UINTN BufferSize);

struct DirectCase {
  const char *Name;
  DirectCall Call;
  std::u16string Full;
};

const DirectCase DirectCases[] = {
    {"guid", [](CHAR16 *B, UINTN S) { return GuidToText(&LoggerGuid, B, S); }, u"64549510-6B66-4B26-90EA-8FA92E7A0354"},
    {"time", [](CHAR16 *B, UINTN S) { return TimeToText(&July, B, S); }, u"07/04/2023  13:05"},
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

TEST(PrintRendererEdges, DirectRenderersInSmallBuffers) {
  for (const DirectCase &C : DirectCases) {
    for (UINTN Size : {0, 1, 2, 3, 4, 5, 640}) ExpectDirect(C, Size);
    // Around the text and its NUL: one character short, odd sizes, exact.
    const UINTN Exact = 2 * (C.Full.size() + 1);
    for (UINTN Size = Exact < 3 ? 0 : Exact - 3; Size <= Exact + 2; ++Size) ExpectDirect(C, Size);
  }
}

// Below 2 bytes nothing may be stored, so a null buffer is acceptable there.
TEST(PrintRendererEdges, DirectRenderersStoreNothingInANullBufferOfNoRoom) {
  for (UINTN Size : {UINTN{0}, UINTN{1}}) {
    EXPECT_EQ(GuidToText(&LoggerGuid, nullptr, Size), 0u);
    EXPECT_EQ(GuidToText(nullptr, nullptr, Size), 0u);
    EXPECT_EQ(TimeToText(&July, nullptr, Size), 0u);
    EXPECT_EQ(TimeToText(nullptr, nullptr, Size), 0u);
    EXPECT_EQ(StatusToText(EFI_NOT_FOUND, nullptr, Size), 0u);
    EXPECT_EQ(StatusToText(0x8000000000000019, nullptr, Size), 0u);
  }
}

// Only NUL, '%' and the line feed mean anything in a format; every other
// character below and just above them, U+0001 first, is copied as it is,
// also in a run long enough for the block copy.
TEST(PrintRendererEdges, LowControlsInLiteralTextPassThrough) {
  std::vector<printtest::Case> Cases;
  for (char16_t C = 0x01; C <= u'/'; ++C) {
    if (C == u'\n' || C == u'%') continue;
    const std::u16string One(1, C), Run(9, C);
    Cases.push_back({One, {}, 640, One, 2});
    Cases.push_back({One + u"a" + One + u"%d" + Run + One, {42}, 640, One + u"a" + One + u"42" + Run + One, 16});
  }
  printtest::ExpectRenders(Cases);
}

}  // namespace
