// The console formatter: a printf-like engine over CHAR16 format strings.
// Every variable argument occupies one 8-byte slot.
#pragma once

#include "uefi/efi.h"

constexpr UINTN FLAG_LEFT = 0x01;
constexpr UINTN FLAG_SIGN = 0x02;
constexpr UINTN FLAG_BLANK = 0x04;
constexpr UINTN FLAG_COMMA = 0x08;
constexpr UINTN FLAG_LONG = 0x10;
constexpr UINTN FLAG_ZERO = 0x20;
constexpr UINTN FLAG_SIGNED = 0x80;

constexpr UINTN CONSOLE_BUFFER_CHARS = 320;
constexpr UINTN SCRATCH_CHARS = 30;

// Renders Format into Buffer (BufferSize bytes, at least 2). Args is the
// caller's cursor and is left past the arguments used. Returns the
// characters stored including the terminating NUL.
UINTN FormatV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST *Args);
UINTN EFIAPI FormatTo(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);

// Number renderers: Size is the capacity of Text in characters (0 = no
// limit). Return the characters stored, not counting the NUL after them.
UINTN HexToText(CHAR16 *Text, UINTN Size, UINT64 Value, UINTN Flags, UINTN Width);
UINTN DecimalToText(CHAR16 *Text, UINTN Size, UINT64 Value, UINTN Flags, UINTN Width);

// Direct renderers: BufferSize in bytes. Return the characters stored, not
// counting the NUL.
UINTN GuidToText(const EFI_GUID *Guid, CHAR16 *Buffer, UINTN BufferSize);
UINTN TimeToText(const EFI_TIME *Time, CHAR16 *Buffer, UINTN BufferSize);
UINTN StatusToText(EFI_STATUS Status, CHAR16 *Buffer, UINTN BufferSize);

// Value / 10 as a multiplication by its reciprocal: at -Oz the compiler
// would emit a divide, tens of cycles for each digit.
inline UINT64 TenthOf(UINT64 Value) {
  return static_cast<UINT64>((static_cast<unsigned __int128>(Value) * 0xCCCCCCCCCCCCCCCDull) >> 67);
}

// Renders an 8-bit Format into Line as 8-bit text, at most Capacity bytes,
// and returns how many; Line must hold 2 * Capacity + 4 bytes, 2-aligned,
// the room past the text serving the engine. Literal text is copied as it
// is (no CR before a line feed); a character the engine renders above 0xFF,
// or a NUL, becomes '?'.
UINTN FormatLine(CHAR8 *Line, UINTN Capacity, const CHAR8 *Format, VA_LIST *Args);

// Widens 8-bit text into Dest up to its NUL or first line feed, at most
// Room characters, and returns the count. It reads whole aligned words of
// eight bytes, so it may read past where it stops, but never past the
// aligned word that holds the NUL (print/widen.cpp).
UINTN WidenLine(CHAR16 *Dest, const CHAR8 *Text, UINTN Room);

// The name %r gives Status ("Not Found"), null for a status it prints in
// hexadecimal.
const CHAR8 *StatusName(EFI_STATUS Status);
