// Processor primitives and the MTRR change protocol. Nothing else in the module reads or writes
// an MSR, CR0 or CPUID.
#ifndef PROCESSOR_ACCESS_H_
#define PROCESSOR_ACCESS_H_

#include "CpuBackend.h"
#include "EfiTypes.h"

// CR0 bits that switch caching off: CD (cache disable) and NW (not write-through).
constexpr UINTN CR0_CD = 1u << 30;
constexpr UINTN CR0_NW = 1u << 29;

// The 64-bit value of Msr.
inline UINT64 ReadMsr64(UINT32 Msr) { return CpuReadMsr(Msr); }

// Writes all 64 bits of Value to Msr.
inline void WriteMsr64(UINT32 Msr, UINT64 Value) { CpuWriteMsr(Msr, Value); }

// Runs CPUID Leaf; the results are dropped when Registers is null. Inline, so that the scratch
// copy for dropped results costs stack only where a caller drops them.
inline void ExecuteCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  CPUID_REGISTERS Ignored;
  CpuCpuid(Leaf, Registers != nullptr ? Registers : &Ignored);
}

// Sets CD and NW, flushing the caches first; does nothing if both are already set.
void DisableCaching();

// Flushes the caches, then clears CD and NW.
void EnableCaching();

// The largest power of two not above Value; 0 for 0.
UINT64 HighestPowerOfTwo64(UINT64 Value);

// Disables caching and every MTRR range (E and FE cleared), keeping the default type.
void BeginMtrrChange();

// Enables the MTRRs and the fixed ranges, then caching.
void EndMtrrChange();

#endif  // PROCESSOR_ACCESS_H_
