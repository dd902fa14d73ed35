# How the EFI images are compiled and linked, for each value of LOGGER_ARCH.
# Read by the image build (cmake/efi), its toolchain file, the main build
# (budgets, checks) and the clang host build (the image-flags benchmarks).
#
# -mgeneral-regs-only (x64, aarch64): firmware may start an image with the FP
# and vector unit off (on x86-64, CR4.OSFXSR clear), so no x87, MMX, SSE, AVX
# or FP/SIMD register may be touched. Floating point then turns into
# soft-float library calls, which the link cannot resolve: it fails instead
# of emitting FP code. On RISC-V the same comes from leaving out the F, D and
# V extensions (-march=rv64imac).
# -fno-jump-tables: no data inside .text, so that everything there is code
# (the image tests disassemble it and would read a jump table as code).
# -ffile-prefix-map: no checkout path in the image (__FILE__, debug info).
# -ffunction-sections, -fdata-sections: the link drops what nothing calls,
# one function at a time (/opt:ref, --gc-sections).
# -Oz: the driver must stay within its flash budget; the cycles it costs
# against -Os are small beside one FAT Write.
set(EFI_COMMON_FLAGS
    -Oz -ffreestanding -fno-builtin -nostdlibinc
    -fno-jump-tables -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    -ffile-prefix-map=${LOGGER_ROOT}/=)
set(EFI_CXX_ONLY_FLAGS -fno-exceptions -fno-rtti)
# The image build compiles to bitcode and the link generates the code of
# the whole image at once (full LTO: smaller than thin here), which inlines
# and drops across files. Each function keeps its file's -Oz or -O2 and the
# target features as attributes in the bitcode. Not in EFI_COMMON_FLAGS:
# the image-flags benchmarks link with the host's linker.
set(EFI_LTO_FLAGS -flto=full)
# What runs on every line's echo is compiled for speed, after the flags
# above: at -Oz the widening's byte loop takes twice the instructions.
set(EFI_SPEED_SOURCES ${LOGGER_ROOT}/print/widen.cpp)
set(EFI_SPEED_FLAGS -O2)
# Sections start every 32 bytes in the file instead of every 512: the
# loaders copy each section by its file offset and size and never look at
# FileAlignment, and the padding is flash. Memory keeps page alignment.
set(EFI_FILE_ALIGN 32)

# EFI_TRIPLE       clang's target (--target in EFI_FLAGS)
# EFI_ARCH_FLAGS   what the architecture adds
# EFI_LINK         lld-link: PE32+ straight from the linker EFI_LLD_LINK (/machine:EFI_MACHINE);
#                  elf2efi: LLVM 14 writes no RISC-V PE, so an ELF PIE linked by
#                  ld.lld with tools/elf-efi.lds, converted by tools/elf2efi.py
# EFI_SIZE_BUDGET  the driver image's flash budget in bytes (image_within_budget),
#                  the same on every architecture
# EFI_NET_WITHIN_BUDGET  logger-net.efi is held to the same budget
#                  (image_within_budget.net): where it fits, so far RISC-V 64
set(EFI_SIZE_BUDGET 24576)
set(EFI_NET_WITHIN_BUDGET OFF)
if(NOT DEFINED LOGGER_ARCH OR LOGGER_ARCH STREQUAL "x64")
  set(EFI_TRIPLE x86_64-unknown-windows)
  # -mno-red-zone: firmware interrupt handlers run on the image's stack.
  set(EFI_ARCH_FLAGS -mgeneral-regs-only -mno-red-zone)
  set(EFI_LINK lld-link)
  set(EFI_LLD_LINK ${LLD_LINK})
  set(EFI_MACHINE x64)
elseif(LOGGER_ARCH STREQUAL "aarch64")
  set(EFI_TRIPLE aarch64-unknown-windows)
  set(EFI_ARCH_FLAGS -mgeneral-regs-only)
  set(EFI_LINK lld-link)
  set(EFI_LLD_LINK ${LLD_LINK_16})
  set(EFI_MACHINE arm64)
elseif(LOGGER_ARCH STREQUAL "riscv64")
  set(EFI_TRIPLE riscv64-unknown-elf)
  # -fpie with -mcmodel=medany: PC-relative code, every pointer in data a
  # RELATIVE relocation (the converter's DIR64). -mrelax (the default, said
  # here as the link relies on it): the link relaxes calls
  # (cmake/EfiImage.cmake).
  # -fshort-wchar: L"..." is UTF-16, as on the Windows targets (the sample
  # is C and uses it).
  set(EFI_ARCH_FLAGS -march=rv64imac -mabi=lp64 -mcmodel=medany -fpie -mrelax -fshort-wchar)
  set(EFI_LINK elf2efi)
  set(EFI_NET_WITHIN_BUDGET ON)
else()
  message(FATAL_ERROR "LOGGER_ARCH is '${LOGGER_ARCH}': x64, aarch64 or riscv64")
endif()
# Everything an image's C and C++ sources are compiled with, less the
# language standard.
set(EFI_FLAGS --target=${EFI_TRIPLE} ${EFI_COMMON_FLAGS} ${EFI_ARCH_FLAGS})
