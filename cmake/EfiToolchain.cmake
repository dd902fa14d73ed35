# Toolchain of the EFI image build (cmake/efi): clang, no operating system,
# no C library. The image target (--target) is among the image flags of
# cmake/Efi.cmake rather than CMAKE_<LANG>_COMPILER_TARGET: for the Windows
# triples CMake would take clang for an MSVC-like compiler, which it drives
# only on Windows. Nothing is linked through CMake's own rules
# (cmake/EfiImage.cmake links), so the compiler checks only compile.
include(${CMAKE_CURRENT_LIST_DIR}/Tools.cmake)
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_C_COMPILER ${CLANG})
set(CMAKE_CXX_COMPILER ${CLANGXX})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
