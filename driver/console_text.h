// What programs hand the console becomes the lines a reader of the log
// sees: UCS-2 text with its line ends, backspaces, escape sequences and
// cursor moves in, UTF-8 lines out. No firmware call; the caller keeps the
// row from being changed by two at once.
#pragma once

#include "uefi/efi.h"
#define LOGGER_CHAR16_TYPE char16_t  // the driver's CHAR16
#include "vuvovuvu/logger_protocol.h"

// A finished line: Size bytes of UTF-8 ending in its line feed; Cut when
// the row held more than LOGGER_LINE_MAX bytes, which were dropped.
using CONSOLE_LINE_SINK = void (*)(const CHAR8 *Line, UINTN Size, bool Cut);

// The row being drawn, a character a column, until its line ends.
struct CONSOLE_ROW {
  CHAR16 Cells[LOGGER_LINE_MAX];
  UINTN Length;     // columns drawn
  UINTN Column;     // where the next character lands
  BOOLEAN Cut;      // a character fell past the last column
  BOOLEAN AfterCr;  // a CR ended the last line: a LF now belongs to it
  UINT8 Escape;     // 1 after ESC, 2 inside a control sequence
};

// Draws Text (NUL-terminated) into the row; each line it ends goes to Sink.
// CR LF and a lone CR end a line once, as does a LF; a backspace moves
// back a column; other control characters and escape sequences, and the
// console's glyph-width marks, are dropped; a tab stays.
void DrawConsoleText(CONSOLE_ROW *Row, const CHAR16 *Text, CONSOLE_LINE_SINK Sink);
// The cursor put at Column of the row being drawn (SameRow: a redraw in
// place, the next text overwrites it), or onto another row: the row drawn
// so far is a line of its own.
void MoveConsoleCursor(CONSOLE_ROW *Row, UINTN Column, bool SameRow, CONSOLE_LINE_SINK Sink);
// A row drawn and not yet ended goes to Sink as a line.
void EndConsoleRow(CONSOLE_ROW *Row, CONSOLE_LINE_SINK Sink);
