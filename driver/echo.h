// The console echo's operations as an output (a row of driver/outputs.h):
// the caller's text at its TPL, up to TPL_NOTIFY.
#pragma once

#include "uefi/efi.h"

bool EchoOn();
// The console's status has nowhere to go: the result is always EFI_SUCCESS.
EFI_STATUS EchoWrite(const CHAR8 *Bytes, UINTN Size, UINTN *Landed);
