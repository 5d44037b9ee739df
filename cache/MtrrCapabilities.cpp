// What the processor offers the module: its physical address width and its MTRRs' features. Read
// afresh on every call: the module keeps no state between calls.
#include "MtrrProgramming.h"

MTRR_CAPABILITIES ReadMtrrCapabilities() { return static_cast<UINT32>(ReadMsr64(IA32_MTRRCAP)); }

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
