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

// Writes one range, sized and placed in pages, into a pair in a bracket.
void ProgramVariableRange(UINT32 PhysBaseMsr, UINT32 BasePage, UINT32 SizePages, MEMORY_CACHE_TYPE Type);

// Whether a cover minus UC pieces needs fewer pairs than the additive series (never for 2^k), for
// 0 < Pages < 2^30 (four times its highest bit must fit 32 bits). Inline: its one caller is the
// variable layout, which asks only below 2^22 pages.
inline BOOLEAN PreferSubtractiveLayout(UINT32 Pages) {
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

// The fixed path below 1 MiB: fixed-range steps until Pages is used up or a step fails.
EFI_STATUS SetFixedRanges(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// One fixed-range step: sets whole sub-ranges of one register and advances BasePage and Pages.
// Inline: its one caller is SetFixedRanges, whose base and length then stay in registers rather
// than pass through memory by reference.
inline EFI_STATUS ProgramFixedRange(MEMORY_CACHE_TYPE CacheType, UINT32 &BasePage, UINT32 &Pages) {
  if (BasePage >= FIXED_MTRR_RANGE_END_PAGE) {
    return EFI_DEVICE_ERROR;
  }
  // The rows are contiguous up to 1 MiB, so the first one that ends above Start holds it; the
  // search needs no end of its own, since Start is below 1 MiB.
  const UINT32 Start = BasePage << PAGE_SHIFT;
  const FIXED_MTRR_ROW *Row = FixedMtrrRows;
  while (Row->BaseAddress + FIXED_MTRR_FIELDS * Row->SubRangeSize <= Start) {
    ++Row;
  }
  const UINT32 Size = Row->SubRangeSize;
  const UINT32 SizePages = Size >> PAGE_SHIFT;
  const UINT32 Offset = Start - Row->BaseAddress;
  // A base inside a sub-range cannot be set; nor can a remainder shorter than one, and a step
  // that sets nothing would only flush the caches twice for nothing.
  if ((Offset & (Size - 1)) != 0 || Pages < SizePages) {
    return EFI_DEVICE_ERROR;
  }
  // Read before the bracket; the fields before and after the request keep their values. Field i
  // is byte i of the little-endian register.
  UINT64 Value = ReadMsr64(Row->Msr);
  UINT8 *Fields = reinterpret_cast<UINT8 *>(&Value);
  UINT32 Left = Pages;
  for (UINT32 Field = Offset / Size; Field < FIXED_MTRR_FIELDS && Left >= SizePages; ++Field) {
    Fields[Field] = static_cast<UINT8>(CacheType);
    Left -= SizePages;
  }
  BeginMtrrChange();
  WriteMsr64(Row->Msr, Value);
  EndMtrrChange();
  BasePage += Pages - Left;
  Pages = Left;
  return EFI_SUCCESS;
}

#endif  // MTRR_PROGRAMMING_H_
