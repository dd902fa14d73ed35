// The log never fills its volume: the reserve it never takes (the last
// 1 MiB, or the last 5 % when that is smaller), the size limit a tool or
// the load options set, and rotation past it (NAME to NAME.1, the older
// ones shifted, Keep of them kept); what Query tells of both.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"
#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

std::string Numbered(int I) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "line %05d of the log", I);
  return Text;
}

// The lines of Text, each whole; false for a text not ending in a line feed.
bool WholeLines(const std::string &Text, std::vector<std::string> *Lines) {
  Lines->clear();
  size_t From = 0;
  for (size_t To; (To = Text.find('\n', From)) != std::string::npos; From = To + 1)
    Lines->push_back(Text.substr(From, To - From));
  return From == Text.size();
}

struct VOLUME_CASE {
  UINT64 Bytes;
  UINT32 Block;
  UINT64 Reserve;  // the rule's: min(1 MiB, 5 %), up to whole blocks
};
constexpr VOLUME_CASE kVolumes[] = {
    {64ull << 20, 512, 1u << 20},   // 5 % is 3.2 MiB: 1 MiB
    {4ull << 20, 512, 209920},      // 5 % is 209715.2 bytes: 410 blocks
    {4ull << 20, 4096, 212992},     // 52 clusters
    {20ull << 20, 2048, 1u << 20},  // exactly 1 MiB either way
    {1ull << 20, 512, 52736},       // a small stick: 103 blocks
};

// A tool writes with auto-flush until refused: no write takes the
// reserve, the refusal comes before any of its text is written and is
// counted, and it comes no earlier than the reserve makes it.
TEST(LogLimitTables, TheReserveHoldsWhileAToolWritesUntilRefused) {
  for (const VOLUME_CASE &C : kVolumes) {
    SCOPED_TRACE(std::to_string(C.Bytes) + " bytes in blocks of " + std::to_string(C.Block));
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    Volume &V = F.Vol(0);
    V.Bytes = C.Bytes;
    V.BlockBytes = C.Block;
    // Most of the volume taken already, so that a few hundred lines fill it.
    V.Files[u"big.bin"] = std::string(C.Bytes - C.Reserve - 20 * C.Block - 7, 'x');
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
    EXPECT_EQ(Query().Left, V.FreeBytes() - C.Reserve);
    int Written = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    for (; Written < 100000; ++Written) {
      const int Writes = F.CallCount(Fn::Write);
      Status = gLoggerProtocol.WriteLog(Numbered(Written).c_str());
      ASSERT_GE(V.FreeBytes(), C.Reserve);
      if (Status != EFI_SUCCESS) {
        EXPECT_EQ(F.CallCount(Fn::Write), Writes);  // nothing of it written
        break;
      }
    }
    EXPECT_EQ(Status, EFI_VOLUME_FULL);
    // Refused only when the next line would have taken the reserve.
    EXPECT_LT(V.FreeBytes() - C.Reserve, Numbered(0).size() + 1);
    const LOGGER_LOG_INFO Info = Query();
    EXPECT_EQ(Info.Refused, 1u);
    EXPECT_EQ(Info.Left, 20 * C.Block - V.Files[kName].size());
    EXPECT_EQ(gLoggerProtocol.WriteLog(Numbered(Written).c_str()), EFI_VOLUME_FULL);
    EXPECT_EQ(Query().Refused, 2u);
    EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    std::vector<std::string> Lines;
    ASSERT_TRUE(WholeLines(V.Files[kName], &Lines));
    ASSERT_EQ(Lines.size(), static_cast<size_t>(Written));
    for (int I = 0; I < Written; ++I) EXPECT_EQ(Lines[I], Numbered(I));
  }
}

using LogLimitTest = LoggerTest;

