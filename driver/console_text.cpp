// Console text to log lines: the row model and its UTF-8.
#include "driver/console_text.h"

namespace {

constexpr CHAR16 kEscape = 0x1B;

bool Dropped(CHAR16 C) {
  // C0 and C1 controls but the tab, DEL, a byte order mark, and the
  // console's narrow and wide glyph marks.
  return (C < 0x20 && C != u'\t') || (C >= 0x7F && C < 0xA0) || C == 0xFEFF || C == 0xFFF1 || C == 0xFFF2;
}

// The row's cells as UTF-8 and a line feed into Out (LOGGER_LINE_MAX + 1
// bytes), never a character split; false when they did not all fit.
bool RowToUtf8(const CONSOLE_ROW *Row, CHAR8 *Out, UINTN *Size) {
  UINTN N = 0;
  bool Whole = true;
  for (UINTN I = 0; I < Row->Length; ++I) {
    UINT32 C = Row->Cells[I];
    if (C >= 0xD800 && C < 0xE000) C = u'?';  // half a pair: UCS-2 has none
    const UINTN Need = C < 0x80 ? 1 : C < 0x800 ? 2 : 3;
    if (N + Need > LOGGER_LINE_MAX) {
      Whole = false;
      break;
    }
    // The continuation bytes from the last, six bits each, then the lead.
    for (UINTN K = Need - 1; K > 0; --K, C >>= 6) Out[N + K] = static_cast<CHAR8>(0x80 | (C & 0x3F));
    constexpr UINT8 kLead[] = {0, 0, 0xC0, 0xE0};
    Out[N] = static_cast<CHAR8>(kLead[Need] | C);
    N += Need;
  }
  Out[N++] = '\n';
  *Size = N;
  return Whole;
}

void EndLine(CONSOLE_ROW *Row, CONSOLE_LINE_SINK Sink) {
  CHAR8 Line[LOGGER_LINE_MAX + 1];
  UINTN Size = 0;
  const bool Whole = RowToUtf8(Row, Line, &Size);
  const bool Cut = Row->Cut || !Whole;
  Row->Length = Row->Column = 0;
  Row->Cut = FALSE;
  Sink(Line, Size, Cut);
}

void Put(CONSOLE_ROW *Row, CHAR16 C) {
  if (Row->Column >= LOGGER_LINE_MAX) {
    Row->Cut = TRUE;
    return;
  }
  // A character past the end of what was drawn leaves blanks before it.
  while (Row->Length < Row->Column) Row->Cells[Row->Length++] = u' ';
  Row->Cells[Row->Column++] = C;
  if (Row->Column > Row->Length) Row->Length = Row->Column;
}

}  // namespace

void DrawConsoleText(CONSOLE_ROW *Row, const CHAR16 *Text, CONSOLE_LINE_SINK Sink) {
  for (; *Text != u'\0'; ++Text) {
    const CHAR16 C = *Text;
    if (Row->Escape != 0) {
      // ESC [ parameters final, or ESC and one character.
      Row->Escape = Row->Escape == 1 && C == u'[' ? 2 : Row->Escape == 2 && (C < 0x40 || C > 0x7E) ? 2 : 0;
      continue;
    }
    const bool AfterCr = Row->AfterCr;
    Row->AfterCr = FALSE;
    if (C == u'\r') {
      EndLine(Row, Sink);
      Row->AfterCr = TRUE;
    } else if (C == u'\n') {
      if (!AfterCr) EndLine(Row, Sink);
    } else if (C == u'\b') {
      if (Row->Column > 0) --Row->Column;
    } else if (C == kEscape) {
      Row->Escape = 1;
    } else if (!Dropped(C)) {
      Put(Row, C);
    }
  }
}

void MoveConsoleCursor(CONSOLE_ROW *Row, UINTN Column, bool SameRow, CONSOLE_LINE_SINK Sink) {
  // On a row left empty by a CR, a LF is still the CR's.
  if (!SameRow || Row->Length > 0 || Column > 0) Row->AfterCr = FALSE;
  if (!SameRow) {
    // Text drawn elsewhere on the screen starts a line of its own, at its
    // first character rather than at its column.
    if (Row->Length > 0) EndLine(Row, Sink);
    Row->Column = 0;
    return;
  }
  Row->Column = Column < LOGGER_LINE_MAX ? Column : LOGGER_LINE_MAX;
}

void EndConsoleRow(CONSOLE_ROW *Row, CONSOLE_LINE_SINK Sink) {
  Row->AfterCr = FALSE;
  Row->Escape = 0;
  if (Row->Length > 0 || Row->Cut) EndLine(Row, Sink);
  Row->Column = 0;
}
