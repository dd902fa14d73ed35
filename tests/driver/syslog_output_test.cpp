// The network output on the fake NIC: lines waiting for the address and
// then going out in order as RFC 5424 messages, the file and the console
// unchanged by it, no NIC and no address in time, tokens that fail, a full
// backlog, a line accepted at TPL_NOTIFY, the hand-off in the middle of a
// send, unload, a log on the network alone, and one order for both outputs
// when a notification writes inside a write.
#include <regex>
#include <string>
#include <vector>

#include "driver/syslog.h"
#include "logger_fixture.h"
#include "uefi/cycle_counter.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"net.log";

// A millisecond per read of the counter, from the Stall of the entry on.
UINT64 gCount;
UINT64 OneMillisecondPerRead() { return gCount += 1000; }

LOGGER_SYSLOG_TARGET Target(UINT8 Facility = LOGGER_SYSLOG_LOCAL0, const char *Host = "") {
  LOGGER_SYSLOG_TARGET T = {LOGGER_SYSLOG_TARGET_REVISION, {10, 0, 2, 2}, 0, Facility, {}};
  for (size_t I = 0; Host[I] != '\0'; ++I) T.HostName[I] = Host[I];
  return T;
}

// The counter goes back to the processor's when a test ends.
struct CounterReset {
  ~CounterReset() { gReadCycleCounter = nullptr; }
};

class SyslogOutputTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    gCount = 0;
    gReadCycleCounter = OneMillisecondPerRead;
  }
  void TearDown() override { gReadCycleCounter = nullptr; }

  const LOGGER_EX_PROTOCOL *Ex() { return Fw.InstalledExProtocol(); }
  // The driver started, the target set and a log open.
  void StartSending(const LOGGER_SYSLOG_TARGET &T = Target(), bool Nic = true) {
    if (Nic) Fw.AddNic();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Ex()->SetSyslog(&T), EFI_SUCCESS);
    ASSERT_EQ(Api()->OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(Ex()->SetEcho(LOGGER_ECHO_NONE), EFI_SUCCESS);
    Fw.Console.clear();
  }
  LOGGER_LOG_INFO Info() {
    LOGGER_LOG_INFO I{};
    UINT64 Size = sizeof I;
    EXPECT_EQ(Ex()->Query(&Size, &I), EFI_SUCCESS);
    return I;
  }
  void Ticks(int N) {
    for (int I = 0; I < N; ++I) Fw.FireTimers();
  }
  // The messages' texts, each checked against the RFC 5424 form.
  std::vector<std::string> Texts(const char *Sequence = nullptr) {
    static const std::regex kForm(R"re(<(\d+)>1 (\S+) (\S+) (\S+) - - \[meta sequenceId="(\d+)"\] (.*))re");
    std::vector<std::string> Out;
    for (const std::string &D : Fw.Datagrams) {
      std::smatch M;
      EXPECT_TRUE(std::regex_match(D, M, kForm)) << D;
      if (!M.empty()) Out.push_back(Sequence != nullptr ? M[5].str() + ":" + M[6].str() : M[6].str());
    }
    return Out;
  }
};

