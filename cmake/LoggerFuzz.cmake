# libFuzzer targets over the host build of the product sources. They are
# compiled with clang++ whatever the host compiler is, each source with
# coverage, ASan and UBSan. Each gets a bounded CTest run from its committed
# seeds; scripts/fuzz.sh runs one for longer.
#
# add_logger_fuzzer(<name> HARNESS <source> [EXTRA <sources...>] CORPUS <dir> DICT <file>)
# Target fuzz_<name> builds <name>_fuzzer in the calling directory's build
# tree from the harness, the extra sources and the product sources; CTest
# test fuzz.<name> (label fuzz) runs it for FUZZ_SECONDS from the seeds in
# CORPUS with the dictionary DICT, keeping what it grows and finds under
# work/<name>/. Relative paths are taken from the calling directory.
find_program(FUZZ_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(FUZZ_SECONDS 15 CACHE STRING "Length of each fuzz target's CTest run, in seconds")

set(fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
set(fuzz_compile_flags -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link ${fuzz_sanitizers}
    -Wall -Wextra -Werror)
set(fuzz_runner ${CMAKE_SOURCE_DIR}/tests/fake/run_fuzzer.sh)

function(add_logger_fuzzer name)
  cmake_parse_arguments(FUZZ "" "HARNESS;CORPUS;DICT" "EXTRA" ${ARGN})
  if(NOT FUZZ_HARNESS OR NOT FUZZ_CORPUS OR NOT FUZZ_DICT OR FUZZ_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_logger_fuzzer(${name} HARNESS <source> [EXTRA <sources...>] CORPUS <dir> DICT <file>)")
  endif()
  get_filename_component(corpus ${FUZZ_CORPUS} ABSOLUTE)
  get_filename_component(dict ${FUZZ_DICT} ABSOLUTE)
  set(fuzz_includes ${LOGGER_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/tests/fake ${CMAKE_CURRENT_SOURCE_DIR})
  compile_objects(objs OBJDIR ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs COMPILER ${FUZZ_CLANGXX}
                  FLAGS ${fuzz_compile_flags} SUFFIX .o LABEL "Fuzz compile"
                  SOURCES ${FUZZ_HARNESS} ${FUZZ_EXTRA} ${LOGGER_SOURCES} INCLUDES ${fuzz_includes})
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzzer)
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${FUZZ_CLANGXX} -fsanitize=fuzzer ${fuzz_sanitizers} ${objs} -o ${exe}
    DEPENDS ${objs}
    COMMENT "Fuzz link ${name}_fuzzer"
    VERBATIM)
  add_custom_target(fuzz_${name} ALL DEPENDS ${exe})

  add_test(NAME fuzz.${name}
           COMMAND ${fuzz_runner} ${exe} ${dict} ${corpus} ${CMAKE_CURRENT_BINARY_DIR}/work/${name} ${FUZZ_SECONDS})
  math(EXPR limit "${FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
