#include "ProcessorAccess.h"

#include "MtrrRegisters.h"

void BeginMtrrChange() {
  const UINT64 RangesOff = ReadMsr64(IA32_MTRR_DEF_TYPE) & ~(MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);
  // Caching goes off before the ranges do: with caching on, memory would be cached by the default
  // type alone for a moment.
  DisableCaching();
  WriteMsr64(IA32_MTRR_DEF_TYPE, RangesOff);
}

void EndMtrrChange() {
  // Read afresh, not the value Begin saw, so whatever the bracket wrote to the default type stays.
  WriteMsr64(IA32_MTRR_DEF_TYPE, ReadMsr64(IA32_MTRR_DEF_TYPE) | MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);
  EnableCaching();
}
