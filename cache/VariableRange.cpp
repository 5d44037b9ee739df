// The variable-range layout: exact-match reuse, and the single, additive and subtractive layouts.
// Layouts count in 4 KiB pages, so that their arithmetic stays in 32 bits.
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// Writes page number Page (bits 12-35) and LowBits (bits 0-11) to Msr. The halves are built
// apart: a 64-bit shift of a page number costs IA-32 a double shift and more.
// Out of line: inlined twice, it costs more than its calls. Msr last, as CpuWriteMsr takes it: it
// then arrives in the register where it leaves.
__attribute__((noinline)) static void WritePageField(UINT32 Page, UINT32 LowBits, UINT32 Msr) {
  const UINT32 High = (Page >> (32 - PAGE_SHIFT)) & (MTRR_PAGE_NUMBER_MASK >> (32 - PAGE_SHIFT));
  WriteMsr64(Msr, (static_cast<UINT64>(High) << 32) | (Page << PAGE_SHIFT) | LowBits);
}

// Bits 12-35 of a base or mask register, as a page number.
static inline UINT32 PageField(UINT64 Register) {
  return static_cast<UINT32>(Register >> PAGE_SHIFT) & MTRR_PAGE_NUMBER_MASK;
}

// Whether the pair of PhysMask is valid; its valid bit lies in the low 16 bits, and a wider test
// costs IA-32 code for the high half (64 bits) or a 32-bit immediate (32 bits), where 16 bits
// let GCC test the one byte that holds it.
static inline bool IsValidPair(UINT64 PhysMask) {
  return (static_cast<UINT16>(PhysMask) & static_cast<UINT16>(PHYSMASK_VALID)) != 0;
}

// Writes one range, sized and placed in pages, into a pair in a bracket. Local to SetVariableRange,
// whose one call (a reprogrammed exact pair is a layout of one range) folds it in.
static void ProgramVariableRange(UINT32 PhysBaseMsr, UINT32 BasePage, UINT32 SizePages, MEMORY_CACHE_TYPE Type) {
  BeginMtrrChange();
  // Base first: the range becomes valid only with the mask, once its base and type are in place.
  WritePageField(BasePage, static_cast<UINT32>(Type), PhysBaseMsr);
  WritePageField(0 - SizePages, PHYSMASK_VALID, PhysBaseMsr + 1);
  EndMtrrChange();
}

// Whether the processor defines the type where ranges of types A and B overlap: when one is UC,
// when both are the same, or when they are WT and WB (WT results). Any other mixture is undefined.
static inline bool TypesCombine(UINT32 A, UINT32 B) {
  // Among the memory types 0, 1, 4, 5 and 6, only WT (4) and WB (6) differ in bit 1 alone.
  return A == CacheUncacheable || B == CacheUncacheable || ((A ^ B) & ~(CacheWriteThrough ^ CacheWriteBack)) == 0;
}

// Whether the pair of base page Base and mask page Mask governs one of Pages pages from Page, at
// or above 1 MiB (below it the fixed ranges decide), for Page + Pages up to 2^24 pages (2^36):
// pages above would alias onto low memory under the 24-bit mask. Its callers need no more: a
// layout that would pass 2^36 is refused before its conflict flag is consulted, and the pages an
// exact pair governs end by 2^36 (its lowest page has the free bits of Pages - 1 clear). The pages
// are cut into aligned power-of-two blocks: an aligned block meets the pair exactly when the
// address bits that both fix agree, so masks with holes are judged right too. Out of line: GCC
// would inline it at both calls, which costs more than the calls. Its arguments come in the order
// that gave the smallest code of all 24 (measured).
__attribute__((noinline)) static bool PairMeetsPages(UINT32 Pages, UINT32 Base, UINT32 Page, UINT32 Mask) {
  const UINT32 End = Page + Pages;
  if (Page < FIXED_MTRR_RANGE_END_PAGE) {
    Page = FIXED_MTRR_RANGE_END_PAGE;
  }
  // Page is not 0, so each block is at least a page. Page + Block cannot wrap: Block is at most
  // Page, which stays below 2^25.
  while (Page < End) {
    UINT32 Block = Page & (0 - Page);
    while (Page + Block > End) {
      Block >>= 1;
    }
    // The block meets the pair when no bit the mask fixes differs from its base at or above the
    // block's size: when the differing fixed bits, as a number, stay below Block.
    if (((Page ^ Base) & Mask) < Block) {
      return true;
    }
    Page += Block;
  }
  return false;
}

