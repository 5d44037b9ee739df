// MTRR programming above the processor primitives: the variable-range layout and the fixed-range
// step (the pieces of the reset are local to it). The two PPI operations are declared in
// CacheControlPpi.h.
#ifndef MTRR_PROGRAMMING_H_
#define MTRR_PROGRAMMING_H_

#include "CacheControlPpi.h"
#include "EfiTypes.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// The variable and fixed paths count in 4 KiB pages: requests are whole pages below 2^36, so page
// numbers and counts fit 32 bits, and 32-bit arithmetic is much smaller code on IA-32 than 64-bit.

// Gives Pages pages at BasePage CacheType through the variable pairs, reusing an exact pair in
// place; nothing written on an error: EFI_INVALID_PARAMETER for a layout off its alignment or past
// 2^36, EFI_ACCESS_DENIED where another valid pair of a type that cannot combine with CacheType
// governs a page from 1 MiB on that the writes govern, and EFI_LOAD_ERROR for too few free pairs,
// in that order.
EFI_STATUS SetVariableRange(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// A less its lowest set bits, as many as B has: not 0 exactly when A has more set bits than B.
// Clearing the lowest set bit of both in step compares the two counts without counting either.
// Once A runs out, A & (A - 1) keeps it 0, so only B needs a test. The layout asks it for its
// choice of layout and for its free pairs.
inline UINT32 SetBitsBeyond(UINT32 A, UINT32 B) {
  while (B != 0) {
    A &= A - 1;
    B &= B - 1;
  }
  return A;
}

// Whether a cover minus UC pieces needs fewer pairs than the additive series (never for 2^k), for
// 0 < Pages < 2^30 (four times its highest bit must fit 32 bits). Inline: its one caller is the
// variable layout, which asks only below 2^22 pages.
inline BOOLEAN PreferSubtractiveLayout(UINT32 Pages) {
  // The additive series needs one pair per set bit of Pages; the subtractive layout one for the
  // covering range and one per set bit of the remainder: compared from Pages less one bit.
  return SetBitsBeyond(Pages & (Pages - 1), 4 * HighestPowerOfTwo32(Pages) - Pages) != 0;
}

// The fixed path below 1 MiB: fixed-range steps until Pages is used up or a step fails.
EFI_STATUS SetFixedRanges(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// One fixed-range step: sets whole sub-ranges of one register and advances BasePage and Pages.
// Inline: its one caller is SetFixedRanges, whose base and length then stay in registers rather
// than pass through memory by reference.
inline EFI_STATUS ProgramFixedRange(MEMORY_CACHE_TYPE CacheType, UINT32 &BasePage, UINT32 &Pages) {
  // The rows are contiguous from 0 to 1 MiB (asserted with the table), so the first one that ends
  // above BasePage holds it, and the sum of the spans so far is where the current row ends, with
  // no need to read its base. The search counts in pages, so BasePage needs no conversion that
  // could wrap. From 1 MiB on it stops at the zero row, and the test below refuses that with no
  // test of its own: under a sub-range size of 0 every bit of BasePage (not 0) is off a boundary.
  const FIXED_MTRR_ROW *Row = FixedMtrrRows;
  UINT32 SizePages;
  UINT32 EndPage = 0;
  while ((SizePages = Row->SubRangeSize >> PAGE_SHIFT) != 0 &&
         (EndPage += FIXED_MTRR_FIELDS * SizePages) <= BasePage) {
    ++Row;
  }
  // Each row starts on a multiple of its span (asserted with the table), so BasePage alone tells
  // whether it starts a sub-range, and which field: the sub-range number modulo 8. A base inside
  // a sub-range cannot be set; nor can a remainder shorter than one, and a step that sets nothing
  // would only flush the caches twice for nothing.
  if ((BasePage & (SizePages - 1)) != 0 || Pages < SizePages) {
    return EFI_DEVICE_ERROR;
  }
  // Read before the bracket; the fields before and after the request keep their values. Field i
  // is byte i of the little-endian register.
  UINT64 Value = ReadMsr64(Row->Msr);
  UINT8 *Fields = reinterpret_cast<UINT8 *>(&Value);
  // The first field fits (tested above), so the loop tests only before the later ones.
  UINT32 Field = (BasePage / SizePages) % FIXED_MTRR_FIELDS;
  do {
    Fields[Field] = static_cast<UINT8>(CacheType);
    BasePage += SizePages;
    Pages -= SizePages;
  } while (++Field < FIXED_MTRR_FIELDS && Pages >= SizePages);
  BeginMtrrChange();
  WriteMsr64(Row->Msr, Value);
  EndMtrrChange();
  return EFI_SUCCESS;
}

#endif  // MTRR_PROGRAMMING_H_
