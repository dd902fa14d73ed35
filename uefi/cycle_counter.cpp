// The processor's counter: the time-stamp counter on x86-64, the virtual
// count of the generic timer on AArch64, the time CSR on RISC-V.
#include "uefi/cycle_counter.h"

namespace {

UINT64 ReadProcessorCounter() {
#if defined(__x86_64__)
  UINT32 Low, High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
#elif defined(__aarch64__)
  UINT64 Count;
  __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(Count));
  return Count;
#elif defined(__riscv)
  UINT64 Time;
  __asm__ volatile("rdtime %0" : "=r"(Time));
  return Time;
#else
#error "no counter for this processor"
#endif
}

}  // namespace

UINT64 (*gReadCycleCounter)();

UINT64 ReadCycleCounter() { return gReadCycleCounter != nullptr ? gReadCycleCounter() : ReadProcessorCounter(); }