// A batch that only partly fits: the lines that fit are written whole, the
// rest refused and counted; the failure is the flush's to report.
TEST_F(LogLimitTest, OfAWaitingBatchTheLinesThatFitAreWrittenAndTheRestRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Volume &V = Fw.Vol(0);
  V.Files[u"big.bin"] = std::string(V.Bytes - (1u << 20) - 512, 'x');
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  std::string Want;
  for (int I = 0; I < 40; ++I) {
    ASSERT_EQ(Api()->WriteLog(Numbered(I).c_str()), EFI_SUCCESS);
    if (Want.size() + Numbered(I).size() + 1 <= 512) Want += Numbered(I) + "\n";
  }
  EXPECT_EQ(Fw.CallCount(Fn::Write), 0);
  EXPECT_EQ(Api()->FlushLog(), EFI_VOLUME_FULL);
  EXPECT_EQ(FileOn(0, kName), Want);
  EXPECT_EQ(Query().Refused, 40u - Want.size() / (Numbered(0).size() + 1));
  EXPECT_EQ(V.FreeBytes(), 1u << 20);
  EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
}

// With the limit and no rotation, a text that would pass it is refused;
// Query tells the limit and what is left before it.
TEST_F(LogLimitTest, ALimitWithoutRotationRefusesWhatWouldPassIt) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(gLoggerExProtocol.SetLogLimit(2048, 0), EFI_SUCCESS);
  ASSERT_EQ(Api()->SetAutoFlush(TRUE), EFI_SUCCESS);
  int I = 0;
  while (Api()->WriteLog(Numbered(I).c_str()) == EFI_SUCCESS) ++I;
  const size_t Line = Numbered(0).size() + 1;
  EXPECT_EQ(static_cast<size_t>(I), 2048 / Line);
  EXPECT_EQ(FileOn(0, kName).size(), I * Line);
  const LOGGER_LOG_INFO Info = Query();
  EXPECT_EQ(Info.Limit, 2048u);
  EXPECT_EQ(Info.Left, 2048 - I * Line);
  EXPECT_EQ(Info.Refused, 1u);
  EXPECT_EQ(Fw.Vol(0).Files.count(u"test.log.1"), 0u);
  // Raised, the limit lets the next text in.
  ASSERT_EQ(gLoggerExProtocol.SetLogLimit(4096, 0), EFI_SUCCESS);
  EXPECT_EQ(Api()->WriteLog("after the limit was raised"), EFI_SUCCESS);
}

struct ROTATION_CASE {
  const char16_t *Name;
  UINT32 Keep;
  bool AutoFlush;  // off: many lines in one batch, rotated inside it
};
constexpr ROTATION_CASE kRotations[] = {
    {u"test.log", 1, true}, {u"test.log", 3, true},          {u"test.log", 3, false},
    {u"test.log", 9, true}, {u"\\logs\\diag.log", 2, false},
};

// Past the limit the log is rotated: exactly Keep older files, each whole
// lines within the limit, and together with the current one the last lines
// written, in order, none lost between them.
TEST(LogLimitTables, RotationKeepsTheGivenNumberOfWholeFilesAndLosesNothingBetweenThem) {
  for (const ROTATION_CASE &C : kRotations) {
    const std::u16string Name(C.Name);
    SCOPED_TRACE(std::string(Name.begin(), Name.end()) + " keep " + std::to_string(C.Keep) +
                 (C.AutoFlush ? " auto-flush" : " batched"));
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerExProtocol.SetLogLimit(1024, C.Keep), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.OpenLog(C.Name), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(C.AutoFlush), EFI_SUCCESS);
    constexpr int kLines = 1000;
    for (int I = 0; I < kLines; ++I) ASSERT_EQ(gLoggerProtocol.WriteLog(Numbered(I).c_str()), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    std::vector<std::string> All;
    auto &Files = F.Vol(0).Files;
    EXPECT_EQ(Files.count(Name + u"." + U16(std::to_string(C.Keep + 1))), 0u);
    for (UINT32 K = C.Keep + 1; K-- > 0;) {
      const std::u16string File = K == 0 ? Name : Name + u"." + U16(std::to_string(K));
      ASSERT_EQ(Files.count(File), 1u) << K;
      EXPECT_LE(Files[File].size(), 1024u);
      std::vector<std::string> Lines;
      ASSERT_TRUE(WholeLines(Files[File], &Lines)) << K;
      All.insert(All.end(), Lines.begin(), Lines.end());
    }
    EXPECT_EQ(Files.size(), C.Keep + 1);
    ASSERT_FALSE(All.empty());
    const int First = kLines - static_cast<int>(All.size());
    for (size_t I = 0; I < All.size(); ++I) ASSERT_EQ(All[I], Numbered(First + static_cast<int>(I))) << I;
    EXPECT_EQ(F.OpenFileHandles(), 1u);  // the own root alone
    EXPECT_EQ(F.BadHandleUses(), 0u);
  }
}

