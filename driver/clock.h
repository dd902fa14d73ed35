// Time since the driver started, for the time prefix of the log's lines:
// the processor's counter, its rate measured once against Stall at entry.
#pragma once

#include "uefi/efi.h"

// At entry: the start, and a millisecond of Stall to measure the rate.
void StartClock();
// Any TPL, no firmware call.
UINT64 MillisecondsSinceStart();
