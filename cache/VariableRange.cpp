// The variable-range layout: exact-match reuse; the single, additive and subtractive layouts; and
// the layout from any base. Layouts count in 4 KiB pages, below 2^44, so page numbers fit 32 bits.
//
// A variable range governs what it is meant to only when its size is a power of two and its base
// a multiple of its size. Every layout here is a run of such ranges: the additive layout and the
// layout from any base are the fewest naturally aligned blocks that tile the request (from an
// aligned base they come out largest first, one per set bit of the length); the subtractive layout
// is one covering range with the request's type, then the same tiling, uncacheable, of what the
// cover holds above the request.
//
// Stack is scarce before memory exists. SetVariableRange keeps nothing but the walk's findings
// and takes the request by value; the walk over the pairs, the new layout and the exact pair are
// functions of their own, so that no two of them are ever on the stack at once (the budget and
// its chains are in docs/footprint.md).
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// The page number a PhysBase or PhysMask value holds in address bits 12-43.
static UINT32 PageBitsOf(UINT64 Register) { return static_cast<UINT32>(Register >> PAGE_SHIFT); }

// What a PhysBase or PhysMask value holds from address bit 44 up.
static UINT32 AboveBitsOf(UINT64 Register) { return static_cast<UINT32>(Register >> MAX_REQUEST_ADDRESS_BITS); }

// A PhysBase or PhysMask value: page number Page in address bits 12-43, Above from bit 44 up,
// and LowBits (the type, or the valid bit) in bits 0-11; built as the two halves WRMSR takes (see
// docs/footprint.md).
static UINT64 FieldValue(UINT32 Page, UINT32 Above, UINT32 LowBits) {
  REGISTER_VALUE Register;
  Register.Halves.Low = (Page << PAGE_SHIFT) | LowBits;
  Register.Halves.High = (Page >> (32 - PAGE_SHIFT)) | (Above << (MAX_REQUEST_ADDRESS_BITS - 32));
  return Register.Value;
}

// The largest naturally aligned block of pages that starts at Page and fits in Pages (not 0):
// as large as both the alignment of Page and Pages allow, the smaller of two powers of two, which
// is the lowest set bit of the two together. Page 0 is aligned to any size.
static UINT32 AlignedBlockAt(UINT32 Page, UINT32 Pages) { return LowestSetBit32(Page | HighestPowerOfTwo32(Pages)); }

// How many of the aligned blocks that tile Pages pages from Page the range of base page Base and
// mask page Mask governs. An aligned block meets the range exactly when no address bit that the
// mask fixes, from the block's size up, differs from the range's base; so masks with holes are
// judged right too. A mask of 0 fixes no bit and so governs every block: the count of the tiling.
// The walk ends at 2^44 (2^32 pages), beyond every request.
static UINT32 BlocksGoverned(UINT32 Page, UINT32 Pages, UINT32 Base, UINT32 Mask) {
  UINT32 Governed = 0;
  while (Pages != 0) {
    const UINT32 Block = AlignedBlockAt(Page, Pages);
    if (((Page ^ Base) & Mask) < Block) {
      ++Governed;
    }
    Page += Block;
    Pages -= Block;
    if (Page == 0) {
      break;
    }
  }
  return Governed;
}

// How many blocks of Pages pages from Page at or above 1 MiB (below it the fixed ranges decide)
// the pair of base page Base and mask page Mask governs: not 0 when it governs one of those pages.
__attribute__((noinline)) static UINT32 BlocksGovernedFromOneMiB(UINT32 Base, UINT32 Mask, UINT32 Page, UINT32 Pages) {
  if (Page < FIXED_MTRR_RANGE_END_PAGE) {
    const UINT32 BelowOneMiB = FIXED_MTRR_RANGE_END_PAGE - Page;
    if (Pages <= BelowOneMiB) {
      return 0;
    }
    Page = FIXED_MTRR_RANGE_END_PAGE;
    Pages -= BelowOneMiB;
  }
  return BlocksGoverned(Page, Pages, Base, Mask);
}

// Whether the processor defines the type where ranges of types A and B overlap: when one is UC,
// when both are the same, or when they are WT and WB (WT results). Any other mixture is undefined.
// Among the memory types 0, 1, 4, 5 and 6, two differ in nothing but bit 1 exactly when they are
// the same or are WT (4) and WB (6) (see docs/footprint.md).
static bool TypesCombine(UINT32 A, UINT32 B) {
  return A == CacheUncacheable || B == CacheUncacheable || ((A ^ B) & ~(CacheWriteThrough ^ CacheWriteBack)) == 0;
}

// What one walk over the pairs found for a request.
typedef struct {
  UINT32 FreePairs[2];   // pair n is free when bit n % 32 of word n / 32 is set
  UINT32 ExactMsr;       // PhysBase MSR of the first valid pair with the request's base and mask, or 0
  UINT8 FreeCount;       // how many pairs are free
  UINT8 ExactType;       // the exact pair's memory type
  // Another valid pair, of a type that cannot combine with the request's, governs a page from
  // 1 MiB on of what a write would govern: the request's own pages (a layout), or the pages the
  // exact pair governs (it has the request's base and mask but need not be aligned).
  BOOLEAN LayoutConflict;
  BOOLEAN ExactConflict;
} PAIR_SURVEY;

