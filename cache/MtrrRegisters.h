// The memory-type range registers as the module programs them: MSR numbers, field masks and the
// constant table of fixed-range registers.
#ifndef MTRR_REGISTERS_H_
#define MTRR_REGISTERS_H_

#include "EfiTypes.h"

// Architectural MSR numbers.
constexpr UINT32 IA32_MTRRCAP = 0xFE;
constexpr UINT32 IA32_MISC_ENABLE = 0x1A0;
constexpr UINT32 IA32_MTRR_PHYSBASE0 = 0x200;
constexpr UINT32 IA32_MTRR_PHYSMASK0 = 0x201;
constexpr UINT32 IA32_MTRR_FIX64K_00000 = 0x250;
constexpr UINT32 IA32_MTRR_FIX16K_80000 = 0x258;
constexpr UINT32 IA32_MTRR_FIX16K_A0000 = 0x259;
constexpr UINT32 IA32_MTRR_FIX4K_C0000 = 0x268;
constexpr UINT32 IA32_MTRR_FIX4K_C8000 = 0x269;
constexpr UINT32 IA32_MTRR_FIX4K_D0000 = 0x26A;
constexpr UINT32 IA32_MTRR_FIX4K_D8000 = 0x26B;
constexpr UINT32 IA32_MTRR_FIX4K_E0000 = 0x26C;
constexpr UINT32 IA32_MTRR_FIX4K_E8000 = 0x26D;
constexpr UINT32 IA32_MTRR_FIX4K_F0000 = 0x26E;
constexpr UINT32 IA32_MTRR_FIX4K_F8000 = 0x26F;
constexpr UINT32 IA32_MTRR_DEF_TYPE = 0x2FF;
// Controls the cache no-eviction mode that holds pre-memory data in the cache.
constexpr UINT32 NO_EVICT_MODE = 0x2E0;

// Pair n is IA32_MTRR_PHYSBASEn = 0x200 + 2n and IA32_MTRR_PHYSMASKn = 0x201 + 2n. The fixed-range
// registers from 0x250 on bound how many a processor can have, whatever IA32_MTRRCAP claims.
constexpr UINT32 VARIABLE_MTRR_PAIR_STRIDE = 2;
constexpr UINT32 MAX_VARIABLE_MTRR_PAIRS = (IA32_MTRR_FIX64K_00000 - IA32_MTRR_PHYSBASE0) / VARIABLE_MTRR_PAIR_STRIDE;

// The PhysBase MSR of pair Pair; of a count of pairs, the MSR just past the last of them.
constexpr UINT32 PhysBaseMsr(UINT32 Pair) { return IA32_MTRR_PHYSBASE0 + VARIABLE_MTRR_PAIR_STRIDE * Pair; }

// IA32_MTRRCAP fields: VCNT, the number of variable pairs; FIX, the fixed-range registers exist;
// WC, write-combining is a valid memory type.
constexpr UINT64 MTRRCAP_VARIABLE_COUNT_MASK = 0xFF;
constexpr UINT64 MTRRCAP_FIXED_RANGES = 1u << 8;
constexpr UINT64 MTRRCAP_WRITE_COMBINING = 1u << 10;

// IA32_MTRR_DEF_TYPE fields.
constexpr UINT64 MTRR_DEF_TYPE_TYPE_MASK = 0xFF;
constexpr UINT64 MTRR_DEF_TYPE_FE = 1u << 10;
constexpr UINT64 MTRR_DEF_TYPE_E = 1u << 11;

// Variable-range fields. The address field is bits 12 to W - 1 for a physical address width of W
// bits; the bits above are reserved, and setting one faults. The type and the valid bit lie in the
// low half.
constexpr UINT32 PHYSBASE_TYPE_MASK = 0xFF;
constexpr UINT32 PHYSMASK_VALID = 1u << 11;

// The physical address width: CPUID 0x80000000 gives the highest extended leaf; from 0x80000008
// on, EAX[7:0] of that leaf is the width. Without the leaf, or outside 32-52 bits, it is 36.
constexpr UINT32 CPUID_EXTENDED_MAX_LEAF = 0x80000000;
constexpr UINT32 CPUID_ADDRESS_SIZES = 0x80000008;
constexpr UINT32 CPUID_PHYSICAL_ADDRESS_BITS_MASK = 0xFF;
constexpr UINT32 DEFAULT_PHYSICAL_ADDRESS_BITS = 36;
constexpr UINT32 MIN_PHYSICAL_ADDRESS_BITS = 32;
constexpr UINT32 MAX_PHYSICAL_ADDRESS_BITS = 52;

// Requests arrive in whole 4 KiB pages; the variable and fixed paths count in pages.
constexpr UINT32 PAGE_SHIFT = 12;
constexpr UINT64 PAGE_OFFSET_MASK = 0xFFF;
// Requests are accepted below 2^min(W, 44): 16 TiB is 2^32 pages, so that a page number or a page
// count of a request fits 32 bits.
constexpr UINT32 MAX_REQUEST_ADDRESS_BITS = 32 + PAGE_SHIFT;
// A base of 1 MiB is widened down to address 0: the first MiB belongs to the fixed ranges anyway.
constexpr UINT32 WIDENED_VARIABLE_BASE_PAGE = 0x100000 >> PAGE_SHIFT;

