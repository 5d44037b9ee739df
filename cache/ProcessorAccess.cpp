#include "ProcessorAccess.h"

#include "MtrrRegisters.h"

void BeginMtrrChange() {
  // Masked as soon as it is read: only the value to write stays live across the caching switch.
  const UINT64 RangesOff = ReadMsr64(IA32_MTRR_DEF_TYPE) & ~(MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);
  DisableCaching();
  WriteMsr64(IA32_MTRR_DEF_TYPE, RangesOff);
}

void EndMtrrChange() {
  // Read afresh, not the value Begin saw, so whatever the bracket wrote to the default type stays.
  WriteMsr64(IA32_MTRR_DEF_TYPE, ReadMsr64(IA32_MTRR_DEF_TYPE) | MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);
  EnableCaching();
}

void ClearMsr(UINT32 Msr) { WriteMsr64(Msr, 0); }
