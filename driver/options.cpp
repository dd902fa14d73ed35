// The load options parser: words of key=value into LOGGER_OPTIONS, each
// refused word reported on the console (the rules are in driver/options.h).
#include "driver/options.h"

#include "print/console.h"

namespace {

constexpr LOGGER_OPTIONS kDefaults = {FALSE, {}, SYSLOG_DEFAULT_PORT, SYSLOG_DEFAULT_FACILITY, {}, FALSE, 0, 0};
// Longer than any word a key takes: "syslog-host=" and 48 characters.
constexpr UINTN kWordMax = 64;
constexpr UINT64 kLimitMax = 1ull << 40;

enum REASON : UINT8 {
  Taken,
  NotKeyValue,
  UnknownKey,
  BadAddress,
  BadHost,
  BadFacility,
  NotOnOff,
  BadBytes,
  BadNumber,
  NotText,
  TooLong
};
constexpr const CHAR16 *kReasons[] = {
    u"",
    u"not key=value",
    u"unknown key",
    u"not A.B.C.D or A.B.C.D:PORT (port 1-65535)",
    u"not 1-48 printable characters",
    u"not local0-local7 or 0-23",
    u"not on or off",
    u"not a number of bytes (K or M may follow) up to 1T",
    u"not a number up to 4294967295",
    u"not printable ASCII",
    u"too long",
};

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

// Whether Word is Key and '=', with *Value past it.
bool KeyIs(const CHAR8 *Word, const CHAR8 *Key, const CHAR8 **Value) {
  while (*Key != '\0')
    if (*Word++ != *Key++) return false;
  *Value = Word + 1;
  return *Word == '=';
}

bool Same(const CHAR8 *A, const CHAR8 *B) {
  while (*A != '\0' && *A == *B) ++A, ++B;
  return *A == *B;
}

REASON Address(const CHAR8 *P, LOGGER_OPTIONS *O) {
  UINT64 V = 0;
  for (UINTN I = 0; I < 4; ++I) {
    if ((I > 0 && *P++ != '.') || !Number(P, 255, &V)) return BadAddress;
    O->SyslogAddress[I] = static_cast<UINT8>(V);
  }
  V = SYSLOG_DEFAULT_PORT;
  if (*P == ':' && (!Number(++P, 65535, &V) || V == 0)) return BadAddress;
  O->SyslogPort = static_cast<UINT16>(V);
  O->SyslogOn = TRUE;
  return *P == '\0' ? Taken : BadAddress;
}

// One printable word into O; why it was refused, else Taken.
REASON Apply(const CHAR8 *Word, LOGGER_OPTIONS *O) {
  const CHAR8 *V = nullptr;
  UINT64 N = 0;
  if (KeyIs(Word, "syslog", &V)) return Address(V, O);
  if (KeyIs(Word, "syslog-host", &V)) {
    UINTN Length = 0;
    while (V[Length] != '\0') ++Length;
    if (Length == 0 || Length > SYSLOG_HOST_MAX) return BadHost;
    for (UINTN I = 0; I <= Length; ++I) O->SyslogHost[I] = V[I];
    return Taken;
  }
  if (KeyIs(Word, "syslog-facility", &V)) {
    if (V[0] == 'l' && V[1] == 'o' && V[2] == 'c' && V[3] == 'a' && V[4] == 'l' && V[5] >= '0' && V[5] <= '7' &&
        V[6] == '\0')
      N = 16 + static_cast<UINT64>(V[5] - '0');
    else if (!Number(V, 23, &N) || *V != '\0') return BadFacility;
    O->SyslogFacility = static_cast<UINT8>(N);
    return Taken;
  }
  if (KeyIs(Word, "capture", &V)) {
    if (!Same(V, "on") && !Same(V, "off")) return NotOnOff;
    O->Capture = V[1] == 'n';
    return Taken;
  }
  if (KeyIs(Word, "limit", &V)) {
    if (!Number(V, kLimitMax, &N)) return BadBytes;
    if (*V == 'K' || *V == 'k') N <<= 10, ++V;
    else if (*V == 'M' || *V == 'm') N <<= 20, ++V;
    if (*V != '\0' || N > kLimitMax) return BadBytes;
    O->LimitBytes = N;
    return Taken;
  }
  if (KeyIs(Word, "keep", &V)) {
    if (!Number(V, 0xFFFFFFFFu, &N) || *V != '\0') return BadNumber;
    O->Keep = static_cast<UINT32>(N);
    return Taken;
  }
  for (; *Word != '\0'; ++Word)
    if (*Word == '=') return UnknownKey;
  return NotKeyValue;
}

bool IsSpace(CHAR16 C) { return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n'; }

// The image's own path, first on a Shell command line.
bool IsImagePath(const CHAR8 *Word, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I)
    if (Word[I] == '=') return false;
  return Length > 4 && Word[Length - 4] == '.' && (Word[Length - 3] | 0x20) == 'e' &&
         (Word[Length - 2] | 0x20) == 'f' && (Word[Length - 1] | 0x20) == 'i';
}

}  // namespace

LOGGER_OPTIONS gOptions = kDefaults;

UINTN ParseLoadOptions(const void *Bytes, UINTN Size, LOGGER_OPTIONS *Options) {
  *Options = kDefaults;
  const auto *B = static_cast<const UINT8 *>(Bytes);
  if (B == nullptr) Size = 0;
  const bool Wide = Size >= 2 && B[1] == 0;
  UINTN End = Wide ? Size / 2 : Size;
  const auto At = [B, Wide](UINTN I) -> CHAR16 {
    return Wide ? static_cast<CHAR16>(B[2 * I] | (B[2 * I + 1] << 8)) : static_cast<CHAR16>(B[I]);
  };
  for (UINTN I = 0; I < End; ++I)
    if (At(I) == 0) End = I;

  UINTN Refused = 0;
  bool SyslogRefused = false;
  for (UINTN I = 0, Words = 0; I < End; ++Words) {
    while (I < End && IsSpace(At(I))) ++I;
    if (I == End) break;
    CHAR8 Word[kWordMax + 1];
    CHAR16 Shown[kWordMax + 1];
    UINTN Length = 0;
    bool Printable = true;
    for (; I < End && !IsSpace(At(I)); ++I, ++Length) {
      const CHAR16 C = At(I);
      const bool Plain = C > 0x20 && C < 0x7F;
      Printable = Printable && Plain;
      if (Length < kWordMax) Word[Length] = static_cast<CHAR8>(C), Shown[Length] = Plain ? C : u'?';
    }
    const UINTN Kept = Length < kWordMax ? Length : kWordMax;
    Word[Kept] = '\0';
    Shown[Kept] = u'\0';
    if (Words == 0 && Printable && Length <= kWordMax && IsImagePath(Word, Length)) continue;
    // A refused word changes nothing: it is applied to a copy.
    LOGGER_OPTIONS Next = *Options;
    const REASON Why = !Printable ? NotText : Length > kWordMax ? TooLong : Apply(Word, &Next);
    if (Why == Taken) {
      *Options = Next;
      continue;
    }
    ++Refused;
    const bool Syslog = Word[0] == 's' && Word[1] == 'y' && Word[2] == 's' && Word[3] == 'l' && Word[4] == 'o' &&
                        Word[5] == 'g';
    SyslogRefused = SyslogRefused || Syslog;
    ConsolePrint(u"Logger option %s refused: %s%s\n", Shown, kReasons[Why], Syslog ? u"; no network log" : u"");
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
