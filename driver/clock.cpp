// The driver's clock: counter ticks since entry over ticks per millisecond.
#include "driver/clock.h"

#include "driver/state.h"
#include "uefi/cycle_counter.h"
#include "uefi/firmware.h"

namespace {

constexpr UINTN kMeasureMicroseconds = 1000;
constexpr UINTN kMeasurements = 3;

}  // namespace

void StartClock() {
  gLogger.ClockStart = ReadCycleCounter();
  // A Stall may last longer than asked (the firmware polls its timer, and a
  // virtual processor can be descheduled meanwhile), so the shortest of a
  // few is nearest the rate. One that fails waited less, or not at all: the
  // rate comes out low and the time runs fast, or, with none measured, the
  // time stands still.
  UINT64 Shortest = 0;
  for (UINTN Try = 0; Try < kMeasurements; ++Try) {
    const UINT64 Before = ReadCycleCounter();
    (void)gBS->Stall(kMeasureMicroseconds);
    const UINT64 Ticks = ReadCycleCounter() - Before;
    if (Ticks != 0 && (Shortest == 0 || Ticks < Shortest)) Shortest = Ticks;
  }
  gLogger.TicksPerMillisecond = Shortest;
}

UINT64 MillisecondsSinceStart() {
  if (gLogger.TicksPerMillisecond == 0) return 0;
  return (ReadCycleCounter() - gLogger.ClockStart) / gLogger.TicksPerMillisecond;
}
