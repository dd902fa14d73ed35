// The console text conversion on any sequence of texts and cursor moves.
// What it is held to:
// - every line ends in its one line feed and holds at most LOGGER_LINE_MAX
//   bytes before it, of valid UTF-8 with no control character but the tab;
// - a line flagged whole is what a simple model of the console draws, and
//   one flagged cut is the model's first bytes, for texts of printable
//   ASCII with line ends and no cursor move, where the model is exact.
#include <string>
#include <vector>

#include "driver/console_text.h"
#include "fuzz_input.h"

namespace {

struct LINE {
  std::string Text;
  bool Cut;
};
std::vector<LINE> gLines;

void Collect(const CHAR8 *Line, UINTN Size, bool Cut) {
  FUZZ_CHECK(Size >= 1 && Line[Size - 1] == '\n', "a line ends in its line feed");
  FUZZ_CHECK(Size - 1 <= LOGGER_LINE_MAX, "a line holds at most LOGGER_LINE_MAX bytes");
  gLines.push_back({std::string(Line, Size - 1), Cut});
}

void CheckUtf8(const std::string &S) {
  for (size_t I = 0; I < S.size();) {
    const auto B = static_cast<unsigned char>(S[I]);
    FUZZ_CHECK(B != '\n', "one line feed, at the end");
    FUZZ_CHECK(B >= 0x20 || B == '\t', "no control character but the tab");
    FUZZ_CHECK(B != 0x7F, "no DEL");
    const size_t Len = B < 0x80 ? 1 : (B & 0xE0) == 0xC0 ? 2 : (B & 0xF0) == 0xE0 ? 3 : 0;
    FUZZ_CHECK(Len != 0 && I + Len <= S.size(), "a whole UTF-8 sequence of one to three bytes");
    UINT32 C = Len == 1 ? B : B & (Len == 2 ? 0x1F : 0x0F);
    for (size_t K = 1; K < Len; ++K) {
      const auto Next = static_cast<unsigned char>(S[I + K]);
      FUZZ_CHECK((Next & 0xC0) == 0x80, "continuation bytes");
      C = (C << 6) | (Next & 0x3F);
    }
    FUZZ_CHECK(Len == 1 || C >= (Len == 2 ? 0x80u : 0x800u), "the shortest form");
    FUZZ_CHECK(C < 0xD800 || C >= 0xE000, "no half of a surrogate pair");
    FUZZ_CHECK(C < 0x80 || C >= 0xA0, "no C1 control");
    I += Len;
  }
}

CHAR16 AnyChar(fuzzinput::Reader &In, bool Plain) {
  static constexpr CHAR16 kSpecial[] = {u'\r', u'\n', u'\b', 0x1B, u'[', u'm', u'\t', 0xFFF1, 0xD800, 0x2713, 0xE9};
  const size_t Kind = In.Pick(Plain ? 3 : 5);
  if (Kind == 0) return Plain ? (In.Pick(2) ? u'\r' : u'\n') : kSpecial[In.Pick(sizeof kSpecial / sizeof kSpecial[0])];
  if (Kind <= 2) return static_cast<CHAR16>(0x20 + In.Pick(0x5F));
  if (Kind == 3) return static_cast<CHAR16>(In.U16());
  return static_cast<CHAR16>(In.Pick(0x20));
}

// Plain texts as the console shows them: CR LF, a lone CR or a LF end a
// line; a line is cut at LOGGER_LINE_MAX characters.
std::vector<LINE> Model(const std::u16string &All) {
  std::vector<LINE> Out;
  std::string Row;
  bool Cut = false, AfterCr = false;
  for (CHAR16 C : All) {
    const bool WasCr = AfterCr;
    AfterCr = false;
    if (C == u'\r' || (C == u'\n' && !WasCr)) {
      Out.push_back({Row, Cut});
      Row.clear();
      Cut = false;
      AfterCr = C == u'\r';
    } else if (C != u'\n') {
      if (Row.size() < LOGGER_LINE_MAX) Row += static_cast<char>(C);
      else Cut = true;
    }
  }
  if (!Row.empty() || Cut) Out.push_back({Row, Cut});
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzinput::Reader In(Data, Size);
  const bool Plain = In.Pick(2) == 0;
  static CONSOLE_ROW Row;
  Row = CONSOLE_ROW{};
  gLines.clear();
  std::u16string All;
  for (int Step = 0; Step < 64 && !In.Empty(); ++Step) {
    const size_t Op = Plain ? 0 : In.Pick(4);
    if (Op <= 1) {
      std::u16string Text(1 + In.Pick(Plain ? 200 : 64), u' ');
      for (CHAR16 &C : Text) C = AnyChar(In, Plain);
      // A run past the longest line, now and then.
      if (In.Pick(8) == 0) Text += std::u16string(LOGGER_LINE_MAX - 3 + In.Pick(8), u'x');
      for (CHAR16 &C : Text)
        if (C == 0) C = u' ';
      All += Text;
      DrawConsoleText(&Row, Text.c_str(), Collect);
    } else if (Op == 2) {
      MoveConsoleCursor(&Row, In.U16() % (LOGGER_LINE_MAX + 16), In.Pick(2) == 0, Collect);
    } else {
      EndConsoleRow(&Row, Collect);
      All += u"\n";  // not a model input: only plain runs are compared
    }
  }
  EndConsoleRow(&Row, Collect);
  for (const LINE &L : gLines) CheckUtf8(L.Text);
  if (Plain) {
    const std::vector<LINE> Want = Model(All);
    FUZZ_CHECK(gLines.size() == Want.size(), "as many lines as the model");
    for (size_t I = 0; I < Want.size(); ++I) {
      FUZZ_CHECK(gLines[I].Text == Want[I].Text, "the model's text");
      FUZZ_CHECK(gLines[I].Cut == Want[I].Cut, "cut where the model cuts");
    }
  }
  return 0;
}
