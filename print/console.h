// Console output: the formatter's text handed to the firmware console.
#pragma once

#include "print/print.h"

// Formats into a CONSOLE_BUFFER_CHARS stack buffer and writes it to
// gST->ConOut (nothing when there is none). Returns the characters stored,
// NUL included.
UINTN ConsolePrint(const CHAR16 *Format, ...);
