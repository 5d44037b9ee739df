#include "CacheControlPpi.h"
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// The pieces of the reset are local: with one caller each, the compiler folds them into it and
// spares the flash of a prologue and a call.

// Clears the run and then the setup bit of the cache no-eviction mode.
static void LeaveNoEvictMode() {
  const UINT64 Mode = ReadMsr64(NO_EVICT_MODE);
  // Run must drop before setup; both writes start from the value read once.
  WriteMsr64(NO_EVICT_MODE, Mode & ~NO_EVICT_MODE_RUN);
  WriteMsr64(NO_EVICT_MODE, Mode & ~(NO_EVICT_MODE_RUN | NO_EVICT_MODE_SETUP));
}

// Sets the fast-strings enable bit on processors of base family 0Fh; others are left alone.
static void EnableFastStringsOnFamily0F() {
  CPUID_REGISTERS Version;
  ExecuteCpuid(CPUID_VERSION_INFO, &Version);
  // Family 0Fh has all four bits of the field set: one test of the complement.
  static_assert(CPUID_FAMILY_0F == CPUID_FAMILY_MASK, "0Fh fills the family field");
  if ((~Version.Eax & CPUID_FAMILY_MASK) == 0) {
    WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) | MISC_ENABLE_FAST_STRINGS);
  }
}

extern "C" EFI_STATUS EFIAPI ResetMemoryCacheTypes(CONST EFI_PEI_SERVICES **, CONST CACHE_CONTROL_PPI *) {
  BeginMtrrChange();
  // The first row is a register (asserted with the table), so the walk tests after each write.
  const FIXED_MTRR_ROW *Row = FixedMtrrRows;
  do {
    ClearMsr(Row->Msr);
  } while ((++Row)->Msr != 0);
  // Leaving no-eviction mode while every range is off, before the variable pairs go.
  LeaveNoEvictMode();
  for (UINT32 Msr = IA32_MTRR_PHYSBASE0; Msr <= IA32_MTRR_PHYSMASK7; ++Msr) {
    ClearMsr(Msr);
  }
  EndMtrrChange();
  // Fast strings only once caching runs again.
  EnableFastStringsOnFamily0F();
  return EFI_SUCCESS;
}