// A rotation that cannot rename keeps the log and refuses the text with
// that status; one whose new file cannot be made takes the log away, as a
// failed device does.
TEST_F(LogLimitTest, ARotationThatFailsRefusesTheTextOrTakesTheLogAway) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(gLoggerExProtocol.SetLogLimit(1024, 1), EFI_SUCCESS);
  ASSERT_EQ(Api()->SetAutoFlush(TRUE), EFI_SUCCESS);
  int I = 0;
  for (; FileOn(0, kName).size() + Numbered(I).size() + 1 <= 1024; ++I)
    ASSERT_EQ(Api()->WriteLog(Numbered(I).c_str()), EFI_SUCCESS);
  Fw.FailNth(Fn::SetInfo, Fw.CallCount(Fn::SetInfo) + 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(Api()->WriteLog(Numbered(I).c_str()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Query().Open, 1);
  EXPECT_EQ(Fw.Vol(0).Files.count(u"test.log.1"), 0u);
  const std::string Before = FileOn(0, kName);

  Fw.FailNth(Fn::Open, Fw.CallCount(Fn::Open) + 3, EFI_VOLUME_FULL);  // the new file, after NAME.1's and NAME's
  EXPECT_EQ(Api()->WriteLog(Numbered(I).c_str()), EFI_VOLUME_FULL);
  EXPECT_EQ(Query().Open, 0);
  EXPECT_EQ(Query().Lost, EFI_VOLUME_FULL);
  EXPECT_EQ(FileOn(0, u"test.log.1"), Before);
  EXPECT_EQ(Api()->WriteLog("gone"), EFI_VOLUME_FULL);
  EXPECT_EQ(Api()->CloseLog(), EFI_VOLUME_FULL);
  EXPECT_EQ(Fw.OpenFileHandles(), 1u);  // the rotated file was closed before
  EXPECT_EQ(Fw.BadHandleUses(), 0u);
}

TEST_F(LogLimitTest, SetLogLimitTakesUpToNineFilesFromAnyTpl) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_GE(gLoggerExProtocol.Revision, 0x00020000u);
  EXPECT_EQ(gLoggerExProtocol.SetLogLimit(1024, 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Query().Limit, 0u);
  Fw.Tpl = TPL_NOTIFY;
  EXPECT_EQ(gLoggerExProtocol.SetLogLimit(1024, 9), EFI_SUCCESS);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_EQ(Query().Limit, 1024u);  // told with no log open too
  EXPECT_EQ(gLoggerExProtocol.SetLogLimit(0, 0), EFI_SUCCESS);
  EXPECT_EQ(Query().Limit, 0u);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Query().Left, Fw.Vol(0).FreeBytes() - (1u << 20));  // no limit: the reserve alone
  EXPECT_EQ(Fw.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(gLoggerExProtocol.SetLogLimit(4096, 1), EFI_UNSUPPORTED);
}

// limit= and keep= in the load options set the same; a keep= past nine
// keeps nine.
TEST(LogLimitTables, TheLoadOptionsSetTheLimit) {
  struct {
    const char16_t *Options;
    UINT64 Limit;
    UINT32 Keep;
  } const Cases[] = {
      {u"limit=2K keep=3", 2048, 3},
      {u"limit=1M", 1u << 20, 0},
      {u"keep=2", 0, 2},
      {u"limit=4K keep=100", 4096, 9},
  };
  for (const auto &C : Cases) {
    const std::u16string Options(C.Options);
    SCOPED_TRACE(std::string(Options.begin(), Options.end()));
    ResetDriverState();
    Firmware F;
    F.AddVolume(u"ESP", SataPath());
    F.SetImageVolume(0);
    F.LoadedImage().LoadOptions = const_cast<char16_t *>(C.Options);
    F.LoadedImage().LoadOptionsSize = static_cast<UINT32>((Options.size() + 1) * sizeof(CHAR16));
    ASSERT_EQ(StartDriver(F), EFI_SUCCESS);
    EXPECT_EQ(gLogger.LimitBytes, C.Limit);
    EXPECT_EQ(gLogger.Keep, C.Keep);
  }
}

}  // namespace
}  // namespace fake
