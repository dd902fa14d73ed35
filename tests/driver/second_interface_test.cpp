// The second interface: installed beside the first and withdrawn with it,
// formatted lines through the driver's own engine and cut at their limit,
// prefixes, echo control and the query, from every TPL a client may call
// at, with the flag free or held.
#include <cstring>
#include <functional>
#include <vector>

#include "logger_fixture.h"
#include "print/print.h"
#include "uefi/cycle_counter.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

class SecondInterfaceTest : public LoggerTest {
 protected:
  const LOGGER_EX_PROTOCOL *Ex() {
    const LOGGER_EX_PROTOCOL *P = Fw.InstalledExProtocol();
    EXPECT_NE(P, nullptr);
    return P;
  }
  std::string Flushed() {
    EXPECT_EQ(Api()->FlushLog(), EFI_SUCCESS);
    return FileOn(0, kName);
  }
  LOGGER_LOG_INFO Info() {
    LOGGER_LOG_INFO I;
    UINT64 Size = sizeof I;
    std::memset(&I, 0xA5, sizeof I);
    EXPECT_EQ(Ex()->Query(&Size, &I), EFI_SUCCESS);
    EXPECT_EQ(Size, sizeof I);
    return I;
  }
};

TEST_F(SecondInterfaceTest, InstalledOnTheSameHandleAndWithdrawnWithTheFirst) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(Fw.InstalledProtocol(), nullptr);
  EXPECT_EQ(Ex()->Revision, LOGGER_EX_PROTOCOL_REVISION);
  EXPECT_EQ(Fw.LoadedImage().Unload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Fw.InstalledProtocol(), nullptr);
  EXPECT_EQ(Fw.InstalledExProtocol(), nullptr);
}

// What the driver's engine makes of a format, rendered here directly.
std::string EFIAPI Engine(const char *Format, ...) {
  CHAR8 Line[2 * LOGGER_LINE_MAX + 8];
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Length = FormatLine(Line, LOGGER_LINE_MAX + 1, Format, &Args);
  VA_END(Args);
  return std::string(Line, Length);
}

// Each line is the engine's rendering, with the driver's line feed; and
// the few renderings a tool author relies on are what they look like.
TEST_F(SecondInterfaceTest, FormattedLinesComeFromTheEngine) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  const EFI_GUID Guid = {0x7EF3F1BC, 0x2D2B, 0x4676, {0xB6, 0x68, 0x0B, 0xD2, 0x31, 0xBE, 0x1F, 0x83}};
  const EFI_TIME Time{2026, 12, 24, 5, 40, 7, 0, 0, 0, 0, 0};
#define FORMATTED(...)                                                              \
  {                                                                                 \
    [&](auto *E) { return E->WriteFormatted(0, __VA_ARGS__); }, Engine(__VA_ARGS__) \
  }
  struct Case {
    std::function<EFI_STATUS(const LOGGER_EX_PROTOCOL *)> Write;
    std::string Line;
  };
  const Case Cases[] = {
      FORMATTED("plain \xE9 text"),
      FORMATTED("%a|%s|%c", "8-bit", u"wide\u0100", 'c'),
      FORMATTED("%d %u %x %X", -42, 42u, 0xBEEFu, 0xBEEFull),
      FORMATTED("[%5d|%-5d|%05d|%,ld]", 7, 7, 7, 1234567ll),
      FORMATTED("%9d|", 5),
      FORMATTED("%r / %r", EFI_NOT_FOUND, EFI_SUCCESS),
      FORMATTED("%g %t", &Guid, &Time),
      FORMATTED("100%%"),
  };
