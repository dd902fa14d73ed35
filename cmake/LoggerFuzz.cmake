# add_logger_fuzzer(<name> HARNESS <source> [FAKE_FIRMWARE] [EXTRA <sources...>] CORPUS <dir> DICT <file>)
# A libFuzzer target over the host build of the product sources: the
# harness and EXTRA beside them (and the fake firmware with FAKE_FIRMWARE),
# built by the clang host build (cmake/ClangHost.cmake) into <name>_fuzzer
# in the calling folder's build directory, each source with coverage, ASan
# and UBSan. CTest runs it as fuzz.<name>, label fuzz, for FUZZ_SECONDS from
# the seeds in CORPUS; <name>.run [SECONDS] beside it is the same run, for
# scripts/fuzz.sh. The corpus it grows and any crashing input stay in
# work/<name>/ beside it. Relative paths are the calling folder's.
set(FUZZ_SECONDS 15 CACHE STRING "Length of each fuzz target's CTest run, in seconds")
set(FUZZ_RUNNER ${CMAKE_SOURCE_DIR}/tests/fake/run_fuzzer.sh)

function(add_logger_fuzzer name)
  cmake_parse_arguments(F "FAKE_FIRMWARE" "HARNESS;CORPUS;DICT" "EXTRA" ${ARGN})
  foreach(required HARNESS CORPUS DICT)
    if(NOT F_${required})
      message(FATAL_ERROR "add_logger_fuzzer(${name}): ${required} is missing")
    endif()
  endforeach()
  get_filename_component(harness ${F_HARNESS} ABSOLUTE)
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  get_filename_component(dict ${F_DICT} ABSOLUTE)
  set(extra)
  foreach(source ${F_EXTRA})
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND extra ${source})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(link)
  if(F_FAKE_FIRMWARE)
    set(link LINK fuzz_fake_firmware)
  endif()
  # The harness finds its own folder's headers and the fake firmware's.
  set_property(GLOBAL APPEND_STRING PROPERTY LOGGER_FUZZERS
    "logger_fuzzer(${name} OUTPUT ${out} SOURCES ${harness} ${extra} ${link} INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/fake)\n")

  set(exe ${out}/${name}_fuzzer)
  set(run ${out}/${name}.run)
  file(WRITE ${run} "#!/bin/sh\n# ${name}_fuzzer from its seeds for SECONDS (default ${FUZZ_SECONDS}); cmake/LoggerFuzz.cmake writes this.\n"
                    "exec '${FUZZ_RUNNER}' '${exe}' '${dict}' '${corpus}' '${out}/work/${name}' \"\${1:-${FUZZ_SECONDS}}\"\n")
  file(CHMOD ${run} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_test(NAME fuzz.${name} COMMAND ${run} ${FUZZ_SECONDS})
  math(EXPR limit "${FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