// Whether Type, a memory type (0-6), is the default memory type of IA32_MTRR_DEF_TYPE.
static BOOLEAN IsDefaultMemoryType(MEMORY_CACHE_TYPE Type) {
  // The type field is the register's low byte (MTRR_DEF_TYPE_TYPE_MASK), and a memory type fits
  // a byte, so comparing bytes needs no mask and lets IA-32 compare with the value in memory.
  static_assert(MTRR_DEF_TYPE_TYPE_MASK == 0xFF, "the type field is the low byte");
  return static_cast<UINT8>(ReadMtrrDefType()) == static_cast<UINT8>(Type);
}

// What the walk over the pairs found, in one word, so that it stays in a register across the
// walk's reads: bit n for each free pair n, three flags, and from bit 16 the exact pair's PhysBase
// MSR. A flag is set where another valid pair of a type that cannot combine with the request's
// governs a page of what the request writes: the request's pages for a layout; for the exact
// pair, the pages it governs, which has the request's base and mask but need not be aligned.
constexpr UINT32 FOUND_FREE_PAIRS = (1u << VARIABLE_MTRR_PAIRS) - 1;
constexpr UINT32 FOUND_LAYOUT_CONFLICT = 1u << 8;
constexpr UINT32 FOUND_EXACT_CONFLICT = 1u << 9;
constexpr UINT32 FOUND_NOT_UC_MATCH = 1u << 10;  // just above FOUND_EXACT_CONFLICT, see the clear
constexpr UINT32 FOUND_MATCH_SHIFT = 16;

// Which pairs to write and what to write into them: a range of Size pages at Page with Type into
// the lowest pair of Free, then, while Rest is not 0, one piece per set bit of Rest, each at
// End - Rest (Rest counting the piece itself) in the next pair of Free: the largest piece first
// (additive) or, for a subtractive layout, the smallest first and uncacheable.
typedef struct {
  UINT32 Free;
  UINT32 Page;
  UINT32 Size;
  UINT32 Rest;
  UINT32 End;
  BOOLEAN Subtractive;
} VARIABLE_LAYOUT;

// Plans Pages pages from BasePage in the free pairs of Found: a single range, or the additive or
// subtractive layout, whichever takes fewer pairs. Everything is checked before the first write,
// so the layout is written whole or not at all. Local to SetVariableRange, its one caller, which
// folds it in.
static EFI_STATUS PlanVariableLayout(UINT32 BasePage, UINT32 Pages, UINT32 Found, VARIABLE_LAYOUT &Layout) {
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
  // Either way the layout spans the larger of the first range and the request, and Rest is what
  // that span leaves beside the smaller one; chosen once each, not assigned in two branches,
  // which GCC turns into two copies of the stores.
  if (Subtractive) {
    Size *= 4;
  }
  const UINT32 Span = Subtractive ? Size : Pages;
  const UINT32 Rest = Span - (Subtractive ? Pages : Size);
  const UINT32 End = BasePage + Span;
  // A range governs what it is meant to only from a multiple of its size. The first range is the
  // largest, and each later one begins where larger ones end, so the first one's base decides.
  // Aligned, only an additive layout can pass 2^36, where a base would wrap onto low memory.
  if ((BasePage & (Size - 1)) != 0 || End > PAGES_BELOW_ADDRESS_LIMIT) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Found & FOUND_LAYOUT_CONFLICT) != 0) {
    return EFI_ACCESS_DENIED;
  }
  // One free pair per range, the first one and one per set bit of Rest; a valid pair is never
  // overwritten. The flags are no pairs.
  Found &= FOUND_FREE_PAIRS;
  if (SetBitsBeyond(Found, Rest) == 0) {
    return EFI_LOAD_ERROR;
  }
  Layout = {Found, BasePage, Size, Rest, End, Subtractive};
  return EFI_SUCCESS;
}

// Writes Layout, its first range with CacheType, and succeeds; Layout is used up on the way. Local
// to SetVariableRange, its one caller, which folds it in.
static EFI_STATUS WriteVariableLayout(VARIABLE_LAYOUT &Layout, MEMORY_CACHE_TYPE CacheType) {
  MEMORY_CACHE_TYPE Type = CacheType;
  for (;;) {
    ProgramVariableRange(IA32_MTRR_PHYSBASE0 + VARIABLE_MTRR_PAIR_STRIDE * __builtin_ctz(Layout.Free), Layout.Page,
                         Layout.Size, Type);
    if (Layout.Rest == 0) {
      return EFI_SUCCESS;
    }
    Layout.Free &= Layout.Free - 1;
    // Each piece begins on a multiple of its own size.
    Layout.Page = Layout.End - Layout.Rest;
    // One test of the layout for both the piece and its type.
    if (Layout.Subtractive) {
      Type = CacheUncacheable;
      Layout.Size = Layout.Rest & (0 - Layout.Rest);
    } else {
      Layout.Size = HighestPowerOfTwo32(Layout.Rest);
    }
    Layout.Rest -= Layout.Size;
  }
}

