// The formatter's only way out to the firmware: the system table's console.
#include "print/console.h"

#include "firmware.h"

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
    (void)ConOut->OutputString(ConOut, Buffer);
  }
  return Stored;
}
