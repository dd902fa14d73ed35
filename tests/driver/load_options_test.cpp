// The load options parser: every key's good and bad values, the defaults,
// the two encodings bcfg and an 8-bit tool store, a refused word's console
// line, and a refused syslog word taking the whole network target off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"
#include "fake_firmware.h"
#include "uefi/firmware.h"

namespace fake {
namespace {

// Runs the load options parser over a table of inputs and compares the whole resulting
// LOGGER_OPTIONS, the count of refused words and the console output. The table test feeds each row
// through the parser as 8-bit text and, by way of Wide, as UCS-2 without and with a closing NUL.
// The second test builds by hand the buffers a C string row cannot express, such as a null pointer
// or text behind a NUL. Both point gST at a Firmware on the stack, so that must happen before a
// parse and be undone before the Firmware goes.
struct OptionsCase {
  const char *Input;
  // The parser's return value: capture=yes limit=1G keep=-1 gives 3.
  UINTN Refused;
  bool SyslogOn;
  // Compared in rows with SyslogOn false too, so an address left behind by a target that was taken
  // off fails the row.
  UINT8 Address[4];
  UINT16 Port;
  UINT8 Facility;
  const char *Host;
  bool Capture;
  // In bytes, after the suffix is applied: 64K is 65536, and 1048576M is 2^20 times 2^20, or 2^40,
  // the largest size in the table that is accepted; 1048577M is refused.
  UINT64 Limit;
  UINT32 Keep;
  const char16_t *Console;  // what the parse printed; null: a line per refused word
};

constexpr UINT16 P = SYSLOG_DEFAULT_PORT;
// The rows follow this constant, so a changed default would pass them all; the second test
// compares the facility with a literal 16 and would catch it.
constexpr UINT8 F = SYSLOG_DEFAULT_FACILITY;

// Rows are filled by position, so a field added to OptionsCase has to go into each row at the same
// place. An input cannot hold a NUL, as the test copies it as a C string.
const OptionsCase kCases[] = {
    {"", 0, false, {}, P, F, "", false, 0, 0, u""},
    {"   \t ", 0, false, {}, P, F, "", false, 0, 0, u""},
    {"syslog=10.0.2.2", 0, true, {10, 0, 2, 2}, P, F, "", false, 0, 0, u""},
    {"syslog=192.168.1.255:6514", 0, true, {192, 168, 1, 255}, 6514, F, "", false, 0, 0, u""},
    {"syslog=1.2.3.4:65535 syslog-host=bench-07 syslog-facility=local7",
     0,
     true,
     {1, 2, 3, 4},
     65535,
     23,
     "bench-07",
     false,
     0,
     0,
     u""},
    {"syslog-facility=0 syslog=1.2.3.4", 0, true, {1, 2, 3, 4}, P, 0, "", false, 0, 0, u""},
    {"syslog-facility=23", 0, false, {}, P, 23, "", false, 0, 0, u""},
    {"syslog-host=012345678901234567890123456789012345678901234567",
     0,
     false,
     {},
     P,
     F,
     "012345678901234567890123456789012345678901234567",
     false,
     0,
     0,
     u""},
    {"  capture=on\tlimit=0 keep=0  ", 0, false, {}, P, F, "", true, 0, 0, u""},
    {"capture=on capture=off", 0, false, {}, P, F, "", false, 0, 0, u""},
    {"limit=1048576 keep=4294967295", 0, false, {}, P, F, "", false, 1048576, 4294967295u, u""},
    {"limit=64K", 0, false, {}, P, F, "", false, 65536, 0, u""},
    {"limit=3m", 0, false, {}, P, F, "", false, 3u << 20, 0, u""},
    {"limit=1048576M", 0, false, {}, P, F, "", false, 1ull << 40, 0, u""},
    // The Shell puts the image's path first; only there is it passed over.
    {"FS0:\\logger.EFI keep=3", 0, false, {}, P, F, "", false, 0, 3, u""},
    {"keep=3 logger.efi", 1, false, {}, P, F, "", false, 0, 3, u"Logger option logger.efi refused: not key=value\r\n"},

    // Refused words: the key keeps its default, the rest still counts.
    {"syslog=1.2.3",
     1,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     0,
     u"Logger option syslog=1.2.3 refused: want A.B.C.D[:PORT]; no network log\r\n"},
    {"syslog=1.2.3.256", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    {"syslog=1.2.3.4:0", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    {"syslog=1.2.3.4:65536", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    {"syslog=1.2.3.4:", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    {"syslog=1.2.3.4x", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    {"syslog=", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    {"syslog=host.example:514", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    // A bad syslog word, before or after a good target, takes it all off:
    // address, port, host and facility at their defaults.
    {"syslog-host= syslog=1.2.3.4",
     1,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     0,
     u"Logger option syslog-host= refused: want 1-48 characters; no network log\r\n"},
    {"syslog=1.2.3.4:99 syslog-host=h syslog-facility=local8 keep=2",
     1,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     2,
     u"Logger option syslog-facility=local8 refused: want local0-7 or 0-23; no network log\r\n"},
    {"syslog=1.2.3.4 syslog-facility=24", 1, false, {}, P, F, "", false, 0, 0, nullptr},
    {"syslog=1.2.3.4 syslog-port=9",
     1,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     0,
     u"Logger option syslog-port=9 refused: unknown key; no network log\r\n"},
    {"syslog=1.2.3.4 syslog-host=0123456789012345678901234567890123456789012345678",
     1,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     0,
     nullptr},
    {"capture=yes limit=1G keep=-1",
     3,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     0,
     u"Logger option capture=yes refused: want on or off\r\n"
     u"Logger option limit=1G refused: want a size, K or M after\r\n"
     u"Logger option keep=-1 refused: want a count\r\n"},
    {"limit=1048577M limit= keep=4294967296 capture=", 4, false, {}, P, F, "", false, 0, 0, nullptr},
    {"verbose=1 =x",
     2,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     0,
     u"Logger option verbose=1 refused: unknown key\r\nLogger option =x refused: unknown key\r\n"},
    {"Capture=on", 1, false, {}, P, F, "", false, 0, 0, u"Logger option Capture=on refused: unknown key\r\n"},
    {"keep=1 \x01keep=2 keep=\xe9",
     2,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     1,
     u"Logger option ?keep=2 refused: not ASCII\r\nLogger option keep=? refused: not ASCII\r\n"},
    {"syslog-host=0123456789012345678901234567890123456789012345678",
     1,
     false,
     {},
     P,
     F,
     "",
     false,
     0,
     0,
     u"Logger option syslog-host=0123456789012345678901234567890123456789012345678 refused: want 1-48 "
     u"characters; no network log\r\n"},
};

// As bcfg stores them: UCS-2, here with the NUL some tools add.
std::vector<UINT8> Wide(const std::string &S, bool Nul) {
  std::vector<UINT8> B;
  // Low byte first, so k becomes 6B 00. Taken as unsigned char, the byte E9 stays E9 00 instead of
  // turning negative where plain char is signed.
  for (unsigned char C : S) B.insert(B.end(), {C, 0});
  if (Nul) B.insert(B.end(), {0, 0});
  return B;
}

TEST(LoadOptionsTables, EachKeyInBothEncodings) {
  for (const OptionsCase &C : kCases) {
    const std::string In = C.Input;
    // Carries no closing NUL, so here the size alone tells the parser where the text ends.
    const std::vector<UINT8> Narrow(In.begin(), In.end());
    const std::vector<std::vector<UINT8>> Encodings = {Narrow, Wide(In, false), Wide(In, true)};
    for (size_t E = 0; E < Encodings.size(); ++E) {
      SCOPED_TRACE(In + (E == 0 ? " (8-bit)" : E == 1 ? " (UCS-2)" : " (UCS-2, NUL)"));
      // New for each pass, so that Console holds the output of one parse only.
      Firmware Fw;
      gST = Fw.SystemTable();
      gBS = Fw.BootServices();
      LOGGER_OPTIONS O;
      // Most rows expect zeros, which a skipped field could hold by chance; after the fill a
      // skipped port would read 0x5A5A.
      std::memset(&O, 0x5A, sizeof O);  // every field is written
      EXPECT_EQ(ParseLoadOptions(Encodings[E].data(), Encodings[E].size(), &O), C.Refused);
      EXPECT_EQ(O.SyslogOn, C.SyslogOn);
      EXPECT_EQ(std::memcmp(O.SyslogAddress, C.Address, 4), 0);
      EXPECT_EQ(O.SyslogPort, C.Port);
      EXPECT_EQ(O.SyslogFacility, C.Facility);
      // Also proves the closing NUL is written, even behind a name of the full 48 characters:
      // without it the comparison would run on into the fill.
      EXPECT_STREQ(O.SyslogHost, C.Host);
      EXPECT_EQ(O.Capture, C.Capture);
      EXPECT_EQ(O.LimitBytes, C.Limit);
      EXPECT_EQ(O.Keep, C.Keep);
      if (C.Console != nullptr) {
        EXPECT_EQ(Fw.Console, C.Console);
      } else {
        size_t Lines = 0;  // one per refused word
        // The step past each hit keeps find from returning the same one again.
        for (size_t At = 0; (At = Fw.Console.find(u"refused: ", At)) != std::u16string::npos; ++At) ++Lines;
        EXPECT_EQ(Lines, C.Refused);
      }
      gST = nullptr;
      gBS = nullptr;
    }
  }
}

// The parses below share one O, and Keep is expected as 5, 6, 0 and then 1, so a value left from
// the parse before would show.
TEST(LoadOptionsTables, NoOptionsAndWhatFollowsTheNulAreTheDefaults) {
  Firmware Fw;
  gST = Fw.SystemTable();
  LOGGER_OPTIONS O;
  std::memset(&O, 0x5A, sizeof O);
  // A null pointer has to win over the size of 40 given with it.
  EXPECT_EQ(ParseLoadOptions(nullptr, 40, &O), 0u);
  EXPECT_FALSE(O.SyslogOn);
  EXPECT_EQ(O.SyslogPort, SYSLOG_DEFAULT_PORT);
  EXPECT_EQ(O.SyslogFacility, 16);
  EXPECT_EQ(O.SyslogHost[0], '\0');
  EXPECT_EQ(std::memcmp(O.SyslogAddress, "\0\0\0\0", 4), 0);
  // Past the NUL, and a last odd byte of UCS-2, are not read as words.
  std::vector<UINT8> B = Wide("keep=5", true);
  // If read, keep=oops would be refused and the count would be 1 instead of 0.
  const std::vector<UINT8> After = Wide("keep=oops", false);
  B.insert(B.end(), After.begin(), After.end());
  // Makes the length odd: 14 bytes with the NUL, 18 behind it and this one are 33.
  B.push_back('x');
  EXPECT_EQ(ParseLoadOptions(B.data(), B.size(), &O), 0u);
  EXPECT_EQ(O.Keep, 5u);
  const char Narrow[] = "keep=6\0keep=oops";
  // The size takes in the inner NUL and the word after it, 16 bytes, and leaves out only the
  // literal's own closing NUL.
  EXPECT_EQ(ParseLoadOptions(Narrow, sizeof Narrow - 1, &O), 0u);
  EXPECT_EQ(O.Keep, 6u);
  // A UCS-2 character beyond 8 bits is refused, not narrowed into another.
  const UINT8 Beyond[] = {'k', 0, 'e', 0, 'e', 0, 'p', 0, '=', 0, '7', 0x01};
  // The last character is 0x0137; with its high byte dropped it would be the digit 7 and pass as
  // keep=7.
  EXPECT_EQ(ParseLoadOptions(Beyond, sizeof Beyond, &O), 1u);
  EXPECT_EQ(O.Keep, 0u);
  // Console was not cleared since the start, so this also shows that the three parses before
  // printed nothing.
  EXPECT_EQ(Fw.Console, u"Logger option keep=? refused: not ASCII\r\n");

  // Past 255 characters nothing is read, not even the word they cut.
  Fw.Console.clear();
  // keep=1 and the spaces take 246 characters, so the cut after 255 leaves limit=123. That would
  // parse as a good value, which is why the limit has to stay 0.
  const std::string Long = "keep=1" + std::string(240, ' ') + "limit=12345 capture=on";
  // Words past the cut are not counted as refused; the console line alone tells of them.
  EXPECT_EQ(ParseLoadOptions(Long.data(), Long.size(), &O), 0u);
  EXPECT_EQ(O.Keep, 1u);
  EXPECT_EQ(O.LimitBytes, 0u);
  EXPECT_FALSE(O.Capture);
  EXPECT_EQ(Fw.Console, u"Logger options past 255 characters ignored\r\n");
  gST = nullptr;
}

}  // namespace
}  // namespace fake
