// MTRR programming above the processor primitives: the variable-range layout, the fixed-range
// step, and the pieces of the reset. The two PPI operations are declared in CacheControlPpi.h.
#ifndef MTRR_PROGRAMMING_H_
#define MTRR_PROGRAMMING_H_

#include "CacheControlPpi.h"
#include "EfiTypes.h"
#include "MtrrRegisters.h"

// Clears the run and then the setup bit of the cache no-eviction mode.
void LeaveNoEvictMode();

// Sets the fast-strings enable bit on processors of base family 0Fh; others are left alone.
void EnableFastStringsOnFamily0F();

// Gives [Base, Base + Length) CacheType through the variable pairs; nothing written on an error.
EFI_STATUS SetVariableRange(UINT64 Base, UINT64 Length, MEMORY_CACHE_TYPE CacheType);

// Lays out Pages pages at BasePage from free pair FirstPair on, whole or not at all.
EFI_STATUS WriteVariableLayout(UINT32 FirstPair, UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// Writes one range, sized and placed in 4 KiB pages (32-bit arithmetic), into a pair in a bracket.
void ProgramVariableRange(UINT32 PhysBaseMsr, UINT32 BasePage, UINT32 SizePages, MEMORY_CACHE_TYPE Type);

// The first valid pair whose base and mask (bits 12-35) are those of [Base, Base + Length).
EFI_STATUS FindExactVariableRange(UINT64 Base, UINT64 Length, UINT32 &PhysBaseMsr, UINT32 &CurrentType);

// The PhysBase MSR of the first free pair at or after FirstPair, or 0 when none is free.
UINT32 FindFreeVariablePair(UINT32 FirstPair = IA32_MTRR_PHYSBASE0);

// Whether a cover minus UC pieces needs fewer pairs than the additive series (Length not 2^k).
BOOLEAN PreferSubtractiveLayout(UINT64 Length);

// Whether Type is the default memory type of IA32_MTRR_DEF_TYPE.
BOOLEAN IsDefaultMemoryType(MEMORY_CACHE_TYPE Type);

// The fixed path below 1 MiB: fixed-range steps until Length is used up or a step fails.
EFI_STATUS SetFixedRanges(UINT64 Base, UINT64 Length, MEMORY_CACHE_TYPE CacheType);

// One fixed-range step: sets whole sub-ranges of one register and advances Base and Length.
EFI_STATUS ProgramFixedRange(MEMORY_CACHE_TYPE CacheType, UINT64 &Base, UINT64 &Length);

#endif  // MTRR_PROGRAMMING_H_
