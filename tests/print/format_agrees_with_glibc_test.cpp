// Generated formats checked against glibc's swprintf where the two languages
// mean the same thing: decimal and hexadecimal with a width and '0' (no '0'
// for negative numbers, which we pad with blanks before the sign), '%c' of
// ASCII, and wide text, whose padding we always put on the right.
#include <cwchar>
#include <deque>
#include <random>
#include <string>

#include "render.h"

namespace {

using printtest::Ptr;
using printtest::Show;

struct Generated {
  std::u16string Format;  // ours
  printtest::Slots Args;
  std::u16string Expected;  // glibc's rendering, piece by piece
  std::deque<std::u16string> Texts16;
  std::deque<std::wstring> Texts32;
};

std::u16string Narrow(const std::wstring &W) { return std::u16string(W.begin(), W.end()); }
std::u16string Ascii(const std::string &S) { return std::u16string(S.begin(), S.end()); }

template <typename... T>
std::u16string Theirs(const std::wstring &Format, T... Args) {
  wchar_t Out[256];
  const int N = std::swprintf(Out, 256, Format.c_str(), Args...);
  EXPECT_GE(N, 0) << "swprintf failed";
  return N < 0 ? u"" : Narrow(std::wstring(Out, static_cast<size_t>(N)));
}

class Generator {
 public:
  explicit Generator(UINT64 Seed) : Rng(Seed) {}

  Generated Next() {
    Generated G;
    const int Pieces = Pick(1, 5);
    for (int I = 0; I < Pieces; ++I) AddPiece(G);
    return G;
  }

 private:
  int Pick(int Lo, int Hi) { return std::uniform_int_distribution<int>(Lo, Hi)(Rng); }
  UINT64 Bits() { return Rng(); }

  // Limits and small numbers turn up far more often than random bits would
  // bring them.
  UINT64 Value() {
    static constexpr UINT64 Notable[] = {
        0,     1,        9, 10, 999, 1000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
        ~0ull, ~0ull - 1};
    switch (Pick(0, 3)) {
      case 0: return Notable[Pick(0, sizeof Notable / sizeof Notable[0] - 1)];
      case 1: return static_cast<UINT64>(Pick(-100000, 100000));
      case 2: return Bits() >> Pick(0, 63);
      default: return Bits();
    }
  }

  // Returns the width text, empty for none, and whether '0' leads it.
  std::string Width(bool ZeroAllowed, bool *Zero) {
    *Zero = false;
    if (Pick(0, 2) == 0) return "";
    std::string W = std::to_string(Pick(1, 29));
    if (ZeroAllowed && Pick(0, 1) == 0) {
      *Zero = true;
      return "0" + W;
    }
    return W;
  }

  void AddPiece(Generated &G) {
    bool Zero = false;
    switch (Pick(0, 6)) {
      case 0: {  // literal text
        std::u16string Text;
        for (int I = Pick(1, 4); I > 0; --I) {
          static constexpr char16_t Chars[] = u"aZ09 |-,.#\u00E9\u00FF\u2341\r";
          Text += Chars[Pick(0, sizeof Chars / sizeof Chars[0] - 2)];
        }
        G.Format += Text;
        G.Expected += Text;
        return;
      }
      case 1: {  // 64-bit signed
        const UINT64 V = Value();
        const std::string W = Width(static_cast<INT64>(V) >= 0, &Zero);
        G.Format += Ascii("%" + W + "ld");
        G.Args.push_back(V);
        G.Expected += Theirs(L"%" + std::wstring(W.begin(), W.end()) + L"lld", static_cast<long long>(V));
        return;
      }
      case 2: {  // 32-bit signed: the upper half of the slot must not matter
        const UINT64 V = Value();
        const int Low = static_cast<int>(static_cast<UINT32>(V));
        const std::string W = Width(Low >= 0, &Zero);
        G.Format += Ascii("%" + W + "d");
        G.Args.push_back(V);
        G.Expected += Theirs(L"%" + std::wstring(W.begin(), W.end()) + L"d", Low);
        return;
      }
      case 3: {  // unsigned
        const UINT64 V = Value();
        const std::string W = Width(true, &Zero);
        G.Format += Ascii("%" + W + "u");
        G.Args.push_back(V);
        G.Expected += Theirs(L"%" + std::wstring(W.begin(), W.end()) + L"llu", static_cast<unsigned long long>(V));
        return;
      }
      case 4: {  // hexadecimal, 'x' or 'X'
        const UINT64 V = Value();
        if (Pick(0, 3) == 0) {
          G.Format += u"%X";
          G.Args.push_back(V);
          G.Expected += Theirs(L"%016llX", static_cast<unsigned long long>(V));
          return;
        }
        const std::string W = Width(true, &Zero);
        G.Format += Ascii("%" + W + "x");
        G.Args.push_back(V);
        G.Expected += Theirs(L"%" + std::wstring(W.begin(), W.end()) + L"llX", static_cast<unsigned long long>(V));
        return;
      }
      case 5: {  // one ASCII character, garbage above the low 16 bits
        const UINT64 Ch = static_cast<UINT64>(Pick(0x20, 0x7E));
        G.Format += u"%c";
        G.Args.push_back((Bits() << 16) | Ch);
        G.Expected += Theirs(L"%lc", static_cast<wint_t>(Ch));
        return;
      }
      default: {  // wide text: ours pads right whatever the flags
        std::u16string &T16 = G.Texts16.emplace_back();
        std::wstring &T32 = G.Texts32.emplace_back();
        for (int I = Pick(0, 12); I > 0; --I) {
          static constexpr char16_t Chars[] = u"abcXYZ 019%\u00E9\u03A9\uFFFD";
          const char16_t C = Chars[Pick(0, sizeof Chars / sizeof Chars[0] - 2)];
          T16 += C;
          T32 += static_cast<wchar_t>(C);
        }
        const std::string W = Width(false, &Zero);
        G.Format += Ascii("%" + W + "s");
        G.Args.push_back(Ptr(T16.c_str()));
        G.Expected += Theirs(L"%-" + std::wstring(W.begin(), W.end()) + L"ls", T32.c_str());
        return;
      }
    }
  }

  std::mt19937_64 Rng;
};

TEST(PrintDifferential, AgreesWithSwprintf) {
  Generator Gen(20240611);
  for (int I = 0; I < 3000; ++I) {
    const Generated G = Gen.Next();
    SCOPED_TRACE("case " + std::to_string(I) + ", format \"" + Show(G.Format) + "\"");
    const auto Full = printtest::Render(G.Format, G.Args);
    ASSERT_EQ(Show(Full.Text), Show(G.Expected));
    ASSERT_EQ(Full.Result, G.Expected.size() + 1);
    // The same text cut at a random size is its leading part.
    const UINTN Size = static_cast<UINTN>(2 + I % (2 * G.Expected.size() + 2));
    const auto Cut = printtest::Render(G.Format, G.Args, Size);
    ASSERT_TRUE(Cut.GuardIntact);
    ASSERT_EQ(Show(Cut.Text), Show(G.Expected.substr(0, Size / 2 - 1)));
  }
}

}  // namespace
