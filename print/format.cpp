// The console formatter. This file is built twice, for the host tests and
// for the driver image, so it leans on nothing but the compiler: no library,
// no heap, no static state, no firmware. Conversions may re-enter FormatV through
// FormatTo, so everything a call works on lives on its own stack.
//
// The loops that touch each character are written to test as little as they
// can per character; the widening of 8-bit text that every WriteLog echo and
// every "%a" takes is in print/widen.cpp, compiled for speed. bench/ measures
// them.
#include "print/print.h"

namespace {

constexpr CHAR16 kDigits[] = u"0123456789ABCDEF";
constexpr CHAR8 kNullText8[] = "<null string>";
constexpr CHAR16 kNullText16[] = u"<null string>";

// A number never grows past the scratch text less its NUL; this also caps
// huge widths.
constexpr UINTN kNumberLimit = SCRATCH_CHARS - 1;
constexpr UINTN kWidthMax = ~UINTN{0};

// "-9,223,372,036,854,775,808" and "18,446,744,073,709,551,615": digits,
// commas and sign never reach the limit, so only the padding has to stop at
// it and no character of a number needs a bound test of its own.
constexpr UINTN kLongestNumber = 26;
static_assert(kLongestNumber <= kNumberLimit, "a number fits its text");

// Four characters per move where there are four. Only for counts already
// known, so nothing is read or written past them.
void CopyChars(CHAR16 *Dest, const CHAR16 *From, UINTN Count) {
  UINTN I = 0;
  for (; Count - I >= 4; I += 4) {
    UINT64 Four;
    __builtin_memcpy(&Four, From + I, sizeof Four);
    __builtin_memcpy(Dest + I, &Four, sizeof Four);
  }
  for (; I < Count; ++I) Dest[I] = From[I];
}

// A number built from its least significant end into the tail of Chars, so
// that digits, group commas, the sign and the padding are each simply put in
// front, and the text is in reading order when done.
struct NUMBER_TEXT {
  CHAR16 Chars[kNumberLimit];
  CHAR16 *First = Chars + kNumberLimit;