#undef FORMATTED
  EXPECT_EQ(Cases[1].Line, "8-bit|wide?|c");
  EXPECT_EQ(Cases[3].Line, "[    7|7|00007|1,234,567]");
  EXPECT_EQ(Cases[4].Line, "        5|");
  EXPECT_EQ(Cases[5].Line, "Not Found / Success");
  EXPECT_EQ(Cases[6].Line, "7EF3F1BC-2D2B-4676-B668-0BD231BE1F83 12/24/2026  05:40");
  std::string Expected;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Line);
    EXPECT_EQ(C.Write(Ex()), EFI_SUCCESS);
    Expected += C.Line + "\n";
    EXPECT_EQ(Flushed(), Expected);
  }
  // A line feed the format ends with is the line's own.
  EXPECT_EQ(Ex()->WriteFormatted(0, "end\n"), EFI_SUCCESS);
  EXPECT_EQ(Flushed(), Expected + "end\n");
}

TEST_F(SecondInterfaceTest, LinesPastTheLimitAreCutAndSaySo) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  const std::string Max(LOGGER_LINE_MAX, 'm'), Over(LOGGER_LINE_MAX + 1, 'o');
  const std::string A600(600, 'a'), B600(600, 'b');
  const std::string Wide = Engine("x%*a", 100000, "y");
  ASSERT_EQ(Wide.size(), LOGGER_LINE_MAX + 1u);  // the engine stopped at the room it had
  struct Case {
    const char *Name;
    std::function<EFI_STATUS(const LOGGER_EX_PROTOCOL *)> Write;
    EFI_STATUS Result;
    std::string Line;
  };
  const Case Cases[] = {
      {"exactly the limit", [&](auto *E) { return E->WriteFormatted(0, "%a", Max.c_str()); }, EFI_SUCCESS, Max},
      {"one past it", [&](auto *E) { return E->WriteFormatted(0, "%a", Over.c_str()); }, EFI_WARN_BUFFER_TOO_SMALL,
       Over.substr(0, LOGGER_LINE_MAX)},
      // A width far past the buffer renders only what fits.
      {"a huge width", [](auto *E) { return E->WriteFormatted(0, "x%*a", 100000, "y"); }, EFI_WARN_BUFFER_TOO_SMALL,
       Wide.substr(0, LOGGER_LINE_MAX)},
      {"literal text past it", [&](auto *E) { return E->WriteFormatted(0, (Over + "%d").c_str(), 1); },
       EFI_WARN_BUFFER_TOO_SMALL, Over.substr(0, LOGGER_LINE_MAX)},
      // The limit is the whole text's, its line feeds among it.
      {"two lines past it together",
       [&](auto *E) { return E->WriteFormatted(0, "%a\n%a", A600.c_str(), B600.c_str()); }, EFI_WARN_BUFFER_TOO_SMALL,
       A600 + "\n" + B600.substr(0, LOGGER_LINE_MAX - 601)},
      {"literal text two past it", [&](auto *E) { return E->WriteFormatted(0, (Over + "o").c_str()); },
       EFI_WARN_BUFFER_TOO_SMALL, Over.substr(0, LOGGER_LINE_MAX)},
  };
  std::string Expected;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(C.Write(Ex()), C.Result);
    Expected += C.Line + "\n";
    EXPECT_EQ(Flushed(), Expected);
  }
  // Refused outright: nothing to write, or flags the driver does not know.
  EXPECT_EQ(Ex()->WriteFormatted(0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ex()->WriteFormatted(0, ""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ex()->WriteFormatted(0, "%a", ""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ex()->WriteFormatted(2, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Flushed(), Expected);
}

// A counter the test moves. At entry the driver times three Stalls of a
// millisecond: they take 5000, 1000 and 3000 ticks (a Stall may last longer
// than asked, never shorter), so a millisecond is 1000 ticks.
const UINT64 kEntryReads[] = {0, 0, 5000, 5000, 6000, 6000, 9000};
size_t gReads;
UINT64 gTicks;
UINT64 TestCounter() { return gReads < std::size(kEntryReads) ? kEntryReads[gReads++] : gTicks; }

TEST_F(SecondInterfaceTest, PrefixesGoIntoTheFileOnly) {
  gReadCycleCounter = TestCounter;
  gReads = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  EXPECT_EQ(gReads, std::size(kEntryReads));
  struct Case {
    UINT32 Prefixes;
    const char *Tag;
    EFI_STATUS Result;
    const char *Prefix;  // before "text" in the file
  };
  const std::string Longest(LOGGER_TAG_MAX, 't'), Long(LOGGER_LINE_MAX, 'l');
  const std::string Huge = "huge\n" + std::string(QUEUE_BYTES, 'h');
  const Case Cases[] = {
      {0, nullptr, EFI_SUCCESS, ""},
      {LOGGER_PREFIX_TIME, nullptr, EFI_SUCCESS, "[   12.345] "},
      {LOGGER_PREFIX_TAG, "tool", EFI_SUCCESS, "[tool] "},
      {LOGGER_PREFIX_TIME | LOGGER_PREFIX_TAG, "tool", EFI_SUCCESS, "[   12.345] [tool] "},
      {LOGGER_PREFIX_TAG, Longest.c_str(), EFI_SUCCESS, nullptr},
      {LOGGER_PREFIX_TAG, "xy", EFI_SUCCESS, "[xy] "},  // nothing of the longer one before it
      // Refused, and the prefixes stay as they were.
      {LOGGER_PREFIX_TAG, nullptr, EFI_INVALID_PARAMETER, nullptr},
      {LOGGER_PREFIX_TAG, "", EFI_INVALID_PARAMETER, nullptr},
      {LOGGER_PREFIX_TAG, "t012345678901234567890123456789x", EFI_INVALID_PARAMETER, nullptr},
      {8, nullptr, EFI_INVALID_PARAMETER, nullptr},
  };
  std::string Expected, Last = "";
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Prefixes) + " " + (C.Tag != nullptr ? C.Tag : "(null)"));
    gTicks = 12345678;
    EXPECT_EQ(Ex()->SetPrefixes(C.Prefixes, C.Tag), C.Result);
    if (C.Result == EFI_SUCCESS) Last = C.Prefix != nullptr ? C.Prefix : "[" + std::string(C.Tag) + "] ";
    Fw.Console.clear();
    // Every line of a text gets the prefix, whether the text waits in the
    // queue or is too long to and goes out at once.
    ASSERT_EQ(Api()->WriteLog("text\nmore\n"), EFI_SUCCESS);
    EXPECT_EQ(Fw.Console, u"text\r\nmore\r\n");
    ASSERT_EQ(Ex()->WriteFormatted(0, "%a\n%a", Long.c_str(), "end"), EFI_WARN_BUFFER_TOO_SMALL);
    Expected += Last + "text\n" + Last + "more\n" + Last + Long.substr(0, LOGGER_LINE_MAX) + "\n";
    ASSERT_EQ(Api()->WriteLog(Huge.c_str()), EFI_SUCCESS);
    Expected += Last + "huge\n" + Last + Huge.substr(5) + "\n";
    ASSERT_EQ(Api()->WriteLog("\nlead"), EFI_SUCCESS);  // an empty first line has one too
    Expected += Last + "\n" + Last + "lead\n";
    EXPECT_EQ(Flushed(), Expected);
  }
  gReadCycleCounter = nullptr;
}

