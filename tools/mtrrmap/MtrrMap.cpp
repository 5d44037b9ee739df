#include "MtrrMap.h"

#include <cinttypes>
#include <cstdio>

namespace mtrrmap {
namespace {

constexpr uint64_t kDefTypeEnable = 1ull << 11;       // E
constexpr uint64_t kDefTypeFixedEnable = 1ull << 10;  // FE
constexpr uint64_t kPhysMaskValid = 1ull << 11;
constexpr uint64_t kAddressField = 0xFFFFFF000ull;  // bits 12-35 of PhysBase and PhysMask
constexpr uint64_t kFixedLimit = 0x100000;
constexpr uint64_t kCr0CacheDisable = 1ull << 30;

// An 8-bit type field as a memory type; the reserved encodings (2, 3, 7 and up) are undefined.
MemoryType FromEncoding(uint64_t Field) {
  switch (Field & 0xFF) {
    case 0: return MemoryType::Uncacheable;
    case 1: return MemoryType::WriteCombining;
    case 4: return MemoryType::WriteThrough;
    case 5: return MemoryType::WriteProtected;
    case 6: return MemoryType::WriteBack;
    default: return MemoryType::Undefined;
  }
}

// One 8-bit field of the fixed-range registers below 1 MiB: 64 KiB fields in the first
// register, 16 KiB in the next two, 4 KiB in the last eight.
struct FixedField {
  size_t Register;
  unsigned Field;
  uint64_t Begin;
  uint64_t Size;
};

FixedField FixedFieldAt(uint64_t Address) {
  if (Address < 0x80000) return {0, static_cast<unsigned>(Address >> 16), Address & ~0xFFFFull, 0x10000};
  if (Address < 0xC0000) {
    const uint64_t Offset = Address - 0x80000;
    return {1 + (Offset >> 17), static_cast<unsigned>((Offset >> 14) & 7), Address & ~0x3FFFull, 0x4000};
  }
  const uint64_t Offset = Address - 0xC0000;
  return {3 + (Offset >> 15), static_cast<unsigned>((Offset >> 12) & 7), Address & ~0xFFFull, 0x1000};
}

MemoryType FixedTypeAt(const MtrrState &State, uint64_t Address) {
  const FixedField Where = FixedFieldAt(Address);
  return FromEncoding(State.Fixed[Where.Register] >> (8 * Where.Field));
}

bool Valid(const MtrrState &State, size_t Pair) { return (State.PhysMask[Pair] & kPhysMaskValid) != 0; }

uint64_t MaskOf(const MtrrState &State, size_t Pair) { return State.PhysMask[Pair] & kAddressField; }

// Whether the valid pair matches every address of [Begin, Begin + 2^Log2Size) (All), none, or
// some; Begin is a multiple of the size.
enum class Coverage { None, Some, All };

Coverage CoverageOf(const MtrrState &State, size_t Pair, uint64_t Begin, unsigned Log2Size) {
  const uint64_t Mask = MaskOf(State, Pair);
  const uint64_t Low = (1ull << Log2Size) - 1;
  // The mask's bits at and above the block size must agree for any address of the block...
  if (((Begin ^ State.PhysBase[Pair]) & Mask & ~Low) != 0) return Coverage::None;
  // ...and mask bits inside the block split it into matching and non-matching parts.
  return (Mask & Low) == 0 ? Coverage::All : Coverage::Some;
}

MemoryType VariableTypeOf(const MtrrState &State, const std::vector<size_t> &Matching) {
  if (Matching.empty()) return FromEncoding(State.DefType);
  std::vector<MemoryType> Types;
  for (size_t Pair : Matching) Types.push_back(FromEncoding(State.PhysBase[Pair]));
  return Combine(Types);
}

void Append(std::vector<Interval> &Map, uint64_t Begin, uint64_t End, MemoryType Type) {
  if (!Map.empty() && Map.back().End == Begin && Map.back().Type == Type) {
    Map.back().End = End;
  } else {
    Map.push_back({Begin, End, Type});
  }
}

// Splits the aligned block [Begin, Begin + 2^Log2Size) in halves until every pair that still
// may match it matches all of it, so a mask with holes (many disjoint blocks) costs only as
// much as the map it produces.
void MapBlock(const MtrrState &State, uint64_t Begin, unsigned Log2Size, const std::vector<size_t> &Candidates,
              std::vector<Interval> &Map) {
  std::vector<size_t> Matching;
  bool Split = false;
  for (size_t Pair : Candidates) {
    const Coverage Covers = CoverageOf(State, Pair, Begin, Log2Size);
    if (Covers == Coverage::None) continue;
    Matching.push_back(Pair);
    if (Covers == Coverage::Some) Split = true;
  }
  if (!Split) {
    Append(Map, Begin, Begin + (1ull << Log2Size), VariableTypeOf(State, Matching));
    return;
  }
  MapBlock(State, Begin, Log2Size - 1, Matching, Map);
  MapBlock(State, Begin + (1ull << (Log2Size - 1)), Log2Size - 1, Matching, Map);
}

}  // namespace

MemoryType Combine(const std::vector<MemoryType> &Types) {
  bool AllSame = true;
  bool OnlyWriteThroughOrBack = true;
  for (MemoryType Type : Types) {
    if (Type == MemoryType::Uncacheable) return MemoryType::Uncacheable;
    AllSame = AllSame && Type == Types.front();
    OnlyWriteThroughOrBack = OnlyWriteThroughOrBack && (Type == MemoryType::WriteThrough || Type == MemoryType::WriteBack);
  }
  if (AllSame) return Types.front();
  return OnlyWriteThroughOrBack ? MemoryType::WriteThrough : MemoryType::Undefined;
}

const char *ShortName(MemoryType Type) {
  switch (Type) {
    case MemoryType::Uncacheable: return "UC";
    case MemoryType::WriteCombining: return "WC";
    case MemoryType::WriteThrough: return "WT";
    case MemoryType::WriteProtected: return "WP";
    case MemoryType::WriteBack: return "WB";
    case MemoryType::Undefined: break;
  }
  return "undefined";
}

MtrrState ReadMtrrState(const std::function<uint64_t(uint32_t Msr)> &ReadMsr, uint64_t Cr0) {
  MtrrState State;
  State.DefType = ReadMsr(kDefTypeMsr);
  for (size_t I = 0; I < kFixedMsrs.size(); ++I) State.Fixed[I] = ReadMsr(kFixedMsrs[I]);
  for (uint32_t N = 0; N < 8; ++N) {
    State.PhysBase[N] = ReadMsr(kPhysBase0Msr + 2 * N);
    State.PhysMask[N] = ReadMsr(kPhysBase0Msr + 2 * N + 1);
  }
  State.Cr0 = Cr0;
  return State;
}

MemoryType TypeAt(const MtrrState &State, uint64_t Address) {
  if ((State.DefType & kDefTypeEnable) == 0) return MemoryType::Uncacheable;
  if (Address < kFixedLimit && (State.DefType & kDefTypeFixedEnable) != 0) return FixedTypeAt(State, Address);
  std::vector<size_t> Matching;
  for (size_t Pair = 0; Pair < 8; ++Pair) {
    if (Valid(State, Pair) && ((Address ^ State.PhysBase[Pair]) & MaskOf(State, Pair)) == 0) {
      Matching.push_back(Pair);
    }
  }
  return VariableTypeOf(State, Matching);
}

std::vector<Interval> EffectiveMap(const MtrrState &State) {
  std::vector<Interval> Map;
  if ((State.DefType & kDefTypeEnable) == 0) {
    Map.push_back({0, kAddressLimit, MemoryType::Uncacheable});
    return Map;
  }
  std::vector<size_t> Valids;
  for (size_t Pair = 0; Pair < 8; ++Pair) {
    if (Valid(State, Pair)) Valids.push_back(Pair);
  }
  if ((State.DefType & kDefTypeFixedEnable) == 0) {
    MapBlock(State, 0, 36, Valids, Map);
    return Map;
  }
  for (uint64_t Address = 0; Address < kFixedLimit;) {
    const FixedField Where = FixedFieldAt(Address);
    Append(Map, Where.Begin, Where.Begin + Where.Size, FixedTypeAt(State, Address));
    Address = Where.Begin + Where.Size;
  }
  // Above 1 MiB: the aligned blocks [2^k, 2^(k+1)) for k = 20 ... 35.
  for (unsigned Log2Size = 20; Log2Size < 36; ++Log2Size) MapBlock(State, 1ull << Log2Size, Log2Size, Valids, Map);
  return Map;
}

bool CachingEnabled(const MtrrState &State) { return (State.Cr0 & kCr0CacheDisable) == 0; }

std::string FormatMap(const std::vector<Interval> &Map) {
  std::string Out;
  char Line[80];
  for (const Interval &Range : Map) {
    std::snprintf(Line, sizeof(Line), "0x%09" PRIx64 "-0x%09" PRIx64 " %s\n", Range.Begin, Range.End - 1,
                  ShortName(Range.Type));
    Out += Line;
  }
  return Out;
}

}  // namespace mtrrmap
