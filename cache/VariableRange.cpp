// The variable-range layout: exact-match reuse, and the single, additive and subtractive layouts.
// Layouts count in 4 KiB pages, so that their arithmetic stays in 32 bits.
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// The byte address of Page.
static inline UINT64 PageAddress(UINT32 Page) { return static_cast<UINT64>(Page) << PAGE_SHIFT; }

// The largest power of two not above Value, which is not 0.
static inline UINT32 HighestPowerOfTwo32(UINT32 Value) { return 0x80000000u >> __builtin_clz(Value); }

void ProgramVariableRange(UINT32 PhysBaseMsr, UINT32 BasePage, UINT32 SizePages, MEMORY_CACHE_TYPE Type) {
  BeginMtrrChange();
  // Base first: the range becomes valid only with the mask, once its base and type are in place.
  WriteMsr64(PhysBaseMsr, PageAddress(BasePage & MTRR_PAGE_NUMBER_MASK) | static_cast<UINT32>(Type));
  WriteMsr64(PhysBaseMsr + 1, PageAddress(~(SizePages - 1) & MTRR_PAGE_NUMBER_MASK) | PHYSMASK_VALID);
  EndMtrrChange();
}

EFI_STATUS FindExactVariableRange(UINT64 Base, UINT64 Length, UINT32 &PhysBaseMsr, UINT32 &CurrentType) {
  // Compared as page numbers: bits 12-35 of the registers are bits 0-23 of a page number.
  const UINT32 BasePage = static_cast<UINT32>(Base >> PAGE_SHIFT);
  const UINT32 MaskPages = ~(static_cast<UINT32>(Length >> PAGE_SHIFT) - 1);
  for (UINT32 Pair = IA32_MTRR_PHYSBASE0; Pair < IA32_MTRR_VARIABLE_END; Pair += VARIABLE_MTRR_PAIR_STRIDE) {
    const UINT64 PhysMask = ReadMsr64(Pair + 1);
    if ((PhysMask & PHYSMASK_VALID) == 0 ||
        ((static_cast<UINT32>(PhysMask >> PAGE_SHIFT) ^ MaskPages) & MTRR_PAGE_NUMBER_MASK) != 0) {
      continue;
    }
    const UINT64 PhysBase = ReadMsr64(Pair);
    if (((static_cast<UINT32>(PhysBase >> PAGE_SHIFT) ^ BasePage) & MTRR_PAGE_NUMBER_MASK) == 0) {
      PhysBaseMsr = Pair;
      CurrentType = static_cast<UINT32>(PhysBase) & PHYSBASE_TYPE_MASK;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

UINT32 FindFreeVariablePair(UINT32 FirstPair) {
  for (UINT32 Pair = FirstPair; Pair < IA32_MTRR_VARIABLE_END; Pair += VARIABLE_MTRR_PAIR_STRIDE) {
    if ((ReadMsr64(Pair + 1) & PHYSMASK_VALID) == 0) {
      return Pair;
    }
  }
  return 0;
}

BOOLEAN PreferSubtractiveLayout(UINT64 Length) {
  const UINT32 Pages = static_cast<UINT32>(Length >> PAGE_SHIFT);
  // Lengths have at most 24 set bits, so an 8-bit counter cannot wrap. Clearing the lowest set
  // bit counts the same powers of two as peeling off the highest, in less code.
  UINT8 Pairs = 0;
  for (UINT32 Rest = Pages; Rest != 0; Rest &= Rest - 1) {
    ++Pairs;
  }
  UINT32 Remainder = 4 * HighestPowerOfTwo32(Pages) - Pages;
  // The additive series needs one pair per set bit of Length; the subtractive layout one for
  // the covering range and one per set bit of the remainder.
  --Pairs;
  while (Remainder != 0 && Pairs != 0) {
    Remainder &= Remainder - 1;
    --Pairs;
  }
  return Pairs != 0;
}

BOOLEAN IsDefaultMemoryType(MEMORY_CACHE_TYPE Type) {
  return (static_cast<UINT32>(ReadMsr64(IA32_MTRR_DEF_TYPE)) & MTRR_DEF_TYPE_TYPE_MASK) == static_cast<UINT32>(Type);
}

// Lays out Pages pages from BasePage with CacheType, from the free pair FirstPair on. The layout
// is walked twice: first only to check it, so that it is written whole or not at all, then to
// write it. Out of line, so that the exact-match search's frame is gone while it writes.
__attribute__((noinline)) EFI_STATUS WriteVariableLayout(UINT32 FirstPair, UINT32 BasePage, UINT32 Pages,
                                                         MEMORY_CACHE_TYPE CacheType) {
  // The covering range is four times the largest power of two in the length; from 16 GiB on it
  // would be 2^36 or more, which the mask cannot express, so such lengths stay additive.
  const BOOLEAN Subtractive = Pages != HighestPowerOfTwo32(Pages) && Pages < PAGES_BELOW_ADDRESS_LIMIT / 4 &&
                              PreferSubtractiveLayout(PageAddress(Pages));
  for (bool Write = false;; Write = true) {
    EFI_STATUS Status = EFI_SUCCESS;
    UINT32 Pair = FirstPair;
    MEMORY_CACHE_TYPE Type = CacheType;
    // The first range; the rest follow from NextPage on, one per set bit of Rest.
    UINT32 Page = BasePage;
    UINT32 Size = HighestPowerOfTwo32(Pages);
    UINT32 NextPage = BasePage + Size;
    UINT32 Rest = Pages - Size;
    if (Subtractive) {
      // A covering range with the type, minus an uncacheable remainder above the request.
      Size *= 4;
      NextPage = BasePage + Pages;
      Rest = Size - Pages;
    }
    for (;;) {
      // A base at or above 2^36 would wrap onto low memory that nobody asked about.
      if (Page >= PAGES_BELOW_ADDRESS_LIMIT) {
        return EFI_INVALID_PARAMETER;
      }
      if (Pair == 0) {
        Status = EFI_LOAD_ERROR;
      } else if (Write) {
        ProgramVariableRange(Pair, Page, Size, Type);
      }
      if (Rest == 0) {
        break;
      }
      if (Pair != 0) {
        // A valid pair is never overwritten: the layout skips it.
        Pair = FindFreeVariablePair(Pair + VARIABLE_MTRR_PAIR_STRIDE);
      }
      // Additive pieces go largest first; remainder pieces smallest first, so that each begins
      // on a multiple of its own size.
      Page = NextPage;
      Size = Subtractive ? Rest & (0 - Rest) : HighestPowerOfTwo32(Rest);
      NextPage += Size;
      Rest -= Size;
      if (Subtractive) {
        Type = CacheUncacheable;
      }
    }
    if (Write || EFI_ERROR(Status)) {
      return Status;
    }
  }
}

EFI_STATUS SetVariableRange(UINT64 Base, UINT64 Length, MEMORY_CACHE_TYPE CacheType) {
  // Both below 2^36 and whole pages (checked by the caller), so page counts fit in 32 bits.
  UINT32 BasePage = static_cast<UINT32>(Base >> PAGE_SHIFT);
  UINT32 Pages = static_cast<UINT32>(Length >> PAGE_SHIFT);
  UINT32 Pair;
  UINT32 CurrentType;
  if (FindExactVariableRange(Base, Length, Pair, CurrentType) == EFI_SUCCESS) {
    if (CurrentType == static_cast<UINT32>(CacheType)) {
      return EFI_SUCCESS;
    }
    if (IsDefaultMemoryType(CacheType)) {
      // Dropping a range only lets the default type show through; no bracket is needed for it.
      WriteMsr64(Pair, 0);
      WriteMsr64(Pair + 1, 0);
      return EFI_SUCCESS;
    }
    ProgramVariableRange(Pair, BasePage, Pages, CacheType);
    return EFI_SUCCESS;
  }
  Pair = FindFreeVariablePair();
  if (Pair == 0) {
    return EFI_LOAD_ERROR;
  }
  // Below 1 MiB the fixed ranges decide, so starting at 0 costs nothing and aligns the range.
  if (BasePage == WIDENED_VARIABLE_BASE_PAGE) {
    BasePage = 0;
    Pages += WIDENED_VARIABLE_BASE_PAGE;
  }
  return WriteVariableLayout(Pair, BasePage, Pages, CacheType);
}