  UINTN Count() const { return static_cast<UINTN>(Chars + kNumberLimit - First); }
  void Prepend(CHAR16 C) { *--First = C; }
};

void PrependHex(NUMBER_TEXT &Number, UINT64 Value) {
  do {
    Number.Prepend(kDigits[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
}

// Value / 1000 for every UINT64: 1000 is 8 * 125, and a 61-bit value over
// 125 is exact at this reciprocal.
UINT64 ThousandthOf(UINT64 Value) {
  return static_cast<UINT64>((static_cast<unsigned __int128>(Value >> 3) * 0x20C49BA5E353F7CFull) >> 68);
}

// Three digits a turn: one wide multiplication per group instead of one per
// digit, and the group's digits come from small multiplications that do not
// wait on each other (exact below 1000). One copy for every caller.
__attribute__((noinline)) void PrependDecimal(NUMBER_TEXT &Number, UINT64 Value, bool Grouped) {
  while (Value >= 1000) {
    const UINT64 Rest = ThousandthOf(Value);
    const UINT32 Group = static_cast<UINT32>(Value - 1000 * Rest);
    const UINT32 Hundreds = (Group * 41) >> 12;
    const UINT32 Tens = (Group * 205) >> 11;
    Number.Prepend(static_cast<CHAR16>(u'0' + (Group - 10 * Tens)));
    Number.Prepend(static_cast<CHAR16>(u'0' + (Tens - 10 * Hundreds)));
    Number.Prepend(static_cast<CHAR16>(u'0' + Hundreds));
    if (Grouped) Number.Prepend(u',');
    Value = Rest;
  }
  // The leading group, a digit a turn without a leading zero.
  auto Lead = static_cast<UINT32>(Value);
  do {
    const UINT32 Tenth = (Lead * 205) >> 11;
    Number.Prepend(static_cast<CHAR16>(u'0' + (Lead - 10 * Tenth)));
    Lead = Tenth;
  } while (Lead != 0);
}

void PadTo(NUMBER_TEXT &Number, UINTN Flags, UINTN Width, CHAR16 Pad) {
  if ((Flags & FLAG_LEFT) != 0) return;
  const UINTN Limit = Width < kNumberLimit ? Width : kNumberLimit;
  while (Number.Count() < Limit) Number.Prepend(Pad);
}

void RenderHex(NUMBER_TEXT &Number, UINT64 Value, UINTN Flags, UINTN Width) {
  PrependHex(Number, Value);
  PadTo(Number, Flags, Width, (Flags & FLAG_ZERO) != 0 ? u'0' : u' ');
}

void RenderDecimal(NUMBER_TEXT &Number, UINT64 Value, UINTN Flags, UINTN Width) {
  const bool Negative = (Flags & FLAG_SIGNED) != 0 && static_cast<INT64>(Value) < 0;
  // Negating in unsigned arithmetic gives the magnitude of INT64's minimum too.
  PrependDecimal(Number, Negative ? 0 - Value : Value, (Flags & FLAG_COMMA) != 0);
  if (Negative) Number.Prepend(u'-');
  if (Width == 0) return;  // the common case: no padding to work out
  // Zeros between the sign and the digits would misread; a negative number
  // is padded with blanks in front of its sign instead.
  PadTo(Number, Flags, Width, (Flags & FLAG_ZERO) != 0 && !Negative ? u'0' : u' ');
}

// A cut keeps the least significant end: the caller asked for a field of
// Size and the low digits are the ones that tell values apart.
UINTN StoreNumber(const NUMBER_TEXT &Number, CHAR16 *Text, UINTN Size) {
  UINTN Count = Number.Count();
  const CHAR16 *From = Number.First;
  if (Size != 0 && Count >= Size) {
    From += Count - (Size - 1);
    Count = Size - 1;
  }
  CopyChars(Text, From, Count);
  Text[Count] = 0;
  return Count;
}

// Each conversion below writes at Dest, stores at most Room characters (the
// room left before the NUL's place) and returns how many it stored.
//
// The engine's numbers are at most kNumberLimit long, so the scratch text's
// Size never cuts them; the end of the output cuts them on the right.
UINTN PutNumber(CHAR16 *Dest, UINTN Room, const NUMBER_TEXT &Number) {
  const UINTN Count = Number.Count() < Room ? Number.Count() : Room;
  CopyChars(Dest, Number.First, Count);
  return Count;
}

// Writes the Count low hexadecimal digits of Value, most significant first.
// One digit a turn: a table of digit pairs would cost a kilobyte of image.
__attribute__((noinline)) CHAR16 *PutHexDigits(CHAR16 *Dest, UINT64 Value, UINTN Count) {
  for (UINTN I = Count; I > 0; --I, Value >>= 4) Dest[I - 1] = kDigits[Value & 0xF];
  return Dest + Count;
}

// With the low digit's bits set, a value below 16 has its one digit and the
// leading zeros of 0, which each processor counts its own way, are never asked.
UINTN HexDigitCount(UINT64 Value) { return (64 - static_cast<UINTN>(__builtin_clzll(Value | 0xF)) + 3) / 4; }

// Kept out of line so that the common case needs no frame for the text.
__attribute__((noinline)) UINTN PutCutHex(CHAR16 *Dest, UINTN Room, UINT64 Value, UINTN Flags, UINTN Width) {
  NUMBER_TEXT Number;
  RenderHex(Number, Value, Flags, Width);
  return PutNumber(Dest, Room, Number);
}

// Hexadecimal digits are cheap to count, so a hex number that fits is
// written straight into the output; one that does not is cut the way every
// number is.
UINTN PutHex(CHAR16 *Dest, UINTN Room, UINT64 Value, UINTN Flags, UINTN Width) {
  const UINTN DigitCount = HexDigitCount(Value);
  UINTN Count = DigitCount;
  if ((Flags & FLAG_LEFT) == 0 && Width > DigitCount) Count = Width < kNumberLimit ? Width : kNumberLimit;
  if (Count > Room) return PutCutHex(Dest, Room, Value, Flags, Width);
  const CHAR16 Pad = (Flags & FLAG_ZERO) != 0 ? u'0' : u' ';
  for (UINTN I = DigitCount; I < Count; ++I) *Dest++ = Pad;
  PutHexDigits(Dest, Value, DigitCount);
  return Count;
}

struct DIRECTIVE {
  UINTN Flags;
  UINTN Width;
  CHAR16 Letter;  // 0: the format ended inside the directive
};

UINT64 NextSlot(VA_LIST *Args) { return VA_ARG(*Args, UINT64); }
const void *NextPointer(VA_LIST *Args) { return VA_ARG(*Args, const void *); }

bool IsDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }

// Saturates rather than wraps: a width past the number limit renders the
// same at any size, while a wrapped one could come out small.
UINTN ReadWidth(CHAR16 First, const CHAR16 *&Format) {
  UINTN Width = static_cast<UINTN>(First - u'0');
  for (; IsDigit(*Format); ++Format) {
    const UINTN Digit = static_cast<UINTN>(*Format - u'0');
    if (__builtin_mul_overflow(Width, 10, &Width) || __builtin_add_overflow(Width, Digit, &Width)) Width = kWidthMax;
  }
  return Width;
}

// Format points just past the '%' and is left past the conversion letter,
// or on the NUL when the format ends first, so nothing beyond it is read.
DIRECTIVE ReadDirective(const CHAR16 *&Format, VA_LIST *Args) {
  DIRECTIVE D{0, 0, 0};
  // Every flag sorts at or below 'L' but 'l': the common "%x" takes one test.
  if (*Format > u'L' && *Format != u'l') {
    D.Letter = *Format++;
    return D;
  }
  for (;;) {
    const CHAR16 C = *Format;
    if (C == 0) return D;
    ++Format;
    if (IsDigit(C)) {
      if (C == u'0') D.Flags |= FLAG_ZERO;
      D.Width = ReadWidth(C, Format);
      continue;
    }
    switch (C) {
      case u'-': D.Flags |= FLAG_LEFT; break;
      case u'+': D.Flags |= FLAG_SIGN; break;
      case u' ': D.Flags |= FLAG_BLANK; break;
      case u',': D.Flags |= FLAG_COMMA; break;
      case u'l':
      case u'L': D.Flags |= FLAG_LONG; break;
      case u'*': D.Width = NextSlot(Args); break;
      default: D.Letter = C; return D;
    }
  }
}

// Copies characters while Keep accepts them, until Room are stored.
template <typename KEEP>
UINTN CopyWhile(CHAR16 *Dest, const CHAR16 *Src, UINTN Room, KEEP Keep) {
  UINTN Count = 0;
  for (; Count < Room; ++Count) {
    const CHAR16 C = Src[Count];
    if (!Keep(C)) break;
    Dest[Count] = C;
  }
  return Count;
}

// 8-bit text up to its NUL goes through the same loop as the echo, a line
// at a time, so the image holds one copy of it.
UINTN CopyText(CHAR16 *Dest, const CHAR8 *Text, UINTN Room) {
  UINTN Count = 0;
  for (;;) {
    Count += WidenLine(Dest + Count, Text + Count, Room - Count);
    if (Count == Room || Text[Count] == '\0') return Count;
    Dest[Count++] = u'\n';
  }
}
// No message of the driver's prints a 16-bit text: this copy is kept short
// rather than fast.
UINTN CopyText(CHAR16 *Dest, const CHAR16 *Text, UINTN Room) {
  UINTN Count = 0;
  for (; Count < Room && Text[Count] != 0; ++Count) Dest[Count] = Text[Count];
  return Count;
}

template <typename CHAR_T>
UINTN PutText(CHAR16 *Dest, UINTN Room, const CHAR_T *Text, const CHAR_T *IfNull, UINTN Width) {
  if (Text == nullptr) Text = IfNull;
  UINTN Count = CopyText(Dest, Text, Room);
  // Blanks only make up a short text to Width; a long one is not cut.
  const UINTN End = Width < Room ? Width : Room;
  for (; Count < End; ++Count) Dest[Count] = u' ';
  return Count;
}

// NUL, '%' and the line feed are the format characters that need a
// decision; every other one is copied as it stands. All three sort at or
// below '%', so one comparison settles the common case.
constexpr UINT64 kPlainBelowPercent = ((UINT64{1} << u'%') - 1) & ~UINT64{1} & ~(UINT64{1} << u'\n');
// Letters are by far the most common characters, so the test that passes
// them is the one laid out as the straight path.
bool Plain(CHAR16 C) { return __builtin_expect(C > u'%', 1) || ((kPlainBelowPercent >> C) & 1) != 0; }

// The format's plain text, two characters a turn where the room takes two
// (four a turn cost 200 more bytes of image for 5% fewer instructions).
// Each character is read only once the one before it was plain, so nothing
// past the format's NUL is read.
UINTN CopyPlain(CHAR16 *Dest, const CHAR16 *Format, UINTN Room) {
  UINTN Count = 0;
  for (; Room - Count >= 2; Count += 2) {
    if (!Plain(Format[Count])) return Count;
    Dest[Count] = Format[Count];
    if (!Plain(Format[Count + 1])) return Count + 1;
    Dest[Count + 1] = Format[Count + 1];
  }
  return Count + CopyWhile(Dest + Count, Format + Count, Room - Count, Plain);
}

// The direct renderers stop at the same end of buffer as the engine because
// they are given exactly the room that is left, RoomBytes.
//
// Numbers, 8-bit text and status names are converted inline; the rest are
// kept out of line, where they do not crowd FormatV's registers: that costs
// more code than the call does.
__attribute__((noinline)) UINTN ConvertRare(CHAR16 *Dest, UINTN Room, UINTN RoomBytes, const DIRECTIVE &D,
                                            VA_LIST *Args) {
  switch (D.Letter) {
    case u's':
    case u'S': return PutText(Dest, Room, static_cast<const CHAR16 *>(NextPointer(Args)), kNullText16, D.Width);
    case u'c':
      // A NUL goes in like any other character and is counted.
      *Dest = static_cast<CHAR16>(NextSlot(Args));
      return 1;
    case u'g': {
      const auto *Guid = static_cast<const EFI_GUID *>(NextPointer(Args));
      return Guid != nullptr ? GuidToText(Guid, Dest, RoomBytes) : 0;
    }
    case u't': {
      // A null time prints nothing, as a null GUID does.
      const auto *Time = static_cast<const EFI_TIME *>(NextPointer(Args));
      return Time != nullptr ? TimeToText(Time, Dest, RoomBytes) : 0;
    }
    default:
      // '%' and every letter without a rendering stand for themselves.
      *Dest = D.Letter;
      return 1;
  }
}

UINTN Convert(CHAR16 *Dest, UINTN Room, UINTN RoomBytes, const DIRECTIVE &D, VA_LIST *Args) {
  NUMBER_TEXT Number;
  switch (D.Letter) {
    case u'a': return PutText(Dest, Room, static_cast<const CHAR8 *>(NextPointer(Args)), kNullText8, D.Width);
    case u'x': return PutHex(Dest, Room, NextSlot(Args), D.Flags, D.Width);
    case u'X': return PutHex(Dest, Room, NextSlot(Args), D.Flags | FLAG_ZERO, 16);
    case u'd': {
      UINT64 Value = NextSlot(Args);
      if ((D.Flags & FLAG_LONG) == 0)
        Value = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(static_cast<UINT32>(Value))));
      RenderDecimal(Number, Value, D.Flags | FLAG_SIGNED, D.Width);
      return PutNumber(Dest, Room, Number);
    }
    case u'u': RenderDecimal(Number, NextSlot(Args), D.Flags, D.Width); return PutNumber(Dest, Room, Number);
    case u'r': return StatusToText(NextSlot(Args), Dest, RoomBytes);
    default: return ConvertRare(Dest, Room, RoomBytes, D, Args);
  }
}

}  // namespace

