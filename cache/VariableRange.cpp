// The variable-range layout: exact-match reuse, and the single, additive and subtractive layouts.
// Layouts count in 4 KiB pages, so that their arithmetic stays in 32 bits.
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// The byte address of Page.
static inline UINT64 PageAddress(UINT32 Page) { return static_cast<UINT64>(Page) << PAGE_SHIFT; }

// Bits 12-35 of a base or mask register, as a page number.
static inline UINT32 PageField(UINT64 Register) {
  return static_cast<UINT32>(Register >> PAGE_SHIFT) & MTRR_PAGE_NUMBER_MASK;
}

// Whether the pair of PhysMask is valid; its valid bit lies in the low half, and a 64-bit test
// would cost IA-32 code for the high half too.
static inline bool IsValidPair(UINT64 PhysMask) {
  return (static_cast<UINT32>(PhysMask) & static_cast<UINT32>(PHYSMASK_VALID)) != 0;
}

void ProgramVariableRange(UINT32 PhysBaseMsr, UINT32 BasePage, UINT32 SizePages, MEMORY_CACHE_TYPE Type) {
  BeginMtrrChange();
  // Base first: the range becomes valid only with the mask, once its base and type are in place.
  WriteMsr64(PhysBaseMsr, PageAddress(BasePage & MTRR_PAGE_NUMBER_MASK) | static_cast<UINT32>(Type));
  WriteMsr64(PhysBaseMsr + 1, PageAddress(~(SizePages - 1) & MTRR_PAGE_NUMBER_MASK) | PHYSMASK_VALID);
  EndMtrrChange();
}

// The search for an exact pair and the default-type test are local to SetVariableRange, their
// one caller, so that the compiler folds them into it: no prologue, no call, no out-argument.

// The PhysBase MSR of the first valid pair whose base and mask (bits 12-35) are those of Pages
// pages at BasePage, with that pair's type in CurrentType; 0 when none matches.
static UINT32 FindExactVariableRange(UINT32 BasePage, UINT32 Pages, UINT32 &CurrentType) {
  // Compared as page numbers: bits 12-35 of the registers are bits 0-23 of a page number, and
  // BasePage, below 2^24, needs no mask.
  const UINT32 MaskPages = ~(Pages - 1) & MTRR_PAGE_NUMBER_MASK;
  for (UINT32 Pair = IA32_MTRR_PHYSBASE0; Pair < IA32_MTRR_VARIABLE_END; Pair += VARIABLE_MTRR_PAIR_STRIDE) {
    const UINT64 PhysMask = ReadMsr64(Pair + 1);
    if (!IsValidPair(PhysMask) || PageField(PhysMask) != MaskPages) {
      continue;
    }
    const UINT64 PhysBase = ReadMsr64(Pair);
    if (PageField(PhysBase) == BasePage) {
      CurrentType = static_cast<UINT32>(PhysBase) & static_cast<UINT32>(PHYSBASE_TYPE_MASK);
      return Pair;
    }
  }
  return 0;
}

UINT32 FindFreeVariablePair(UINT32 FirstPair) {
  for (UINT32 Pair = FirstPair; Pair < IA32_MTRR_VARIABLE_END; Pair += VARIABLE_MTRR_PAIR_STRIDE) {
    if (!IsValidPair(ReadMsr64(Pair + 1))) {
      return Pair;
    }
  }
  return 0;
}

// Whether Type is the default memory type of IA32_MTRR_DEF_TYPE.
static BOOLEAN IsDefaultMemoryType(MEMORY_CACHE_TYPE Type) {
  // 32-bit operands: the type field lies in the low half.
  return (static_cast<UINT32>(ReadMsr64(IA32_MTRR_DEF_TYPE)) & static_cast<UINT32>(MTRR_DEF_TYPE_TYPE_MASK)) ==
         static_cast<UINT32>(Type);
}

// Lays out Pages pages from BasePage with CacheType from the first free pair on: first a range at
// BasePage, then one piece per set bit of Rest, each at End - Rest (Rest counting the piece
// itself). Everything is checked before the first write, so the layout is written whole or not
// at all. Local to SetVariableRange, its one caller, which the compiler folds it into.
static EFI_STATUS WriteVariableLayout(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType) {
  const UINT32 FirstPair = FindFreeVariablePair();
  if (FirstPair == 0) {
    return EFI_LOAD_ERROR;
  }
  // Below 1 MiB the fixed ranges decide, so starting at 0 costs nothing and aligns the range.
  if (BasePage == WIDENED_VARIABLE_BASE_PAGE) {
    BasePage = 0;
    Pages += WIDENED_VARIABLE_BASE_PAGE;
  }
  UINT32 Size = HighestPowerOfTwo32(Pages);
  // The covering range is four times the largest power of two in the length; from 16 GiB on it
  // would be 2^36 or more, which the mask cannot express, so such lengths stay additive. A power
  // of two needs no test of its own: it has one set bit, so the subtractive layout never wins.
  const BOOLEAN Subtractive = Pages < PAGES_BELOW_ADDRESS_LIMIT / 4 && PreferSubtractiveLayout(Pages);
  // Additive: the pieces of the length below its highest bit, largest first. Subtractive: a
  // covering range with the type, then the uncacheable remainder above the request, smallest first.
  UINT32 Rest = Pages - Size;
  UINT32 End = BasePage + Pages;
  UINT32 Last = Pages & (0 - Pages);
  if (Subtractive) {
    Size *= 4;
    Rest = Size - Pages;
    End = BasePage + Size;
    Last = HighestPowerOfTwo32(Rest);
  }
  // Ranges start at rising addresses, so the last one has the highest base; a base at or above
  // 2^36 would wrap onto low memory that nobody asked about.
  if (End - Last >= PAGES_BELOW_ADDRESS_LIMIT) {
    return EFI_INVALID_PARAMETER;
  }
  // One more free pair per piece after the first; a valid pair is never overwritten but skipped.
  UINT32 Pair = FirstPair;
  for (UINT32 Pieces = Rest; Pieces != 0; Pieces &= Pieces - 1) {
    Pair = FindFreeVariablePair(Pair + VARIABLE_MTRR_PAIR_STRIDE);
    if (Pair == 0) {
      return EFI_LOAD_ERROR;
    }
  }
  Pair = FirstPair;
  UINT32 Page = BasePage;
  MEMORY_CACHE_TYPE Type = CacheType;
  for (;;) {
    ProgramVariableRange(Pair, Page, Size, Type);
    if (Rest == 0) {
      return EFI_SUCCESS;
    }
    Pair = FindFreeVariablePair(Pair + VARIABLE_MTRR_PAIR_STRIDE);
    // Each piece begins on a multiple of its own size.
    Page = End - Rest;
    Size = Subtractive ? Rest & (0 - Rest) : HighestPowerOfTwo32(Rest);
    Rest -= Size;
    if (Subtractive) {
      Type = CacheUncacheable;
    }
  }
}

EFI_STATUS SetVariableRange(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType) {
  UINT32 CurrentType;
  const UINT32 Pair = FindExactVariableRange(BasePage, Pages, CurrentType);
  if (Pair == 0) {
    return WriteVariableLayout(BasePage, Pages, CacheType);
  }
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
