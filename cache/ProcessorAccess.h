// Processor primitives and the MTRR change protocol. Nothing else in the module reads or writes
// an MSR, CR0 or CPUID.
#ifndef PROCESSOR_ACCESS_H_
#define PROCESSOR_ACCESS_H_

#include "CpuBackend.h"
#include "EfiTypes.h"

// CR0 bits that switch caching off: CD (cache disable) and NW (not write-through).
constexpr UINTN CR0_CD = 1u << 30;
constexpr UINTN CR0_NW = 1u << 29;

// A 64-bit register value and its two 32-bit halves: RDMSR and WRMSR move it as EDX:EAX, so a
// value built from its halves needs no 64-bit arithmetic. Reading one member after writing the
// other is defined in C and kept by the C++ compilers the module is built with.
typedef union {
  UINT64 Value;
  struct {
    UINT32 Low;   // bits 0-31
    UINT32 High;  // bits 32-63
  } Halves;
} REGISTER_VALUE;

// The 64-bit value of Msr.
inline UINT64 ReadMsr64(UINT32 Msr) { return CpuReadMsr(Msr); }

// Writes all 64 bits of Value to Msr.
inline void WriteMsr64(UINT32 Msr, UINT64 Value) { CpuWriteMsr(Value, Msr); }

// Runs CPUID Leaf; the results are copied to Registers, or dropped when Registers is null.
inline void ExecuteCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  CPUID_REGISTERS Result;
  CpuCpuid(Leaf, &Result);
  if (Registers != nullptr) {
    *Registers = Result;
  }
}

// Sets CD and NW, flushing the caches first; does nothing if both are already set.
inline void DisableCaching() {
  const UINTN Cr0 = CpuReadCr0();
  // Already off when neither CD nor NW is clear.
  if ((~Cr0 & (CR0_CD | CR0_NW)) == 0) {
    return;
  }
  // Dirty lines must reach memory before the cache stops being coherent with it.
  CpuWriteBackInvalidateCaches();
  CpuWriteCr0(Cr0 | CR0_CD | CR0_NW);
}

// Flushes the caches, then clears CD and NW.
inline void EnableCaching() {
  // Lines filled while the ranges were in flux may carry the wrong type: drop them all.
  CpuWriteBackInvalidateCaches();
  CpuWriteCr0(CpuReadCr0() & ~(CR0_CD | CR0_NW));
}

// The largest power of two not above Value; 0 for 0.
inline UINT64 HighestPowerOfTwo64(UINT64 Value) { return Value == 0 ? 0 : 1ull << (63 - __builtin_clzll(Value)); }

// The largest power of two not above Value, for Value other than 0: 1 shifted to the index of the
// highest set bit, 31 - clz, which for a count of 0 to 31 is 31 ^ clz (see docs/footprint.md).
inline UINT32 HighestPowerOfTwo32(UINT32 Value) { return 1u << (31 ^ __builtin_clz(Value)); }

// The lowest set bit of Value (0 for 0): the alignment of a page number, the size of the largest
// naturally aligned block that can start there.
inline UINT32 LowestSetBit32(UINT32 Value) { return Value & (0 - Value); }

// Disables caching and every MTRR range (E and FE cleared), keeping the default type.
void BeginMtrrChange();

// Enables the MTRRs and the fixed ranges, then caching.
void EndMtrrChange();

#endif  // PROCESSOR_ACCESS_H_
