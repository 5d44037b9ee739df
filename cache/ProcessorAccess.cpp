#include "ProcessorAccess.h"

#include "MtrrRegisters.h"

void DisableCaching() {
  const UINTN Cr0 = CpuReadCr0();
  if ((Cr0 & (CR0_CD | CR0_NW)) == (CR0_CD | CR0_NW)) {
    return;
  }
  // Dirty lines must reach memory before the cache stops being coherent with it.
  CpuWriteBackInvalidateCaches();
  CpuWriteCr0(Cr0 | CR0_CD | CR0_NW);
}

void EnableCaching() {
  // Lines filled while the ranges were in flux may carry the wrong type: drop them all.
  CpuWriteBackInvalidateCaches();
  CpuWriteCr0(CpuReadCr0() & ~(CR0_CD | CR0_NW));
}

UINT64 HighestPowerOfTwo64(UINT64 Value) {
  const UINT32 High = static_cast<UINT32>(Value >> 32);
  const UINT32 Low = static_cast<UINT32>(Value);
  // Built from 32-bit halves: a 64-bit variable shift costs several instructions on IA-32.
  if (High != 0) {
    return static_cast<UINT64>(0x80000000u >> __builtin_clz(High)) << 32;
  }
  return Low != 0 ? 0x80000000u >> __builtin_clz(Low) : 0;
}

void BeginMtrrChange() {
  const UINT64 DefType = ReadMsr64(IA32_MTRR_DEF_TYPE);
  DisableCaching();
  WriteMsr64(IA32_MTRR_DEF_TYPE, DefType & ~(MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE));
}

void EndMtrrChange() {
  // Read afresh, not the value Begin saw, so whatever the bracket wrote to the default type stays.
  WriteMsr64(IA32_MTRR_DEF_TYPE, ReadMsr64(IA32_MTRR_DEF_TYPE) | MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);
  EnableCaching();
}