// The time prefix is the milliseconds since the driver's entry, the rate
// measured against the Stalls it made there, 3 ms at most: a counter of 3
// ticks per microsecond, not at zero when the driver starts. A Stall the
// firmware refused measured nothing, and the time stands still.
TEST(SecondInterfaceTables, TheTimePrefixCountsMillisecondsSinceTheEntry) {
  struct Case {
    bool StallRefused;
    UINT64 Milliseconds;  // since the entry, when the line is written
    const char *Prefix;
  };
  const Case Cases[] = {
      {false, 7, "[    0.007] "},
      {false, 1234567, "[ 1234.567] "},
      {false, 98765432, "[98765.432] "},
      {true, 1234567, "[    0.000] "},
  };
  constexpr UINT64 kStart = 5000000, kTicksPerMicrosecond = 3;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Prefix);
    ResetDriverState();
    Firmware F;
    gReadCycleCounter = TestCounter;
    gReads = std::size(kEntryReads);  // no scripted reads: the counter is gTicks
    gTicks = kStart;
    if (C.StallRefused) F.FailNth(Fn::Stall, 1, EFI_DEVICE_ERROR);
    // The counter runs while the Stall waits, and only then.
    NotifyWhen(
        F, [&F] { return F.Calls().back().Which == Fn::Stall; },
        [&F] {
          if (F.Calls().back().Result == EFI_SUCCESS) gTicks += kTicksPerMicrosecond * F.Stalls.back();
        });
    UINTN Waited = 0;
    F.OnCall = [&F, &Waited](const Call &Made) {
      if (Made.Which == Fn::Stall) Waited += F.Stalls.back();
    };
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    EXPECT_LE(Waited, 3000u);
    ASSERT_EQ(F.InstalledExProtocol()->SetPrefixes(LOGGER_PREFIX_TIME, nullptr), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    gTicks = kStart + kTicksPerMicrosecond * 1000 * C.Milliseconds;
    ASSERT_EQ(gLoggerProtocol.WriteLog("t"), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], std::string(C.Prefix) + "t\n");
    gReadCycleCounter = nullptr;
  }
}

