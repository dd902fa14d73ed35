# The EFI images of LOGGER_ARCH. CMake takes one C++ compiler per project,
# and the images need clang for their own target while the host code is
# built by the host compiler, so the images are a build of their own
# (cmake/efi, configured with cmake/EfiToolchain.cmake) in efi-build/, with
# its own compile_commands.json, run by target images on every build. What
# the rest of this build reads of it:
#   EFI_OUTPUT_DIR/<name>.efi, <name>.map   the images and their link maps
#   EFI_BUILD_DIR/<name>.objects            an image's object files, one a line
# Also here: efi_sign(), and the Secure Boot test key the tests sign with.
include(ExternalProject)
set(EFI_OUTPUT_DIR ${CMAKE_BINARY_DIR}/efi)
set(EFI_BUILD_DIR ${CMAKE_BINARY_DIR}/efi-build)
ExternalProject_Add(images
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/efi
  BINARY_DIR ${EFI_BUILD_DIR}
  PREFIX ${CMAKE_BINARY_DIR}/subbuilds
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/EfiToolchain.cmake
             -DLOGGER_ARCH=${LOGGER_ARCH} -DEFI_OUTPUT_DIR=${EFI_OUTPUT_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${EFI_OUTPUT_DIR}/logger.efi ${EFI_OUTPUT_DIR}/fwclient.efi)

# efi_sign(<target> IMAGE <file> OUTPUT <file> KEY <pem> CERT <pem>)
# Signs an image of the image build for Secure Boot with sbsign. The output
# exists only once sbverify has checked the signature against the
# certificate, so a failed signing leaves no stale image behind. An
# encrypted key makes sbsign ask for its passphrase on the terminal.
function(efi_sign target)
  cmake_parse_arguments(S "" "IMAGE;OUTPUT;KEY;CERT" "" ${ARGN})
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
  add_dependencies(${target} images)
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
add_custom_target(test_db_key ALL DEPENDS ${TEST_DB_KEY})
