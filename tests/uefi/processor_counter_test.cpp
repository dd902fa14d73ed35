// The counter the driver's clock runs on is the processor's own, read
// whole: on the host it lies between two reads of the same counter made
// around it.
#include <gtest/gtest.h>

#include "uefi/cycle_counter.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

TEST(ProcessorCounter, IsTheProcessorsCounterReadWhole) {
#if defined(__x86_64__)
  for (int K = 0; K < 1000; ++K) {
    const UINT64 Before = __rdtsc();
    const UINT64 Read = ReadCycleCounter();
    const UINT64 After = __rdtsc();
    ASSERT_LE(Before, Read);
    ASSERT_LE(Read, After);
  }
#else
  GTEST_SKIP() << "no reference read of the counter on this processor";
#endif
}

}  // namespace