static_assert(MAX_VARIABLE_MTRR_PAIRS <= 64, "two words hold a bit for every pair");

// One walk over the request's pairs: the first exact pair (the request's base and mask over the
// whole address field, bits 12 to W - 1, so that a pair above 2^36 is never taken for one below),
// the free pairs and the conflicts. Stops, and returns true, at an exact pair that already has
// the type. A pair's registers are taken as they read: their bits above the field are reserved,
// which the processor keeps 0 (a write that sets one faults).
__attribute__((noinline)) static bool SurveyPairs(const VARIABLE_REQUEST &Request, PAIR_SURVEY &Survey) {
  // ~(Pages - 1) over the field; from bit 44 up all set, as the exact pair's must be.
  const UINT32 RequestMask = (0 - Request.Pages) & Request.Field.PageBits;
  for (UINT32 Msr = IA32_MTRR_PHYSBASE0; Msr < PhysBaseMsr(Request.Pairs); Msr += VARIABLE_MTRR_PAIR_STRIDE) {
    const UINT64 PhysMask = ReadMsr64(Msr + 1);
    if ((PhysMask & PHYSMASK_VALID) == 0) {
      const UINT32 Pair = (Msr - IA32_MTRR_PHYSBASE0) / VARIABLE_MTRR_PAIR_STRIDE;
      Survey.FreePairs[Pair / 32] |= 1u << (Pair % 32);
      ++Survey.FreeCount;
      continue;
    }
    const UINT32 Mask = PageBitsOf(PhysMask);
    const UINT32 MaskAbove = AboveBitsOf(PhysMask);
    const UINT64 PhysBase = ReadMsr64(Msr);
    const UINT32 Type = static_cast<UINT32>(PhysBase & PHYSBASE_TYPE_MASK);
    const UINT32 Base = PageBitsOf(PhysBase);
    const UINT32 BaseAbove = AboveBitsOf(PhysBase);
    if (Survey.ExactMsr == 0 && Mask == RequestMask && Base == Request.BasePage &&
        MaskAbove == Request.Field.AboveBits && BaseAbove == 0) {
      if (Type == static_cast<UINT32>(Request.CacheType)) {
        return true;
      }
      Survey.ExactMsr = Msr;
      Survey.ExactType = static_cast<UINT8>(Type);
      continue;
    }
    // A pair that fixes an address bit from 44 up to 1 governs nothing a request can name.
    if ((BaseAbove & MaskAbove) != 0 || TypesCombine(Type, Request.CacheType)) {
      continue;
    }
    if (BlocksGovernedFromOneMiB(Base, Mask, Request.BasePage, Request.Pages) != 0) {
      Survey.LayoutConflict = true;
    }
    // The pages an exact pair governs start at its lowest page, where its free bits are 0.
    if (BlocksGovernedFromOneMiB(Base, Mask, Request.BasePage & RequestMask, Request.Pages) != 0) {
      Survey.ExactConflict = true;
    }
  }
  return false;
}

// Writes the range of base page Page and mask ~(Pages - 1) with Type into the pair of PhysBase
// MSR Msr. For a layout's range Pages is a power of two and Page a multiple of it; an exact pair
// reprogrammed in place keeps whatever base and mask it had.
static void WriteVariableRange(const ADDRESS_FIELD &Field, UINT32 Msr, UINT32 Page, UINT32 Pages,
                               MEMORY_CACHE_TYPE Type) {
  // Base first: the range becomes valid only with the mask, once its base and type are in place.
  WriteMsr64(Msr, FieldValue(Page, 0, static_cast<UINT32>(Type)));
  // ~(Pages - 1) is 0 - Pages; its bits from 44 up are all set.
  WriteMsr64(Msr + 1, FieldValue((0 - Pages) & Field.PageBits, Field.AboveBits, PHYSMASK_VALID));
}

// The same, in a bracket of its own.
static inline void ProgramVariableRange(const ADDRESS_FIELD &Field, UINT32 Msr, UINT32 Page, UINT32 Pages,
                                        MEMORY_CACHE_TYPE Type) {
  BeginMtrrChange();
  WriteVariableRange(Field, Msr, Page, Pages, Type);
  EndMtrrChange();
}