// The wall clock once per log when asked: at each open, and when turned on
// with a log open by a caller that may write.
// The prefixes, the tag and the echo mode belong to one log: however it
// ends, the next tool, which may know only the first interface, writes and
// sees exactly its own texts. Auto-flush outlives the log.
TEST(SecondInterfaceTables, SettingsGoWithTheLogAutoFlushStays) {
  enum class End { CloseLog, FailedHandOff, Reset };
  for (End E : {End::CloseLog, End::FailedHandOff, End::Reset}) {
    SCOPED_TRACE(static_cast<int>(E));
    Firmware F;
    F.InstallResetNotification();
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerExProtocol.SetPrefixes(LOGGER_PREFIX_TIME | LOGGER_PREFIX_TAG | LOGGER_PREFIX_WALL_CLOCK, "first"),
              EFI_SUCCESS);
    ASSERT_EQ(gLoggerExProtocol.SetEcho(LOGGER_ECHO_NONE), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("quiet"), EFI_SUCCESS);
    switch (E) {
      case End::CloseLog: ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS); break;
      case End::FailedHandOff:
        F.FailNth(Fn::ExitBootServices, 1, EFI_INVALID_PARAMETER);
        F.FailNth(Fn::ExitBootServices, 2, EFI_INVALID_PARAMETER);
        ASSERT_EQ(F.ExitBootServices(), EFI_INVALID_PARAMETER);
        break;
      case End::Reset: F.ResetSystem(EfiResetCold); break;
    }
    EXPECT_EQ(gLogger.LogFile, nullptr);
    EXPECT_EQ(gLogger.Settings.Prefixes, 0u);
    EXPECT_EQ(gLogger.Settings.Tag[0], '\0');
    EXPECT_EQ(gLogger.Settings.EchoMode, LOGGER_ECHO_ALL);
    EXPECT_EQ(gLogger.AutoFlush, TRUE);
    if (E == End::Reset) continue;  // nothing runs after a reset
    const std::string Before = F.Vol(0).Files[kName];
    EXPECT_NE(Before.find("[first] quiet\n"), std::string::npos);
    // The next tool, first interface only: its text and echo as it wrote them.
    F.Console.clear();
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("plain"), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Before + "plain\n");  // written and flushed: auto-flush stayed
    ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Console, u"OpenLog 0\r\nplain\r\n");
  }
}

