// A line of 8-bit text from an 8-bit format, for the log: literal text is
// copied byte for byte, with no carriage return added; each directive is
// rendered by the engine.
#include "print/print.h"

namespace {

// A directive is its '%', flags and width, and its letter; longer ones are
// cut, and the engine then renders nothing for them.
constexpr UINTN kDirectiveChars = 32;

bool InsideDirective(CHAR8 C) {
  return (C >= '0' && C <= '9') || C == '-' || C == '+' || C == ' ' || C == ',' || C == 'l' || C == 'L' || C == '*';
}

// What an 8-bit line can hold of a character the engine rendered.
CHAR8 Narrow(CHAR16 C) { return C == 0 || C > 0xFF ? '?' : static_cast<CHAR8>(C); }

}  // namespace

UINTN FormatLine(CHAR8 *Line, UINTN Capacity, const CHAR8 *Format, VA_LIST *Args) {
  UINTN Used = 0;
  const CHAR8 *F = Format;
  while (*F != '\0' && Used < Capacity) {
    if (*F != '%') {
      Line[Used++] = *F++;
      continue;
    }
    CHAR16 Directive[kDirectiveChars];
    UINTN Length = 0;
    Directive[Length++] = u'%';
    ++F;
    while (Length < kDirectiveChars - 1 && InsideDirective(*F)) Directive[Length++] = static_cast<UINT8>(*F++);
    if (Length < kDirectiveChars - 1 && *F != '\0') Directive[Length++] = static_cast<UINT8>(*F++);
    Directive[Length] = u'\0';
    // Rendered as CHAR16 in the room past the text, on an even address
    // (the line itself may start on an odd one), then narrowed in place:
    // each character lands at or before where it was read.
    const UINTN Room = Capacity - Used;
    const UINTN At = Used + (reinterpret_cast<UINTN>(Line + Used) & 1);
    auto *Wide = reinterpret_cast<CHAR16 *>(Line + At);
    const UINTN Stored = FormatV(Wide, 2 * (Room + 1), Directive, Args) - 1;
    for (UINTN I = 0; I < Stored; ++I) Line[Used + I] = Narrow(Wide[I]);
    Used += Stored;
  }
  return Used;
}
