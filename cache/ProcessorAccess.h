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
inline void WriteMsr64(UINT32 Msr, UINT64 Value) { CpuWriteMsr(Value, Msr); }

// The value of IA32_MTRR_DEF_TYPE. Out of line: three places read it, and each call is shorter
// than loading the register number and calling the backend.
UINT64 ReadMtrrDefType();

// Writes 0 to Msr. Out of line: the reset (27 registers) and the clear of a pair (2) write zeros
// from four places, and each call would otherwise zero both halves of the value itself.
void ClearMsr(UINT32 Msr);

// Runs CPUID Leaf; the results are dropped when Registers is null. Inline, so that the scratch
// copy for dropped results costs stack only where a caller drops them.
inline void ExecuteCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  CPUID_REGISTERS Ignored;
  CpuCpuid(Leaf, Registers != nullptr ? Registers : &Ignored);
}

// The caching switches and the arithmetic primitive are inline: each has one caller in the
// module (or none), and an out-of-line copy would cost flash for a prologue and a call.

// Sets CD and NW, flushing the caches first; does nothing if both are already set.
inline void DisableCaching() {
  const UINTN Cr0 = CpuReadCr0();
  // Both set when setting them changes nothing: the value to write doubles as the test.
  const UINTN CachingOff = Cr0 | CR0_CD | CR0_NW;
  if (CachingOff == Cr0) {
    return;
  }
  // Dirty lines must reach memory before the cache stops being coherent with it.
  CpuWriteBackInvalidateCaches();
  CpuWriteCr0(CachingOff);
}

// Flushes the caches, then clears CD and NW.
inline void EnableCaching() {
  // Lines filled while the ranges were in flux may carry the wrong type: drop them all.
  CpuWriteBackInvalidateCaches();
  CpuWriteCr0(CpuReadCr0() & ~(CR0_CD | CR0_NW));
}

// The largest power of two not above Value; 0 for 0.
inline UINT64 HighestPowerOfTwo64(UINT64 Value) {
  const UINT32 High = static_cast<UINT32>(Value >> 32);
  const UINT32 Low = static_cast<UINT32>(Value);
  // Built from 32-bit halves: a 64-bit variable shift costs several instructions on IA-32.
  if (High != 0) {
    return static_cast<UINT64>(0x80000000u >> __builtin_clz(High)) << 32;
  }
  return Low != 0 ? 0x80000000u >> __builtin_clz(Low) : 0;
}

// The largest power of two not above Value, for Value other than 0, whose clz is undefined. 31 ^ clz
// is the index of the highest set bit, which IA-32 finds with one BSR instruction.
inline UINT32 HighestPowerOfTwo32(UINT32 Value) { return 1u << (31 ^ __builtin_clz(Value)); }

// Disables caching and every MTRR range (E and FE cleared), keeping the default type.
void BeginMtrrChange();

// Enables the MTRRs and the fixed ranges, then caching.
void EndMtrrChange();

#endif  // PROCESSOR_ACCESS_H_
