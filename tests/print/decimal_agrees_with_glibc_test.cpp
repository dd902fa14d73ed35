// 'd', 'ld' and 'u', plain and grouped, against glibc's swprintf over every
// digit-count and group boundary, the 32-bit edges and a fixed pseudo-random
// spread. glibc groups (the ' flag) only under a locale that does, so the
// build makes en_US.UTF-8 for this test; without it the grouped half fails.
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "render.h"

namespace {

using printtest::Show;

std::vector<UINT64> Values() {
  std::vector<UINT64> Out;
  auto Add = [&Out](UINT64 V) {
    Out.push_back(V);
    Out.push_back(0 - V);  // its negative, for 'd' and 'ld'
  };
  // Every digit count and every group of three: 10^k - 1, 10^k, 10^k + 1,
  // and a leading 1 or 2 before a group (100, 200, 1100, 1000100 ...);
  // 2 * 10^19 wraps, which only adds another value.
  for (UINT64 P = 1, K = 0; K <= 19; ++K, P *= 10) {
    for (UINT64 V : {P - 1, P, P + 1, 2 * P - 1, 2 * P, P + P / 10, P + 100}) Add(V);
  }
  // The 32-bit edges, where 'd' without 'l' keeps only the low half and the
  // decimal conversion changes its arithmetic.
  for (UINT64 V : {0x7FFFFFFFull, 0x80000000ull, 0x80000001ull, 0xFFFFFFFEull, 0xFFFFFFFFull, 0x100000000ull,
                   0x100000001ull, 0x1FFFFFFFFull, 0x200000000ull, 0xFFFFFFFF00000000ull, 0xFFFFFFFF80000000ull,
                   0xFFFFFFFF7FFFFFFFull, 0xDEADBEEF00000005ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, ~0ull})
    Add(V);
  // A spread over every digit count, with upper halves that 'd' must ignore.
  std::mt19937_64 Rng(0x5EED2032);
  for (UINT64 P = 1, K = 1; K <= 20; ++K) {
    const UINT64 Low = P;
    const UINT64 High = K == 20 ? ~0ull : P * 10 - 1;
    for (int I = 0; I < 8; ++I) Add(std::uniform_int_distribution<UINT64>(Low, High)(Rng));
    if (K < 20) P *= 10;
  }
  for (int I = 0; I < 64; ++I) Add(Rng() >> (Rng() % 64));
  return Out;
}

std::u16string Theirs(const wchar_t *Format, auto Value) {
  wchar_t Out[64];
  const int N = std::swprintf(Out, 64, Format, Value);
  EXPECT_GE(N, 0) << "swprintf failed";
  return N < 0 ? u"" : std::u16string(Out, Out + N);
}

struct Conversion {
  const char16_t *Ours;
  const wchar_t *Glibc;
  enum { Int32, Int64, Uint64 } Read;
};

void ExpectSameAsGlibc(const Conversion (&Conversions)[4]) {
  const std::vector<UINT64> All = Values();
  for (const Conversion &C : Conversions) {
    for (UINT64 V : All) {
      std::u16string Expected;
      switch (C.Read) {
        case Conversion::Int32: Expected = Theirs(C.Glibc, static_cast<int>(static_cast<UINT32>(V))); break;
        case Conversion::Int64: Expected = Theirs(C.Glibc, static_cast<long long>(V)); break;
        case Conversion::Uint64: Expected = Theirs(C.Glibc, static_cast<unsigned long long>(V)); break;
      }
      const auto R = printtest::Render(C.Ours, {V});
      ASSERT_EQ(Show(R.Text), Show(Expected)) << Show(C.Ours) << " of 0x" << std::hex << V;
      ASSERT_EQ(R.Result, Expected.size() + 1);
    }
  }
}

TEST(PrintDecimalDifferential, PlainAgreesWithSwprintf) {
  ExpectSameAsGlibc({{u"%d", L"%d", Conversion::Int32},
                     {u"%ld", L"%lld", Conversion::Int64},
                     {u"%u", L"%llu", Conversion::Uint64},
                     {u"%lu", L"%llu", Conversion::Uint64}});
}

// Switches LC_NUMERIC to the build's en_US.UTF-8 and back. setlocale, not
// newlocale: glibc's newlocale leaks the search path it builds from LOCPATH.
class GroupingLocale {
 public:
  GroupingLocale() {
#ifdef GROUPING_LOCALE_DIR
    setenv("LOCPATH", GROUPING_LOCALE_DIR, 1);
    Switched = std::setlocale(LC_NUMERIC, "en_US.UTF-8") != nullptr;
#endif
  }
  ~GroupingLocale() {
    if (Switched) std::setlocale(LC_NUMERIC, "C");
  }
  bool Loaded() const { return Switched; }

 private:
  bool Switched = false;
};

TEST(PrintDecimalDifferential, GroupedAgreesWithSwprintfUnderAGroupingLocale) {
  const GroupingLocale Locale;
  ASSERT_TRUE(Locale.Loaded()) << "en_US.UTF-8 was not built into the build tree (needs localedef and "
                                  "/usr/share/i18n/locales/en_US, package locales: scripts/setup.sh)";
  // The locale must group as ours does, or the comparison proves nothing.
  ASSERT_EQ(Show(Theirs(L"%'llu", 1234567ull)), "1,234,567");
  ExpectSameAsGlibc({{u"%,d", L"%'d", Conversion::Int32},
                     {u"%,ld", L"%'lld", Conversion::Int64},
                     {u"%,u", L"%'llu", Conversion::Uint64},
                     {u"%,lu", L"%'llu", Conversion::Uint64}});
}

// Widths and zero padding around grouped numbers: pad characters are never
// grouped, and a negative number is padded with blanks (no '0' for those).
TEST(PrintDecimalDifferential, GroupedWithWidthAgreesWithSwprintf) {
  const GroupingLocale Locale;
  ASSERT_TRUE(Locale.Loaded()) << "en_US.UTF-8 was not built into the build tree";
  std::mt19937_64 Rng(0x3A7E);
  const std::vector<UINT64> All = Values();
  for (UINT64 V : All) {
    const int Width = 1 + static_cast<int>(Rng() % 29);
    const bool Negative = static_cast<INT64>(V) < 0;
    const bool Zero = !Negative && Rng() % 2 == 0;
    const std::string Spec = (Zero ? "0" : "") + std::to_string(Width);
    const std::u16string Ours = u"%," + std::u16string(Spec.begin(), Spec.end()) + u"ld|";
    const std::wstring Glibc = L"%'" + std::wstring(Spec.begin(), Spec.end()) + L"lld|";
    const std::u16string Expected = Theirs(Glibc.c_str(), static_cast<long long>(V));
    const auto R = printtest::Render(Ours, {V});
    ASSERT_EQ(Show(R.Text), Show(Expected)) << Show(Ours) << " of 0x" << std::hex << V;
  }
}

}  // namespace
