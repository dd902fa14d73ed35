// The load options parser: words of key=value into LOGGER_OPTIONS, each
// refused word reported on the console (the rules are in driver/options.h).
#include "driver/options.h"

#include "print/console.h"

namespace {

constexpr UINTN kTextMax = 255;
constexpr UINT64 kLimitMax = 1ull << 40;
constexpr CHAR8 kNotAscii = 0x7F;  // what a character past printable ASCII becomes

// Each key in the order of KIND, and after all of them what each key's
// value must be, for the console: one text, each entry after the one
// before's NUL, so that the image relocates no pointer of theirs.
enum KIND : UINT8 { Address, Host, Facility, Capture, Limit, Keep, kKinds };
constexpr CHAR8 kKeyText[] =
    "syslog\0syslog-host\0syslog-facility\0capture\0limit\0keep\0"
    "want A.B.C.D[:PORT]\0want 1-48 characters\0want local0-7 or 0-23\0want on or off\0"
    "want a size, K or M after\0want a count\0";
constexpr bool KeyTextHoldsEachKind() {
  UINTN Entries = 0;
  for (UINTN I = 1; I + 1 < sizeof kKeyText; ++I) Entries += kKeyText[I] == '\0' && kKeyText[I - 1] != '\0';
  return Entries == 2 * kKinds && kKeyText[0] != '\0';
}
static_assert(KeyTextHoldsEachKind(), "a name and a want for each kind of key, none empty");

// The entry after Entry in kKeyText.
const CHAR8 *NextEntry(const CHAR8 *Entry) {
  while (*Entry++ != '\0') {
  }
  return Entry;
}

// A decimal number of at most Max, one digit or more, from P on.
bool Number(const CHAR8 *&P, UINT64 Max, UINT64 *Value) {
  const CHAR8 *const Start = P;
  UINT64 V = 0;
  while (*P >= '0' && *P <= '9') {
    V = V * 10 + static_cast<UINT64>(*P++ - '0');
    if (V > Max) return false;  // before it could overflow
  }
  *Value = V;
  return P != Start;
}

// Whether Text starts with Prefix; past it, else null.
const CHAR8 *After(const CHAR8 *Text, const CHAR8 *Prefix) {
  while (*Prefix != '\0')
    if (*Text++ != *Prefix++) return nullptr;
  return Text;
}

bool Is(const CHAR8 *Text, const CHAR8 *Whole) {
  const CHAR8 *const Rest = After(Text, Whole);
  return Rest != nullptr && *Rest == '\0';
}

// The value V of a key of Kind into O; false, O unchanged, when the key
// does not take it.
bool Apply(UINTN Kind, const CHAR8 *V, LOGGER_OPTIONS *O) {
  UINT64 N = 0;
  UINT8 Octets[4];
  UINTN Length = 0;
  const CHAR8 *Rest = After(V, "local");
  switch (Kind) {
    case Address:
      for (UINTN I = 0; I < 4; ++I) {
        if ((I > 0 && *V++ != '.') || !Number(V, 255, &N)) return false;
        Octets[I] = static_cast<UINT8>(N);
      }
      N = SYSLOG_DEFAULT_PORT;
      if ((*V == ':' && (!Number(++V, 65535, &N) || N == 0)) || *V != '\0') return false;
      for (UINTN I = 0; I < 4; ++I) O->SyslogAddress[I] = Octets[I];
      O->SyslogPort = static_cast<UINT16>(N);
      O->SyslogOn = TRUE;
      return true;
    case Host:
      while (V[Length] != '\0') ++Length;
      if (Length == 0 || Length > SYSLOG_HOST_MAX) return false;
      for (UINTN I = 0; I <= Length; ++I) O->SyslogHost[I] = V[I];
      return true;
    case Facility:
      if (Rest != nullptr && *Rest >= '0' && *Rest <= '7' && Rest[1] == '\0') N = 16 + (*Rest - '0');
      else if (!Number(V, 23, &N) || *V != '\0') return false;
      O->SyslogFacility = static_cast<UINT8>(N);
      return true;
    case Capture:
      if (!Is(V, "on") && !Is(V, "off")) return false;
      O->Capture = V[1] == 'n';
      return true;
    case Limit:
      if (!Number(V, kLimitMax, &N)) return false;
      if ((*V | 0x20) == 'k') N <<= 10, ++V;
      else if ((*V | 0x20) == 'm') N <<= 20, ++V;
      if (*V != '\0' || N > kLimitMax) return false;
      O->LimitBytes = N;
      return true;
    case Keep:
      if (!Number(V, 0xFFFFFFFFu, &N) || *V != '\0') return false;
      O->Keep = static_cast<UINT32>(N);
      return true;
    default: return false;
  }
}

}  // namespace

