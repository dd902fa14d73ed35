// Console text to log lines: line ends, UTF-8, dropped controls and escape
// sequences, cut lines and rows redrawn in place, as a table of what
// programs hand the console and the lines the log gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/console_text.h"

namespace {

struct LINE {
  std::string Text;  // without its line feed
  bool Cut;
  bool operator==(const LINE &O) const { return Text == O.Text && Cut == O.Cut; }
};
std::vector<LINE> gLines;

void Collect(const CHAR8 *Line, UINTN Size, bool Cut) {
  ASSERT_GE(Size, 1u);
  ASSERT_EQ(Line[Size - 1], '\n');
  gLines.push_back({std::string(Line, Size - 1), Cut});
}

// One call of the console: a text, or the cursor put at a column of this
// row (Same) or of another.
struct STEP {
  std::u16string Text;
  int Column = -1;
  bool Same = true;
};
STEP At(int Column, bool Same = true) { return {u"", Column, Same}; }

struct CASE {
  const char *Name;
  std::vector<STEP> Steps;
  std::vector<LINE> Lines;  // after the row is ended
};

std::vector<LINE> Draw(const std::vector<STEP> &Steps) {
  static CONSOLE_ROW Row;
  Row = CONSOLE_ROW{};
  gLines.clear();
  for (const STEP &S : Steps) {
    if (S.Column >= 0) MoveConsoleCursor(&Row, static_cast<UINTN>(S.Column), S.Same, Collect);
    else DrawConsoleText(&Row, S.Text.c_str(), Collect);
  }
  EndConsoleRow(&Row, Collect);
  return gLines;
}

void PrintTo(const LINE &L, std::ostream *Os) { *Os << (L.Cut ? "cut " : "") << '"' << L.Text << '"'; }

std::u16string Repeat(char16_t C, size_t N) { return std::u16string(N, C); }

const std::vector<CASE> &Cases() {
  static const std::vector<CASE> Table = {
      {"crlf_ends_one_line", {{u"one\r\ntwo\r\n"}}, {{"one", false}, {"two", false}}},
      {"lone_cr_and_lone_lf_end_a_line",
       {{u"a\rb\nc\r\r\nd"}},
       {{"a", false}, {"b", false}, {"c", false}, {"", false}, {"d", false}}},
      {"cr_and_lf_in_two_calls_end_one", {{u"left\r"}, {u"\nright\r\n"}}, {{"left", false}, {"right", false}}},
      {"blank_lines_stay", {{u"\r\n\r\nx\r\n"}}, {{"", false}, {"", false}, {"x", false}}},
      {"text_without_a_line_end_is_one_line", {{u"Shell> "}, {u"ls"}}, {{"Shell> ls", false}}},
      {"ascii_unchanged_utf8_past_it",
       {{u"a~\u00e9\u07ff\u0800\u2713\uffff\r\n"}},
       {{"a~\xc3\xa9\xdf\xbf\xe0\xa0\x80\xe2\x9c\x93\xef\xbf\xbf", false}}},
      {"half_a_surrogate_pair_is_a_question_mark", {{u"x\xd800y\xdfffz\r\n"}}, {{"x?y?z", false}}},
      {"controls_dropped_tab_kept",
       {{u"a\x01\x07"
         u"b\tc\x7f\x85\xfeff\xfff1\xfff2"
         u"d\r\n"}},
       {{"ab\tcd", false}}},
      {"escape_sequences_dropped",
       {{u"\x1b[1;33mwarn\x1b[0m \x1b"
         u"cx\x1b[12;1Hy\r\n"}},
       {{"warn xy", false}}},
      {"escape_sequence_across_calls", {{u"a\x1b["}, {u"2J"}, {u"b\r\n"}}, {{"ab", false}}},
      {"backspace_overwrites", {{u"abc\b\bX\r\n"}}, {{"aXc", false}}},
      {"backspace_at_column_zero_stays", {{u"\b\bab\r\n"}}, {{"ab", false}}},
      // The Shell's startup countdown: five texts, each drawn at column 0 of
      // the same row, then the line end.
      {"countdown_redrawn_in_place",
       {At(0),
        {u"Press ESC in 5 seconds"},
        At(0),
        {u"Press ESC in 4 seconds"},
        At(0),
        {u"Press ESC in 3 seconds"},
        At(0),
        {u"Press ESC in 1 seconds"},
        {u"\r\n"}},
       {{"Press ESC in 1 seconds", false}}},
      {"redraw_keeps_what_is_not_overdrawn", {{u"progress 10%"}, At(9), {u"5"}, {u"\r\n"}}, {{"progress 50%", false}}},
      {"cursor_past_the_text_leaves_blanks", {{u"ab"}, At(5), {u"c\r\n"}}, {{"ab   c", false}}},
      {"another_row_starts_a_line", {{u"top"}, At(7, false), {u"below\r\n"}}, {{"top", false}, {"below", false}}},
      {"another_row_with_nothing_drawn_adds_no_line",
       {{u"x\r\n"}, At(3, false), {u"y\r\n"}},
       {{"x", false}, {"y", false}}},
      {"cr_then_cursor_home_then_lf_ends_one_line", {{u"a\r"}, At(0), {u"\nb"}}, {{"a", false}, {"b", false}}},
      {"cr_then_cursor_away_then_lf_ends_another",
       {{u"a\r"}, At(2), {u"\nb"}},
       {{"a", false}, {"", false}, {"b", false}}},
      {"longest_line_whole", {{Repeat(u'x', LOGGER_LINE_MAX) + u"\r\n"}}, {{std::string(LOGGER_LINE_MAX, 'x'), false}}},
      {"line_past_the_longest_cut",
       {{Repeat(u'x', LOGGER_LINE_MAX + 1) + u"\r\nnext\r\n"}},
       {{std::string(LOGGER_LINE_MAX, 'x'), true}, {"next", false}}},
      {"cut_by_utf8_bytes_never_inside_a_character",
       {{Repeat(u'\u2713', LOGGER_LINE_MAX / 3 + 1) + u"\r\n"}},
       {{[] {
           std::string S;
           for (int I = 0; I < LOGGER_LINE_MAX / 3; ++I) S += "\xe2\x9c\x93";
           return S;
         }(),
         true}}},
      {"cursor_past_the_longest_cuts", {At(LOGGER_LINE_MAX + 5), {u"z\r\n"}}, {{"", true}}},
      {"row_ended_unfinished", {{u"last words"}}, {{"last words", false}}},
      {"nothing_drawn_no_line", {{u""}, At(4)}, {}},
  };
  return Table;
}

class ConsoleTextTables : public ::testing::TestWithParam<CASE> {};

TEST_P(ConsoleTextTables, LinesAsTheLogGetsThem) { EXPECT_EQ(Draw(GetParam().Steps), GetParam().Lines); }

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleTextTables, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CASE> &I) { return std::string(I.param.Name); });

}  // namespace
