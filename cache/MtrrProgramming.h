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

// Gives Pages pages at BasePage CacheType through the variable pairs; nothing written on an error.
EFI_STATUS SetVariableRange(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// Lays out Pages pages at BasePage from the first free pair on, whole or not at all.
EFI_STATUS WriteVariableLayout(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// Writes one range, sized and placed in pages, into a pair in a bracket.
void ProgramVariableRange(UINT32 PhysBaseMsr, UINT32 BasePage, UINT32 SizePages, MEMORY_CACHE_TYPE Type);

// The PhysBase MSR of the first free pair at or after FirstPair, or 0 when none is free.
UINT32 FindFreeVariablePair(UINT32 FirstPair = IA32_MTRR_PHYSBASE0);

// Whether a cover minus UC pieces needs fewer pairs than the additive series (Pages not 2^k).
BOOLEAN PreferSubtractiveLayout(UINT32 Pages);

// The fixed path below 1 MiB: fixed-range steps until Pages is used up or a step fails.
EFI_STATUS SetFixedRanges(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// One fixed-range step: sets whole sub-ranges of one register and advances BasePage and Pages.
// Inline: its one caller is SetFixedRanges, whose base and length then stay in registers rather
// than pass through memory by reference.
inline EFI_STATUS ProgramFixedRange(MEMORY_CACHE_TYPE CacheType, UINT32 &BasePage, UINT32 &Pages) {
  if (BasePage >= FIXED_MTRR_RANGE_END_PAGE) {
    return EFI_DEVICE_ERROR;
  }
  // The rows are contiguous up to 1 MiB, so the first one that ends above Start holds it.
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
