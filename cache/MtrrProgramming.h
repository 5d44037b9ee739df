// MTRR programming above the processor primitives: what the processor offers, the variable-range
// layout and the fixed-range step. The two PPI operations are declared in CacheControlPpi.h.
#ifndef MTRR_PROGRAMMING_H_
#define MTRR_PROGRAMMING_H_

#include "CacheControlPpi.h"
#include "EfiTypes.h"
#include "MtrrRegisters.h"
#include "ProcessorAccess.h"

// The variable and fixed paths count in 4 KiB pages: requests are whole pages below 2^44, so
// page numbers and page counts fit 32 bits.

// What IA32_MTRRCAP says the processor's MTRRs offer: the low half of the register, VCNT, FIX and
// WC (the high half is reserved). Read through the functions below.
typedef UINT32 MTRR_CAPABILITIES;

// IA32_MTRRCAP's low half, its count of variable pairs bounded by how many fit below the
// fixed-range MSRs (a larger count would name those as pairs).
MTRR_CAPABILITIES ReadMtrrCapabilities();

// The variable pairs from IA32_MTRR_PHYSBASE0 on.
inline UINT32 VariablePairsOf(MTRR_CAPABILITIES Mtrrs) { return Mtrrs & MTRRCAP_VARIABLE_COUNT_MASK; }

// Whether the fixed-range registers exist.
inline bool HasFixedRanges(MTRR_CAPABILITIES Mtrrs) { return (Mtrrs & MTRRCAP_FIXED_RANGES) != 0; }

// Whether WC is a valid memory type.
inline bool HasWriteCombining(MTRR_CAPABILITIES Mtrrs) { return (Mtrrs & MTRRCAP_WRITE_COMBINING) != 0; }

// The physical address width W: CPUID 0x80000008 EAX[7:0] where the processor has that leaf,
// else 36; a width outside 32-52, which no processor with MTRRs reports, counts as 36 too.
inline UINT32 ReadPhysicalAddressBits() {
  CPUID_REGISTERS Registers;
  ExecuteCpuid(CPUID_EXTENDED_MAX_LEAF, &Registers);
  if (Registers.Eax < CPUID_ADDRESS_SIZES) {
    return DEFAULT_PHYSICAL_ADDRESS_BITS;
  }
  ExecuteCpuid(CPUID_ADDRESS_SIZES, &Registers);
  const UINT32 Bits = Registers.Eax & CPUID_PHYSICAL_ADDRESS_BITS_MASK;
  if (Bits < MIN_PHYSICAL_ADDRESS_BITS || Bits > MAX_PHYSICAL_ADDRESS_BITS) {
    return DEFAULT_PHYSICAL_ADDRESS_BITS;
  }
  return Bits;
}

// The address field of PhysBase and PhysMask, bits 12 to W - 1, in two parts: the bits a page
// number of 32 bits holds (address bits 12-43), and those from bit 44 up, which only processors of
// more than 44 bits have and no request uses.
typedef struct {
  UINT32 PageBits;   // address bits 12 to min(W, 44) - 1, as page-number bits
  UINT32 AboveBits;  // address bits 44 to W - 1, shifted down by 44; 0 up to 44 bits
} ADDRESS_FIELD;

// The address field of a processor of AddressBits physical address bits (32 to 52).
inline ADDRESS_FIELD AddressFieldOf(UINT32 AddressBits) {
  // The field as an address mask, in its two halves: the low half has every bit from 12 up (W is
  // at least 32), the high half bits 32 to W - 1. Shifted down to page-number bits, the low half
  // gives bits 0-19 and the high half's first 12 bits give bits 20-31; the high half's bits from
  // 12 up are address bits 44 up.
  const UINT32 HighHalf = (1u << (AddressBits - 32)) - 1;
  return {(HighHalf << (32 - PAGE_SHIFT)) | (0xFFFFFFFFu >> PAGE_SHIFT), HighHalf >> (MAX_REQUEST_ADDRESS_BITS - 32)};
}

// The two writes a walk judges conflicts for: a new layout, or the exact pair.
constexpr UINT32 LAYOUT_CONFLICT = 0;
constexpr UINT32 EXACT_CONFLICT = 1;

// What one walk over the pairs found for a request: the free pairs, the first exact pair (a valid
// pair with the request's base and mask) and whether another pair conflicts. All zero before it.
typedef struct {
  UINT8 FreePairs[(MAX_VARIABLE_MTRR_PAIRS + 7) / 8];  // pair n is free when bit n % 8 of byte n / 8 is set
  UINT8 FreeCount;                                     // how many pairs are free
  UINT16 ExactMsr;                                     // the exact pair's PhysBase MSR, or 0
  UINT8 ExactType;                                     // the exact pair's memory type
  // Another valid pair, of a type that cannot combine with the request's, governs a page from
  // 1 MiB on of what a write would govern: the request's own pages (a layout), or the pages the
  // exact pair governs (it has the request's base and mask but need not be aligned).
  BOOLEAN Conflicts[2];  // indexed by LAYOUT_CONFLICT and EXACT_CONFLICT
} PAIR_SURVEY;

