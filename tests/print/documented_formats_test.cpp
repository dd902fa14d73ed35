// The formats the client documentation shows, rendered as WriteFormatted
// renders a line: the table of docs/client.md and the examples of the client
// header are read from those files, so neither can drift from the formatter.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "print/print.h"

#define LOGGER_CHAR16_TYPE char16_t
#include "vuvovuvu/logger_protocol.h"

namespace {

std::string FileText(const char *Path) {
  std::ifstream In(Path);
  EXPECT_TRUE(In.good()) << Path;
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// What a documented argument stands for: a slot, pointing into storage that
// outlives the rendering where it is text, a GUID or a time.
class Arguments {
 public:
  // False for a text the documentation should not hold.
  bool Add(const std::string &Text) {
    static const std::regex Guid(
        R"(\{([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\})");
    static const std::regex Time(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d))");
    static const std::regex Number(R"(-?(0x[0-9A-Fa-f]+|\d+))");
    std::smatch M;
    if (Text == "NULL") {
      Slots.push_back(0);
    } else if (Text.size() >= 3 && Text.compare(0, 2, "u\"") == 0 && Text.back() == '"') {
      const std::string Body = Text.substr(2, Text.size() - 3);
      Wide.emplace_back(Body.begin(), Body.end());
      Slots.push_back(reinterpret_cast<UINT64>(Wide.back().c_str()));
    } else if (Text.size() >= 2 && Text.front() == '"' && Text.back() == '"') {
      Narrow.push_back(Text.substr(1, Text.size() - 2));
      Slots.push_back(reinterpret_cast<UINT64>(Narrow.back().c_str()));
    } else if (std::regex_match(Text, M, Guid)) {
      EFI_GUID G{};
      G.Data1 = static_cast<UINT32>(std::stoul(M[1], nullptr, 16));
      G.Data2 = static_cast<UINT16>(std::stoul(M[2], nullptr, 16));
      G.Data3 = static_cast<UINT16>(std::stoul(M[3], nullptr, 16));
      const std::string Tail = M[4].str() + M[5].str();
      for (int I = 0; I < 8; ++I) G.Data4[I] = static_cast<UINT8>(std::stoul(Tail.substr(2 * I, 2), nullptr, 16));
      Guids.push_back(G);
      Slots.push_back(reinterpret_cast<UINT64>(&Guids.back()));
    } else if (std::regex_match(Text, M, Time)) {
      EFI_TIME T{};
      T.Year = static_cast<UINT16>(std::stoi(M[1]));
      T.Month = static_cast<UINT8>(std::stoi(M[2]));
      T.Day = static_cast<UINT8>(std::stoi(M[3]));
      T.Hour = static_cast<UINT8>(std::stoi(M[4]));
      T.Minute = static_cast<UINT8>(std::stoi(M[5]));
      T.Second = static_cast<UINT8>(std::stoi(M[6]));
      Times.push_back(T);
      Slots.push_back(reinterpret_cast<UINT64>(&Times.back()));
    } else if (std::regex_match(Text, Number)) {
      Slots.push_back(Text[0] == '-' ? static_cast<UINT64>(std::stoll(Text, nullptr, 0))
                                     : static_cast<UINT64>(std::stoull(Text, nullptr, 0)));
    } else {
      return false;
    }
    return Slots.size() <= kSlots;
  }

  // The line WriteFormatted would write, before it is cut at LOGGER_LINE_MAX.
  std::string Render(const std::string &Format) const {
    std::vector<UINT64> S(Slots);
    S.resize(kSlots, 0);  // every slot passed, so a row can never read past its own
    return Line(Format.c_str(), S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7]);
  }

 private:
  static constexpr size_t kSlots = 8;
  static std::string EFIAPI Line(const char *Format, ...) {
    constexpr UINTN kCapacity = LOGGER_LINE_MAX + 1;
    std::unique_ptr<char16_t[]> Storage(new char16_t[kCapacity + 2]);
    auto *Out = reinterpret_cast<CHAR8 *>(Storage.get());
    VA_LIST Args;
    VA_START(Args, Format);
    const UINTN Length = FormatLine(Out, kCapacity, Format, &Args);
    VA_END(Args);
    return std::string(Out, Length);
  }