namespace {

// The statuses %r names, and their names in the same order, one after the
// other: the image keeps a byte of key and two of offset for each, not a
// record of status and pointer (which the loader would relocate too).
constexpr EFI_STATUS kNamedStatus[] = {
    EFI_SUCCESS,
    EFI_LOAD_ERROR,
    EFI_INVALID_PARAMETER,
    EFI_UNSUPPORTED,
    EFI_BAD_BUFFER_SIZE,
    EFI_BUFFER_TOO_SMALL,
    EFI_NOT_READY,
    EFI_DEVICE_ERROR,
    EFI_WRITE_PROTECTED,
    EFI_OUT_OF_RESOURCES,
    EFI_VOLUME_CORRUPTED,
    EFI_VOLUME_FULL,
    EFI_NO_MEDIA,
    EFI_MEDIA_CHANGED,
    EFI_NOT_FOUND,
    EFI_ACCESS_DENIED,
    EFI_NO_RESPONSE,
    EFI_NO_MAPPING,
    EFI_TIMEOUT,
    EFI_NOT_STARTED,
    EFI_ALREADY_STARTED,
    EFI_ABORTED,
    EFI_ICMP_ERROR,
    EFI_TFTP_ERROR,
    EFI_PROTOCOL_ERROR,
    EFI_WARN_UNKNOWN_GLYPH,
    EFI_WARN_DELETE_FAILURE,
    EFI_WARN_WRITE_FAILURE,
    EFI_WARN_BUFFER_TOO_SMALL,
};
constexpr UINTN kNamedStatuses = sizeof kNamedStatus / sizeof kNamedStatus[0];
constexpr CHAR8 kStatusNameText[] =
    "Success\0"
    "Load Error\0"
    "Invalid Parameter\0"
    "Unsupported\0"
    "Bad Buffer Size\0"
    "Buffer Too Small\0"
    "Not Ready\0"
    "Device Error\0"
    "Write Protected\0"
    "Out of Resources\0"
    "Volume Corrupt\0"
    "Volume Full\0"
    "No Media\0"
    "Media changed\0"
    "Not Found\0"
    "Access Denied\0"
    "No Response\0"
    "No mapping\0"
    "Time out\0"
    "Not started\0"
    "Already started\0"
    "Aborted\0"
    "ICMP Error\0"
    "TFTP Error\0"
    "Protocol Error\0"
    "Warning Unknown Glyph\0"
    "Warning Delete Failure\0"
    "Warning Write Failure\0"
    "Warning Buffer Too Small\0";

// A status's key: its code with the error bit on top. Only statuses whose
// code is below 0x80 have one.
constexpr bool HasStatusKey(EFI_STATUS Status) { return (Status & ~(EFI_ERROR_BIT | 0x7F)) == 0; }
constexpr UINT8 StatusKey(EFI_STATUS Status) { return static_cast<UINT8>((Status >> 56 & 0x80) | (Status & 0x7F)); }

struct STATUS_NAMES {
  UINT8 Key[kNamedStatuses];
  UINT16 At[kNamedStatuses];  // where its name starts in kStatusNameText
};
constexpr STATUS_NAMES MakeStatusNames() {
  STATUS_NAMES Names{};
  UINTN At = 0;
  for (UINTN I = 0; I < kNamedStatuses; ++I) {
    Names.Key[I] = StatusKey(kNamedStatus[I]);
    Names.At[I] = static_cast<UINT16>(At);
    while (kStatusNameText[At++] != '\0') {
    }
  }
  return Names;
}
constexpr STATUS_NAMES kStatusNames = MakeStatusNames();

// Every named status has a key of its own and a name of its own: the text
// holds exactly one non-empty name for each.
constexpr bool StatusNamesAgree() {
  UINTN Ends = 0;
  for (UINTN I = 0; I + 1 < sizeof kStatusNameText; ++I) {
    if (kStatusNameText[I] != '\0') continue;
    if (I == 0 || kStatusNameText[I - 1] == '\0') return false;
    ++Ends;
  }
  for (UINTN I = 0; I < kNamedStatuses; ++I) {
    if (!HasStatusKey(kNamedStatus[I])) return false;
    for (UINTN J = 0; J < I; ++J)
      if (kStatusNames.Key[J] == kStatusNames.Key[I]) return false;
  }
  return Ends == kNamedStatuses;
}
static_assert(StatusNamesAgree(), "one key and one name for each named status");

}  // namespace

