# What every build of the project shares: the main build (host code, tests),
# the EFI image build (cmake/efi) and the clang host build (cmake/clang).
# Warnings are errors on every toolchain.
get_filename_component(LOGGER_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_compile_options(-Wall -Wextra -Werror)

# The driver's version text, kept in VERSION alone: the protocol's Version
# field, and the release's name (scripts/release.sh).
file(STRINGS ${LOGGER_ROOT}/VERSION LOGGER_VERSION LIMIT_COUNT 1)
if(NOT LOGGER_VERSION MATCHES "^[0-9A-Za-z.+-]+$")
  message(FATAL_ERROR "VERSION holds '${LOGGER_VERSION}': one line of letters, digits, '.', '+' and '-'")
endif()
add_compile_definitions(LOGGER_VERSION="${LOGGER_VERSION}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LOGGER_ROOT}/VERSION)

# Headers are named by where they live ("uefi/efi.h", "print/print.h"); the
# public client header by its own folder under include/.
set(LOGGER_INCLUDE_DIRS ${LOGGER_ROOT}/include ${LOGGER_ROOT})

# The product: the formatter engine stands alone (it reaches no firmware);
# the rest is the driver on top of it. The images add the runtime (mem*),
# which the host gets from its C library.
set(LOGGER_ENGINE_SOURCES ${LOGGER_ROOT}/print/format.cpp ${LOGGER_ROOT}/print/format_line.cpp ${LOGGER_ROOT}/print/widen.cpp)
set(LOGGER_FIRMWARE_SOURCES
    ${LOGGER_ROOT}/driver/operations.cpp
    ${LOGGER_ROOT}/driver/capture.cpp
    ${LOGGER_ROOT}/driver/disk_guard.cpp
    ${LOGGER_ROOT}/driver/console_text.cpp
    ${LOGGER_ROOT}/driver/lifecycle.cpp
    ${LOGGER_ROOT}/driver/serializer.cpp
    ${LOGGER_ROOT}/driver/log_file.cpp
    ${LOGGER_ROOT}/driver/echo.cpp
    ${LOGGER_ROOT}/driver/extended.cpp
    ${LOGGER_ROOT}/driver/clock.cpp
    ${LOGGER_ROOT}/driver/options.cpp
    ${LOGGER_ROOT}/volume/getfsstat.cpp
    ${LOGGER_ROOT}/volume/usb_connect.cpp
    ${LOGGER_ROOT}/print/console.cpp
    ${LOGGER_ROOT}/uefi/services.cpp
    ${LOGGER_ROOT}/uefi/cycle_counter.cpp)
# The network output, chosen when linking: logger-net.efi has the syslog
# sink, logger.efi the file that says there is none. The host's library,
# its tests and fuzzers have the sink.
set(LOGGER_NETWORK_SOURCES ${LOGGER_ROOT}/driver/network.cpp ${LOGGER_ROOT}/driver/syslog.cpp)
set(LOGGER_NO_NETWORK_SOURCES ${LOGGER_ROOT}/driver/no_network.cpp)
set(LOGGER_IMAGE_SOURCES ${LOGGER_FIRMWARE_SOURCES} ${LOGGER_ENGINE_SOURCES})
list(APPEND LOGGER_FIRMWARE_SOURCES ${LOGGER_NETWORK_SOURCES})
set(LOGGER_SOURCES ${LOGGER_FIRMWARE_SOURCES} ${LOGGER_ENGINE_SOURCES})
set(LOGGER_RUNTIME_SOURCES ${LOGGER_ROOT}/uefi/runtime.cpp)
