// SetMemoryCacheType: checks the request and routes it to the fixed ranges or the variable pairs.
#include "CacheControlPpi.h"
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"

// A whole number of 4 KiB pages below 2^36: no offset bits and nothing above bit 35.
static bool IsPageMultipleBelowAddressLimit(UINT64 Value) {
  return (Value & (~(PHYSICAL_ADDRESS_LIMIT - 1) | PAGE_OFFSET_MASK)) == 0;
}

// UC, WC, WT, WP and WB; 2, 3, negative values and values above 6 are not memory types.
static bool IsMemoryCacheType(MEMORY_CACHE_TYPE CacheType) {
  constexpr UINT32 ValidTypes = (1u << CacheUncacheable) | (1u << CacheWriteCombining) |
                                (1u << CacheWriteThrough) | (1u << CacheWriteProtected) | (1u << CacheWriteBack);
  return static_cast<UINT32>(CacheType) <= CacheWriteBack && ((ValidTypes >> CacheType) & 1) != 0;
}

// Kept out of line: the steps update Base and Length in place, and with no such variable of its
// own SetMemoryCacheType can hand both paths over as tail calls, which keeps the stack shallow.
__attribute__((noinline)) EFI_STATUS SetFixedRanges(UINT64 Base, UINT64 Length, MEMORY_CACHE_TYPE CacheType) {
  EFI_STATUS Status;
  do {
    Status = ProgramFixedRange(CacheType, Base, Length);
  } while (Length != 0 && !EFI_ERROR(Status));
  return Status;
}

extern "C" EFI_STATUS EFIAPI SetMemoryCacheType(CONST EFI_PEI_SERVICES **, CONST CACHE_CONTROL_PPI *, UINT64 Base,
                                                UINT64 Length, MEMORY_CACHE_TYPE CacheType) {
  if (!IsPageMultipleBelowAddressLimit(Base) || !IsPageMultipleBelowAddressLimit(Length) ||
      !IsMemoryCacheType(CacheType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Length == 0) {
    return EFI_SUCCESS;
  }
  // A range that begins below 1 MiB and ends above it goes to the variable pairs as a whole.
  if (Base + Length > FIXED_MTRR_RANGE_END) {
    return SetVariableRange(Base, Length, CacheType);
  }
  return SetFixedRanges(Base, Length, CacheType);
}
