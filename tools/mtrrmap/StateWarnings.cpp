/*
 * Checks a register state for problems and returns them as StateWarning records, each with its
 * kind, the MSRs concerned and a one-line message. CheckState is the entry point. It checks the
 * MTRR enable and default type first, then each fixed-range register, then every variable pair
 * through CheckPairs, then conflicting overlaps through CheckOverlaps, then the SMRR pair and
 * IA32_MTRRCAP mismatches, so warnings come out in that order. The helpers share only the
 * read-only state and the output vector they append to; types, ranges and sizes are decoded by the
 * map module's functions.
 */
#include "StateWarnings.h"

#include <fmt/format.h>

namespace mtrrmap {
namespace {

// Bits 0 to 7 hold the default type, bit 10 is FE and bit 11 is E; every other bit of
// IA32_MTRR_DEF_TYPE is reserved.
constexpr uint64_t kDefTypeDefined = 0xCFF;  // type, FE, E
// Bits 8 to 11 of PhysBase lie between the type byte and the address field; bits 0 to 10 of
// PhysMask lie below the valid bit.
constexpr uint64_t kPhysBaseLowReserved = 0xF00;
constexpr uint64_t kPhysMaskLowReserved = 0x7FF;
// The SMRR pair's address bits 12 to 31; bits above them are reserved whatever the address width.
constexpr uint64_t kSmrrAddressField = 0xFFFFF000;

uint32_t PhysBaseMsr(size_t Pair) { return static_cast<uint32_t>(kPhysBase0Msr + 2 * Pair); }
uint32_t PhysMaskMsr(size_t Pair) { return PhysBaseMsr(Pair) + 1; }

// WC counts as undefined only when IA32_MTRRCAP is known and lacks its WC bit; without MTRRCAP, WC
// is accepted.
bool TypeDefined(const MtrrState &State, uint64_t Encoding) {
  const MemoryType Type = FromEncoding(Encoding);
  if (Type == MemoryType::WriteCombining && State.Cap && (*State.Cap & kCapWriteCombining) == 0) return false;
  return Type != MemoryType::Undefined;
}

// Undefined encodings print their low byte, e.g. 2 as "type 2", so the message shows the value
// found.
std::string TypeText(uint64_t Encoding) {
  const MemoryType Type = FromEncoding(Encoding);
  return Type == MemoryType::Undefined ? fmt::format("type {}", Encoding & 0xFF) : ShortName(Type);
}

// Lists set bits with runs collapsed, e.g. 0x1F05 gives "0, 2, 8-12"; the Last + 1 < 64 test keeps
// the shift below 64.
std::string BitList(uint64_t Bits) {
  std::string Text;
  for (unsigned Bit = 0; Bit < 64; ++Bit) {
    if ((Bits >> Bit & 1) == 0) continue;
    unsigned Last = Bit;
    while (Last + 1 < 64 && (Bits >> (Last + 1) & 1) != 0) ++Last;
    Text += fmt::format("{}{}", Text.empty() ? "" : ", ", Last == Bit ? fmt::format("{}", Bit) : fmt::format("{}-{}", Bit, Last));
    // Skips past the run so its bits are not listed again once ++Bit runs.
    Bit = Last;
  }
  return Text;
}

void ReservedBits(std::vector<StateWarning> &Out, uint32_t Msr, const std::string &Name, uint64_t Value, uint64_t Reserved,
                  unsigned AddressBits) {
  const uint64_t Set = Value & Reserved;
  if (Set == 0) return;
  std::string Message = fmt::format("{} {:#x}: reserved bits {} set", Name, Value, BitList(Set));
  // The width hint applies only to pair registers; DefType and SMRR pass 64, which fails the first
  // test, and that test also keeps the shift below 64.
  if (AddressBits < kMaxAddressBits && (Set >> AddressBits) != 0) {
    Message += fmt::format(" (above the {}-bit physical address width: is the processor's wider?)", AddressBits);
  }
  Out.push_back({StateWarning::Kind::ReservedBits, {Msr}, Message});
}

// The fixed-range sub-ranges of register Index whose type is not defined, as "[a, b) type 2, ...".
std::string UndefinedFixedFields(const MtrrState &State, size_t Index) {
  std::string Text;
  // Finds each undefined field's sub-range by scanning the first MiB in 4 KiB steps until
  // FixedFieldAt names this register and field; an empty result means every field is defined.
  for (unsigned Field = 0; Field < 8; ++Field) {
    const uint64_t Encoding = State.Fixed[Index] >> (8 * Field) & 0xFF;
    if (TypeDefined(State, Encoding)) continue;
    uint64_t Begin = 0;
    for (uint64_t Address = 0; Address < kFixedLimit; Address += 0x1000) {
      const FixedField Where = FixedFieldAt(Address);
      if (Where.Register == Index && Where.Field == Field) {
        Begin = Where.Begin;
        Text += fmt::format("{}{} {}", Text.empty() ? "" : ", ", FormatRange(Begin, Begin + Where.Size), TypeText(Encoding));
        break;
      }
    }
  }
  return Text;
}

// Where a set of addresses given by a base and a mask lies: one range, or N blocks.
std::string Blocks(const MtrrState &State, uint64_t Base, uint64_t Mask) {
  const uint64_t Field = AddressField(State);
  const uint64_t First = Base & Mask & Field;
  // Lowest set bit of the masked mask, i.e. the size of one matched block; a mask with no address
  // bits matches the whole space.
  const uint64_t Low = Mask & Field ? (Mask & Field & (~(Mask & Field) + 1)) : AddressLimit(State);
  const uint64_t BlockSize = std::min(Low, AddressLimit(State));
  if (const auto Size = ContiguousSize(State, Mask)) return FormatRange(First, First + *Size);
  // Each clear mask bit above the block size doubles the block count: with 4 KiB blocks and mask
  // bits 20 to 23 clear, that gives 16 blocks. First has those bits cleared, so it is the lowest
  // block.
  const unsigned FreeBits = static_cast<unsigned>(__builtin_popcountll(~Mask & Field & ~(BlockSize - 1)));
  return fmt::format("{} blocks of {}, the first {}", 1ull << FreeBits, HumanSize(BlockSize),
                     FormatRange(First, First + BlockSize));
}

void CheckPairs(const MtrrState &State, std::vector<StateWarning> &Out) {
  // The two vectors may differ in length; only indices both hold are checked.
  const size_t Pairs = std::min(State.PhysBase.size(), State.PhysMask.size());
  // Every bit from AddressBits up is reserved in PhysBase and PhysMask; reserved bits are reported
  // even for pairs whose V bit is clear.
  const uint64_t AboveWidth = ~(AddressLimit(State) - 1);
  for (size_t Pair = 0; Pair < Pairs; ++Pair) {
    ReservedBits(Out, PhysBaseMsr(Pair), fmt::format("IA32_MTRR_PHYSBASE{}", Pair), State.PhysBase[Pair],
                 kPhysBaseLowReserved | AboveWidth, State.AddressBits);
    ReservedBits(Out, PhysMaskMsr(Pair), fmt::format("IA32_MTRR_PHYSMASK{}", Pair), State.PhysMask[Pair],
                 kPhysMaskLowReserved | AboveWidth, State.AddressBits);
    if (!PairValid(State, Pair)) continue;
    const uint64_t Base = State.PhysBase[Pair];
    const uint64_t Mask = State.PhysMask[Pair] & AddressField(State);
    if (!TypeDefined(State, Base)) {
      Out.push_back({StateWarning::Kind::InvalidType, {PhysBaseMsr(Pair)},
                     fmt::format("pair {}: {} is not a memory type{}", Pair, TypeText(Base),
                                 FromEncoding(Base) == MemoryType::WriteCombining ? " this processor has (no WC in IA32_MTRRCAP)" : "")});
    }
    const std::optional<uint64_t> Size = ContiguousSize(State, Mask);
    if (!Size) {
      Out.push_back({StateWarning::Kind::MaskWithHoles, {PhysMaskMsr(Pair)},
                     fmt::format("pair {}: mask {:#x} has holes: it matches {}", Pair, Mask, Blocks(State, Base, Mask))});
    }
    // Base bits where the mask is clear are ignored by the match. Example, 36-bit width: base
    // 0x100000006 with mask 0xE00000000 (8 GiB) leaves 0x100000000, so the range is really [0, 8
    // GiB).
    const uint64_t Ignored = Base & ~Mask & AddressField(State);
    if (Ignored != 0) {
      Out.push_back({StateWarning::Kind::BaseNotMultipleOfSize, {PhysBaseMsr(Pair), PhysMaskMsr(Pair)},
                     Size ? fmt::format("pair {}: base {:#x} is not a multiple of its size {}: the range is {}", Pair,
                                        Base & AddressField(State), HumanSize(*Size), Blocks(State, Base, Mask))
                          : fmt::format("pair {}: base {:#x} has bits {:#x} that the mask ignores", Pair,
                                        Base & AddressField(State), Ignored)});
    }
  }
}

void CheckOverlaps(const MtrrState &State, std::vector<StateWarning> &Out) {
  // With E clear all memory is UC, so no overlap can have an undefined type.
  if (!MtrrsEnabled(State)) return;
  const size_t Pairs = std::min(State.PhysBase.size(), State.PhysMask.size());
  const uint64_t Field = AddressField(State);
  for (size_t First = 0; First < Pairs; ++First) {
    for (size_t Second = First + 1; Second < Pairs; ++Second) {
      // Only valid pairs whose two defined types Combine leaves undefined are compared, e.g. WB
      // with WC; UC with anything, or WT with WB, is defined.
      if (!PairValid(State, First) || !PairValid(State, Second)) continue;
      const MemoryType A = FromEncoding(State.PhysBase[First]);
      const MemoryType B = FromEncoding(State.PhysBase[Second]);
      // A pair of an undefined type has its own warning.
      if (A == MemoryType::Undefined || B == MemoryType::Undefined || Combine({A, B}) != MemoryType::Undefined) continue;
      const uint64_t MaskA = State.PhysMask[First] & Field, MaskB = State.PhysMask[Second] & Field;
      // Two masked sets meet unless a bit that both masks hold differs between the bases.
      if (((State.PhysBase[First] ^ State.PhysBase[Second]) & MaskA & MaskB) != 0) continue;
      // The intersection takes each base's fixed bits and the union of both masks. Example: [0, 2
      // GiB) WB (mask 0xF80000000) with 1 GiB WC at 0x40000000 (mask 0xFC0000000) gives base
      // 0x40000000, mask 0xFC0000000.
      const uint64_t Base = (State.PhysBase[First] & MaskA) | (State.PhysBase[Second] & MaskB);
      const uint64_t Mask = MaskA | MaskB;
      // Highest address of the intersection, with all free bits and the page offset set;
      // 0x7FFFFFFF in the example above, so that overlap is reported.
      const uint64_t Highest = Base | (~Mask & Field) | 0xFFF;
      if (Highest < kFixedLimit && FixedRangesInEffect(State)) continue;  // the fixed ranges decide there
      Out.push_back({StateWarning::Kind::UndefinedOverlap, {PhysBaseMsr(First), PhysBaseMsr(Second)},
                     fmt::format("pairs {} and {} ({} and {}) overlap on {}: the memory type there is undefined", First,
                                 Second, ShortName(A), ShortName(B), Blocks(State, Base, Mask))});
    }
  }
}

void CheckCapabilities(const MtrrState &State, std::vector<StateWarning> &Out) {
  if (!State.Cap) return;
  const uint64_t Cap = *State.Cap;
  // 0x400 is FE; checked whatever E is.
  if ((State.DefType & 0x400) != 0 && (Cap & kCapFixed) == 0) {
    Out.push_back({StateWarning::Kind::Unsupported, {kDefTypeMsr, kMtrrCapMsr},
                   "IA32_MTRR_DEF_TYPE enables the fixed ranges (FE), but IA32_MTRRCAP says there are none"});
  }
  if (State.Smrr && (Cap & kCapSmrr) == 0) {
    Out.push_back({StateWarning::Kind::Unsupported, {kSmrrPhysBaseMsr, kMtrrCapMsr},
                   "the dump has the SMRR pair, but IA32_MTRRCAP says there is none"});
  }
}

}  // namespace

const char *WarningKindName(StateWarning::Kind Kind) {
  switch (Kind) {
    case StateWarning::Kind::MtrrsDisabled: return "mtrrs-disabled";
    case StateWarning::Kind::ReservedBits: return "reserved-bits";
    case StateWarning::Kind::InvalidType: return "invalid-type";
    case StateWarning::Kind::UndefinedOverlap: return "undefined-overlap";
    case StateWarning::Kind::BaseNotMultipleOfSize: return "base-not-multiple-of-size";
    case StateWarning::Kind::MaskWithHoles: return "mask-with-holes";
    case StateWarning::Kind::Unsupported: return "unsupported";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

std::vector<StateWarning> CheckState(const MtrrState &State) {
  std::vector<StateWarning> Out;
  if (!MtrrsEnabled(State)) {
    // Every access then goes to memory uncached: the machine runs many times slower.
    Out.push_back({StateWarning::Kind::MtrrsDisabled, {kDefTypeMsr},
                   fmt::format("IA32_MTRR_DEF_TYPE {:#x}: the MTRRs are switched off (E clear): all memory is UC, "
                               "and everything runs uncached",
                               State.DefType)});
  }
  // Width 64 keeps the address-width hint off, since no DefType bit is an address.
  ReservedBits(Out, kDefTypeMsr, "IA32_MTRR_DEF_TYPE", State.DefType, ~kDefTypeDefined, 64);
  if (!TypeDefined(State, State.DefType)) {
    Out.push_back({StateWarning::Kind::InvalidType, {kDefTypeMsr},
                   fmt::format("IA32_MTRR_DEF_TYPE: the default {} is not a memory type", TypeText(State.DefType))});
  }
  // Fixed registers are checked even when FE or E is clear, in kFixedMsrs order.
  for (size_t Index = 0; Index < kFixedMsrs.size(); ++Index) {
    const std::string Fields = UndefinedFixedFields(State, Index);
    if (!Fields.empty()) {
      Out.push_back({StateWarning::Kind::InvalidType, {kFixedMsrs[Index]},
                     fmt::format("{}: sub-ranges with no memory type: {}", FixedMsrName(Index), Fields)});
    }
  }
  CheckPairs(State, Out);
  CheckOverlaps(State, Out);
  if (State.Smrr) {
    // PhysBase may hold the type byte and address bits; PhysMask may hold the address bits and V.
    ReservedBits(Out, kSmrrPhysBaseMsr, "IA32_SMRR_PHYSBASE", State.Smrr->PhysBase, ~(kSmrrAddressField | 0xFF), 64);
    ReservedBits(Out, kSmrrPhysMaskMsr, "IA32_SMRR_PHYSMASK", State.Smrr->PhysMask, ~(kSmrrAddressField | kPhysMaskValid), 64);
  }
  CheckCapabilities(State, Out);
  return Out;
}

}  // namespace mtrrmap