// Lines written before the NIC has its address wait, then go out in order;
// the policy was DHCP before the first Configure; the file and the console
// are those of the same run without a target, byte for byte.
TEST(SyslogOutputTables, LinesWaitForTheAddressThenGoOutInOrderAndTheFileIsUnchanged) {
  const CounterReset Reset;
  std::string File[2];
  std::u16string Console[2];
  for (bool Network : {true, false}) {
    SCOPED_TRACE(Network ? "with a target" : "without");
    ResetDriverState();
    gReadCycleCounter = OneMillisecondPerRead;
    Firmware F;
    F.AddNic();
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    const LOGGER_EX_PROTOCOL *X = F.InstalledExProtocol();
    const LOGGER_SYSLOG_TARGET T = Target(LOGGER_SYSLOG_LOCAL0 + 3);
    if (Network) {
      ASSERT_EQ(X->SetSyslog(&T), EFI_SUCCESS);
    }
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(X->SetPrefixes(LOGGER_PREFIX_TAG, "diag"), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("one"), EFI_SUCCESS);
    ASSERT_EQ(X->WriteFormatted(LOGGER_LINE_IMPORTANT, "two %d", 2), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("three\r\nfour\n"), EFI_SUCCESS);
    EXPECT_TRUE(F.Datagrams.empty());
    LOGGER_LOG_INFO I{};
    UINT64 Size = sizeof I;
    ASSERT_EQ(X->Query(&Size, &I), EFI_SUCCESS);
    EXPECT_EQ(I.Outputs, LOGGER_OUTPUT_FILE | (Network ? LOGGER_OUTPUT_NETWORK : 0));
    EXPECT_EQ(I.NetworkUp, 0);
    EXPECT_EQ(I.SyslogWaiting, Network ? 4u : 0u);
    EXPECT_EQ(I.SyslogPort, Network ? 514 : 0);
    // Connecting the NIC, its child, two answers of EFI_NO_MAPPING, then up.
    for (int K = 0; K < 5; ++K) F.FireTimers();
    ASSERT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    File[Network] = F.Vol(0).Files[kName];
    Console[Network] = F.Console;
    if (!Network) {
      EXPECT_TRUE(F.Datagrams.empty());
      continue;
    }
    EXPECT_EQ(F.CallCount(Fn::ConnectController), 1);
    EXPECT_TRUE(F.PolicyDhcpBeforeConfigure());
    ASSERT_EQ(F.Datagrams.size(), 4u);
    const std::regex kForm(
        R"re(<(\d+)>1 2026-12-24T05:40:0[67]\.\d{3}Z 52-54-00-12-34-56 diag - - \[meta sequenceId="(\d)"\] (.*))re");
    const char *const Want[][3] = {{"158", "1", "one"},
                                   {"157", "2", "two 2"},
                                   {"158", "3", "three"},
                                   {"158", "4", "four"}};  // local3, informational; important is notice
    for (size_t K = 0; K < 4; ++K) {
      std::smatch M;
      ASSERT_TRUE(std::regex_match(F.Datagrams[K], M, kForm)) << F.Datagrams[K];
      EXPECT_EQ(M[1], Want[K][0]);
      EXPECT_EQ(M[2], Want[K][1]);
      EXPECT_EQ(M[3], Want[K][2]);
    }
    ASSERT_EQ(X->Query(&Size, &I), EFI_SUCCESS);
    EXPECT_EQ(I.NetworkUp, 1);
    EXPECT_EQ(I.SyslogSent, 4u);
    EXPECT_EQ(I.SyslogWaiting, 0u);
    EXPECT_EQ(I.SyslogDropped, 0u);
  }
  EXPECT_EQ(File[1], "[diag] one\n[diag] two 2\n[diag] three\r\n[diag] four\n");
  EXPECT_EQ(File[1], File[0]);
  EXPECT_EQ(Console[1], Console[0]);
}

// The wall clock, in UTC from the zone the firmware gives, across the end
// of a year and a leap day, forwards and back; the nil value for a clock that cannot be
// trusted. A line written before the clock is read is stamped earlier.
TEST(SyslogOutputTables, TimestampsFromTheFirmwareClockOrNil) {
  const CounterReset Reset;
  struct Case {
    EFI_TIME Clock;
    bool GetTimeFails;
    const char *Stamp;  // the start of the second field
  };
  const Case Cases[] = {
      {{2026, 12, 24, 5, 40, 7, 0, 0, 0x07FF, 0, 0}, false, "2026-12-24T05:40:07."},
      {{2023, 12, 31, 23, 59, 59, 0, 999000000, -60, 0, 0}, false, "2023-12-31T23:00:00.00"},
      {{2024, 2, 28, 23, 59, 59, 0, 0, 120, 0, 0}, false, "2024-02-29T01:59:59."},
      {{2023, 12, 31, 23, 30, 0, 0, 0, 60, 0, 0}, false, "2024-01-01T00:30:00."},
      {{2024, 1, 1, 0, 30, 0, 0, 0, -60, 0, 0}, false, "2023-12-31T23:30:00."},
      {{2024, 3, 1, 0, 10, 0, 0, 0, -1440, 0, 0}, false, "2024-02-29T00:10:00."},
      {{1999, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false, "- "},
      {{2026, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false, "- "},
      {{2026, 4, 31, 0, 0, 0, 0, 0, 0, 0, 0}, false, "- "},
      {{2026, 12, 24, 5, 40, 7, 0, 0, 0, 0, 0}, true, "- "},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Stamp);
    ResetDriverState();
    gReadCycleCounter = OneMillisecondPerRead;
    Firmware F;
    F.Clock = C.Clock;
    if (C.GetTimeFails) F.FailAlways(Fn::GetTime, EFI_DEVICE_ERROR);
    F.AddNic(true);
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    const LOGGER_SYSLOG_TARGET T = Target();
    ASSERT_EQ(F.InstalledExProtocol()->SetSyslog(&T), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    F.FireTimers();  // the clock is read with the first look for a NIC
    ASSERT_EQ(gLoggerProtocol.WriteLog("x"), EFI_SUCCESS);
    for (int I = 0; I < 5; ++I) F.FireTimers();
    ASSERT_EQ(F.Datagrams.size(), 1u);
    const std::string &D = F.Datagrams[0];
    EXPECT_EQ(D.substr(0, 7), "<134>1 ");  // local0, informational
    EXPECT_EQ(D.compare(7, std::string(C.Stamp).size(), C.Stamp), 0) << D;
  }
}

TEST_F(SyslogOutputTest, NoNicIsToldOnceAndTheFileGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartSending(Target(), /*Nic=*/false));
  ASSERT_EQ(Api()->WriteLog("kept in the file"), EFI_SUCCESS);
  Ticks(10);
  EXPECT_EQ(Fw.Console, u"Logger syslog: no network interface (Not Found), no network log\r\n");
  ASSERT_EQ(Api()->WriteLog("still kept"), EFI_SUCCESS);
  const LOGGER_LOG_INFO I = Info();
  EXPECT_EQ(I.Outputs, LOGGER_OUTPUT_FILE);  // the file alone from then on
  EXPECT_EQ(I.NetworkUp, 0);
  EXPECT_EQ(I.SyslogDropped, 1u);  // the first, which waited
  EXPECT_EQ(I.SyslogWaiting, 0u);
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "kept in the file\nstill kept\n");
  EXPECT_TRUE(Fw.Datagrams.empty());
}

