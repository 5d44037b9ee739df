# Flags for code that runs before memory exists: the module itself and, in the firmware build,
# everything linked into the ROM. The host build compiles the module with the same language
# restrictions so that a dependency on the hosted library shows up there too.
# The C++ restrictions apply to C++ sources only: the platform driver PEIM is C.
set(CACHECTL_FREESTANDING_FLAGS -ffreestanding $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti> $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>)

# Applies the freestanding restrictions to TARGET.
function(cachectl_freestanding TARGET)
  target_compile_options(${TARGET} PRIVATE ${CACHECTL_FREESTANDING_FLAGS})
endfunction()

# The firmware build records each function's stack frame for scripts/stack-usage.py. Its data keeps
# the alignment of its type (-malign-data=abi), not the 32 bytes GCC gives arrays by default for
# cache lines: a TE image lands 4-byte aligned in a volume, so more alignment would only cost fill
# bytes in flash.
if(CACHECTL_FIRMWARE)
  list(APPEND CACHECTL_FREESTANDING_FLAGS -fstack-usage -malign-data=abi)
endif()

# The firmware build: optimised for size with -Oz; register allocation that weighs the pressure
# inside loops (-fira-loop-pressure: the pair walk and the block walks keep fewer values on the
# stack); branches rather than conditional moves and set-on-condition sequences, which are longer
# here (-fno-if-conversion); and the IA-32 instructions inline behind cache/CpuBackend.h. Set here,
# after the build type's flags, so that they hold in a build folder configured before they changed
# too. docs/footprint.md has what each flag was measured to save.
if(CACHECTL_FIRMWARE)
  add_compile_options(-Oz -fira-loop-pressure -fno-if-conversion)
  add_compile_definitions(CPU_BACKEND_IA32)
endif()