// A caller built with the revision 1 header has room for that record
// only: it gets those fields, and nothing past its room is written, however
// the record grows at its end.
TEST_F(SecondInterfaceTest, QueryFillsWhatTheCallerHasRoomFor) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->WriteLog("abc"), EFI_SUCCESS);
  const LOGGER_LOG_INFO Whole = Info();
  struct Case {
    UINT64 Room;
    EFI_STATUS Result;
    UINT64 SizeAfter;
  };
  const Case Cases[] = {
      {LOGGER_LOG_INFO_REVISION_1_SIZE - 1, EFI_BUFFER_TOO_SMALL, sizeof(LOGGER_LOG_INFO)},
      {LOGGER_LOG_INFO_REVISION_1_SIZE, EFI_SUCCESS, LOGGER_LOG_INFO_REVISION_1_SIZE},
      {sizeof(LOGGER_LOG_INFO), EFI_SUCCESS, sizeof(LOGGER_LOG_INFO)},
      {sizeof(LOGGER_LOG_INFO) + 16, EFI_SUCCESS, sizeof(LOGGER_LOG_INFO)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Room);
    std::vector<UINT8> Buffer(sizeof(LOGGER_LOG_INFO) + 32, 0xA5);
    UINT64 Size = C.Room;
    EXPECT_EQ(Ex()->Query(&Size, reinterpret_cast<LOGGER_LOG_INFO *>(Buffer.data())), C.Result);
    EXPECT_EQ(Size, C.SizeAfter);
    const size_t Filled = C.Result == EFI_SUCCESS ? C.SizeAfter : 0;
    EXPECT_EQ(std::memcmp(Buffer.data(), &Whole, Filled), 0);
    for (size_t I = Filled; I < Buffer.size(); ++I) ASSERT_EQ(Buffer[I], 0xA5) << "byte " << I;
  }
}

TEST_F(SecondInterfaceTest, WallClockLineOncePerLog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Ex()->SetPrefixes(LOGGER_PREFIX_WALL_CLOCK, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
  ASSERT_EQ(Api()->WriteLog("a"), EFI_SUCCESS);
  EXPECT_EQ(Flushed(), "wall clock: 12/24/2026  05:40\na\n");
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\na\r\n");  // the line is the log's, like a prefix
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);

  // A clock that cannot be read leaves the line out, and the log works. The
  // prefixes went with the last log.
  ASSERT_EQ(Ex()->SetPrefixes(LOGGER_PREFIX_WALL_CLOCK, nullptr), EFI_SUCCESS);
  Fw.FailNth(Fn::GetTime, Fw.CallCount(Fn::GetTime) + 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("b"), EFI_SUCCESS);
  EXPECT_EQ(Flushed(), "wall clock: 12/24/2026  05:40\na\nb\n");

  // Turned on with the log open: from TPL_NOTIFY no line, from TPL_CALLBACK
  // or below one.
  Fw.Clock.Minute = 41;
  Fw.Tpl = TPL_NOTIFY;
  EXPECT_EQ(Ex()->SetPrefixes(LOGGER_PREFIX_WALL_CLOCK, nullptr), EFI_SUCCESS);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_EQ(Flushed(), "wall clock: 12/24/2026  05:40\na\nb\n");
  EXPECT_EQ(Ex()->SetPrefixes(LOGGER_PREFIX_WALL_CLOCK, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Flushed(), "wall clock: 12/24/2026  05:40\na\nb\nwall clock: 12/24/2026  05:41\n");
  Fw.Clock.Minute = 42;
  Fw.Tpl = TPL_CALLBACK;
  EXPECT_EQ(Ex()->SetPrefixes(LOGGER_PREFIX_WALL_CLOCK, nullptr), EFI_SUCCESS);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_EQ(Flushed(),
            "wall clock: 12/24/2026  05:40\na\nb\nwall clock: 12/24/2026  05:41\nwall clock: 12/24/2026  05:42\n");
  EXPECT_EQ(Fw.CallCount(Fn::GetTime), 4);
}

TEST_F(SecondInterfaceTest, EchoModesChangeTheConsoleNeverTheFile) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  struct Case {
    UINT32 Mode;
    const char16_t *Console;  // after WriteLog "p", an ordinary and an important formatted line
  };
  const Case Cases[] = {
      {LOGGER_ECHO_ALL, u"p\r\nf\r\ni\r\n"},
      {LOGGER_ECHO_NONE, u""},
      {LOGGER_ECHO_IMPORTANT, u"i\r\n"},
  };
  std::string Expected;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Mode);
    ASSERT_EQ(Ex()->SetEcho(C.Mode), EFI_SUCCESS);
    Fw.Console.clear();
    ASSERT_EQ(Api()->WriteLog("p"), EFI_SUCCESS);
    ASSERT_EQ(Ex()->WriteFormatted(0, "f"), EFI_SUCCESS);
    ASSERT_EQ(Ex()->WriteFormatted(LOGGER_LINE_IMPORTANT, "i"), EFI_SUCCESS);
    EXPECT_EQ(Fw.Console, C.Console);
    Expected += "p\nf\ni\n";
    EXPECT_EQ(Flushed(), Expected);
  }
  // The driver's own messages are shown whatever the mode.
  ASSERT_EQ(Ex()->SetEcho(LOGGER_ECHO_NONE), EFI_SUCCESS);
  EXPECT_EQ(Ex()->SetEcho(3), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  Fw.Console.clear();
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Console, u"OpenLog 0\r\n");
}