// Whether the walk stopped at an exact pair that already has the request's type.
constexpr UINT32 FOUND_SAME_TYPE_MATCH = 1u << 11;

// One walk over the pairs finds the first exact pair (the request's base and mask in bits 12-35,
// compared as page numbers), the free pairs, and the conflicts; it stops at an exact pair that
// already has the type. Local to SetVariableRange, its one caller, which folds it in.
static UINT32 SurveyPairs(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType) {
  UINT32 Found = 0;
  for (UINT32 Pair = IA32_MTRR_PHYSBASE0; Pair < IA32_MTRR_VARIABLE_END; Pair += VARIABLE_MTRR_PAIR_STRIDE) {
    // ~(Pages - 1) is the request's mask; BasePage, below 2^24, needs no mask. (At the top of the
    // loop the code is a byte shorter than next to its use, measured.)
    const UINT32 RequestMask = (0 - Pages) & MTRR_PAGE_NUMBER_MASK;
    const UINT64 PhysMask = ReadMsr64(Pair + 1);
    if (!IsValidPair(PhysMask)) {
      // Pair / 2 is 0x100 + n for pair n; a shift by it modulo 32, as IA-32 shifts, is n.
      Found |= 1u << ((Pair / VARIABLE_MTRR_PAIR_STRIDE) % 32);
      continue;
    }
    const UINT32 Mask = PageField(PhysMask);
    const UINT64 PhysBase = ReadMsr64(Pair);
    const UINT32 Type = static_cast<UINT32>(PhysBase) & static_cast<UINT32>(PHYSBASE_TYPE_MASK);
    const UINT32 Base = PageField(PhysBase);
    if ((Found >> FOUND_MATCH_SHIFT) == 0 && Mask == RequestMask && Base == BasePage) {
      if (Type == static_cast<UINT32>(CacheType)) {
        return FOUND_SAME_TYPE_MATCH;
      }
      Found |= Pair << FOUND_MATCH_SHIFT;
      if (Type != CacheUncacheable) {
        Found |= FOUND_NOT_UC_MATCH;
      }
      continue;
    }
    if (!TypesCombine(Type, CacheType)) {
      if (PairMeetsPages(Pages, Base, BasePage, Mask)) {
        Found |= FOUND_LAYOUT_CONFLICT;
      }
      // An exact pair governs from its lowest page, where its free bits are 0, as many pages as
      // its mask leaves free, and with holes in the mask, some pages in between.
      if (PairMeetsPages(Pages, Base, BasePage & RequestMask, Mask)) {
        Found |= FOUND_EXACT_CONFLICT;
      }
    }
  }
  return Found;
}

EFI_STATUS SetVariableRange(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType) {
  const UINT32 Found = SurveyPairs(BasePage, Pages, CacheType);
  if (Found == FOUND_SAME_TYPE_MATCH) {
    return EFI_SUCCESS;
  }
  const UINT32 Match = Found >> FOUND_MATCH_SHIFT;
  VARIABLE_LAYOUT Layout;
  if (Match == 0) {
    const EFI_STATUS Status = PlanVariableLayout(BasePage, Pages, Found, Layout);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  } else if (IsDefaultMemoryType(CacheType)) {
    // Dropping a range that is not UC cannot make a type undefined: a UC that decided an address
    // stays, and a part of one type, or of WT and WB, is defined too. A UC range may hide a
    // conflict. FOUND_NOT_UC_MATCH, shifted onto FOUND_EXACT_CONFLICT, clears it.
    if (((Found & ~(Found >> 1)) & FOUND_EXACT_CONFLICT) != 0) {
      return EFI_ACCESS_DENIED;
    }
    // Dropping a range only lets the default type show through; no bracket is needed for it. The
    // mask goes first: cleared the other way round, the pair would govern a moment as UC at 0.
    ClearMsr(Match + 1);
    ClearMsr(Match);
    return EFI_SUCCESS;
  } else if ((Found & FOUND_EXACT_CONFLICT) != 0) {
    return EFI_ACCESS_DENIED;
  } else {
    // The exact pair is reprogrammed in place: a layout of one range, in that pair alone (its bit
    // as the walk marks a free pair).
    Layout = {1u << ((Match / VARIABLE_MTRR_PAIR_STRIDE) % 32), BasePage, Pages, 0, 0, 0};
  }
  return WriteVariableLayout(Layout, CacheType);
}
