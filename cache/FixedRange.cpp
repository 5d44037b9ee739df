// One fixed-range step below 1 MiB.
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

EFI_STATUS ProgramFixedRange(MEMORY_CACHE_TYPE CacheType, UINT32 &BasePage, UINT32 &Pages) {
  if (BasePage >= FIXED_MTRR_RANGE_END_PAGE) {
    return EFI_DEVICE_ERROR;
  }
  // Byte addresses from here on: the base lies below 1 MiB, and no step sets more than 1 MiB.
  const UINT32 Start = BasePage << PAGE_SHIFT;
  const UINT32 Wanted = (Pages < FIXED_MTRR_RANGE_END_PAGE ? Pages : FIXED_MTRR_RANGE_END_PAGE) << PAGE_SHIFT;
  // The rows are contiguous up to 1 MiB, so the first one that ends above Start holds it.
  const FIXED_MTRR_ROW *Row = FixedMtrrRows;
  while (Row->BaseAddress + FIXED_MTRR_FIELDS * Row->SubRangeSize <= Start) {
    ++Row;
  }
  const UINT32 Size = Row->SubRangeSize;
  const UINT32 Offset = Start - Row->BaseAddress;
  // A base inside a sub-range cannot be set; nor can a remainder shorter than one, and a step
  // that sets nothing would only flush the caches twice for nothing.
  if ((Offset & (Size - 1)) != 0 || Wanted < Size) {
    return EFI_DEVICE_ERROR;
  }
  // Read before the bracket; the fields before and after the request keep their values. Field i
  // is byte i of the little-endian register.
  UINT64 Value = ReadMsr64(Row->Msr);
  UINT8 *Fields = reinterpret_cast<UINT8 *>(&Value);
  UINT32 Set = 0;
  for (UINT32 Field = Offset / Size; Field < FIXED_MTRR_FIELDS && Wanted - Set >= Size; ++Field) {
    Fields[Field] = static_cast<UINT8>(CacheType);
    Set += Size;
  }
  BeginMtrrChange();
  WriteMsr64(Row->Msr, Value);
  EndMtrrChange();
  BasePage += Set >> PAGE_SHIFT;
  Pages -= Set >> PAGE_SHIFT;
  return EFI_SUCCESS;
}
