// The formatter's only way out to the firmware: the system table's console.
#include "print/console.h"

#include "uefi/firmware.h"

namespace {

// *Showing, when given, points at Text while the console has it.
void Show(const CHAR16 *Text, const CHAR16 *volatile *Showing = nullptr) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST != nullptr ? gST->ConOut : nullptr;
  if (ConOut != nullptr) {
    if (Showing != nullptr) *Showing = Text;
    // Unchecked on purpose: the console is where failures are reported, so
    // there is nowhere left to report its own.
    (void)ConOut->OutputString(ConOut, Text);
    if (Showing != nullptr) *Showing = nullptr;
  }
}

}  // namespace

UINTN EFIAPI ConsolePrint(const CHAR16 *Format, ...) {
  CHAR16 Buffer[CONSOLE_BUFFER_CHARS];
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Stored = FormatV(Buffer, sizeof Buffer, Format, &Args);
  VA_END(Args);
  Show(Buffer);
  return Stored;
}

UINTN ConsoleEcho(const CHAR8 *Text, const CHAR16 *volatile *Showing) {
  CHAR16 Buffer[CONSOLE_BUFFER_CHARS];
  // What does not end the line leaves room for a closing CR LF; a line end
  // may take the last places, as nothing needs to follow it.
  constexpr UINTN kPlaces = CONSOLE_BUFFER_CHARS - 1;
  static_assert(ECHO_TEXT_CHARS + 2 == kPlaces, "text, CR LF");
  UINTN Index = 0;
  UINTN Shown = 0;
  while (Index < ECHO_TEXT_CHARS) {
    const UINTN Run = WidenLine(Buffer + Index, Text + Shown, ECHO_TEXT_CHARS - Index);
    Index += Run;
    Shown += Run;
    if (Text[Shown] != '\n') break;  // the NUL, or the cut
    // Everything before the line feed was shown, a CR in the text too.
    const bool AfterCr = Shown > 0 && Text[Shown - 1] == '\r';
    if (Index + (AfterCr ? 1 : 2) > kPlaces) break;
    if (!AfterCr) Buffer[Index++] = u'\r';
    Buffer[Index++] = u'\n';
    ++Shown;
  }
  if (Index == 0 || Buffer[Index - 1] != u'\n') {
    Buffer[Index++] = u'\r';
    Buffer[Index++] = u'\n';
  }
  Buffer[Index] = u'\0';
  Show(Buffer, Showing);
  return Shown;
}

void EFIAPI ConsoleSay(const CHAR8 *Format, ...) {
  // One character past what the echo shows, so that a longer text is cut
  // by the echo, which keeps its line end; the engine's room after it.
  constexpr UINTN kCapacity = ECHO_TEXT_CHARS + 1;
  alignas(2) CHAR8 Line[2 * kCapacity + 4];
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Length = FormatLine(Line, kCapacity, Format, &Args);
  VA_END(Args);
  Line[Length] = '\0';
  (void)ConsoleEcho(Line);  // the count of what was shown has no use here
}
