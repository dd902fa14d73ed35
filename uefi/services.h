// Small helpers over the boot services that several layers need: pool
// memory for the driver's own data and the busy waits between retries.
#pragma once

#include "uefi/efi.h"

// AllocatePool of EfiBootServicesData; null when the pool refuses.
void *AllocateBootPool(UINTN Size);

// Stall of Seconds, the product formed in 32 bits with its sign; a short
// Stall only shortens the wait.
void StallSeconds(INT32 Seconds);
