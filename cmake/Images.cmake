# The EFI images of one architecture. CMake takes one C++ compiler per
# project, and the images need clang for their own target while the host
# code is built by the host compiler, so the images are a build of their own
# (cmake/efi, configured with cmake/EfiToolchain.cmake), with its own
# compile_commands.json, run on every build.
#
# efi_images(<target> ARCH <arch> OUTPUT <dir> BUILD <dir>)
# What the rest of this build reads of one:
#   OUTPUT/<name>.efi, <name>.map   the images and their link maps
#   BUILD/<name>.objects            an image's object files, one a line
#
# LOGGER_ARCH's are target images, in efi/ (EFI_OUTPUT_DIR) and efi-build/
# (EFI_BUILD_DIR). An x64 build also builds the other architectures'
# (LOGGER_PORT_IMAGES), as images_<arch> in efi-<arch>/ and
# efi-build-<arch>/, so that their checks and firmware scenarios run from
# the default build; LOGGER_PORTS lists them.
# Also here: efi_sign(), and the Secure Boot test key the tests sign with.
include(ExternalProject)

function(efi_images target)
  cmake_parse_arguments(I "" "ARCH;OUTPUT;BUILD" "" ${ARGN})
  ExternalProject_Add(${target}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/efi
    BINARY_DIR ${I_BUILD}
    PREFIX ${CMAKE_BINARY_DIR}/subbuilds
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/EfiToolchain.cmake
               -DLOGGER_ARCH=${I_ARCH} -DEFI_OUTPUT_DIR=${I_OUTPUT}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${I_OUTPUT}/logger.efi ${I_OUTPUT}/logger-net.efi ${I_OUTPUT}/fwclient.efi)
endfunction()

set(EFI_OUTPUT_DIR ${CMAKE_BINARY_DIR}/efi)
set(EFI_BUILD_DIR ${CMAKE_BINARY_DIR}/efi-build)
efi_images(images ARCH ${LOGGER_ARCH} OUTPUT ${EFI_OUTPUT_DIR} BUILD ${EFI_BUILD_DIR})

# For their checks and scenarios: a build without tests has no use for them.
option(LOGGER_PORT_IMAGES "In an x64 build, build and check the aarch64 and riscv64 images too" ${LOGGER_TESTS})
set(LOGGER_PORTS)
if(LOGGER_ARCH STREQUAL "x64" AND LOGGER_PORT_IMAGES)
  set(LOGGER_PORTS aarch64 riscv64)
endif()
foreach(arch IN LISTS LOGGER_PORTS)
  efi_images(images_${arch} ARCH ${arch} OUTPUT ${CMAKE_BINARY_DIR}/efi-${arch} BUILD ${CMAKE_BINARY_DIR}/efi-build-${arch})
endforeach()

# efi_sign(<target> IMAGE <file> OUTPUT <file> KEY <pem> CERT <pem> [IMAGES <target>])
# Signs an image of the image build IMAGES (default images) for Secure Boot
# with sbsign. The output
# exists only once sbverify has checked the signature against the
# certificate, so a failed signing leaves no stale image behind. An
# encrypted key makes sbsign ask for its passphrase on the terminal.
function(efi_sign target)
  cmake_parse_arguments(S "" "IMAGE;OUTPUT;KEY;CERT;IMAGES" "" ${ARGN})
  if(NOT S_IMAGES)
    set(S_IMAGES images)
  endif()
  get_filename_component(dir ${S_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${S_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${S_OUTPUT}
    COMMAND ${SBSIGN} --key ${S_KEY} --cert ${S_CERT} --output ${S_OUTPUT}.unverified ${S_IMAGE}
    COMMAND ${SBVERIFY} --cert ${S_CERT} ${S_OUTPUT}.unverified
    COMMAND ${CMAKE_COMMAND} -E rename ${S_OUTPUT}.unverified ${S_OUTPUT}
    DEPENDS ${S_IMAGE} ${S_KEY} ${S_CERT}
    COMMENT "Signing ${S_OUTPUT}"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${S_OUTPUT})
  add_dependencies(${target} ${S_IMAGES})
endfunction()

# Debian's test db key (the one the snakeoil OVMF trusts), decrypted into the
# build tree: sbsign would ask for its passphrase. The firmware scenarios
# sign with it, and image_reproducible signs as a user would.
set(TEST_DB_CERT /usr/share/ovmf/PkKek-1-snakeoil.pem)
set(TEST_DB_KEY ${CMAKE_BINARY_DIR}/test-db/PkKek-1-snakeoil.key)
add_custom_command(
  OUTPUT ${TEST_DB_KEY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-db
  COMMAND ${OPENSSL} pkey -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil -out ${TEST_DB_KEY}
  DEPENDS /usr/share/ovmf/PkKek-1-snakeoil.key
  COMMENT "Decrypting the snakeoil test db key"
  VERBATIM)
# Made on every build only with the tests: it takes openssl.
if(LOGGER_TESTS)
  set(key_when ALL)
endif()
add_custom_target(test_db_key ${key_when} DEPENDS ${TEST_DB_KEY})
