# Toolchain for the IA-32 firmware: 32-bit, freestanding, no host runtime. The optimisation level
# (-Oz) and the choice of the inline IA-32 backend are in cmake/ModuleFlags.cmake.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)

# i686: RDMSR, WRMSR, CPUID and WBINVD all exist; no SSE or x87 code is wanted before memory.
# regparm=3 passes arguments in registers inside the firmware (smaller code); PI entry points and
# services stay cdecl through EFIAPI. Frames are aligned to 4 bytes, not 16: nothing here uses
# SSE, and the stack is scarce before memory exists. No loop may become a call to memcpy or
# memset: nothing provides them before memory exists (-fno-tree-loop-distribute-patterns). No frame
# pointer: it costs each function a prologue, an epilogue and a register.
set(CACHECTL_FIRMWARE_ARCH_FLAGS "-m32 -march=i686 -mregparm=3 -mpreferred-stack-boundary=2 -mno-mmx -mno-sse -mno-80387 -fno-pic -fno-pie")
set(CACHECTL_FIRMWARE_CODE_FLAGS
    "-fomit-frame-pointer -nostdlib -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections -fno-common")
set(CMAKE_C_FLAGS_INIT "${CACHECTL_FIRMWARE_ARCH_FLAGS} ${CACHECTL_FIRMWARE_CODE_FLAGS} -ffreestanding")
set(CMAKE_CXX_FLAGS_INIT "${CACHECTL_FIRMWARE_ARCH_FLAGS} ${CACHECTL_FIRMWARE_CODE_FLAGS} -ffreestanding -fno-exceptions -fno-rtti")
set(CMAKE_ASM_FLAGS_INIT "${CACHECTL_FIRMWARE_ARCH_FLAGS}")
# The build type adds no optimisation level of its own (MinSizeRel would add -Os).
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-DNDEBUG")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-DNDEBUG")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -nostdlib -static -Wl,--build-id=none -Wl,--gc-sections")

# Nothing of the host may be found or linked.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CACHECTL_FIRMWARE ON CACHE BOOL "" FORCE)