TEST_F(SyslogOutputTest, NoAddressWithinItsTimeIsToldOnce) {
  Fw.NoMappingConfigures = 1 << 30;
  ASSERT_NO_FATAL_FAILURE(StartSending());
  ASSERT_EQ(Api()->WriteLog("waits in vain"), EFI_SUCCESS);
  int Configures = 0;
  for (int I = 0; I < 20000 && Fw.Console.empty(); ++I, ++Configures) Fw.FireTimers();
  EXPECT_EQ(Fw.Console, u"Logger syslog: no address in time (No mapping), no network log\r\n");
  EXPECT_GT(Configures, 100);  // 10 ms apart, for 15 s
  const int Calls = Fw.CallCount(Fn::UdpConfigure);
  Ticks(10);
  EXPECT_EQ(Fw.CallCount(Fn::UdpConfigure), Calls);  // no more tries
  EXPECT_EQ(Info().SyslogDropped, 1u);
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "waits in vain\n");
}

// A token that ends in an error is sent again at the next tick, up to five
// sends in all; then the line is lost, and the next message says so.
TEST_F(SyslogOutputTest, FailedTokensAreSentAgainThenCountedLost) {
  Fw.TokenFailures = {{2, EFI_DEVICE_ERROR}, {4, EFI_DEVICE_ERROR}, {5, EFI_DEVICE_ERROR},
                      {6, EFI_ICMP_ERROR},   {7, EFI_DEVICE_ERROR}, {8, EFI_DEVICE_ERROR}};
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);  // up
  for (const char *T : {"a", "b", "c"}) ASSERT_EQ(Api()->WriteLog(T), EFI_SUCCESS);
  Ticks(6);
  // a; b failed once; c failed five times, lost; d tells of it.
  ASSERT_EQ(Api()->WriteLog("d"), EFI_SUCCESS);
  Ticks(1);
  EXPECT_EQ(Texts("seq"),
            (std::vector<std::string>{"1:a", "2:b", "2:b", "3:c", "3:c", "3:c", "3:c", "3:c", "4:(1 lines lost) d"}));
  const LOGGER_LOG_INFO I = Info();
  EXPECT_EQ(I.SyslogSent, 3u);
  EXPECT_EQ(I.SyslogDropped, 1u);
  EXPECT_EQ(I.SyslogWaiting, 0u);
}

