// The console capture: the firmware console's OutputString and
// SetCursorPosition slots patched, so that everything any program shows
// there also reaches the log, as lines (driver/console_text.h). The record
// patched is the one that stays for the whole boot, the firmware's console
// splitter, wherever the driver was loaded from. Its state is
// gLogger.Capture.
#pragma once

#include "driver/state.h"
#include "uefi/efi.h"

// What captured lines carry after the time prefix.
inline constexpr CHAR8 CAPTURE_TAG[] = "[console] ";

// The record that stays: the text output without a device path (no single
// device) other than the standard error's, that shares the standard
// error's OutputString (the splitter serves both); else gST->ConOut.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *FindConsoleSplitter();
// On: the slots patched where they are not yet. Off: the row drawn so far
// is a line, and the slots are given back unless another program's patch
// stands in front of ours (then ours passes every call on untouched).
// EFI_UNSUPPORTED when there is no console to patch.
[[nodiscard]] EFI_STATUS StartCapture();
void StopCapture();
// Another program's patch stands in front of ours and calls it: this image
// must stay.
bool CaptureOvertaken();
// Whether no slot holds ours any more (false when overtaken).
bool CaptureReleased();
