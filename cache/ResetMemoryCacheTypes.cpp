// ResetMemoryCacheTypes: every range the processor has cleared in one bracket, no-eviction mode
// left, fast strings on where the family wants them.
#include "CacheControlPpi.h"
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// Clears the run and then the setup bit of the cache no-eviction mode.
static void LeaveNoEvictMode() {
  // Run must drop before setup; both writes start from the value read once.
  REGISTER_VALUE Mode;
  Mode.Value = ReadMsr64(NO_EVICT_MODE);
  Mode.Halves.Low &= ~NO_EVICT_MODE_RUN;
  WriteMsr64(NO_EVICT_MODE, Mode.Value);
  Mode.Halves.Low &= ~NO_EVICT_MODE_SETUP;
  WriteMsr64(NO_EVICT_MODE, Mode.Value);
}

// Sets the fast-strings enable bit on processors of base family 0Fh; others, family 7 among
// them, are left alone.
static void EnableFastStringsOnFamily0F() {
  CPUID_REGISTERS Version;
  ExecuteCpuid(CPUID_VERSION_INFO, &Version);
  if (((Version.Eax >> CPUID_FAMILY_SHIFT) & CPUID_FAMILY_MASK) == CPUID_FAMILY_0F) {
    WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) | MISC_ENABLE_FAST_STRINGS);
  }
}

extern "C" EFI_STATUS EFIAPI ResetMemoryCacheTypes(CONST EFI_PEI_SERVICES **, CONST CACHE_CONTROL_PPI *) {
  // Only the registers the processor has: writing an absent one faults.
  const MTRR_CAPABILITIES Mtrrs = ReadMtrrCapabilities();
  BeginMtrrChange();
  if (HasFixedRanges(Mtrrs)) {
    // The table has rows before its zero row.
    const FIXED_MTRR_ROW *Row = FixedMtrrRows;
    do {
      WriteMsr64(Row->Msr, 0);
    } while ((++Row)->Msr != 0);
  }
  // Leaving no-eviction mode while every range is off, before the variable pairs go.
  LeaveNoEvictMode();
  const UINT32 PairsEnd = PhysBaseMsr(VariablePairsOf(Mtrrs));
  for (UINT32 Msr = IA32_MTRR_PHYSBASE0; Msr < PairsEnd; ++Msr) {
    WriteMsr64(Msr, 0);
  }
  EndMtrrChange();
  // Fast strings only once caching runs again.
  EnableFastStringsOnFamily0F();
  return EFI_SUCCESS;
}
