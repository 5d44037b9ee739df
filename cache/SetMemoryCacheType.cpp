// SetMemoryCacheType: checks the request and routes it to the fixed ranges or the variable pairs.
#include "CacheControlPpi.h"
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"

// UC, WC, WT, WP and WB; 2, 3, negative values and values above 6 are not memory types.
static bool IsMemoryCacheType(MEMORY_CACHE_TYPE CacheType) {
  constexpr UINT32 ValidTypes = (1u << CacheUncacheable) | (1u << CacheWriteCombining) |
                                (1u << CacheWriteThrough) | (1u << CacheWriteProtected) | (1u << CacheWriteBack);
  return static_cast<UINT32>(CacheType) <= CacheWriteBack && ((ValidTypes >> CacheType) & 1) != 0;
}

// The page number of Address, which is a whole number of pages below 2^36.
static UINT32 PageNumber(UINT64 Address) { return static_cast<UINT32>(Address >> PAGE_SHIFT); }

extern "C" EFI_STATUS EFIAPI SetMemoryCacheType(CONST EFI_PEI_SERVICES **, CONST CACHE_CONTROL_PPI *, UINT64 Base,
                                                UINT64 Length, MEMORY_CACHE_TYPE CacheType) {
  // Base and Length both whole pages below 2^36: no offset bits and nothing above bit 35 in either.
  // Tested in 32-bit halves, which IA-32 does in far less code than 64-bit operations.
  const UINT32 Low = static_cast<UINT32>(Base) | static_cast<UINT32>(Length);
  const UINT32 High = static_cast<UINT32>(Base >> 32) | static_cast<UINT32>(Length >> 32);
  if ((Low & PAGE_OFFSET_MASK) != 0 || High >= (PHYSICAL_ADDRESS_LIMIT >> 32) || !IsMemoryCacheType(CacheType)) {
    return EFI_INVALID_PARAMETER;
  }
  // Page numbers from here on: 32-bit arithmetic is much smaller code on IA-32 than 64-bit.
  const UINT32 BasePage = PageNumber(Base);
  const UINT32 Pages = PageNumber(Length);
  if (Pages == 0) {
    return EFI_SUCCESS;
  }
  // A range that begins below 1 MiB and ends above it goes to the variable pairs as a whole.
  if (BasePage + Pages > FIXED_MTRR_RANGE_END_PAGE) {
    return SetVariableRange(BasePage, Pages, CacheType);
  }
  return SetFixedRanges(BasePage, Pages, CacheType);
}
