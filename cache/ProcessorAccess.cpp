#include "ProcessorAccess.h"

#include "MtrrRegisters.h"

void BeginMtrrChange() {
  // Masked as soon as it is read: only the value to write stays live across the caching switch.
  const UINT64 RangesOff = ReadMtrrDefType() & ~(MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);
  DisableCaching();
  WriteMsr64(IA32_MTRR_DEF_TYPE, RangesOff);
}

void EndMtrrChange() {
  // Read afresh, not the value Begin saw, so whatever the bracket wrote to the default type stays.
  WriteMsr64(IA32_MTRR_DEF_TYPE, ReadMtrrDefType() | MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);
  EnableCaching();
}

UINT64 ReadMtrrDefType() { return ReadMsr64(IA32_MTRR_DEF_TYPE); }

void ClearMsr(UINT32 Msr) { WriteMsr64(Msr, 0); }