  std::vector<UINT64> Slots;
  std::deque<std::string> Narrow;
  std::deque<std::u16string> Wide;
  std::deque<EFI_GUID> Guids;
  std::deque<EFI_TIME> Times;
};

struct Example {
  std::string Where, Format, Line;
  std::vector<std::string> Arguments;
};

void ExpectRendered(const std::vector<Example> &Examples) {
  for (const Example &E : Examples) {
    SCOPED_TRACE(E.Where + ": \"" + E.Format + "\"");
    Arguments A;
    for (const std::string &Text : E.Arguments) EXPECT_TRUE(A.Add(Text)) << "an argument it cannot read: " << Text;
    EXPECT_EQ(A.Render(E.Format), E.Line);
  }
}

// The rows of the table that follows the heading of the format rules.
std::vector<Example> DocTable(const std::string &Doc) {
  std::vector<Example> Rows;
  const size_t Heading = Doc.find("\n## `WriteFormatted`'s formats");
  EXPECT_NE(Heading, std::string::npos) << "docs/client.md has no section on WriteFormatted's formats";
  if (Heading == std::string::npos) return Rows;
  std::istringstream In(Doc.substr(Heading + 1));
  std::string Line;
  bool InTable = false;
  static const std::regex Code("`([^`]*)`");
  int Number = 0;
  while (std::getline(In, Line)) {
    if (Line.rfind("## ", 0) == 0 && Number++ > 0) break;  // the next section
    if (Line.rfind("|", 0) != 0) {
      if (InTable) break;
      continue;
    }
    InTable = true;
    if (Line.rfind("| format ", 0) == 0 || Line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> Cells;
    std::string Cell;
    std::istringstream Cut(Line.substr(1));
    while (std::getline(Cut, Cell, '|')) Cells.push_back(Cell);
    EXPECT_GE(Cells.size(), 3u) << Line;
    if (Cells.size() < 3) continue;
    auto Spans = [&](const std::string &C) {
      std::vector<std::string> Out;
      for (std::sregex_iterator I(C.begin(), C.end(), Code), End; I != End; ++I) Out.push_back((*I)[1]);
      return Out;
    };
    const std::vector<std::string> Format = Spans(Cells[0]), Result = Spans(Cells[2]);
    EXPECT_TRUE(Format.size() == 1 && Result.size() == 1) << "a row without one format and one line: " << Line;
    if (Format.size() != 1 || Result.size() != 1) continue;
    Rows.push_back({"docs/client.md", Format[0], Result[0], Spans(Cells[1])});
  }
  return Rows;
}

// The header's examples: "FORMAT" of ARGUMENTS gives "LINE".
std::vector<Example> HeaderExamples(const std::string &Header) {
  std::vector<Example> Examples;
  // The comment's own line breaks and leading asterisks are not the example's.
  const std::string Flat = std::regex_replace(Header, std::regex(R"(\n\s*\*\s*)"), " ");
  static const std::regex One(R"re("([^"]*)" of ((?:"[^"]*"|[^" ]+)(?:, (?:"[^"]*"|[^" ]+))*) gives "([^"]*)")re");
  static const std::regex Argument(R"re("[^"]*"|[^", ]+)re");
  for (std::sregex_iterator I(Flat.begin(), Flat.end(), One), End; I != End; ++I) {
    Example E{"logger_protocol.h", (*I)[1], (*I)[3], {}};
    const std::string Args = (*I)[2];
    for (std::sregex_iterator J(Args.begin(), Args.end(), Argument), End2; J != End2; ++J)
      E.Arguments.push_back(J->str());
    Examples.push_back(E);
  }
  return Examples;
}

TEST(DocumentedFormats, TableInClientDocRenders) {
  const std::vector<Example> Rows = DocTable(FileText(CLIENT_DOC));
  // Far fewer rows than it has: the table was not found or not read.
  EXPECT_GE(Rows.size(), 30u);
  ExpectRendered(Rows);
}

TEST(DocumentedFormats, HeaderExamplesRender) {
  const std::vector<Example> Examples = HeaderExamples(FileText(CLIENT_HEADER));
  EXPECT_GE(Examples.size(), 8u);
  ExpectRendered(Examples);
}

}  // namespace
