// What the processor's MTRRs offer the module. Read afresh on every call: the module keeps no
// state between calls.
#include "MtrrProgramming.h"

MTRR_CAPABILITIES ReadMtrrCapabilities() {
  MTRR_CAPABILITIES Mtrrs = static_cast<UINT32>(ReadMsr64(IA32_MTRRCAP));
  if (VariablePairsOf(Mtrrs) > MAX_VARIABLE_MTRR_PAIRS) {
    Mtrrs = (Mtrrs & ~MTRRCAP_VARIABLE_COUNT_MASK) | MAX_VARIABLE_MTRR_PAIRS;
  }
  return Mtrrs;
}