const CHAR8 *StatusName(EFI_STATUS Status) {
  if (!HasStatusKey(Status)) return nullptr;
  const UINT8 Key = StatusKey(Status);
  for (UINTN I = 0; I < kNamedStatuses; ++I)
    if (kStatusNames.Key[I] == Key) return kStatusNameText + kStatusNames.At[I];
  return nullptr;
}

UINTN HexToText(CHAR16 *Text, UINTN Size, UINT64 Value, UINTN Flags, UINTN Width) {
  NUMBER_TEXT Number;
  RenderHex(Number, Value, Flags, Width);
  return StoreNumber(Number, Text, Size);
}

UINTN DecimalToText(CHAR16 *Text, UINTN Size, UINT64 Value, UINTN Flags, UINTN Width) {
  NUMBER_TEXT Number;
  RenderDecimal(Number, Value, Flags, Width);
  return StoreNumber(Number, Text, Size);
}

UINTN FormatV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST *Args) {
  // Below 2 bytes not even the NUL fits: store nothing, but report 1 as for
  // an empty text, so that "result - 1" stays a length for every caller.
  if (BufferSize < 2) return 1;
  if (Format[0] == 0 || BufferSize / 2 == 1) {
    Buffer[0] = 0;
    return 1;
  }
  // Last is N - 1, the place kept for the NUL; Index never passes it.
  const UINTN Last = BufferSize / 2 - 1;
  UINTN Index = 0;
  const CHAR16 *F = Format;
  while (Index < Last) {
    if (Plain(*F)) {
      const UINTN Run = CopyPlain(Buffer + Index, F, Last - Index);
      Index += Run;
      F += Run;
      if (Index == Last) break;
    }
    if (*F == 0) break;
    // What ended the run is a line feed or a '%'.
    if (*F++ == u'\n') {
      // The console wants CR LF; on the last place the LF alone is kept.
      if (Index + 1 < Last) Buffer[Index++] = u'\r';
      Buffer[Index++] = u'\n';
      continue;
    }
    const DIRECTIVE D = ReadDirective(F, Args);
    // A format that ends inside a directive ends the text there.
    if (D.Letter == 0) break;
    Index += Convert(Buffer + Index, Last - Index, BufferSize - 2 * Index, D, Args);
  }
  Buffer[Index] = 0;
  return Index + 1;
}

