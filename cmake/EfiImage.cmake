# add_efi_image(<name> ENTRY <symbol> SUBSYSTEM efi_application|efi_boot_service_driver
#               SOURCES <files...> [INCLUDES <dirs...>])
# The image build's one custom step: the objects are an ordinary object
# library (<name>_objects, in compile_commands.json), linked by lld-link into
# EFI_OUTPUT_DIR/<name>.efi with its <name>.map, or for EFI_LINK elf2efi by
# ld.lld into <name>.elf and converted. The object paths go to <name>.objects
# in the build directory, one a line, for the image tests. The objects are
# bitcode (EFI_LTO_FLAGS): the code the link generates from them is kept as
# lto/<name>.lto.obj in the build directory, where the image tests read its
# relocations, calls and frames. Target <name>.
function(add_efi_image name)
  cmake_parse_arguments(EFI "" "ENTRY;SUBSYSTEM" "SOURCES;INCLUDES" ${ARGN})
  add_library(${name}_objects OBJECT ${EFI_SOURCES})
  target_include_directories(${name}_objects PRIVATE ${EFI_INCLUDES})
  set(objects $<TARGET_OBJECTS:${name}_objects>)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${name}.objects CONTENT "$<JOIN:${objects},\n>\n")

  set(out ${EFI_OUTPUT_DIR}/${name}.efi)
  set(map ${EFI_OUTPUT_DIR}/${name}.map)
  set(native ${CMAKE_BINARY_DIR}/lto/${name}.lto.obj)
  if(EFI_LINK STREQUAL "lld-link")
    # /Brepro: the header's time stamp is a hash of the image, so two builds
    # of the same sources give the same bytes.
    # lld-link writes the generated object only among its saved
    # temporaries, named after the output: so the link writes into lto/,
    # and the image is copied out.
    set(linked ${CMAKE_BINARY_DIR}/lto/${name}.efi)
    set(link ${EFI_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /nodefaultlib
             /machine:${EFI_MACHINE} /dynamicbase /opt:ref /filealign:${EFI_FILE_ALIGN} /Brepro /map:${map} /lldsavetemps /out:${linked} ${objects}
        COMMAND ${CMAKE_COMMAND} -E rename ${linked}.lto.obj ${native}
        COMMAND ${CMAKE_COMMAND} -E copy ${linked} ${out})
    set(tools)
  else()
    logger_require("the ${LOGGER_ARCH} images" PYTHON3 LLVM_DIS LLVM_AS)
    set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
    set(script ${LOGGER_ROOT}/tools/elf-efi.lds)
    set(converter ${LOGGER_ROOT}/tools/elf2efi.py)
    set(marker ${LOGGER_ROOT}/tools/relax_bitcode.py)
    set(relaxed ${CMAKE_BINARY_DIR}/lto/${name}.relax)
    if(EFI_SUBSYSTEM STREQUAL "efi_boot_service_driver")
      set(number 11)
    else()
      set(number 10)
    endif()
    # Calls relaxed by the link: an auipc+jalr pair becomes one jal, 4 bytes
    # less each (relax_bitcode.py says why the objects need marking). The
    # features of the link's code generator take "+relax" too, or its
    # emitter marks no call for the linker.
    set(link ${PYTHON3} ${marker} ${LLVM_DIS} ${LLVM_AS} ${relaxed} ${objects}
        COMMAND ${LD_LLD_16} -pie --no-dynamic-linker -z norelro -z noexecstack --gc-sections --hash-style=sysv
             -e ${EFI_ENTRY} -T ${script} -Map ${map} --lto-obj-path=${native} -mllvm -mattr=+relax -o ${elf}
             @${relaxed}/objects.rsp
        COMMAND ${PYTHON3} ${converter} --subsystem ${number} --file-align ${EFI_FILE_ALIGN} ${elf} ${out})
    set(tools ${script} ${converter} ${marker})
  endif()
  add_custom_command(
    OUTPUT ${out}
    BYPRODUCTS ${native}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${EFI_OUTPUT_DIR} ${CMAKE_BINARY_DIR}/lto
    COMMAND ${link}
    DEPENDS ${objects} ${tools}
    COMMENT "Linking ${name}.efi"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()
