// The console formatter. This file is built twice, for the host tests and
// for the driver image, so it leans on nothing but the compiler: no library,
// no heap, no static state. Conversions re-enter FormatV through FormatTo, so
// everything a call works on lives on its own stack.
#include "print.h"

#include "context.h"

namespace {

constexpr CHAR16 Digits[] = u"0123456789ABCDEF";
constexpr CHAR8 NullText8[] = "<null string>";
constexpr CHAR16 NullText16[] = u"<null string>";

// A number never grows past the scratch text less its NUL; this also caps
// huge widths.
constexpr UINTN NUMBER_LIMIT = SCRATCH_CHARS - 1;
constexpr UINTN WIDTH_MAX = ~UINTN{0};
constexpr EFI_STATUS STATUS_TABLE_END = EFI_ERROR_BIT;

// A number being built from its least significant end, so that digits,
// group commas, the sign and the padding are each simply appended.
struct NUMBER_TEXT {
  CHAR16 Chars[NUMBER_LIMIT];
  UINTN Count = 0;
};

void Append(NUMBER_TEXT &Number, CHAR16 C) {
  if (Number.Count < NUMBER_LIMIT) Number.Chars[Number.Count++] = C;
}

void AppendDigits(NUMBER_TEXT &Number, UINT64 Value, UINT64 Base, bool Grouped) {
  UINTN Produced = 0;
  do {
    if (Grouped && Produced != 0 && Produced % 3 == 0) Append(Number, u',');
    Append(Number, Digits[Value % Base]);
    Value /= Base;
    ++Produced;
  } while (Value != 0);
}

void PadTo(NUMBER_TEXT &Number, UINTN Flags, UINTN Width, CHAR16 Pad) {
  if ((Flags & FLAG_LEFT) != 0) return;
  const UINTN Limit = Width < NUMBER_LIMIT ? Width : NUMBER_LIMIT;
  while (Number.Count < Limit) Append(Number, Pad);
}

// A cut keeps the least significant end: the caller asked for a field of
// Size and the low digits are the ones that tell values apart.
UINTN StoreNumber(const NUMBER_TEXT &Number, CHAR16 *Text, UINTN Size) {
  UINTN Count = Number.Count;
  if (Size != 0 && Count >= Size) Count = Size - 1;
  for (UINTN I = 0; I < Count; ++I) Text[I] = Number.Chars[Count - 1 - I];
  Text[Count] = 0;
  return Count;
}

// The output buffer of one FormatV call. Last is N - 1, the place kept for
// the NUL.
struct OUTPUT {
  CHAR16 *Buffer;
  UINTN BufferSize;
  UINTN Index;
  UINTN Last;

  bool Room() const { return Index < Last; }
  void Put(CHAR16 C) { Buffer[Index++] = C; }
  CHAR16 *Here() const { return Buffer + Index; }
  UINTN RoomBytes() const { return BufferSize - 2 * Index; }
};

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
    Width = Width > (WIDTH_MAX - Digit) / 10 ? WIDTH_MAX : Width * 10 + Digit;
  }
  return Width;
}

