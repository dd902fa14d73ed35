# Every program the builds and tests run, found once; LLVM's under their -14
# names first (Debian's clang and llvm packages), scripts/setup.sh installs
# them all.
find_program(CLANG NAMES clang-14 clang REQUIRED)
find_program(CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
# The images' links generate their code (full LTO). lld 16's code generator
# makes the AArch64 and RISC-V images smaller than 14's (0.5 %, some 5 %)
# and reads clang 14's bitcode; x64 keeps lld 14's, which its benchmarks
# measured and which is no larger there. No fallback: another linker gives
# other bytes.
find_program(LLD_LINK_16 NAMES lld-link-16 REQUIRED)
find_program(LD_LLD_16 NAMES ld.lld-16 REQUIRED)
# The rest only the tests, the size report, signing and the RISC-V link
# use: what needs one asks for it with logger_require().
foreach(tool readobj objdump objcopy nm size dis as)
  string(TOUPPER LLVM_${tool} var)
  find_program(${var} NAMES llvm-${tool}-14 llvm-${tool})
endforeach()
find_program(PYTHON3 NAMES python3)
find_program(OPENSSL openssl)
find_program(SBSIGN sbsign)
find_program(SBVERIFY sbverify)

# logger_require(<what> <variable>...): a configure error naming each
# program <what> needs and was not found.
function(logger_require what)
  set(missing)
  foreach(var ${ARGN})
    if(NOT ${var})
      list(APPEND missing ${var})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${what} need(s) ${missing}, not found; scripts/setup.sh installs them")
  endif()
endfunction()
# Optional: builds the grouping locale of the glibc comparisons (cmake/GroupingLocale.cmake).
find_program(LOCALEDEF localedef)