TEST_F(SecondInterfaceTest, QueryTellsWhatTheLogIsNow) {
  ASSERT_NO_FATAL_FAILURE(Start());
  LOGGER_LOG_INFO I = Info();
  EXPECT_EQ(I.Open, 0);
  EXPECT_EQ(I.VolumePath, nullptr);
  EXPECT_EQ(I.FileName[0], 0);

  // A record of revision 1 still gets its fields; a shorter one is refused.
  UINT64 Size = LOGGER_LOG_INFO_REVISION_1_SIZE - 1;
  EXPECT_EQ(Ex()->Query(&Size, &I), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof I);
  Size = sizeof I - 1;
  EXPECT_EQ(Ex()->Query(&Size, &I), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof I - 1);
  Size = sizeof I;
  EXPECT_EQ(Ex()->Query(nullptr, &I), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ex()->Query(&Size, nullptr), EFI_INVALID_PARAMETER);

  // A bigger buffer is told the record's size.
  Size = sizeof I + 8;
  EXPECT_EQ(Ex()->Query(&Size, &I), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof I);

  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  I = Info();
  EXPECT_EQ(I.Waiting, 0u);
  EXPECT_EQ(I.Flushed, 1);  // nothing written yet
  ASSERT_EQ(Api()->WriteLog("abc"), EFI_SUCCESS);
  I = Info();
  EXPECT_EQ(I.Open, 1);
  EXPECT_EQ(I.OnOwnVolume, 1);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(I.FileName)), u"test.log");
  ASSERT_NE(I.VolumePath, nullptr);
  EXPECT_EQ(std::memcmp(I.VolumePath, Fw.Vol(0).DevicePath.data(), Fw.Vol(0).DevicePath.size()), 0);
  EXPECT_EQ(I.Written, 0u);
  EXPECT_EQ(I.Waiting, 4u);
  EXPECT_EQ(I.Flushed, 0);

  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  I = Info();
  EXPECT_EQ(I.Written, 4u);
  EXPECT_EQ(I.Waiting, 0u);
  EXPECT_EQ(I.Flushed, 1);

  // A batch that fails counts its lines as refused (a failure that is not
  // the device's: that one takes the log away).
  ASSERT_EQ(Api()->WriteLog("d\ne"), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("f"), EFI_SUCCESS);
  Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(Api()->FlushLog(), EFI_ACCESS_DENIED);
  I = Info();
  EXPECT_EQ(I.Written, 4u);
  EXPECT_EQ(I.Refused, 3u);
  EXPECT_EQ(I.Flushed, 1);
  // So does a text with no room to wait.
  Fw.Tpl = TPL_NOTIFY;
  const std::string Big(QUEUE_BYTES - 3, 'b');
  EXPECT_EQ(Api()->WriteLog(("x\ny\n" + Big).c_str()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Info().Refused, 6u);
  EXPECT_EQ(Api()->WriteLog(("\n" + Big + "abcd\n").c_str()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Info().Refused, 8u);
  Fw.Tpl = TPL_APPLICATION;
  // One written at once, its Write stopping inside its first line: both
  // its lines are refused; one whose text all landed lost only its last.
  const std::string TwoLines = "a\n" + Big + "bbb";
  Fw.ShortWrite(Fw.CallCount(Fn::Write) + 1, 1);
  EXPECT_EQ(Api()->WriteLog(TwoLines.c_str()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Info().Refused, 10u);
  Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 2, EFI_VOLUME_FULL);  // its line feed
  EXPECT_EQ(Api()->WriteLog(TwoLines.c_str()), EFI_VOLUME_FULL);
  EXPECT_EQ(Info().Refused, 11u);
  // A warning wrote it all: nothing refused.
  Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(Api()->WriteLog(TwoLines.c_str()), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(Info().Refused, 11u);
  Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(Api()->WriteLog((TwoLines + "\n").c_str()), EFI_WARN_WRITE_FAILURE);  // its own line feed too
  EXPECT_EQ(Info().Refused, 11u);
  // With a prefix, one whose first line is empty and whose first prefix
  // cannot be written: both lines refused.
  ASSERT_EQ(Ex()->SetPrefixes(LOGGER_PREFIX_TAG, "t"), EFI_SUCCESS);
  Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, EFI_VOLUME_FULL);
  EXPECT_EQ(Api()->WriteLog(("\n" + Big + "bbbb").c_str()), EFI_VOLUME_FULL);
  EXPECT_EQ(Info().Refused, 13u);
  ASSERT_EQ(Ex()->SetPrefixes(0, nullptr), EFI_SUCCESS);

  // The next open starts its own count.
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(Info().Open, 0);
  ASSERT_EQ(Api()->OpenLog(u"other.log"), EFI_SUCCESS);
  I = Info();
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(I.FileName)), u"other.log");
  EXPECT_EQ(I.Written + I.Refused + I.Waiting, 0u);

  // A name longer than the record holds is cut, and still ends.
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  for (size_t Length : {LOGGER_FILE_NAME_CHARS - 1, LOGGER_FILE_NAME_CHARS, LOGGER_FILE_NAME_CHARS + 5}) {
    SCOPED_TRACE(Length);
    const std::u16string Long(Length, u'n');
    ASSERT_EQ(Api()->OpenLog(Long.c_str()), EFI_SUCCESS);
    I = Info();
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(I.FileName), LOGGER_FILE_NAME_CHARS),
              Long.substr(0, LOGGER_FILE_NAME_CHARS - 1) + u'\0');
    ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  }
}