// A full backlog drops the newest lines; the sequence numbers count them,
// and the first line it takes again says how many it lost before it.
TEST_F(SyslogOutputTest, AFullBacklogDropsTheNewestAndTellsTheGap) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  ASSERT_EQ(Api()->SetAutoFlush(TRUE), EFI_SUCCESS);  // the file keeps up
  const std::string Long(1000, 'x');
  constexpr UINTN kFit = SYSLOG_BACKLOG_BYTES / (16 + 1000);
  for (UINTN I = 0; I < kFit + 7; ++I) ASSERT_EQ(Api()->WriteLog(Long.c_str()), EFI_SUCCESS);
  LOGGER_LOG_INFO I = Info();
  EXPECT_EQ(I.SyslogWaiting, kFit);
  EXPECT_EQ(I.SyslogDropped, 7u);
  Ticks(20);
  ASSERT_EQ(Api()->WriteLog("after"), EFI_SUCCESS);
  Ticks(1);
  const std::vector<std::string> T = Texts("seq");
  ASSERT_EQ(T.size(), kFit + 1);
  EXPECT_EQ(T[kFit - 1], std::to_string(kFit) + ":" + Long);
  EXPECT_EQ(T[kFit], std::to_string(kFit + 8) + ":(7 lines lost) after");
  I = Info();
  EXPECT_EQ(I.SyslogSent, kFit + 1);
  EXPECT_EQ(I.SyslogDropped, 7u);
  ASSERT_EQ(Api()->CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName).size(), (kFit + 7) * 1001 + 6);  // every line in the file
}

// Sending is at TPL_CALLBACK or below (the fake ends the test otherwise): a
// line accepted at TPL_NOTIFY goes out from the timer.
TEST_F(SyslogOutputTest, ALineAcceptedAtNotifyGoesOutFromTheTimer) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);
  Fw.Tpl = TPL_NOTIFY;
  ASSERT_EQ(Api()->WriteLog("from a notification"), EFI_SUCCESS);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_TRUE(Fw.Datagrams.empty());
  Ticks(1);
  EXPECT_EQ(Texts(), std::vector<std::string>{"from a notification"});
  EXPECT_EQ(Info().SyslogSent, 1u);
}

// A writer's call sends nothing, the address up or not: the timer does. A
// tick after lines came sends a few; one after a pause sends the rest.
TEST_F(SyslogOutputTest, AWritersCallSendsNothingAndTheTimerYieldsWhileLinesCome) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);  // up
  ASSERT_EQ(Info().NetworkUp, 1);
  const int Transmits = Fw.CallCount(Fn::UdpTransmit), Signals = Fw.CallCount(Fn::SignalEvent);
  constexpr UINTN kLines = SYSLOG_BUSY_BURST * 3;
  for (UINTN I = 0; I < kLines; ++I) ASSERT_EQ(Api()->WriteLog(std::to_string(I).c_str()), EFI_SUCCESS);
  EXPECT_EQ(Fw.CallCount(Fn::UdpTransmit), Transmits);
  EXPECT_EQ(Fw.CallCount(Fn::SignalEvent), Signals);
  EXPECT_TRUE(Fw.Datagrams.empty());
  Ticks(1);
  EXPECT_EQ(Fw.Datagrams.size(), SYSLOG_BUSY_BURST);
  Ticks(1);
  EXPECT_EQ(Fw.Datagrams.size(), kLines);
  EXPECT_EQ(Info().SyslogSent, kLines);
}

// A text is claimed, copied, then marked whole: the timer sends nothing
// past a record whose writer (interrupted) has not marked it yet.
TEST_F(SyslogOutputTest, TheTimerWaitsAtARecordNotYetWhole) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);  // up
  ASSERT_EQ(Api()->WriteLog("first"), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("second"), EFI_SUCCESS);
  SYSLOG_RECORD *const Head = reinterpret_cast<SYSLOG_RECORD *>(gLogger.Syslog.Backlog +
                                                                (gLogger.Syslog.Head & (SYSLOG_BACKLOG_BYTES - 1)));
  ASSERT_EQ(Head->Whole, 1);
  Head->Whole = 0;  // as while its writer is still copying
  Ticks(3);
  EXPECT_TRUE(Fw.Datagrams.empty());
  EXPECT_EQ(Info().SyslogWaiting, 0u);  // only whole records count
  Head->Whole = 1;
  Ticks(1);
  EXPECT_EQ(Texts("seq"), (std::vector<std::string>{"1:first", "2:second"}));
}

