# Every program the builds and tests run, found once; LLVM's under their -14
# names first (Debian's clang and llvm packages), scripts/setup.sh installs
# them all.
find_program(CLANG NAMES clang-14 clang REQUIRED)
find_program(CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(LD_LLD NAMES ld.lld-14 ld.lld REQUIRED)
foreach(tool readobj objdump objcopy nm size)
  string(TOUPPER LLVM_${tool} var)
  find_program(${var} NAMES llvm-${tool}-14 llvm-${tool} REQUIRED)
endforeach()
find_program(PYTHON3 NAMES python3 REQUIRED)
find_program(OPENSSL openssl REQUIRED)
find_program(SBSIGN sbsign REQUIRED)
find_program(SBVERIFY sbverify REQUIRED)
# Optional: builds the grouping locale of the glibc comparisons (cmake/GroupingLocale.cmake).
find_program(LOCALEDEF localedef)
