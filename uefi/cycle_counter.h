// The processor's free-running counter, read without a firmware call from
// any TPL. Its rate is not known: it is measured against Stall.
#pragma once

#include "uefi/efi.h"

UINT64 ReadCycleCounter();
// Where set, read instead: tests put a counter of their own here.
extern UINT64 (*gReadCycleCounter)();
