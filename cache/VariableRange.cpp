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
// Stack is scarce before memory exists. The request, and what the walk over the pairs finds for
// it, come by value in one VARIABLE_REQUEST, and each step reads and fills it there, so that
// SetVariableRange keeps nothing of its own; the walk, and what is written from its findings (the
// new layout or the exact pair), are functions of their own, so that their frames are never on
// the stack at once (the budget and its chains are in docs/footprint.md).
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

// How many of the aligned blocks that tile Pages pages from Page, from FromPage on, the range of
// base page Base and mask page Mask governs. An aligned block meets the range exactly when no
// address bit that the mask fixes, from the block's size up, differs from the range's base; so
// masks with holes are judged right too. A mask of 0 fixes no bit and so governs every block: the
// count of the tiling. The walk ends at 2^44 (2^32 pages), beyond every request.
static UINT32 BlocksGoverned(UINT32 Page, UINT32 Pages, UINT32 FromPage, UINT32 Base, UINT32 Mask) {
  if (Page < FromPage) {
    if (Pages <= FromPage - Page) {
      return 0;
    }
    Pages -= FromPage - Page;
    Page = FromPage;
  }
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

// Whether the processor defines the type where ranges of types A and B overlap: when one is UC,
// when both are the same, or when they are WT and WB (WT results). Any other mixture is undefined.
// Among the memory types 0, 1, 4, 5 and 6, two differ in nothing but bit 1 exactly when they are
// the same or are WT (4) and WB (6) (see docs/footprint.md).
static bool TypesCombine(UINT32 A, UINT32 B) {
  return A == CacheUncacheable || B == CacheUncacheable || ((A ^ B) & ~(CacheWriteThrough ^ CacheWriteBack)) == 0;
}

static_assert(MAX_VARIABLE_MTRR_PAIRS <= 8 * sizeof(PAIR_SURVEY::FreePairs), "a bit for every pair");

// Records pair Pair as free in Survey.
static void MarkFreePair(PAIR_SURVEY &Survey, UINT32 Pair) {
  Survey.FreePairs[Pair / 8] |= static_cast<UINT8>(1u << (Pair % 8));
  ++Survey.FreeCount;
}

// Whether Survey found pair Pair free.
static bool IsFreePair(const PAIR_SURVEY &Survey, UINT32 Pair) {
  return (Survey.FreePairs[Pair / 8] & (1u << (Pair % 8))) != 0;
}

// One walk over the request's pairs: the first exact pair (the request's base and mask over the
// whole address field, bits 12 to W - 1, so that a pair above 2^36 is never taken for one below),
// the free pairs and the conflicts. Stops, and returns true, at an exact pair that already has
// the type. A pair's registers are taken as they read: their bits above the field are reserved,
// which the processor keeps 0 (a write that sets one faults).
__attribute__((noinline)) static bool SurveyPairs(VARIABLE_REQUEST &Request) {
  PAIR_SURVEY &Survey = Request.Survey;
  // ~(Pages - 1) over the field; from bit 44 up all set, as the exact pair's must be.
  const UINT32 RequestMask = (0 - Request.Pages) & Request.FieldPageBits;
  // The walk counts the request's pairs down: nothing after it needs their number.
  UINT32 Msr = IA32_MTRR_PHYSBASE0;
  for (; Request.Pairs != 0; --Request.Pairs, Msr += VARIABLE_MTRR_PAIR_STRIDE) {
    const UINT64 PhysMask = ReadMsr64(Msr + 1);
    if ((static_cast<UINT32>(PhysMask) & PHYSMASK_VALID) == 0) {
      MarkFreePair(Survey, (Msr - IA32_MTRR_PHYSBASE0) / VARIABLE_MTRR_PAIR_STRIDE);
      continue;
    }
    const UINT32 Mask = PageBitsOf(PhysMask);
    const UINT32 MaskAbove = AboveBitsOf(PhysMask);
    const UINT64 PhysBase = ReadMsr64(Msr);
    const UINT8 Type = static_cast<UINT8>(PhysBase & PHYSBASE_TYPE_MASK);
    const UINT32 Base = PageBitsOf(PhysBase);
    const UINT32 BaseAbove = AboveBitsOf(PhysBase);
    if (Survey.ExactMsr == 0 && Mask == RequestMask && Base == Request.BasePage &&
        MaskAbove == Request.FieldAboveBits && BaseAbove == 0) {
      if (Type == Request.CacheType) {
        return true;
      }
      Survey.ExactMsr = static_cast<UINT16>(Msr);
      Survey.ExactType = Type;
      continue;
    }
    // A pair that fixes an address bit from 44 up to 1 governs nothing a request can name.
    if ((BaseAbove & MaskAbove) != 0 || TypesCombine(Type, Request.CacheType)) {
      continue;
    }
    // The pages a layout would give the type start at the request's base; those an exact pair
    // governs start at its lowest page, where its free bits are 0. Below 1 MiB the fixed ranges
    // decide.
    UINT32 Start = Request.BasePage;
    for (BOOLEAN &Conflict : Survey.Conflicts) {
      Conflict |= BlocksGoverned(Start, Request.Pages, FIXED_MTRR_RANGE_END_PAGE, Base, Mask) != 0;
      Start &= RequestMask;
    }
  }
  return false;
}

// Writes the range the request holds, base page BasePage and mask ~(Pages - 1) with CacheType,
// into the pair of PhysBase MSR Msr, in a bracket of its own, and moves BasePage past it, to where
// a layout's next block starts. For a layout's block Pages is a power of two and BasePage a
// multiple of it; an exact pair reprogrammed in place keeps whatever base and mask it had.
static void ProgramVariableRange(UINT32 Msr, VARIABLE_REQUEST &Request) {
  BeginMtrrChange();
  // Base first: the range becomes valid only with the mask, once its base and type are in place.
  WriteMsr64(Msr, FieldValue(Request.BasePage, 0, Request.CacheType));
  // ~(Pages - 1) is 0 - Pages; its bits from 44 up are all set.
  WriteMsr64(Msr + 1, FieldValue((0 - Request.Pages) & Request.FieldPageBits, Request.FieldAboveBits, PHYSMASK_VALID));
  Request.BasePage += Request.Pages;
  EndMtrrChange();
}

// Lays the request out in the free pairs the walk found, with everything checked before the
// first write, so that the layout is written whole or not at all. The layout works on the request
// itself, no longer needed as it came: widened in place, then holding each block in turn for the
// writer (see docs/footprint.md).
static EFI_STATUS SetNewLayout(VARIABLE_REQUEST &Request) {
  const PAIR_SURVEY &Survey = Request.Survey;
  // Below 1 MiB the fixed ranges decide, so starting at 0 costs nothing and aligns the range.
  if (Request.BasePage == WIDENED_VARIABLE_BASE_PAGE) {
    Request.BasePage = 0;
    Request.Pages += WIDENED_VARIABLE_BASE_PAGE;
  }
  // The request must end by 2^min(W, 44): past 2^W a base would not fit the address field. A
  // cover reaches no further: it is at most half of that and starts on a multiple of its size.
  // (Compared without the sum, which can pass 2^32 pages; the base is within the field.)
  if (Request.Pages - 1 > Request.FieldPageBits - Request.BasePage) {
    return EFI_INVALID_PARAMETER;
  }
  if (Survey.Conflicts[LAYOUT_CONFLICT]) {
    return EFI_ACCESS_DENIED;
  }
  // A covering range of four times the highest bit of the length, when that takes fewer pairs
  // and the cover stays below 2^min(W, 44) (a larger one the mask or a page number cannot hold:
  // from 16 GiB on at 36 bits). It must start on a multiple of its size; from any other base the
  // request is tiled with aligned blocks.
  const UINT32 CoverLimitPages = (Request.FieldPageBits >> 2) + 1;
  UINT32 Cover = 0;
  if (Request.Pages < CoverLimitPages && PreferSubtractiveLayout(Request.Pages)) {
    Cover = 4 * HighestPowerOfTwo32(Request.Pages);
    if ((Request.BasePage & (Cover - 1)) != 0) {
      Cover = 0;
    }
  }
  // The layout is two tilings with aligned blocks: Span pages from the base with the request's
  // type (the cover, one block, or the request itself), then what the span holds above the
  // request, uncacheable (nothing unless there is a cover). Explicit UC wins over the cover.
  const UINT32 Span = Cover != 0 ? Cover : Request.Pages;
  const UINT32 AbovePage = Request.BasePage + Request.Pages;
  UINT32 AbovePages = Span - Request.Pages;
  // One free pair per range; a valid pair is never overwritten. The ranges are the cover, if there
  // is one, and the span's aligned blocks from where the uncacheable run starts: with a cover, the
  // cover's blocks from there are that run's; without one, the run is empty and the blocks are
  // the request's. A mask of 0 counts every block.
  if ((Cover != 0) + BlocksGoverned(Request.BasePage, Span, Cover != 0 ? AbovePage : 0, 0, 0) > Survey.FreeCount) {
    return EFI_LOAD_ERROR;
  }
  // Each aligned block into the next free pair, from the lowest up (the count above leaves one for
  // each).
  UINT32 Left = Span;
  UINT32 Pair = 0;
  while (Left != 0) {
    Request.Pages = AlignedBlockAt(Request.BasePage, Left);
    while (!IsFreePair(Survey, Pair)) {
      ++Pair;
    }
    ProgramVariableRange(PhysBaseMsr(Pair), Request);
    ++Pair;
    Left -= Request.Pages;
    // Once the span is written, what it holds above the request follows (after that, nothing).
    if (Left == 0) {
      Request.BasePage = AbovePage;
      Left = AbovePages;
      AbovePages = 0;
      Request.CacheType = CacheUncacheable;
    }
  }
  return EFI_SUCCESS;
}

// Gives the request's type to the exact pair the walk found: clears it where the default type is
// the request's, else reprograms it in place.
static EFI_STATUS SetExactPair(VARIABLE_REQUEST &Request) {
  const PAIR_SURVEY &Survey = Request.Survey;
  const UINT32 Msr = Survey.ExactMsr;
  const UINT32 DefaultType = static_cast<UINT32>(ReadMsr64(IA32_MTRR_DEF_TYPE) & MTRR_DEF_TYPE_TYPE_MASK);
  if (DefaultType == Request.CacheType) {
    // Dropping a range that is not UC cannot make a type undefined: a UC that decided an address
    // stays, and a part of one type, or of WT and WB, is defined too. A UC range may hide a
    // conflict.
    if (Survey.Conflicts[EXACT_CONFLICT] && Survey.ExactType == CacheUncacheable) {
      return EFI_ACCESS_DENIED;
    }
    // Dropping a range only lets the default type show through; no bracket is needed for it. The
    // mask goes first: cleared the other way round, the pair would govern a moment as UC at 0.
    WriteMsr64(Msr + 1, 0);
    WriteMsr64(Msr, 0);
    return EFI_SUCCESS;
  }
  if (Survey.Conflicts[EXACT_CONFLICT]) {
    return EFI_ACCESS_DENIED;
  }
  // The exact pair is reprogrammed in place: the same base and mask, the new type.
  ProgramVariableRange(Msr, Request);
  return EFI_SUCCESS;
}

// Writes what the walk's findings call for: the exact pair where the walk found one, else a new
// layout.
__attribute__((noinline)) static EFI_STATUS SetFromSurvey(VARIABLE_REQUEST &Request) {
  if (Request.Survey.ExactMsr != 0) {
    return SetExactPair(Request);
  }
  return SetNewLayout(Request);
}

EFI_STATUS SetVariableRange(VARIABLE_REQUEST Request) {
  if (SurveyPairs(Request)) {
    return EFI_SUCCESS;
  }
  return SetFromSurvey(Request);
}