UINTN EFIAPI FormatTo(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Stored = FormatV(Buffer, BufferSize, Format, &Args);
  VA_END(Args);
  return Stored;
}

namespace {

// What FormatTo (Buffer, BufferSize, u"%s", Text) - 1 gives for a text of
// Length characters with no NUL among them, without a second trip through
// the engine: as much of the text as the room takes and a NUL after it,
// and nothing at all below 2 bytes.
UINTN StoreChars(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Text, UINTN Length) {
  if (BufferSize < 2) return 0;
  const UINTN Room = BufferSize / 2 - 1;
  const UINTN Count = Length < Room ? Length : Room;
  CopyChars(Buffer, Text, Count);
  Buffer[Count] = 0;
  return Count;
}

// The same for u"%a" of a NUL-terminated 8-bit text.
UINTN StoreText(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Text) {
  if (BufferSize < 2) return 0;
  const UINTN Count = CopyText(Buffer, Text, BufferSize / 2 - 1);
  Buffer[Count] = 0;
  return Count;
}

// "%0<Width>d" of a value that is never negative.
CHAR16 *PutZeroPadded(CHAR16 *Dest, UINT64 Value, UINTN Width) {
  NUMBER_TEXT Number;
  PrependDecimal(Number, Value, false);
  PadTo(Number, 0, Width, u'0');
  CopyChars(Dest, Number.First, Number.Count());
  return Dest + Number.Count();
}

constexpr UINTN kGuidChars = 36;
// Every field at its widest: "255/255/65535  255:255".
constexpr UINTN kTimeCharsMax = 22;

}  // namespace