LOGGER_OPTIONS gOptions;

UINTN ParseLoadOptions(const void *Bytes, UINTN Size, LOGGER_OPTIONS *Options) {
  // The defaults: all zero but these two.
  *Options = LOGGER_OPTIONS{};
  Options->SyslogPort = SYSLOG_DEFAULT_PORT;
  Options->SyslogFacility = SYSLOG_DEFAULT_FACILITY;
  const auto *B = static_cast<const UINT8 *>(Bytes);
  const UINTN Step = B != nullptr && Size >= 2 && B[1] == 0 ? 2 : 1;  // UCS-2, or 8-bit
  // The words as 8-bit text, every separator a space.
  CHAR8 Text[kTextMax + 1];
  UINTN Length = 0;
  for (UINTN I = 0; B != nullptr && I + Step <= Size && B[I] != 0; I += Step) {
    if (Length == kTextMax) {
      while (Length > 0 && Text[Length - 1] != ' ') --Length;  // no word is read cut
      ConsoleSay("Logger options past %u characters ignored\n", kTextMax);
      break;
    }
    const CHAR8 C = static_cast<CHAR8>(B[I]);
    Text[Length++] = Step == 2 && B[I + 1] != 0            ? kNotAscii
                     : C == '\t' || C == '\r' || C == '\n' ? ' '
                     : C < ' ' || C > '~'                  ? kNotAscii
                                                           : C;
  }
  Text[Length] = '\0';

  UINTN Refused = 0;
  bool SyslogRefused = false;
  CHAR8 *P = Text;
  for (bool First = true;; First = false) {
    while (*P == ' ') ++P;
    if (*P == '\0') break;
    CHAR8 *const Word = P;
    CHAR8 *Equals = nullptr;
    const CHAR8 *Why = nullptr;
    for (; *P != ' ' && *P != '\0'; ++P) {
      if (*P == kNotAscii) *P = '?', Why = "not ASCII";
      if (*P == '=' && Equals == nullptr) Equals = P;
    }
    const CHAR8 *const Tail = P - 4;
    if (*P == ' ') *P++ = '\0';
    if (Why == nullptr && Equals == nullptr) {
      // The image's own path leads a Shell command line.
      if (First && Tail > Word && Tail[0] == '.' && (Tail[1] | 0x20) == 'e' && (Tail[2] | 0x20) == 'f' &&
          (Tail[3] | 0x20) == 'i')
        continue;
      Why = "not key=value";
    } else if (Why == nullptr) {
      *Equals = '\0';
      Why = "unknown key";
      const CHAR8 *Want = kKeyText;
      for (UINTN K = 0; K < kKinds; ++K) Want = NextEntry(Want);
      const CHAR8 *Key = kKeyText;
      for (UINTN K = 0; K < kKinds; ++K, Key = NextEntry(Key), Want = NextEntry(Want))
        if (Is(Word, Key)) Why = Apply(K, Equals + 1, Options) ? nullptr : Want;
      *Equals = '=';
      if (Why == nullptr) continue;
    }
    ++Refused;
    const bool Syslog = After(Word, "syslog") != nullptr;
    SyslogRefused = SyslogRefused || Syslog;
    ConsoleSay("Logger option %a refused: %a%a\n", Word, Why, Syslog ? "; no network log" : "");
  }
  if (SyslogRefused) {
    // Off means off: nothing of a target half given stays.
    Options->SyslogOn = FALSE;
    for (UINTN I = 0; I < 4; ++I) Options->SyslogAddress[I] = 0;
    Options->SyslogPort = SYSLOG_DEFAULT_PORT;
    Options->SyslogFacility = SYSLOG_DEFAULT_FACILITY;
    Options->SyslogHost[0] = '\0';
  }
  return Refused;
}