// A text of many lines, longer than one record holds, goes in records cut
// at line starts: every line one message, in order, each counted waiting.
TEST_F(SyslogOutputTest, ALongTextOfManyLinesGoesOutLineByLine) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);  // up
  std::string Text;
  std::vector<std::string> Want;
  for (int I = 1; Text.size() <= 2 * SYSLOG_RECORD_TEXT_MAX; ++I) {
    Want.push_back(std::to_string(I) + ":line " + std::to_string(I) + " " + std::string(50, 'x'));
    Text += Want.back().substr(Want.back().find(':') + 1) + "\n";
  }
  ASSERT_EQ(Api()->WriteLog(Text.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Info().SyslogWaiting, Want.size());
  Ticks(static_cast<int>(Want.size() / SYSLOG_IDLE_BURST + 2));
  EXPECT_EQ(Texts("seq"), Want);
  EXPECT_EQ(Info().SyslogSent, Want.size());
  EXPECT_EQ(Info().SyslogWaiting, 0u);
}

// A notification that writes while a tool's WriteLog is under way, after
// each of the firmware calls it makes (a RestoreTPL runs what waited): the
// file and the network have the lines in one order.
TEST_F(SyslogOutputTest, ANotificationInsideAWriteLeavesBothOutputsInOneOrder) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);
  const size_t Before = Fw.Calls().size();
  ASSERT_EQ(Api()->WriteLog("probe"), EFI_SUCCESS);
  const size_t PerWrite = Fw.Calls().size() - Before;
  ASSERT_GE(PerWrite, 2u);
  for (size_t Nth = 1; Nth <= PerWrite; ++Nth) {
    const std::string Tool = "tool " + std::to_string(Nth), Notify = "notify " + std::to_string(Nth);
    Fw.InterruptAfter(
        Fw.Calls().size() + Nth, [&] { EXPECT_EQ(Api()->WriteLog(Notify.c_str()), EFI_SUCCESS); }, TPL_NOTIFY);
    ASSERT_EQ(Api()->WriteLog(Tool.c_str()), EFI_SUCCESS);
  }
  Ticks(20);
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  std::string Sent;
  for (const std::string &T : Texts()) Sent += T + "\n";
  EXPECT_EQ(Sent, Fw.Vol(0).Files[kName]);
  EXPECT_EQ(Texts().size(), 1u + 2u * PerWrite);
}

// What the console shows, captured, goes to the network as well as to the
// file; the driver's echo of a text does not go twice.
TEST_F(SyslogOutputTest, CapturedConsoleLinesGoToTheNetworkToo) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  ASSERT_EQ(Ex()->SetEcho(LOGGER_ECHO_ALL), EFI_SUCCESS);
  ASSERT_EQ(Ex()->SetCapture(TRUE), EFI_SUCCESS);
  ASSERT_EQ(gST->ConOut->OutputString(gST->ConOut, u"a tool's line\r\n"), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("client text"), EFI_SUCCESS);
  ASSERT_EQ(Ex()->SetCapture(FALSE), EFI_SUCCESS);
  Ticks(8);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"a tool's line", "client text"}));
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(Fw.Vol(0).Files[kName], "[console] a tool's line\nclient text\n");
}

// ExitBootServices while a datagram is with the firmware and more wait:
// the hook sends them all, then destroys the child; nothing of the network
// is called afterwards.
TEST_F(SyslogOutputTest, TheHandOffInTheMiddleOfASendSendsWhatWaitsAndDestroysTheChild) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);
  Fw.TokensCompleteAtOnce = false;
  for (const char *T : {"first", "second", "third"}) ASSERT_EQ(Api()->WriteLog(T), EFI_SUCCESS);
  Ticks(1);
  ASSERT_EQ(Fw.Datagrams.size(), 1u);  // the first is in flight
  ASSERT_TRUE(Fw.UdpChildLive());
  EXPECT_EQ(Fw.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(Fw.UdpChildLive());
  EXPECT_EQ(LastCallOf(Fw, {Fn::UdpTransmit, Fn::DestroyChild, Fn::ExitBootServices}), Fn::ExitBootServices);
  // The NIC had its time to send what it took: polls and stalls between the
  // last datagram and the child's end.
  int Polls = 0, Stalls = 0;
  for (auto It = Fw.Calls().rbegin(); It != Fw.Calls().rend() && It->Which != Fn::UdpTransmit; ++It) {
    if (It->Which == Fn::DestroyChild) Polls = Stalls = 0;
    Polls += It->Which == Fn::UdpPoll;
    Stalls += It->Which == Fn::Stall;
  }
  EXPECT_GE(Polls, static_cast<int>(SYSLOG_SETTLE_MS));
  EXPECT_GE(Stalls, static_cast<int>(SYSLOG_SETTLE_MS));
  EXPECT_EQ(FileOn(0, kName), "first\nsecond\nthird\n");
}

