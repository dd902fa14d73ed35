# Builds PE32+ EFI images with clang++ for x86_64-unknown-windows and lld-link,
# beside the host build of the same sources.
find_program(EFI_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

set(EFI_OUTPUT_DIR ${CMAKE_BINARY_DIR}/efi)
# -mgeneral-regs-only: firmware may start an image with SSE off (CR4.OSFXSR
# clear), so no x87, MMX, SSE or AVX register may be touched. Floating point
# then turns into soft-float library calls, which the link cannot resolve:
# it fails instead of emitting vector code.
# -fno-jump-tables: no data inside .text, so that everything there is code
# (the image test disassembles it and would read a jump table as code).
# -ffile-prefix-map: no checkout path in the image (__FILE__, debug info).
# -ffunction-sections, -fdata-sections: the link drops what nothing calls
# (/opt:ref), one function at a time.
# -Oz: the image must stay within 16 KiB; the cycles it costs against -Os
# are small beside one FAT Write.
set(EFI_CXX_FLAGS
    -target x86_64-unknown-windows -std=c++20 -Oz
    -ffreestanding -fno-builtin -nostdlibinc -fno-exceptions -fno-rtti
    -mgeneral-regs-only -mno-red-zone -fno-jump-tables
    -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
    -fstack-usage
    -Wall -Wextra -Werror)

# The same list for C sources: the C standard for the C++ one, without the
# options that only C++ has.
function(c_flags_of out)
  set(flags ${ARGN})
  list(TRANSFORM flags REPLACE "^-std=c\\+\\+[0-9a-z]+$" "-std=c99")
  list(REMOVE_ITEM flags -fno-exceptions -fno-rtti)
  set(${out} -x c ${flags} PARENT_SCOPE)
endfunction()

# compile_objects(<objects-var> OBJDIR <dir> SOURCES <files...>
#                 [COMPILER <exe>] [FLAGS <c++ flags...>] [SUFFIX <ext>]
#                 [LABEL <text>] [INCLUDES <dirs...>] [DEFINES <defs...>])
# One custom command per source, with its depfile. COMPILER and FLAGS default
# to the image's; .c sources get the C form of FLAGS. The fuzz and bench
# builds compile the same sources for the host through here too. Object paths
# go to <objects-var>.
function(compile_objects out)
  cmake_parse_arguments(C "" "OBJDIR;COMPILER;SUFFIX;LABEL" "FLAGS;SOURCES;INCLUDES;DEFINES" ${ARGN})
  if(NOT C_COMPILER)
    set(C_COMPILER ${EFI_CLANGXX})
  endif()
  if(NOT C_FLAGS)
    set(C_FLAGS ${EFI_CXX_FLAGS})
  endif()
  if(NOT C_SUFFIX)
    set(C_SUFFIX .obj)
  endif()
  if(NOT C_LABEL)
    set(C_LABEL "Compile")
  endif()
  c_flags_of(c_flags ${C_FLAGS})
  set(extra)
  foreach(inc ${C_INCLUDES})
    list(APPEND extra -I${inc})
  endforeach()
  foreach(def ${C_DEFINES})
    list(APPEND extra -D${def})
  endforeach()
  set(objs)
  foreach(src ${C_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${C_OBJDIR}/${objname}${C_SUFFIX})
    get_filename_component(ext ${abs} EXT)
    if(ext STREQUAL ".c")
      set(flags ${c_flags})
    else()
      set(flags ${C_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${C_OBJDIR}
      COMMAND ${C_COMPILER} ${flags} ${extra} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "${C_LABEL} ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# add_efi_image(<name> ENTRY <symbol> SUBSYSTEM <lld-link subsystem>
#               SOURCES <files...> [INCLUDES <dirs...>] [DEFINES <defs...>])
# Writes ${EFI_OUTPUT_DIR}/<name>.efi and <name>.map; target efi_<name>.
function(add_efi_image name)
  cmake_parse_arguments(EFI "" "ENTRY;SUBSYSTEM" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  set(objdir ${CMAKE_BINARY_DIR}/efi-obj/${name})
  compile_objects(objs OBJDIR ${objdir} LABEL "EFI compile"
                  SOURCES ${EFI_SOURCES} INCLUDES ${EFI_INCLUDES} DEFINES ${EFI_DEFINES})
  set(out ${EFI_OUTPUT_DIR}/${name}.efi)
  # /Brepro: the header's time stamp is a hash of the image, so two builds of
  # the same sources give the same bytes. /filealign:32: sections packed at
  # 32 bytes in the file, as EDK2's own tools lay out images, instead of 512.
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${EFI_OUTPUT_DIR}
    COMMAND ${EFI_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /nodefaultlib
            /machine:x64 /dynamicbase /opt:ref /filealign:32 /Brepro /map:${EFI_OUTPUT_DIR}/${name}.map /out:${out} ${objs}
    DEPENDS ${objs}
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_target(efi_${name} ALL DEPENDS ${out})
  set_property(TARGET efi_${name} PROPERTY EFI_IMAGE ${out})
  set_property(TARGET efi_${name} PROPERTY EFI_OBJECT_DIR ${objdir})
endfunction()

# efi_sign(<target> IMAGE_TARGET <efi_name target> OUTPUT <file> KEY <pem> CERT <pem>)
# Signs the image for Secure Boot with sbsign. The output exists only once
# sbverify has checked the signature against the certificate, so a failed
# signing leaves no stale image behind. An encrypted key makes sbsign ask for
# its passphrase on the terminal.
function(efi_sign target)
  cmake_parse_arguments(S "" "IMAGE_TARGET;OUTPUT;KEY;CERT" "" ${ARGN})
  find_program(EFI_SBSIGN sbsign REQUIRED)
  find_program(EFI_SBVERIFY sbverify REQUIRED)
  get_property(image TARGET ${S_IMAGE_TARGET} PROPERTY EFI_IMAGE)
  get_filename_component(dir ${S_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${S_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${S_OUTPUT}
    COMMAND ${EFI_SBSIGN} --key ${S_KEY} --cert ${S_CERT} --output ${S_OUTPUT}.unverified ${image}
    COMMAND ${EFI_SBVERIFY} --cert ${S_CERT} ${S_OUTPUT}.unverified
    COMMAND ${CMAKE_COMMAND} -E rename ${S_OUTPUT}.unverified ${S_OUTPUT}
    DEPENDS ${image} ${S_KEY} ${S_CERT}
    COMMENT "Signing ${S_OUTPUT}"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${S_OUTPUT})
  add_dependencies(${target} ${S_IMAGE_TARGET})
endfunction()
