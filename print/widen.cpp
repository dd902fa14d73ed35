// 8-bit text widened to CHAR16 up to the end of its line: every WriteLog
// echo and every "%a" runs through here, so the image compiles this file
// for speed (cmake/Efi.cmake) while the rest of the formatter stays small.
#include "print/print.h"

namespace {

// Words are little-endian on every target: byte 0 is the first character.
constexpr UINT64 kEveryByte = 0x0101010101010101ull;

// Whether some byte of Word is below Limit (at most 128); exact.
bool AnyByteBelow(UINT64 Word, UINT64 Limit) { return ((Word - kEveryByte * Limit) & ~Word & kEveryByte * 0x80) != 0; }

// Four bytes as four CHAR16 in one word.
UINT64 Spread(UINT64 Four) {
  Four = (Four | Four << 16) & 0x0000FFFF0000FFFFull;
  return (Four | Four << 8) & 0x00FF00FF00FF00FFull;
}

}  // namespace

// Whole aligned words of eight bytes are taken where no byte of one can end
// the line, four characters to a stored word. Such a word never spans two
// pages, so reading it cannot fault even where the text's NUL is in it; the
// address sanitizer is told so.
__attribute__((no_sanitize("address"))) UINTN WidenLine(CHAR16 *Dest, const CHAR8 *Text, UINTN Room) {
  UINTN Count = 0;
  while (Count < Room) {
    if ((reinterpret_cast<UINTN>(Text + Count) & 7) == 0) {
      for (; Room - Count >= 8; Count += 8) {
        UINT64 Word;
        __builtin_memcpy(&Word, Text + Count, sizeof Word);
        if (AnyByteBelow(Word, '\n' + 1)) break;
        const UINT64 Low = Spread(Word & 0xFFFFFFFF);
        const UINT64 High = Spread(Word >> 32);
        __builtin_memcpy(Dest + Count, &Low, sizeof Low);
        __builtin_memcpy(Dest + Count + 4, &High, sizeof High);
      }
      if (Count == Room) break;
    }
    // Going through UINT8 keeps bytes above 0x7F from sign-extending.
    const CHAR16 C = static_cast<UINT8>(Text[Count]);
    if (C == u'\0' || C == u'\n') break;
    Dest[Count++] = C;
  }
  return Count;
}
