// Test helpers: render a format into a guarded buffer and compare with a
// table of expected texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "print/print.h"

namespace printtest {

using Slots = std::vector<UINT64>;
inline UINT64 Ptr(const void *P) { return reinterpret_cast<UINT64>(P); }

constexpr UINTN MAX_SLOTS = 12;
constexpr UINT8 GUARD = 0xA5;
constexpr UINTN GUARD_BYTES = 64;

struct Rendered {
  std::u16string Text;  // the Result - 1 characters before the final NUL
  UINTN Result;
  bool NulAtEnd;     // Buffer[Result - 1] is NUL
  bool GuardIntact;  // nothing written at or past BufferSize
  bool Untouched;    // nothing written at all
};

// Every slot is passed, used or not, so a case can never read past its
// arguments; unused ones are zero.
inline Rendered Render(const std::u16string &Format, const Slots &Args, UINTN BufferSize = 640) {
  EXPECT_LE(Args.size(), MAX_SLOTS);
  Slots S(Args);
  S.resize(MAX_SLOTS, 0);
  std::vector<CHAR16> Storage((BufferSize + GUARD_BYTES + 1) / 2);
  auto *Bytes = reinterpret_cast<UINT8 *>(Storage.data());
  const UINTN Total = Storage.size() * 2;
  std::memset(Bytes, GUARD, Total);
  Rendered R{};
  R.Result = FormatTo(Storage.data(), BufferSize, Format.c_str(), S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], S[8],
                      S[9], S[10], S[11]);
  R.GuardIntact = std::all_of(Bytes + BufferSize, Bytes + Total, [](UINT8 B) { return B == GUARD; });
  R.Untouched = std::all_of(Bytes, Bytes + Total, [](UINT8 B) { return B == GUARD; });
  const UINTN N = BufferSize / 2;
  if (R.Result >= 1 && R.Result <= N) {
    R.Text.assign(Storage.data(), R.Result - 1);
    R.NulAtEnd = Storage[R.Result - 1] == 0;
  }
  return R;
}

// Readable form of a CHAR16 text for failure messages.
inline std::string Show(const std::u16string &Text) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (char16_t C : Text) {
    if (C == u'\\') {
      Out += "\\\\";
    } else if (C == u'\n') {
      Out += "\\n";
    } else if (C == u'\r') {
      Out += "\\r";
    } else if (C >= 0x20 && C < 0x7F) {
      Out += static_cast<char>(C);
    } else {
      Out += "\\u";
      for (int Shift = 12; Shift >= 0; Shift -= 4) Out += Hex[(C >> Shift) & 0xF];
    }
  }
  return Out;
}

struct Case {
  std::u16string Format;
  Slots Args;
  UINTN BufferSize;
  std::u16string Expected;
  UINTN Result;
};

inline void ExpectRenders(const std::vector<Case> &Cases) {
  for (const Case &C : Cases) {
    SCOPED_TRACE("format \"" + Show(C.Format) + "\", BufferSize " + std::to_string(C.BufferSize));
    const Rendered R = Render(C.Format, C.Args, C.BufferSize);
    EXPECT_EQ(R.Result, C.Result);
    EXPECT_EQ(Show(R.Text), Show(C.Expected));
    EXPECT_TRUE(R.NulAtEnd);
    EXPECT_TRUE(R.GuardIntact);
  }
}

}  // namespace printtest
