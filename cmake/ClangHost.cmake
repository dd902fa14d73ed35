# The host code that must be built by clang whatever the host compiler is:
# the fuzzers of add_logger_fuzzer (libFuzzer is clang's) and the
# benchmarks' image-flags programs (the driver's sources compiled as the
# image is, for the host). A build of its own (cmake/clang) in clang-build/,
# with its own compile_commands.json, run by target clang_host on every
# build; included once every fuzzer is known.
get_property(fuzzers GLOBAL PROPERTY LOGGER_FUZZERS)
set(fuzzer_list ${CMAKE_BINARY_DIR}/clang-build-fuzzers.cmake)
file(CONFIGURE OUTPUT ${fuzzer_list} CONTENT "${fuzzers}" @ONLY)
# The fake firmware's sources, as tests/fake lists them.
get_target_property(fake_dir fake_firmware SOURCE_DIR)
get_target_property(fake_sources fake_firmware SOURCES)
list(TRANSFORM fake_sources PREPEND ${fake_dir}/)
string(REPLACE ";" "|" fake_sources "${fake_sources}")
ExternalProject_Add(clang_host
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/clang
  BINARY_DIR ${CMAKE_BINARY_DIR}/clang-build
  PREFIX ${CMAKE_BINARY_DIR}/subbuilds
  LIST_SEPARATOR |
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${CLANGXX} -DLOGGER_FUZZERS=${fuzzer_list}
             -DFAKE_FIRMWARE_SOURCES=${fake_sources} -DBENCH_OUTPUT_DIR=${CMAKE_BINARY_DIR}/bench -DLOGGER_BENCH=${LOGGER_BENCH}
             -DGROUPING_LOCALE_DIR=${GROUPING_LOCALE_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
if(TARGET grouping_locale)
  add_dependencies(clang_host grouping_locale)
endif()
