// The driver's clock: counter ticks since entry over ticks per millisecond.
#include "driver/clock.h"

#include "uefi/cycle_counter.h"
#include "uefi/firmware.h"

namespace {

constexpr UINTN kMeasureMicroseconds = 1000;

UINT64 gClockStart;
UINT64 gTicksPerMillisecond;

}  // namespace

void StartClock() {
  gClockStart = ReadCycleCounter();
  // A Stall that fails waited less, or not at all: the rate comes out low
  // and the time runs fast, or it is unknown and the time stands still.
  (void)gBS->Stall(kMeasureMicroseconds);
  gTicksPerMillisecond = ReadCycleCounter() - gClockStart;
}

UINT64 MillisecondsSinceStart() {
  if (gTicksPerMillisecond == 0) return 0;
  return (ReadCycleCounter() - gClockStart) / gTicksPerMillisecond;
}
