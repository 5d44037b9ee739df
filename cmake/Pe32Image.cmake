# PE32 images of the firmware build: any freestanding IA-32 executable (a PEIM, a PEI core) linked
# from the firmware build's own ELF objects by the MinGW-w64 linker, which reads elf32-i386 input
# and writes pei-i386 with base relocations. The objects keep the firmware flags; nothing of a C
# runtime is linked.
#
# The ELF objects are first joined by the ELF linker into one relocatable object, keeping only
# what the entry point reaches. The PE linker does not merge ELF COMDAT groups (C++ inline
# variables, such as a constexpr table in a header) across objects: a reference from an object
# whose copy it drops is resolved to address 0, silently. The ELF linker merges them properly.
#
#   add_pe32_image(NAME
#                  OBJECTS object-or-archive...     # e.g. $<TARGET_OBJECTS:lib>, $<TARGET_FILE:lib>
#                  ENTRY symbol                     # the entry point, as the ELF objects name it
#                  [SUBSYSTEM n]                    # optional-header subsystem, default 11 (driver)
#                  [IMAGE_BASE address]             # default: the linker's
#                  [OUTPUT_DIRECTORY dir])          # default: the current binary directory
#
# Builds dir/NAME.efi (and NAME.map beside it) through the target NAME_pe32, and sets the
# variable NAME_PE32_IMAGE and the target property PE32_IMAGE to the image's path.
#
# Section alignment equals file alignment, so file offsets equal RVAs: a TE image made from it
# executes in place at ImageBase + RVA. 4 bytes: a TE image in a volume starts 4-byte aligned
# (FFS files are 8-aligned, their sections 4-aligned), so in flash no section is aligned more than
# that whatever the link says, and a larger alignment only adds padding. Base relocation blocks
# need 4. No timestamp: the same objects give the same bytes.

set(CACHECTL_PE32_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/Pe32Image.ld)
set(CACHECTL_PE32_ALIGNMENT 0x4)

function(add_pe32_image NAME)
  cmake_parse_arguments(PARSE_ARGV 1 PE "" "ENTRY;SUBSYSTEM;IMAGE_BASE;OUTPUT_DIRECTORY" "OBJECTS")
  if(NOT PE_ENTRY OR NOT PE_OBJECTS)
    message(FATAL_ERROR "add_pe32_image(${NAME}): ENTRY and OBJECTS are required")
  endif()
  if(NOT PE_SUBSYSTEM)
    set(PE_SUBSYSTEM 11)
  endif()
  if(NOT PE_OUTPUT_DIRECTORY)
    set(PE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(PE_IMAGE_BASE)
    set(PE_IMAGE_BASE --image-base ${PE_IMAGE_BASE})
  endif()
  find_program(CACHECTL_PE32_LINKER i686-w64-mingw32-ld REQUIRED)

  set(image ${PE_OUTPUT_DIRECTORY}/${NAME}.efi)
  set(map ${PE_OUTPUT_DIRECTORY}/${NAME}.map)
  set(joined ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.pe32-input.o)
  add_custom_command(
    OUTPUT ${image}
    BYPRODUCTS ${map} ${joined}
    COMMAND ${CMAKE_LINKER} -m elf_i386 -r --gc-sections --entry ${PE_ENTRY} -o ${joined} ${PE_OBJECTS}
    COMMAND ${CACHECTL_PE32_LINKER} -m i386pe -nostdlib -T ${CACHECTL_PE32_LINKER_SCRIPT}
            --subsystem ${PE_SUBSYSTEM} --entry ${PE_ENTRY} ${PE_IMAGE_BASE}
            --section-alignment ${CACHECTL_PE32_ALIGNMENT} --file-alignment ${CACHECTL_PE32_ALIGNMENT}
            --enable-reloc-section --no-insert-timestamp --fatal-warnings
            -Map ${map} -o ${image} ${joined}
    DEPENDS ${PE_OBJECTS} ${CACHECTL_PE32_LINKER_SCRIPT}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the PE32 image ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME}_pe32 ALL DEPENDS ${image})
  set_target_properties(${NAME}_pe32 PROPERTIES PE32_IMAGE ${image})
  set(${NAME}_PE32_IMAGE ${image} PARENT_SCOPE)
endfunction()
