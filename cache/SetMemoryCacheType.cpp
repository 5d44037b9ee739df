// SetMemoryCacheType: checks the request against the rules and the processor, then routes it to
// the fixed ranges or the variable pairs.
#include "CacheControlPpi.h"
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"

// UC, WC, WT, WP and WB; 2, 3, negative values and values above 6 are not memory types.
static bool IsMemoryCacheType(MEMORY_CACHE_TYPE CacheType) {
  return CacheType == CacheUncacheable || CacheType == CacheWriteCombining || CacheType == CacheWriteThrough ||
         CacheType == CacheWriteProtected || CacheType == CacheWriteBack;
}

// The page number of Address, a whole number of pages below 2^44.
static UINT32 PageNumber(UINT64 Address) { return static_cast<UINT32>(Address >> PAGE_SHIFT); }

// The variable path's request, handed on by value, takes no more than this operation's own
// arguments: it lies where they lay, and the variable path needs no frame for it.
static_assert(sizeof(VARIABLE_REQUEST) <= 2 * sizeof(VOID *) + 2 * sizeof(UINT64) + sizeof(MEMORY_CACHE_TYPE),
              "the variable request fits SetMemoryCacheType's arguments");

extern "C" EFI_STATUS EFIAPI SetMemoryCacheType(CONST EFI_PEI_SERVICES **, CONST CACHE_CONTROL_PPI *, UINT64 Base,
                                                UINT64 Length, MEMORY_CACHE_TYPE CacheType) {
  // What no processor accepts is refused before the processor is asked anything: a base or length
  // that is not whole pages below 2^44 (a bit set in either shows in Base | Length), or a type
  // that is not a memory type.
  // Base | Length in its two halves (see docs/footprint.md).
  const UINT32 EitherLow = static_cast<UINT32>(Base) | static_cast<UINT32>(Length);
  const UINT32 EitherHigh = static_cast<UINT32>(Base >> 32) | static_cast<UINT32>(Length >> 32);
  if ((EitherLow & PAGE_OFFSET_MASK) != 0 || (EitherHigh >> (MAX_REQUEST_ADDRESS_BITS - 32)) != 0 ||
      !IsMemoryCacheType(CacheType)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 BasePage = PageNumber(Base);
  const UINT32 Pages = PageNumber(Length);
  // Neither the base nor the length may name an address this processor does not have: both are
  // page numbers within the field's page bits. Those are a run of low bits, so either page number
  // passes them exactly when BasePage | Pages does.
  const ADDRESS_FIELD Field = AddressFieldOf(ReadPhysicalAddressBits());
  if ((BasePage | Pages) > Field.PageBits) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pages == 0) {
    return EFI_SUCCESS;
  }
  // Writing WC where the processor has none, or a fixed-range register it lacks, would fault.
  const MTRR_CAPABILITIES Mtrrs = ReadMtrrCapabilities();
  if (CacheType == CacheWriteCombining && !HasWriteCombining(Mtrrs)) {
    return EFI_UNSUPPORTED;
  }
  // A range that begins below 1 MiB and ends above it goes to the variable pairs as a whole.
  // (Compared without the sum, which can pass 2^32 pages.)
  if (Pages <= FIXED_MTRR_RANGE_END_PAGE && BasePage <= FIXED_MTRR_RANGE_END_PAGE - Pages) {
    if (!HasFixedRanges(Mtrrs)) {
      return EFI_UNSUPPORTED;
    }
    return SetFixedRanges(BasePage, Pages, CacheType);
  }
  return SetVariableRange({BasePage, Pages, Field.PageBits, static_cast<UINT8>(Field.AboveBits),
                           static_cast<UINT8>(CacheType), static_cast<UINT8>(VariablePairsOf(Mtrrs)), {}});
}