// Format points just past the '%' and is left past the conversion letter,
// or on the NUL when the format ends first, so nothing beyond it is read.
DIRECTIVE ReadDirective(const CHAR16 *&Format, VA_LIST *Args) {
  DIRECTIVE D{0, 0, 0};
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

// 8-bit text is widened byte for byte; going through UINT8 keeps bytes
// above 0x7F from sign-extending.
CHAR16 Widen(CHAR8 C) { return static_cast<UINT8>(C); }
CHAR16 Widen(CHAR16 C) { return C; }

template <typename CHAR_T>
void PutText(OUTPUT &Out, const CHAR_T *Text, const CHAR_T *IfNull, UINTN Width) {
  if (Text == nullptr) Text = IfNull;
  UINTN Count = 0;
  for (; Out.Room() && Text[Count] != 0; ++Count) Out.Put(Widen(Text[Count]));
  for (; Out.Room() && Count < Width; ++Count) Out.Put(u' ');
}

void PutScratch(OUTPUT &Out, const CHAR16 *Scratch) {
  for (; Out.Room() && *Scratch != 0; ++Scratch) Out.Put(*Scratch);
}

// The direct renderers stop at the same end of buffer as this call because
// they are given exactly the room that is left.
void Convert(OUTPUT &Out, const DIRECTIVE &D, VA_LIST *Args) {
  CHAR16 Scratch[SCRATCH_CHARS];
  switch (D.Letter) {
    case u'a':
      PutText(Out, static_cast<const CHAR8 *>(NextPointer(Args)), NullText8, D.Width);
      return;
    case u's':
    case u'S':
      PutText(Out, static_cast<const CHAR16 *>(NextPointer(Args)), NullText16, D.Width);
      return;
    case u'x':
      HexToText(Scratch, SCRATCH_CHARS, NextSlot(Args), D.Flags, D.Width);
      PutScratch(Out, Scratch);
      return;
    case u'X':
      HexToText(Scratch, SCRATCH_CHARS, NextSlot(Args), D.Flags | FLAG_ZERO, 16);
      PutScratch(Out, Scratch);
      return;
    case u'd': {
      UINT64 Value = NextSlot(Args);
      if ((D.Flags & FLAG_LONG) == 0)
        Value = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(static_cast<UINT32>(Value))));
      DecimalToText(Scratch, SCRATCH_CHARS, Value, D.Flags | FLAG_SIGNED, D.Width);
      PutScratch(Out, Scratch);
      return;
    }
    case u'u':
      DecimalToText(Scratch, SCRATCH_CHARS, NextSlot(Args), D.Flags, D.Width);
      PutScratch(Out, Scratch);
      return;
    case u'c':
      // A NUL goes in like any other character and is counted.
      Out.Put(static_cast<CHAR16>(NextSlot(Args)));
      return;
    case u'g': {
      const auto *Guid = static_cast<const EFI_GUID *>(NextPointer(Args));
      if (Guid != nullptr) Out.Index += GuidToText(Guid, Out.Here(), Out.RoomBytes());
      return;
    }
    case u't': {
      // No caller prints a time, so null just prints nothing, as for 'g'.
      const auto *Time = static_cast<const EFI_TIME *>(NextPointer(Args));
      if (Time != nullptr) Out.Index += TimeToText(Time, Out.Here(), Out.RoomBytes());
      return;
    }
    case u'r':
      Out.Index += StatusToText(NextSlot(Args), Out.Here(), Out.RoomBytes());
      return;
    default:
      // '%' and every letter without a rendering stand for themselves.
      Out.Put(D.Letter);
      return;
  }
}

}  // namespace

constexpr STATUS_NAME StatusNameTable[30] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {STATUS_TABLE_END, nullptr},
};

namespace {
// StatusToText walks to the terminator without a bound of its own; this is
// what keeps that walk inside the table.
constexpr bool StatusTableEndsOnce() {
  for (UINTN I = 0; I + 1 < 30; ++I)
    if (StatusNameTable[I].Status == STATUS_TABLE_END || StatusNameTable[I].Name == nullptr) return false;
  return StatusNameTable[29].Status == STATUS_TABLE_END && StatusNameTable[29].Name == nullptr;
}
static_assert(StatusTableEndsOnce(), "29 named statuses, then the terminator");
}  // namespace

UINTN HexToText(CHAR16 *Text, UINTN Size, UINT64 Value, UINTN Flags, UINTN Width) {
  NUMBER_TEXT Number;
  AppendDigits(Number, Value, 16, false);
  PadTo(Number, Flags, Width, (Flags & FLAG_ZERO) != 0 ? u'0' : u' ');
  return StoreNumber(Number, Text, Size);
}