// A log a notification opens while the last one's Close is under way has
// had nothing written yet, and says so then and once the close is done.
TEST_F(SecondInterfaceTest, ALogOpenedWhileTheLastClosesIsFlushed) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->WriteLog("old"), EFI_SUCCESS);
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("unflushed"), EFI_SUCCESS);
  LOGGER_LOG_INFO Inside{};
  NotifyInside(Fw, Fn::Close, TPL_CALLBACK, [&] {
    ASSERT_EQ(Api()->OpenLog(u"next.log"), EFI_SUCCESS);
    Inside = Info();
  });
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Inside.FileName)), u"next.log");
  EXPECT_EQ(Inside.Flushed, 1);
  const LOGGER_LOG_INFO After = Info();
  EXPECT_EQ(After.Open, 1);
  EXPECT_EQ(After.Flushed, 1);
}

TEST_F(SecondInterfaceTest, QueryFindsAStickHeldLogThatAnEarlierToolLeftOpen) {
  ASSERT_NO_FATAL_FAILURE(StartOn(Fw, /*OwnVolumeWriteProtected=*/true));
  Fw.AddVolume(u"DOZIZE", UsbPath());
  // The earlier tool: opened, wrote and went without CloseLog.
  ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("earlier"), EFI_SUCCESS);
  // The next tool.
  EXPECT_EQ(Api()->OpenLog(u"next.log"), EFI_ALREADY_STARTED);
  const LOGGER_LOG_INFO I = Info();
  EXPECT_EQ(I.Open, 1);
  EXPECT_EQ(I.OnOwnVolume, 0);
  ASSERT_NE(I.VolumePath, nullptr);
  EXPECT_EQ(std::memcmp(I.VolumePath, Fw.Vol(1).DevicePath.data(), Fw.Vol(1).DevicePath.size()), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(I.FileName)), u"test.log");
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  ASSERT_EQ(Api()->OpenLog(u"next.log"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(1, kName), "earlier\n");
}