// The text "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" makes of the
// fields, built in one pass instead of through eleven directives: no field
// has more digits than its width, so each is exactly its width of
// zero-padded digits. Data4's first two bytes and its last six read as one
// field each, most significant first.
UINTN GuidToText(const EFI_GUID *Guid, CHAR16 *Buffer, UINTN BufferSize) {
  // The engine never passes a null pointer here; a direct caller gets an
  // empty text rather than a fault.
  if (Guid == nullptr) return StoreChars(Buffer, BufferSize, u"", 0);
  UINT64 Clock = 0;
  for (UINTN I = 2; I < 8; ++I) Clock = Clock << 8 | Guid->Data4[I];
  const UINT64 Fields[] = {Guid->Data1, Guid->Data2, Guid->Data3, UINT64{Guid->Data4[0]} << 8 | Guid->Data4[1], Clock};
  constexpr UINT8 kDigitsOf[] = {8, 4, 4, 4, 12};
  CHAR16 Text[kGuidChars + 1];
  CHAR16 *Next = Text;
  for (UINTN I = 0; I < 5; ++I) {
    Next = PutHexDigits(Next, Fields[I], kDigitsOf[I]);
    *Next++ = u'-';
  }
  return StoreChars(Buffer, BufferSize, Text, kGuidChars);
}