// A request on its way to the variable pairs: Pages pages (not 0) from BasePage with CacheType,
// within the address field, through the first Pairs variable pairs; and what the walk over those
// pairs finds for it. BasePage, Pages and CacheType are also the range the writer writes: the
// request's own for an exact pair, each block in turn once a new layout is checked. Each value
// small by nature is kept in a byte, so that the whole request fits the argument area of
// SetMemoryCacheType, which hands it on: the variable path then takes no stack of its own for it
// (see SetVariableRange).
typedef struct {
  UINT32 BasePage;
  UINT32 Pages;
  UINT32 FieldPageBits;   // the address field's PageBits
  UINT8 FieldAboveBits;   // the address field's AboveBits: at most 8 bits (W is at most 52)
  UINT8 CacheType;        // a memory type, at most 6
  UINT8 Pairs;            // at most MAX_VARIABLE_MTRR_PAIRS; the walk counts it down
  PAIR_SURVEY Survey;     // filled in by the walk; the caller leaves it zero
} VARIABLE_REQUEST;

// Gives the request's pages its type through the variable pairs, reusing an exact pair in place.
// Nothing is written on an error: EFI_INVALID_PARAMETER for a layout that would reach past
// 2^min(W, 44), EFI_ACCESS_DENIED where another valid pair of a type that cannot combine with the
// request's governs a page from 1 MiB on that the writes govern, and EFI_LOAD_ERROR for too few
// free pairs, in that order. The request comes by value, in the argument area SetMemoryCacheType's
// caller provided, and every step reads and fills it there, so that the steps' frames are all
// the stack the variable path takes (see docs/footprint.md).
EFI_STATUS SetVariableRange(VARIABLE_REQUEST Request);

// A less its lowest set bits, as many as B has: not 0 exactly when A has more set bits than B.
// Clearing the lowest set bit of both in step compares the two counts without counting either;
// once A runs out, A & (A - 1) keeps it 0.
inline UINT32 SetBitsBeyond(UINT32 A, UINT32 B) {
  while (B != 0) {
    A &= A - 1;
    B &= B - 1;
  }
  return A;
}

// Whether a covering range minus uncacheable pieces needs fewer pairs than the additive series
// (never for a power of two), for 0 < Pages < 2^30, so that four times its highest bit fits.
inline BOOLEAN PreferSubtractiveLayout(UINT32 Pages) {
  // The additive series takes one pair per set bit of Pages; the subtractive layout one for the
  // covering range and one per set bit of the remainder. Comparing the remainder's bits with
  // those of Pages less one bit compares the two counts.
  return SetBitsBeyond(Pages & (Pages - 1), 4 * HighestPowerOfTwo32(Pages) - Pages) != 0;
}

// The fixed path below 1 MiB: fixed-range steps until Pages is used up or a step fails.
EFI_STATUS SetFixedRanges(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType);

// One fixed-range step: sets whole sub-ranges of one register from BasePage on and advances
// BasePage and Pages past them. EFI_DEVICE_ERROR, with nothing read or written, when BasePage is
// not on a sub-range boundary below 1 MiB or Pages is shorter than the sub-range there.
inline EFI_STATUS ProgramFixedRange(MEMORY_CACHE_TYPE CacheType, UINT32 &BasePage, UINT32 &Pages) {
  // The rows are contiguous from 0 to 1 MiB (asserted with the table), so the first one that ends
  // above BasePage holds it, and the spans summed so far give where the current row ends. The
  // zero row ends the search from 1 MiB on.
  const FIXED_MTRR_ROW *Row = FixedMtrrRows;
  UINT32 SizePages;
  UINT32 RowEndPage = 0;
  while ((SizePages = Row->SubRangeSize >> PAGE_SHIFT) != 0 &&
         (RowEndPage += FIXED_MTRR_FIELDS * SizePages) <= BasePage) {
    ++Row;
  }
  if (SizePages == 0) {
    return EFI_DEVICE_ERROR;
  }
  // Each row starts on a multiple of its span (asserted with the table), so BasePage alone tells
  // whether it starts a sub-range, and which field: the sub-range number modulo 8. A base inside a
  // sub-range cannot be set; nor can a remainder shorter than one, and a step that set nothing
  // would only switch caching off and on for nothing.
  if ((BasePage & (SizePages - 1)) != 0 || Pages < SizePages) {
    return EFI_DEVICE_ERROR;
  }
  // Read before the bracket; the fields before and after the request keep their values. Field i
  // is byte i of the little-endian register.
  const UINT32 Msr = Row->Msr;
  UINT64 Value = ReadMsr64(Msr);
  UINT8 *Fields = reinterpret_cast<UINT8 *>(&Value);
  UINT32 Field = (BasePage / SizePages) % FIXED_MTRR_FIELDS;
  do {
    Fields[Field] = static_cast<UINT8>(CacheType);
    BasePage += SizePages;
    Pages -= SizePages;
  } while (++Field < FIXED_MTRR_FIELDS && Pages >= SizePages);
  BeginMtrrChange();
  WriteMsr64(Msr, Value);
  EndMtrrChange();
  return EFI_SUCCESS;
}

#endif  // MTRR_PROGRAMMING_H_
