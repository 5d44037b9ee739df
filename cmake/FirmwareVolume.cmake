# TE images, FFS files and firmware volumes of the firmware build, made by tools/fvtool.
#
#   add_te_image(NAME PE32 image.efi [DEPENDS target...])
#       dir/NAME.te at the PE32 image's own base (a volume builder rebases it where it lands).
#   add_ffs_file(NAME TYPE peim|pei-core|security-core|raw|freeform GUID guid
#                (PE32 image.efi | TE image.te | RAW data.bin)
#                [UI name] [DEPEX "postfix expression"] [ALIGN n] [DEPENDS target...])
#       dir/NAME.ffs; a PE32 image goes in as a TE section.
#   add_firmware_volume(NAME BASE address SIZE bytes FILES file.ffs... [SEC sec.bin]
#                       [BLOCK_SIZE bytes] [DEPENDS target...])
#       dir/NAME.fd: the files in that order, TE images rebased to execute in place; with SEC,
#       the volume ends at 4 GiB in the Volume Top File.
#   add_uefiextract_test(NAME IMAGE image [EXPECT pattern...])
#       a test of IMAGE by UEFIExtract (below).
#
# The first three make a target NAME_te, NAME_ffs or NAME_fd, and sets the variable NAME_TE_IMAGE,
# NAME_FFS_FILE or NAME_VOLUME, and the target property OUTPUT_FILE, to the output's path.
# Outputs go to the current binary directory. fvtool runs on the system Python, which sees
# Debian's python3-pefile.

set(CACHECTL_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 with Debian's python3-pefile")
set(CACHECTL_FVTOOL ${CMAKE_CURRENT_LIST_DIR}/../tools/fvtool/fvtool.py)
file(GLOB CACHECTL_FVTOOL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tools/fvtool/*.py
     ${CMAKE_CURRENT_LIST_DIR}/../tools/fvtool/fvlib/*.py)

# Adds the custom command and target for one fvtool output.
function(_cachectl_fvtool_output NAME SUFFIX KIND OUTPUT)
  cmake_parse_arguments(PARSE_ARGV 4 RUN "" "" "ARGS;INPUTS;DEPENDS")
  add_custom_command(
    OUTPUT ${OUTPUT}
    COMMAND ${CACHECTL_SYSTEM_PYTHON} -B ${CACHECTL_FVTOOL} ${RUN_ARGS}
    DEPENDS ${RUN_INPUTS} ${RUN_DEPENDS} ${CACHECTL_FVTOOL_SOURCES}
    COMMENT "Making the ${KIND} ${NAME}.${SUFFIX}"
    VERBATIM)
  add_custom_target(${NAME}_${SUFFIX} ALL DEPENDS ${OUTPUT})
  set_target_properties(${NAME}_${SUFFIX} PROPERTIES OUTPUT_FILE ${OUTPUT})
endfunction()

# Appends OPTION and VALUE to the list named LIST if VALUE is not empty.
macro(_cachectl_append_option LIST OPTION VALUE)
  if(NOT "${VALUE}" STREQUAL "")
    list(APPEND ${LIST} ${OPTION} "${VALUE}")
  endif()
endmacro()

function(add_te_image NAME)
  cmake_parse_arguments(PARSE_ARGV 1 TE "" "PE32" "DEPENDS")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.te)
  _cachectl_fvtool_output(${NAME} te "TE image" ${output}
    ARGS te --pe ${TE_PE32} -o ${output} INPUTS ${TE_PE32} DEPENDS ${TE_DEPENDS})
  set(${NAME}_TE_IMAGE ${output} PARENT_SCOPE)
endfunction()

function(add_ffs_file NAME)
  cmake_parse_arguments(PARSE_ARGV 1 FFS "" "TYPE;GUID;PE32;TE;RAW;UI;DEPEX;ALIGN" "DEPENDS")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.ffs)
  set(args ffs --type ${FFS_TYPE} --guid ${FFS_GUID} -o ${output})
  _cachectl_append_option(args --pe "${FFS_PE32}")
  _cachectl_append_option(args --te "${FFS_TE}")
  _cachectl_append_option(args --raw "${FFS_RAW}")
  _cachectl_append_option(args --name "${FFS_UI}")
  _cachectl_append_option(args --depex "${FFS_DEPEX}")
  _cachectl_append_option(args --align "${FFS_ALIGN}")
  set(input ${FFS_PE32} ${FFS_TE} ${FFS_RAW})
  _cachectl_fvtool_output(${NAME} ffs "FFS file" ${output} ARGS ${args} INPUTS ${input} DEPENDS ${FFS_DEPENDS})
  set(${NAME}_FFS_FILE ${output} PARENT_SCOPE)
endfunction()

function(add_firmware_volume NAME)
  cmake_parse_arguments(PARSE_ARGV 1 FV "" "BASE;SIZE;SEC;BLOCK_SIZE" "FILES;DEPENDS")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.fd)
  set(args fv --base ${FV_BASE} --size ${FV_SIZE} -o ${output})
  _cachectl_append_option(args --block-size "${FV_BLOCK_SIZE}")
  _cachectl_append_option(args --sec "${FV_SEC}")
  _cachectl_fvtool_output(${NAME} fd "firmware volume" ${output}
    ARGS ${args} ${FV_FILES} INPUTS ${FV_FILES} ${FV_SEC} DEPENDS ${FV_DEPENDS})
  set(${NAME}_VOLUME ${output} PARENT_SCOPE)
endfunction()

# A test that UEFIExtract parses IMAGE without an error or a warning and that its report has a
# FFSv2 volume and a line matching each EXPECT pattern (scripts/check-uefiextract.sh).
#   add_uefiextract_test(NAME IMAGE image [EXPECT pattern...])
function(add_uefiextract_test NAME)
  cmake_parse_arguments(PARSE_ARGV 1 CHECK "" "IMAGE" "EXPECT")
  add_test(NAME ${NAME} COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-uefiextract.sh ${CHECK_IMAGE} ${CHECK_EXPECT})
endfunction()
