# Builds PE32+ EFI images with clang++ for x86_64-unknown-windows and lld-link,
# beside the host build of the same sources.
find_program(EFI_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

set(EFI_OUTPUT_DIR ${CMAKE_BINARY_DIR}/efi)
set(EFI_CXX_FLAGS
    -target x86_64-unknown-windows -std=c++20 -Os
    -ffreestanding -fno-builtin -nostdlibinc -fno-exceptions -fno-rtti
    -mno-red-zone -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables
    -fstack-usage
    -Wall -Wextra -Werror)

# add_efi_image(<name> ENTRY <symbol> SUBSYSTEM <lld-link subsystem>
#               SOURCES <files...> [INCLUDES <dirs...>] [DEFINES <defs...>])
# Writes ${EFI_OUTPUT_DIR}/<name>.efi and <name>.map; target efi_<name>.
function(add_efi_image name)
  cmake_parse_arguments(EFI "" "ENTRY;SUBSYSTEM" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  set(objdir ${CMAKE_BINARY_DIR}/efi-obj/${name})
  set(objs)
  set(incs)
  foreach(inc ${EFI_INCLUDES})
    list(APPEND incs -I${inc})
  endforeach()
  set(defs)
  foreach(def ${EFI_DEFINES})
    list(APPEND defs -D${def})
  endforeach()
  foreach(src ${EFI_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    get_filename_component(lang_ext ${abs} EXT)
    set(lang_flags ${EFI_CXX_FLAGS})
    if(lang_ext STREQUAL ".c")
      set(lang_flags -x c -std=c99 -target x86_64-unknown-windows -O2 -ffreestanding -fno-builtin
          -nostdlibinc -mno-red-zone -fno-stack-protector -fno-unwind-tables
          -fno-asynchronous-unwind-tables -fstack-usage -Wall -Wextra -Werror)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANGXX} ${lang_flags} ${incs} ${defs} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(out ${EFI_OUTPUT_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${EFI_OUTPUT_DIR}
    COMMAND ${EFI_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /nodefaultlib
            /machine:x64 /dynamicbase /map:${EFI_OUTPUT_DIR}/${name}.map /out:${out} ${objs}
    DEPENDS ${objs}
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_target(efi_${name} ALL DEPENDS ${out})
  set_property(TARGET efi_${name} PROPERTY EFI_IMAGE ${out})
  set_property(TARGET efi_${name} PROPERTY EFI_OBJECT_DIR ${objdir})
endfunction()