// NO_EVICT_MODE bits, in the low half: run must be cleared before setup.
constexpr UINT32 NO_EVICT_MODE_SETUP = 1u << 0;
constexpr UINT32 NO_EVICT_MODE_RUN = 1u << 1;

constexpr UINT64 MISC_ENABLE_FAST_STRINGS = 1u << 0;

// CPUID leaf 1 EAX: the base family field, bits 11:8 (the extended family is not consulted).
constexpr UINT32 CPUID_VERSION_INFO = 1;
constexpr UINT32 CPUID_FAMILY_SHIFT = 8;
constexpr UINT32 CPUID_FAMILY_MASK = 0xF;
constexpr UINT32 CPUID_FAMILY_0F = 0xF;

// One fixed-range register: field i (bits 8i..8i+7) governs
// [BaseAddress + i * SubRangeSize, BaseAddress + (i + 1) * SubRangeSize), in bytes.
typedef struct {
  UINT32 Msr;
  UINT32 BaseAddress;
  UINT32 SubRangeSize;
} FIXED_MTRR_ROW;

constexpr UINT32 FIXED_MTRR_FIELDS = 8;
constexpr UINT32 FIXED_MTRR_RANGE_END = 0x100000;
constexpr UINT32 FIXED_MTRR_RANGE_END_PAGE = FIXED_MTRR_RANGE_END >> PAGE_SHIFT;

// The eleven fixed-range registers in address order, then a zero row that ends a walk.
inline constexpr FIXED_MTRR_ROW FixedMtrrRows[] = {
    {IA32_MTRR_FIX64K_00000, 0x00000, 0x10000}, {IA32_MTRR_FIX16K_80000, 0x80000, 0x4000},
    {IA32_MTRR_FIX16K_A0000, 0xA0000, 0x4000},  {IA32_MTRR_FIX4K_C0000, 0xC0000, 0x1000},
    {IA32_MTRR_FIX4K_C8000, 0xC8000, 0x1000},   {IA32_MTRR_FIX4K_D0000, 0xD0000, 0x1000},
    {IA32_MTRR_FIX4K_D8000, 0xD8000, 0x1000},   {IA32_MTRR_FIX4K_E0000, 0xE0000, 0x1000},
    {IA32_MTRR_FIX4K_E8000, 0xE8000, 0x1000},   {IA32_MTRR_FIX4K_F0000, 0xF0000, 0x1000},
    {IA32_MTRR_FIX4K_F8000, 0xF8000, 0x1000},   {0, 0, 0},
};

constexpr UINT32 FIXED_MTRR_REGISTERS = sizeof(FixedMtrrRows) / sizeof(FixedMtrrRows[0]) - 1;

namespace fixed_mtrr_checks {
// Each row starts where the one before ends, the first at 0 and the last ends at 1 MiB.
constexpr bool RowsCoverFirstMebibyte() {
  UINT32 Next = 0;
  for (UINT32 Row = 0; Row < FIXED_MTRR_REGISTERS; ++Row) {
    if (FixedMtrrRows[Row].BaseAddress != Next || FixedMtrrRows[Row].Msr == 0) {
      return false;
    }
    Next += FIXED_MTRR_FIELDS * FixedMtrrRows[Row].SubRangeSize;
  }
  return Next == FIXED_MTRR_RANGE_END;
}

// A field's offset is tested with a mask, which needs power-of-two sub-range sizes; the fixed path
// counts in pages, which needs sub-ranges of whole pages.
constexpr bool SubRangeSizesArePowersOfTwo() {
  for (UINT32 Row = 0; Row < FIXED_MTRR_REGISTERS; ++Row) {
    const UINT32 Size = FixedMtrrRows[Row].SubRangeSize;
    if (Size < (1u << PAGE_SHIFT) || (Size & (Size - 1)) != 0) {
      return false;
    }
  }
  return true;
}

// Each row starts on a multiple of the bytes its eight fields span, so that a base alone tells
// its field and whether it starts one.
constexpr bool RowsStartOnTheirSpan() {
  for (UINT32 Row = 0; Row < FIXED_MTRR_REGISTERS; ++Row) {
    if (FixedMtrrRows[Row].BaseAddress % (FIXED_MTRR_FIELDS * FixedMtrrRows[Row].SubRangeSize) != 0) {
      return false;
    }
  }
  return true;
}
}  // namespace fixed_mtrr_checks

static_assert(sizeof(FIXED_MTRR_ROW) == 12, "three UINT32 fields");
static_assert(FIXED_MTRR_REGISTERS == 11, "eleven fixed-range registers");
static_assert(fixed_mtrr_checks::RowsCoverFirstMebibyte(), "fixed rows cover [0, 1 MiB) without gap or overlap");
static_assert(fixed_mtrr_checks::SubRangeSizesArePowersOfTwo(), "sub-range sizes are powers of two, whole pages");
static_assert(fixed_mtrr_checks::RowsStartOnTheirSpan(), "each row starts on a multiple of its span");
static_assert(FixedMtrrRows[FIXED_MTRR_REGISTERS].Msr == 0 && FixedMtrrRows[FIXED_MTRR_REGISTERS].BaseAddress == 0 &&
                  FixedMtrrRows[FIXED_MTRR_REGISTERS].SubRangeSize == 0,
              "the table ends with a zero row");

#endif  // MTRR_REGISTERS_H_