TEST_F(SyslogOutputTest, UnloadTearsItDown) {
  ASSERT_NO_FATAL_FAILURE(StartSending());
  Ticks(5);
  ASSERT_EQ(Api()->WriteLog("before unload"), EFI_SUCCESS);
  ASSERT_TRUE(Fw.UdpChildLive());
  ASSERT_EQ(LoggerUnload(Fw.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Texts(), std::vector<std::string>{"before unload"});
  EXPECT_FALSE(Fw.UdpChildLive());
  EXPECT_EQ(Fw.LiveEvents(), 0u);
  EXPECT_EQ(Fw.LivePoolBuffers(), 0u);
  EXPECT_EQ(Fw.BadEventUses(), 0u);
}

// With a target, a log no volume takes is the network's alone; without
// one, OpenLog fails as it did.
TEST(SyslogOutputTables, TheNetworkAloneTakesALogNoVolumeTakes) {
  const CounterReset Reset;
  for (bool WithTarget : {false, true}) {
    SCOPED_TRACE(WithTarget ? "target" : "no target");
    ResetDriverState();
    gReadCycleCounter = OneMillisecondPerRead;
    Firmware F;
    F.AddNic(true);
    ASSERT_NO_FATAL_FAILURE(StartOn(F, /*OwnVolumeWriteProtected=*/true));
    const LOGGER_SYSLOG_TARGET T = Target();
    if (WithTarget) {
      ASSERT_EQ(F.InstalledExProtocol()->SetSyslog(&T), EFI_SUCCESS);
    }
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), WithTarget ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (!WithTarget) continue;
    ASSERT_EQ(gLoggerProtocol.WriteLog("network only"), EFI_SUCCESS);
    LOGGER_LOG_INFO I{};
    UINT64 Size = sizeof I;
    ASSERT_EQ(F.InstalledExProtocol()->Query(&Size, &I), EFI_SUCCESS);
    EXPECT_EQ(I.Open, 1);
    EXPECT_EQ(I.Outputs, LOGGER_OUTPUT_NETWORK);
    EXPECT_EQ(I.VolumePath, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(I.FileName)), kName);
    EXPECT_EQ(gLoggerProtocol.OpenLog(kName), EFI_ALREADY_STARTED);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    EXPECT_EQ(gLoggerProtocol.WriteLog("closed"), EFI_NOT_READY);
    for (int K = 0; K < 5; ++K) F.FireTimers();
    ASSERT_EQ(F.Datagrams.size(), 1u);
    EXPECT_NE(F.Datagrams[0].find("] network only"), std::string::npos);
    EXPECT_TRUE(F.Vol(0).Files.empty());
  }
}

TEST_F(SyslogOutputTest, SetSyslogRefusesWhatItCannotSend) {
  ASSERT_NO_FATAL_FAILURE(Start());
  LOGGER_SYSLOG_TARGET T = Target();
  T.Revision = 2;
  EXPECT_EQ(Ex()->SetSyslog(&T), EFI_INVALID_PARAMETER);
  T = Target(24);
  EXPECT_EQ(Ex()->SetSyslog(&T), EFI_INVALID_PARAMETER);
  T = Target(LOGGER_SYSLOG_LOCAL0, "two words");
  EXPECT_EQ(Ex()->SetSyslog(&T), EFI_INVALID_PARAMETER);
  T = Target();
  for (char &C : T.HostName) C = 'h';  // no NUL within 48
  EXPECT_EQ(Ex()->SetSyslog(&T), EFI_INVALID_PARAMETER);
  Fw.Tpl = TPL_NOTIFY;
  T = Target();
  EXPECT_EQ(Ex()->SetSyslog(&T), EFI_UNSUPPORTED);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_EQ(Info().SyslogAddress[0], 0);  // none of them set a target
  Fw.FailNth(Fn::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ex()->SetSyslog(&T), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Info().SyslogAddress[0], 0);
  EXPECT_EQ(Ex()->SetSyslog(&T), EFI_SUCCESS);
  EXPECT_EQ(Info().SyslogAddress[0], 10);
  EXPECT_EQ(Ex()->SetSyslog(nullptr), EFI_SUCCESS);  // off again
  EXPECT_EQ(Info().SyslogAddress[0], 0);
}

}  // namespace
}  // namespace fake
