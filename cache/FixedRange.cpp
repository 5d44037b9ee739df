// One fixed-range step below 1 MiB.
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

EFI_STATUS ProgramFixedRange(MEMORY_CACHE_TYPE CacheType, UINT64 &Base, UINT64 &Length) {
  if (Base >= FIXED_MTRR_RANGE_END) {
    return EFI_DEVICE_ERROR;
  }
  // Both fit in 32 bits from here on: the base lies below 1 MiB, and no step sets more than 1 MiB.
  const UINT32 Start = static_cast<UINT32>(Base);
  const UINT32 End = Start + (Length < FIXED_MTRR_RANGE_END ? static_cast<UINT32>(Length) : FIXED_MTRR_RANGE_END);
  // The rows are contiguous up to 1 MiB, so the first one that ends above Start holds it.
  const FIXED_MTRR_ROW *Row = FixedMtrrRows;
  while (Row->BaseAddress + FIXED_MTRR_FIELDS * Row->SubRangeSize <= Start) {
    ++Row;
  }
  const UINT32 Size = Row->SubRangeSize;
  // From the last field down, 0xFF in each field that lies wholly within [Start, End).
  UINT64 ClearMask = 0;
  UINT32 Set = 0;
  UINT32 FieldEnd = Row->BaseAddress + FIXED_MTRR_FIELDS * Size;
  for (UINT32 Field = 0; Field < FIXED_MTRR_FIELDS; ++Field) {
    ClearMask <<= 8;
    if (FieldEnd - Size >= Start && FieldEnd <= End) {
      ClearMask |= 0xFF;
      Set += Size;
    }
    FieldEnd -= Size;
  }
  // A base inside a sub-range cannot be set; nor can a remainder shorter than one, and a step
  // that sets nothing would only flush the caches twice for nothing.
  if (((Start - Row->BaseAddress) & (Size - 1)) != 0 || Set == 0) {
    return EFI_DEVICE_ERROR;
  }
  const UINT32 TypeInEveryByte = static_cast<UINT32>(CacheType) * 0x01010101u;
  const UINT64 OrMask = ClearMask & ((static_cast<UINT64>(TypeInEveryByte) << 32) | TypeInEveryByte);
  // Read before the bracket: the fields outside the request keep their values.
  const UINT64 Value = (ReadMsr64(Row->Msr) & ~ClearMask) | OrMask;
  BeginMtrrChange();
  WriteMsr64(Row->Msr, Value);
  EndMtrrChange();
  Base += Set;
  Length -= Set;
  return EFI_SUCCESS;
}