UINTN DecimalToText(CHAR16 *Text, UINTN Size, UINT64 Value, UINTN Flags, UINTN Width) {
  const bool Negative = (Flags & FLAG_SIGNED) != 0 && static_cast<INT64>(Value) < 0;
  // Negating in unsigned arithmetic gives the magnitude of INT64's minimum too.
  const UINT64 Magnitude = Negative ? 0 - Value : Value;
  NUMBER_TEXT Number;
  AppendDigits(Number, Magnitude, 10, (Flags & FLAG_COMMA) != 0);
  if (Negative) Append(Number, u'-');
  // Zeros between the sign and the digits would misread; a negative number
  // is padded with blanks in front of its sign instead.
  PadTo(Number, Flags, Width, (Flags & FLAG_ZERO) != 0 && !Negative ? u'0' : u' ');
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
  OUTPUT Out{Buffer, BufferSize, 0, BufferSize / 2 - 1};
  const CHAR16 *F = Format;
  while (*F != 0 && Out.Room()) {
    const CHAR16 C = *F++;
    if (C == u'\n') {
      // The console wants CR LF; on the last place the LF alone is kept.
      if (Out.Index + 1 < Out.Last) Out.Put(u'\r');
      Out.Put(u'\n');
    } else if (C != u'%') {
      Out.Put(C);
    } else {
      const DIRECTIVE D = ReadDirective(F, Args);
      // A format that ends inside a directive ends the text there.
      if (D.Letter == 0) break;
      Convert(Out, D, Args);
    }
  }
  Buffer[Out.Index] = 0;
  return Out.Index + 1;
}

UINTN FormatTo(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Stored = FormatV(Buffer, BufferSize, Format, &Args);
  VA_END(Args);
  return Stored;
}

// The engine never passes a null pointer here; a direct caller gets an empty
// text rather than a fault.
UINTN GuidToText(const EFI_GUID *Guid, CHAR16 *Buffer, UINTN BufferSize) {
  if (Guid == nullptr) return FormatTo(Buffer, BufferSize, u"") - 1;
  return FormatTo(Buffer, BufferSize, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  UINT64{Guid->Data1}, UINT64{Guid->Data2}, UINT64{Guid->Data3},
                  UINT64{Guid->Data4[0]}, UINT64{Guid->Data4[1]}, UINT64{Guid->Data4[2]},
                  UINT64{Guid->Data4[3]}, UINT64{Guid->Data4[4]}, UINT64{Guid->Data4[5]},
                  UINT64{Guid->Data4[6]}, UINT64{Guid->Data4[7]}) -
         1;
}

UINTN TimeToText(const EFI_TIME *Time, CHAR16 *Buffer, UINTN BufferSize) {
  if (Time == nullptr) return FormatTo(Buffer, BufferSize, u"") - 1;
  return FormatTo(Buffer, BufferSize, u"%02d/%02d/%04d  %02d:%02d", UINT64{Time->Month},
                  UINT64{Time->Day}, UINT64{Time->Year}, UINT64{Time->Hour}, UINT64{Time->Minute}) -
         1;
}

UINTN StatusToText(EFI_STATUS Status, CHAR16 *Buffer, UINTN BufferSize) {
  const STATUS_NAME *Entry = StatusNameTable;
  while (Entry->Status != Status && Entry->Status != STATUS_TABLE_END) ++Entry;
  if (Entry->Name != nullptr) return FormatTo(Buffer, BufferSize, u"%a", Entry->Name) - 1;
  return FormatTo(Buffer, BufferSize, u"%X", UINT64{Status}) - 1;
}

UINTN ConsolePrint(const CHAR16 *Format, ...) {
  CHAR16 Buffer[CONSOLE_BUFFER_CHARS];
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Stored = FormatV(Buffer, sizeof Buffer, Format, &Args);
  VA_END(Args);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST != nullptr ? gST->ConOut : nullptr;
  if (ConOut != nullptr) {
    // Unchecked on purpose: the console is where failures are reported, so
    // there is nowhere left to report its own.
    ConOut->OutputString(ConOut, Buffer);
  }
  return Stored;
}
