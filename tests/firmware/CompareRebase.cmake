# Fails unless IMAGE's TE image rebased for LINKED's base equals LINKED's own TE image, LINKED
# being the same objects linked at BASE: the linker is the independent judge of every relocation.
execute_process(COMMAND ${PYTHON} ${FVTOOL} te --pe ${LINKED} -o ${WORK}/linked.te RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "fvtool te failed on ${LINKED}")
endif()
# The TE header sits at ImageBase + StrippedSize - 40; StrippedSize is the 16-bit field at offset 6.
file(READ ${WORK}/linked.te stripped_size OFFSET 6 LIMIT 2 HEX)
string(REGEX REPLACE "^(..)(..)$" "0x\\2\\1" stripped_size ${stripped_size})
math(EXPR header "${BASE} + ${stripped_size} - 40" OUTPUT_FORMAT HEXADECIMAL)
execute_process(COMMAND ${PYTHON} ${FVTOOL} te --pe ${IMAGE} --base ${header} -o ${WORK}/rebased.te
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "fvtool te --base ${header} failed on ${IMAGE}")
endif()
file(SHA256 ${WORK}/linked.te linked)
file(SHA256 ${WORK}/rebased.te rebased)
if(NOT linked STREQUAL rebased)
  message(FATAL_ERROR "${IMAGE} rebased to ${header} differs from ${LINKED} (compare ${WORK}/*.te)")
endif()
message(STATUS "the TE image rebased to ${header} equals the one linked for ${BASE}")