// The text of "%02d/%02d/%04d  %02d:%02d", built in one pass. The fields
// are unsigned and narrower than 32 bits, so 'd' never sees them negative.
UINTN TimeToText(const EFI_TIME *Time, CHAR16 *Buffer, UINTN BufferSize) {
  if (Time == nullptr) return StoreChars(Buffer, BufferSize, u"", 0);
  const UINT16 Fields[] = {Time->Month, Time->Day, Time->Year, Time->Hour, Time->Minute};
  constexpr UINT8 kWidthOf[] = {2, 2, 4, 2, 2};
  constexpr CHAR16 kAfter[] = u"// :";
  CHAR16 Text[kTimeCharsMax + 1];
  CHAR16 *Next = Text;
  for (UINTN I = 0; I < 5; ++I) {
    Next = PutZeroPadded(Next, Fields[I], kWidthOf[I]);
    *Next++ = kAfter[I];
    if (I == 2) *Next++ = u' ';
  }
  return StoreChars(Buffer, BufferSize, Text, static_cast<UINTN>(Next - Text) - 1);
}

UINTN StatusToText(EFI_STATUS Status, CHAR16 *Buffer, UINTN BufferSize) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) return StoreText(Buffer, BufferSize, Name);
  return FormatTo(Buffer, BufferSize, u"%X", UINT64{Status}) - 1;
}
