// Console output: the formatter's text handed to the firmware console.
#pragma once

#include "print/print.h"

// Formats into a CONSOLE_BUFFER_CHARS stack buffer and writes it to
// gST->ConOut (nothing when there is none). Returns the characters stored,
// NUL included.
UINTN EFIAPI ConsolePrint(const CHAR16 *Format, ...);

// Writes an 8-bit text to the console as one line: every line feed of the
// text that does not follow a carriage return is shown as carriage return
// and line feed, and the echo ends with exactly one line end, added when
// what was shown does not end with one. Cut at the console buffer with room
// kept for that line end: a text without line feeds shows ECHO_TEXT_CHARS
// characters at most. Returns how many bytes of the text were shown. While
// the console has it, *Showing (when given) points at the text handed over.
UINTN ConsoleEcho(const CHAR8 *Text, const CHAR16 *volatile *Showing = nullptr);
constexpr UINTN ECHO_TEXT_CHARS = CONSOLE_BUFFER_CHARS - 3;

// The driver's own messages: an 8-bit Format rendered by FormatLine and
// shown as one line by ConsoleEcho, so that each character of a message
// costs the image one byte instead of two. A message that ends with its
// line feed shows as ConsolePrint of the same text in CHAR16 would, up to
// ECHO_TEXT_CHARS characters; a longer one is cut there and still ends its
// line.
void EFIAPI ConsoleSay(const CHAR8 *Format, ...);
