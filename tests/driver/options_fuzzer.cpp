// The load options parser on any bytes. What it is held to:
// - the record is one the outputs can trust: a facility of 0..23, a host
//   name of printable ASCII ending in its NUL, a port for a target that is
//   on, a limit of at most 1 TiB;
// - one console line per refused word, and one for options cut short;
// - the same text as 8-bit bytes or as UCS-2 gives the same record, count
//   and console;
// - the record written back as words parses to itself, with nothing refused.
#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"
#include "fuzz_input.h"
#include "uefi/firmware.h"

namespace {

struct PARSED {
  LOGGER_OPTIONS Options;
  UINTN Refused;
  std::u16string Console;
};

// The parser's one firmware call is the console's: a console alone, far
// faster than the whole fake firmware.
std::u16string gConsole;
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Text) {
  gConsole += Text;
  return EFI_SUCCESS;
}
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL gConOut = {nullptr, OutputString, nullptr, nullptr, nullptr,
                                           nullptr, nullptr,      nullptr, nullptr, nullptr};
EFI_SYSTEM_TABLE gTable = {};

PARSED Parse(const void *Bytes, size_t Size) {
  gTable.ConOut = &gConOut;
  gST = &gTable;
  gConsole.clear();
  PARSED R{};
  std::memset(&R.Options, 0xA5, sizeof R.Options);
  R.Refused = ParseLoadOptions(Bytes, Size, &R.Options);
  R.Console = gConsole;
  gST = nullptr;
  return R;
}

bool SameRecord(const LOGGER_OPTIONS &A, const LOGGER_OPTIONS &B) {
  return A.SyslogOn == B.SyslogOn && (!A.SyslogOn || std::memcmp(A.SyslogAddress, B.SyslogAddress, 4) == 0) &&
         A.SyslogPort == B.SyslogPort && A.SyslogFacility == B.SyslogFacility &&
         std::strcmp(A.SyslogHost, B.SyslogHost) == 0 && A.Capture == B.Capture && A.LimitBytes == B.LimitBytes &&
         A.Keep == B.Keep;
}

std::string Words(const LOGGER_OPTIONS &O) {
  std::string S;
  if (O.SyslogOn)
    S += "syslog=" + std::to_string(O.SyslogAddress[0]) + "." + std::to_string(O.SyslogAddress[1]) + "." +
         std::to_string(O.SyslogAddress[2]) + "." + std::to_string(O.SyslogAddress[3]) + ":" +
         std::to_string(O.SyslogPort) + " ";
  if (O.SyslogHost[0] != '\0') S += std::string("syslog-host=") + O.SyslogHost + " ";
  S += "syslog-facility=" + std::to_string(O.SyslogFacility) + (O.Capture ? " capture=on" : " capture=off");
  S += " limit=" + std::to_string(O.LimitBytes) + " keep=" + std::to_string(O.Keep);
  return S;
}

size_t Lines(const std::u16string &S) {
  size_t N = 0;
  for (size_t At = S.find(u"\r\n"); At != std::u16string::npos; At = S.find(u"\r\n", At + 2)) ++N;
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const PARSED R = Parse(Data, Size);
  const LOGGER_OPTIONS &O = R.Options;
  FUZZ_CHECK(O.SyslogFacility <= 23, "facility out of range");
  FUZZ_CHECK(!O.SyslogOn || O.SyslogPort != 0, "a target without a port");
  FUZZ_CHECK(O.LimitBytes <= (1ull << 40), "limit past 1 TiB");
  FUZZ_CHECK(O.SyslogOn == FALSE || O.SyslogOn == TRUE, "SyslogOn not a BOOLEAN");
  FUZZ_CHECK(O.Capture == FALSE || O.Capture == TRUE, "Capture not a BOOLEAN");
  size_t Host = 0;
  while (Host <= SYSLOG_HOST_MAX && O.SyslogHost[Host] != '\0') {
    FUZZ_CHECK(O.SyslogHost[Host] > 0x20 && O.SyslogHost[Host] < 0x7F, "host name not printable");
    ++Host;
  }
  FUZZ_CHECK(Host <= SYSLOG_HOST_MAX, "host name without its NUL");
  const bool Cut = R.Console.find(u"Logger options past 255 characters ignored\r\n") != std::u16string::npos;
  FUZZ_CHECK(Lines(R.Console) == R.Refused + (Cut ? 1 : 0), "not one console line per refused word");

  // 8-bit input that is not read as UCS-2 reads the same widened.
  const bool Narrow = !(Size >= 2 && Data[1] == 0);
  if (Narrow) {
    std::vector<uint8_t> Wide;
    for (size_t I = 0; I < Size; ++I) Wide.insert(Wide.end(), {Data[I], 0});
    const PARSED W = Parse(Wide.data(), Wide.size());
    FUZZ_CHECK(SameRecord(W.Options, O) && W.Refused == R.Refused && W.Console == R.Console,
               "UCS-2 parses otherwise than 8-bit");
  }

  const std::string Back = Words(O);
  const PARSED Again = Parse(Back.data(), Back.size());
  FUZZ_CHECK(Again.Refused == 0 && SameRecord(Again.Options, O), "the record written back parses otherwise");
  return 0;
}
