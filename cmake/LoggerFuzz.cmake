# add_logger_fuzzer(<name> HARNESS <source> [EXTRA <sources...>] CORPUS <dir> DICT <file>)
# A libFuzzer target over the host build of the product sources: the
# harness and EXTRA beside them, built by the clang host build
# (cmake/ClangHost.cmake) into tests/fuzz/<name>_fuzzer of this build, each
# source with coverage, ASan and UBSan. CTest runs it as fuzz.<name>, label
# fuzz, for FUZZ_SECONDS from the seeds in CORPUS;
# tests/fuzz/<name>.run [SECONDS] is the same run, for scripts/fuzz.sh. The
# corpus it grows and any crashing input stay in tests/fuzz/work/<name>/.
set(FUZZ_SECONDS 15 CACHE STRING "Length of each fuzz target's CTest run, in seconds")
set(FUZZ_OUTPUT_DIR ${CMAKE_BINARY_DIR}/tests/fuzz)
set(FUZZ_RUNNER ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzzer.sh)

function(add_logger_fuzzer name)
  cmake_parse_arguments(F "" "HARNESS;CORPUS;DICT" "EXTRA" ${ARGN})
  foreach(required HARNESS CORPUS DICT)
    if(NOT F_${required})
      message(FATAL_ERROR "add_logger_fuzzer(${name}): ${required} is missing")
    endif()
  endforeach()
  get_filename_component(harness ${F_HARNESS} ABSOLUTE)
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  get_filename_component(dict ${F_DICT} ABSOLUTE)
  get_filename_component(harness_dir ${harness} DIRECTORY)
  set(extra)
  foreach(source ${F_EXTRA})
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND extra ${source})
  endforeach()
  # The harness finds its own headers and the fake firmware's.
  set_property(GLOBAL APPEND_STRING PROPERTY LOGGER_FUZZERS
    "logger_fuzzer(${name} SOURCES ${harness} ${extra} INCLUDES ${harness_dir} ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/fake)\n")

  set(exe ${FUZZ_OUTPUT_DIR}/${name}_fuzzer)
  set(run ${FUZZ_OUTPUT_DIR}/${name}.run)
  file(WRITE ${run} "#!/bin/sh\n# ${name}_fuzzer from its seeds for SECONDS (default ${FUZZ_SECONDS}); cmake/LoggerFuzz.cmake writes this.\n"
                    "exec '${FUZZ_RUNNER}' '${exe}' '${dict}' '${corpus}' '${FUZZ_OUTPUT_DIR}/work/${name}' \"\${1:-${FUZZ_SECONDS}}\"\n")
  file(CHMOD ${run} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_test(NAME fuzz.${name} COMMAND ${run} ${FUZZ_SECONDS})
  math(EXPR limit "${FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
