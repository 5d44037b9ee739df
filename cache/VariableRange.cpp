// The variable-range layout: exact-match reuse, and the single, additive and subtractive layouts.
#include "MtrrProgramming.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

void ProgramVariableRange(UINT32 PhysBaseMsr, UINT64 Base, UINT64 Size, MEMORY_CACHE_TYPE Type) {
  BeginMtrrChange();
  // Base first: the range becomes valid only with the mask, once its base and type are in place.
  WriteMsr64(PhysBaseMsr, (Base & MTRR_PHYS_ADDRESS_MASK) | static_cast<UINT32>(Type));
  WriteMsr64(PhysBaseMsr + 1, (~(Size - 1) & MTRR_PHYS_ADDRESS_MASK) | PHYSMASK_VALID);
  EndMtrrChange();
}

EFI_STATUS FindExactVariableRange(UINT64 Base, UINT64 Length, UINT32 &PhysBaseMsr, UINT32 &CurrentType) {
  for (UINT32 Pair = IA32_MTRR_PHYSBASE0; Pair < IA32_MTRR_VARIABLE_END; Pair += VARIABLE_MTRR_PAIR_STRIDE) {
    const UINT64 Mask = ReadMsr64(Pair + 1);
    if ((Mask & PHYSMASK_VALID) == 0 || ((Mask ^ ~(Length - 1)) & MTRR_PHYS_ADDRESS_MASK) != 0) {
      continue;
    }
    const UINT64 PhysBase = ReadMsr64(Pair);
    if (((PhysBase ^ Base) & MTRR_PHYS_ADDRESS_MASK) == 0) {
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
  // Lengths have at most 25 set bits, so an 8-bit counter cannot wrap.
  UINT8 Pairs = 0;
  for (UINT64 Rest = Length; Rest != 0; Rest -= HighestPowerOfTwo64(Rest)) {
    ++Pairs;
  }
  UINT64 Remainder = HighestPowerOfTwo64(Length * 4) - Length;
  // The additive series needs one pair per set bit of Length; the subtractive layout one for
  // the covering range and one per set bit of the remainder.
  --Pairs;
  while (Remainder != 0 && Pairs != 0) {
    Remainder -= HighestPowerOfTwo64(Remainder);
    --Pairs;
  }
  return Pairs != 0;
}

BOOLEAN IsDefaultMemoryType(MEMORY_CACHE_TYPE Type) {
  return (ReadMsr64(IA32_MTRR_DEF_TYPE) & MTRR_DEF_TYPE_TYPE_MASK) == static_cast<UINT32>(Type);
}

namespace {

// A layout: a first range of FirstSize at Base with the requested type, then one range per set
// bit of Rest from RestBase on, of type RestType, largest first unless SmallestFirst.
struct VARIABLE_LAYOUT {
  UINT64 Base;
  UINT64 FirstSize;
  UINT64 RestBase;
  UINT64 Rest;
  MEMORY_CACHE_TYPE Type;
  MEMORY_CACHE_TYPE RestType;
  BOOLEAN SmallestFirst;
};

// Walks the ranges of Layout through the free pairs from FirstPair on, writing them only when
// Write is set. Without writing it is the check that lets a layout be all or nothing:
// EFI_INVALID_PARAMETER when a range would begin beyond the address space (its base would wrap
// onto low memory), EFI_LOAD_ERROR when the free pairs run out.
EFI_STATUS WalkVariableLayout(const VARIABLE_LAYOUT &Layout, UINT32 FirstPair, bool Write) {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Pair = FirstPair;
  UINT64 Base = Layout.Base;
  UINT64 Size = Layout.FirstSize;
  UINT64 NextBase = Layout.RestBase;
  UINT64 Rest = Layout.Rest;
  MEMORY_CACHE_TYPE Type = Layout.Type;
  for (;;) {
    if (Base >= PHYSICAL_ADDRESS_LIMIT) {
      return EFI_INVALID_PARAMETER;
    }
    if (Pair == 0) {
      Status = EFI_LOAD_ERROR;
    } else if (Write) {
      ProgramVariableRange(Pair, Base, Size, Type);
    }
    if (Rest == 0) {
      return Status;
    }
    if (Pair != 0) {
      // A valid pair is never overwritten: the layout skips it.
      Pair = FindFreeVariablePair(Pair + VARIABLE_MTRR_PAIR_STRIDE);
    }
    Base = NextBase;
    Size = Layout.SmallestFirst ? Rest & (0 - Rest) : HighestPowerOfTwo64(Rest);
    NextBase += Size;
    Rest -= Size;
    Type = Layout.RestType;
  }
}

}  // namespace

EFI_STATUS SetVariableRange(UINT64 Base, UINT64 Length, MEMORY_CACHE_TYPE CacheType) {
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
    ProgramVariableRange(Pair, Base, Length, CacheType);
    return EFI_SUCCESS;
  }
  Pair = FindFreeVariablePair();
  if (Pair == 0) {
    return EFI_LOAD_ERROR;
  }
  // Below 1 MiB the fixed ranges decide, so starting at 0 costs nothing and aligns the range.
  if (Base == WIDENED_VARIABLE_BASE) {
    Base = 0;
    Length += WIDENED_VARIABLE_BASE;
  }
  VARIABLE_LAYOUT Layout;
  Layout.Base = Base;
  Layout.Type = CacheType;
  Layout.FirstSize = HighestPowerOfTwo64(Length);
  Layout.RestBase = Base + Layout.FirstSize;
  Layout.Rest = Length - Layout.FirstSize;
  Layout.RestType = CacheType;
  Layout.SmallestFirst = false;
  // The covering range is four times the largest power of two in Length; from 16 GiB on it
  // would be 2^36 or more, which the mask cannot express, so such lengths stay additive.
  if (Layout.Rest != 0 && Length < PHYSICAL_ADDRESS_LIMIT / 4 && PreferSubtractiveLayout(Length)) {
    Layout.FirstSize *= 4;
    Layout.RestBase = Base + Length;
    Layout.Rest = Layout.FirstSize - Length;
    Layout.RestType = CacheUncacheable;
    // Smallest first: each piece then begins on a multiple of its own size.
    Layout.SmallestFirst = true;
  }
  const EFI_STATUS Status = WalkVariableLayout(Layout, Pair, false);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return WalkVariableLayout(Layout, Pair, true);
}