// Each new operation from each TPL, flag free or held by a FlushLog inside
// its Flush: only the formatted write touches the file, and it behaves as
// WriteLog (queued, never waiting); the others work at any of these TPLs.
TEST(SecondInterfaceTables, EveryNewOperationFromEveryTplWithTheFlagFreeOrHeld) {
  enum class Op { WriteFormatted, SetPrefixes, SetEcho, Query };
  const std::pair<Op, const char *> Ops[] = {{Op::WriteFormatted, "WriteFormatted"},
                                             {Op::SetPrefixes, "SetPrefixes"},
                                             {Op::SetEcho, "SetEcho"},
                                             {Op::Query, "Query"}};
  for (const auto &Entry : Ops) {
    const Op O = Entry.first;
    const char *const Name = Entry.second;
    for (EFI_TPL Tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY}) {
      for (bool Held : {false, true}) {
        if (Held && Tpl == TPL_APPLICATION) continue;
        SCOPED_TRACE(std::string(Name) + " at TPL " + std::to_string(Tpl) + (Held ? ", flag held" : ""));
        ResetDriverState();
        Firmware F;
        ASSERT_NO_FATAL_FAILURE(StartOn(F));
        const LOGGER_EX_PROTOCOL *const Ex = F.InstalledExProtocol();
        ASSERT_NE(Ex, nullptr);
        ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.WriteLog("before"), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
        F.Console.clear();

        EFI_STATUS Result = EFI_NOT_STARTED;
        std::string FileAfter;
        LOGGER_LOG_INFO I{};
        auto Call = [&] {
          UINT64 Size = sizeof I;
          switch (O) {
            case Op::WriteFormatted: Result = Ex->WriteFormatted(0, "n=%d", 5); break;
            case Op::SetPrefixes: Result = Ex->SetPrefixes(LOGGER_PREFIX_TAG, "t"); break;
            case Op::SetEcho: Result = Ex->SetEcho(LOGGER_ECHO_NONE); break;
            case Op::Query: Result = Ex->Query(&Size, &I); break;
          }
          FileAfter = F.Vol(0).Files[kName];
        };
        if (Held) {
          NotifyInside(F, Fn::Flush, Tpl, Call);
          EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
        } else {
          F.Tpl = Tpl;
          Call();
          F.Tpl = TPL_APPLICATION;
        }
        EXPECT_EQ(Result, EFI_SUCCESS);
        EXPECT_EQ(FileAfter, "before\n");  // nothing written inside the call
        EXPECT_TRUE(F.Stalls.empty());
        EXPECT_EQ(gLogger.Lock.Busy, 0);
        if (O == Op::Query) {
          EXPECT_EQ(I.Open, 1);
          EXPECT_EQ(I.Written, 7u);
        }
        ASSERT_EQ(gLoggerProtocol.WriteLog("after"), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
        const std::map<Op, std::string> Rest = {{Op::WriteFormatted, "n=5\nafter\n"},
                                                {Op::SetPrefixes, "[t] after\n"},
                                                {Op::SetEcho, "after\n"},
                                                {Op::Query, "after\n"}};
        EXPECT_EQ(F.Vol(0).Files[kName], "before\n" + Rest.at(O));
        EXPECT_EQ(F.Console, O == Op::WriteFormatted ? u"n=5\r\nafter\r\n" : O == Op::SetEcho ? u"" : u"after\r\n");
      }
    }
  }
}

}  // namespace
}  // namespace fake