// Lays the request out in the free pairs of Survey, with everything checked before the first
// write, so that the layout is written whole or not at all.
__attribute__((noinline)) static EFI_STATUS SetNewLayout(const VARIABLE_REQUEST &Request, PAIR_SURVEY &Survey) {
  UINT32 BasePage = Request.BasePage;
  UINT32 Pages = Request.Pages;
  // Below 1 MiB the fixed ranges decide, so starting at 0 costs nothing and aligns the range.
  if (BasePage == WIDENED_VARIABLE_BASE_PAGE) {
    BasePage = 0;
    Pages += WIDENED_VARIABLE_BASE_PAGE;
  }
  // A covering range of four times the highest bit of the length, when that takes fewer pairs
  // and the cover stays below 2^min(W, 44) (a larger one the mask or a page number cannot hold:
  // from 16 GiB on at 36 bits). It must start on a multiple of its size; from any other base the
  // request is tiled with aligned blocks.
  const UINT32 LastPage = Request.Field.PageBits;
  const UINT32 CoverLimitPages = (LastPage >> 2) + 1;
  UINT32 Cover = 0;
  if (Pages < CoverLimitPages && PreferSubtractiveLayout(Pages)) {
    Cover = 4 * HighestPowerOfTwo32(Pages);
    if ((BasePage & (Cover - 1)) != 0) {
      Cover = 0;
    }
  }
  // The layout is two tilings with aligned blocks: Span pages from the base with the request's
  // type (the cover, one block, or the request itself), then what the span holds above the
  // request, uncacheable (nothing unless there is a cover). Explicit UC wins over the cover.
  const UINT32 Span = Cover != 0 ? Cover : Pages;
  const UINT32 AbovePage = BasePage + Pages;
  UINT32 AbovePages = Span - Pages;
  // The layout must end by 2^min(W, 44): past 2^W a base would not fit the address field.
  // (Compared without the sum, which can pass 2^32 pages; BasePage is at most LastPage.)
  if (Span - 1 > LastPage - BasePage) {
    return EFI_INVALID_PARAMETER;
  }
  if (Survey.LayoutConflict) {
    return EFI_ACCESS_DENIED;
  }
  // One free pair per range; a valid pair is never overwritten. A mask of 0 counts every block.
  if (BlocksGoverned(BasePage, Span, 0, 0) + BlocksGoverned(AbovePage, AbovePages, 0, 0) > Survey.FreeCount) {
    return EFI_LOAD_ERROR;
  }
  // Each aligned block into the lowest pair left free, which it takes.
  UINT32 Page = BasePage;
  UINT32 Left = Span;
  MEMORY_CACHE_TYPE Type = Request.CacheType;
  while (Left != 0) {
    const UINT32 Block = AlignedBlockAt(Page, Left);
    const UINT32 Word = Survey.FreePairs[0] != 0 ? 0 : 1;
    const UINT32 Pair = 32 * Word + __builtin_ctz(Survey.FreePairs[Word]);
    Survey.FreePairs[Word] &= Survey.FreePairs[Word] - 1;
    ProgramVariableRange(Request.Field, PhysBaseMsr(Pair), Page, Block, Type);
    Page += Block;
    Left -= Block;
    // Once the span is written, what it holds above the request follows (after that, nothing).
    if (Left == 0) {
      Page = AbovePage;
      Left = AbovePages;
      AbovePages = 0;
      Type = CacheUncacheable;
    }
  }
  return EFI_SUCCESS;
}

// Gives the request's type to the exact pair of Survey: clears it where the default type is the
// request's, else reprograms it in place.
__attribute__((noinline)) static EFI_STATUS SetExactPair(const VARIABLE_REQUEST &Request, const PAIR_SURVEY &Survey) {
  const UINT32 DefaultType = static_cast<UINT32>(ReadMsr64(IA32_MTRR_DEF_TYPE) & MTRR_DEF_TYPE_TYPE_MASK);
  if (DefaultType == static_cast<UINT32>(Request.CacheType)) {
    // Dropping a range that is not UC cannot make a type undefined: a UC that decided an address
    // stays, and a part of one type, or of WT and WB, is defined too. A UC range may hide a
    // conflict.
    if (Survey.ExactConflict && Survey.ExactType == CacheUncacheable) {
      return EFI_ACCESS_DENIED;
    }
    // Dropping a range only lets the default type show through; no bracket is needed for it. The
    // mask goes first: cleared the other way round, the pair would govern a moment as UC at 0.
    WriteMsr64(Survey.ExactMsr + 1, 0);
    WriteMsr64(Survey.ExactMsr, 0);
    return EFI_SUCCESS;
  }
  if (Survey.ExactConflict) {
    return EFI_ACCESS_DENIED;
  }
  // The exact pair is reprogrammed in place: the same base and mask, the new type.
  ProgramVariableRange(Request.Field, Survey.ExactMsr, Request.BasePage, Request.Pages, Request.CacheType);
  return EFI_SUCCESS;
}

EFI_STATUS SetVariableRange(VARIABLE_REQUEST Request) {
  PAIR_SURVEY Survey = {};
  if (SurveyPairs(Request, Survey)) {
    return EFI_SUCCESS;
  }
  if (Survey.ExactMsr == 0) {
    return SetNewLayout(Request, Survey);
  }
  return SetExactPair(Request, Survey);
}
