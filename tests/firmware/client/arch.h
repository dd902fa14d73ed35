// What the test client needs beyond UEFI, per processor: a pause for busy
// loops, and for the time after ExitBootServices the UART the firmware used
// and a way to end QEMU with a status of the client's choosing. The devices
// are those of the QEMU machines the harness boots: q35 or pc (x86-64) and
// virt (AArch64, RISC-V).
#pragma once

#include "uefi/efi.h"

namespace arch {

#if defined(__x86_64__)

// The removable-media boot file the harness puts the client at.
constexpr const CHAR16 *BOOT_FILE = u"\\EFI\\BOOT\\BOOTX64.EFI";

inline UINT8 InByte(UINT16 Port) {
  UINT8 V;
  asm volatile("inb %1, %0" : "=a"(V) : "Nd"(Port));
  return V;
}

inline void OutByte(UINT16 Port, UINT8 V) { asm volatile("outb %0, %1" : : "a"(V), "Nd"(Port)); }

inline void CpuPause() { asm volatile("pause"); }
// The processor's free-running counter, for times within one boot.
inline UINT64 Counter() {
  UINT32 Lo, Hi;
  asm volatile("rdtsc" : "=a"(Lo), "=d"(Hi));
  return (static_cast<UINT64>(Hi) << 32) | Lo;
}

// COM1 as the firmware left it set up.
inline void SerialByte(UINT8 C) {
  for (int Spin = 0; Spin < 100000 && (InByte(0x3FD) & 0x20) == 0; ++Spin) {
  }
  OutByte(0x3F8, C);
}

// isa-debug-exit at 0xF4 (-device isa-debug-exit,iobase=0xf4,iosize=0x04):
// QEMU exits with (Value << 1) | 1.
[[noreturn]] inline void DebugExit(UINT8 Value) {
  OutByte(0xF4, Value);
  for (;;) asm volatile("hlt");
}

#elif defined(__aarch64__)

constexpr const CHAR16 *BOOT_FILE = u"\\EFI\\BOOT\\BOOTAA64.EFI";

inline void CpuPause() { asm volatile("yield"); }
inline UINT64 Counter() {
  UINT64 V;
  asm volatile("mrs %0, cntvct_el0" : "=r"(V));
  return V;
}

// The virt machine's PL011 at 0x09000000; waits while the FIFO is full.
inline void SerialByte(UINT8 C) {
  auto *Uart = reinterpret_cast<volatile UINT32 *>(0x09000000);
  for (int Spin = 0; Spin < 100000 && (Uart[0x18 / 4] & 0x20) != 0; ++Spin) {
  }
  Uart[0] = C;
}

// Semihosting SYS_EXIT (QEMU's -semihosting): with the reason
// ADP_Stopped_ApplicationExit QEMU exits with the status in the block.
[[noreturn]] inline void DebugExit(UINT8 Value) {
  volatile UINT64 Block[2] = {0x20026, Value};
  register UINT64 Op asm("x0") = 0x18;
  register volatile UINT64 *Arg asm("x1") = Block;
  asm volatile("hlt #0xf000" : : "r"(Op), "r"(Arg) : "memory");
  for (;;) asm volatile("wfi");
}

#elif defined(__riscv) && __riscv_xlen == 64

constexpr const CHAR16 *BOOT_FILE = u"\\EFI\\BOOT\\BOOTRISCV64.EFI";

inline void CpuPause() { asm volatile("nop"); }
inline UINT64 Counter() {
  UINT64 V;
  asm volatile("rdtime %0" : "=r"(V));
  return V;
}

// The virt machine's NS16550A at 0x10000000; waits for room in the
// transmitter (LSR bit 5).
inline void SerialByte(UINT8 C) {
  auto *Uart = reinterpret_cast<volatile UINT8 *>(0x10000000);
  for (int Spin = 0; Spin < 100000 && (Uart[5] & 0x20) == 0; ++Spin) {
  }
  Uart[0] = C;
}

// The virt machine's test device at 0x100000 ("sifive,test"): 0x3333 in
// the low half makes QEMU exit with the status in the high half.
[[noreturn]] inline void DebugExit(UINT8 Value) {
  *reinterpret_cast<volatile UINT32 *>(0x100000) = (static_cast<UINT32>(Value) << 16) | 0x3333;
  for (;;) asm volatile("wfi");
}

#else
#error "no test client support for this processor"
#endif

inline void SerialWrite(const CHAR16 *S) {
  for (; *S; ++S) SerialByte(static_cast<UINT8>(*S));
}

}  // namespace arch
