// What the processor offers the module: its physical address width and its MTRRs' features. Read
// afresh on every call: the module keeps no state between calls.
#include "MtrrProgramming.h"

void ReadMtrrCapabilities(MTRR_CAPABILITIES &Mtrrs) {
  const UINT64 Cap = ReadMsr64(IA32_MTRRCAP);
  Mtrrs.Pairs = static_cast<UINT32>(Cap & MTRRCAP_VARIABLE_COUNT_MASK);
  // A count past the fixed-range MSRs would name them as pairs.
  if (Mtrrs.Pairs > MAX_VARIABLE_MTRR_PAIRS) {
    Mtrrs.Pairs = MAX_VARIABLE_MTRR_PAIRS;
  }
  Mtrrs.FixedRanges = (Cap & MTRRCAP_FIXED_RANGES) != 0;
  Mtrrs.WriteCombining = (Cap & MTRRCAP_WRITE_COMBINING) != 0;
}

UINT32 ReadPhysicalAddressBits() {
  CPUID_REGISTERS Registers;
  ExecuteCpuid(CPUID_EXTENDED_MAX_LEAF, &Registers);
  if (Registers.Eax < CPUID_ADDRESS_SIZES) {
    return DEFAULT_PHYSICAL_ADDRESS_BITS;
  }
  ExecuteCpuid(CPUID_ADDRESS_SIZES, &Registers);
  const UINT32 Bits = Registers.Eax & CPUID_PHYSICAL_ADDRESS_BITS_MASK;
  if (Bits < MIN_PHYSICAL_ADDRESS_BITS || Bits > MAX_PHYSICAL_ADDRESS_BITS) {
    return DEFAULT_PHYSICAL_ADDRESS_BITS;
  }
  return Bits;
}
