#include "MtrrMap.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace mtrrmap {
namespace {

constexpr uint64_t kCr0CacheDisable = 1ull << 30;

MemoryType FixedTypeAt(const MtrrState &State, uint64_t Address) {
  const FixedField Where = FixedFieldAt(Address);
  return FromEncoding(State.Fixed[Where.Register] >> (8 * Where.Field));
}

size_t PairCount(const MtrrState &State) { return std::min(State.PhysBase.size(), State.PhysMask.size()); }

uint64_t MaskOf(const MtrrState &State, size_t Pair) { return State.PhysMask[Pair] & AddressField(State); }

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

// The memory types of the pairs that match all of a block, as bits: what Combine gives depends
// only on which types occur, so blocks that differ only in which such pairs match are alike.
using TypeSet = unsigned;
constexpr unsigned kUndefinedBit = 7;

TypeSet TypeBit(MemoryType Type) {
  return 1u << (Type == MemoryType::Undefined ? kUndefinedBit : static_cast<unsigned>(Type));
}

MemoryType CombineSet(TypeSet Set) {
  std::vector<MemoryType> Types;
  for (unsigned Bit = 0; Bit <= kUndefinedBit; ++Bit) {
    if ((Set >> Bit & 1) != 0) Types.push_back(Bit == kUndefinedBit ? MemoryType::Undefined : static_cast<MemoryType>(Bit));
  }
  return Combine(Types);
}

// The type of memory that no variable range matches in [Begin, Begin + 2^Log2Size): the default,
// or WB inside AMD's [4 GiB, TOM2); nullopt where the block straddles an edge of that range.
std::optional<MemoryType> DefaultTypeIn(const MtrrState &State, uint64_t Begin, unsigned Log2Size) {
  const uint64_t End = Begin + (1ull << Log2Size);
  const uint64_t Tom2 = Tom2End(State);
  if (Tom2 == 0 || End <= kFourGiB || Begin >= Tom2) return FromEncoding(State.DefType);
  if (Begin >= kFourGiB && End <= Tom2) return MemoryType::WriteBack;
  return std::nullopt;
}

size_t CountEntries(const std::vector<MapEntry> &Map) {
  size_t Count = Map.size();
  for (const MapEntry &Entry : Map) Count += CountEntries(Entry.Pattern);
  return Count;
}

bool HasMixed(const std::vector<MapEntry> &Map) {
  return std::any_of(Map.begin(), Map.end(),
                     [](const MapEntry &Entry) { return Entry.What == MapEntry::Kind::Mixed || HasMixed(Entry.Pattern); });
}

// What decides the content of a block relative to its start: its size, the types of the pairs
// that match all of it, the default there, and for each pair that matches part of it, the bits of
// its base and mask inside the block and its type (pairs alike in these are one).
struct BlockKey {
  unsigned Log2Size;
  TypeSet Whole;
  int Default;
  std::vector<std::array<uint64_t, 3>> Partial;
  bool operator<(const BlockKey &Other) const {
    return std::tie(Log2Size, Whole, Default, Partial) < std::tie(Other.Log2Size, Other.Whole, Other.Default, Other.Partial);
  }
};

struct BuiltBlock {
  std::vector<MapEntry> Entries;  // offsets from the block's start
  size_t Count;                   // CountEntries(Entries)
};

// Builds the compact map block by block, counting the entries it made against the limit, and the
// blocks it split against the bound on work. A block of a content already built is copied, so a
// layout whose masks have many holes takes work in proportion to its distinct blocks, not to all
// the blocks the holes make.
class MapBuilder {
 public:
  MapBuilder(const MtrrState &State, size_t Limit)
      : State_(State), Limit_(Limit), WorkLimit_(Limit == SIZE_MAX ? SIZE_MAX : kCompactMapWork) {}

  void Plain(std::vector<MapEntry> &Out, uint64_t Begin, uint64_t End, MemoryType Type) {
    if (!Out.empty() && Out.back().What == MapEntry::Kind::Plain && Out.back().End == Begin && Out.back().Type == Type) {
      Out.back().End = End;
      return;
    }
    MapEntry Entry;
    Entry.Begin = Begin;
    Entry.End = End;
    Entry.Type = Type;
    Out.push_back(std::move(Entry));
    ++Used_;
  }

  // Splits the aligned block [Begin, Begin + 2^Log2Size) until every pair that still may match
  // a part matches all of it. Address bits that no such pair's mask holds cannot change the
  // type, so a block whose masks hold only its low bits is one pattern repeated. Whole: the types
  // of the pairs already known to match all of it.
  void Block(std::vector<MapEntry> &Out, uint64_t Begin, unsigned Log2Size, const std::vector<size_t> &Candidates,
             TypeSet Whole) {
    const uint64_t End = Begin + (1ull << Log2Size);
    const uint64_t Low = (1ull << Log2Size) - 1;
    std::vector<size_t> Partial;
    uint64_t MaskBitsInside = 0;
    for (size_t Pair : Candidates) {
      switch (CoverageOf(State_, Pair, Begin, Log2Size)) {
        case Coverage::None: break;
        case Coverage::All: Whole |= TypeBit(FromEncoding(State_.PhysBase[Pair])); break;
        case Coverage::Some:
          Partial.push_back(Pair);
          MaskBitsInside |= MaskOf(State_, Pair) & Low;
          break;
      }
    }
    const std::optional<MemoryType> Default = DefaultTypeIn(State_, Begin, Log2Size);
    if (MaskBitsInside == 0 && Default) return Plain(Out, Begin, End, Whole != 0 ? CombineSet(Whole) : *Default);
    if (Used_ >= Limit_) return Mixed(Out, Begin, End);
    if (Work_ >= WorkLimit_) return Mixed(Out, Begin, End);
    ++Work_;
    BlockKey Key{Log2Size, Whole, Default ? static_cast<int>(*Default) : -2, {}};
    for (size_t Pair : Partial) {
      const uint64_t Mask = MaskOf(State_, Pair) & Low;
      Key.Partial.push_back({State_.PhysBase[Pair] & Mask, Mask, State_.PhysBase[Pair] & 0xFF});
    }
    std::sort(Key.Partial.begin(), Key.Partial.end());
    Key.Partial.erase(std::unique(Key.Partial.begin(), Key.Partial.end()), Key.Partial.end());
    if (auto Built = Built_.find(Key); Built != Built_.end() && Used_ + Built->second.Count <= Limit_) {
      return Append(Out, Built->second.Entries, Begin);
    }
    // Built apart from Out, but after Out's last entry, so that it merges (and counts) just as
    // it would in place.
    std::vector<MapEntry> Fresh;
    const bool AfterLast = !Out.empty();
    if (AfterLast) {
      Fresh.push_back(std::move(Out.back()));
      Out.pop_back();
    }
    const uint64_t LastEnd = AfterLast ? Fresh[0].End : Begin;
    const unsigned PeriodBits = MaskBitsInside == 0 ? Log2Size : 64 - static_cast<unsigned>(__builtin_clzll(MaskBitsInside));
    if (Default && PeriodBits < Log2Size) {
      Repeat(Fresh, Begin, End, PeriodBits, Partial, Whole);
    } else {
      Block(Fresh, Begin, Log2Size - 1, Partial, Whole);
      Block(Fresh, Begin + (1ull << (Log2Size - 1)), Log2Size - 1, Partial, Whole);
    }
    // The block's own entries: what it added to the last entry, then what it appended.
    std::vector<MapEntry> Own(Fresh.begin() + (AfterLast ? 1 : 0), Fresh.end());
    if (AfterLast && Fresh[0].End > LastEnd) {
      MapEntry Part = Fresh[0];
      Part.Begin = LastEnd;
      Own.insert(Own.begin(), std::move(Part));
    }
    for (MapEntry &Entry : Fresh) Out.push_back(std::move(Entry));
    if (HasMixed(Own)) return;
    for (MapEntry &Entry : Own) {
      Entry.Begin -= Begin;
      Entry.End -= Begin;
    }
    const size_t Count = CountEntries(Own);
    Built_.emplace(std::move(Key), BuiltBlock{std::move(Own), Count});
  }

 private:
  // Entries (at Offset) after what Out holds, each merged with its neighbour as if built there.
  void Append(std::vector<MapEntry> &Out, const std::vector<MapEntry> &Entries, uint64_t Offset) {
    for (const MapEntry &Entry : Entries) {
      switch (Entry.What) {
        case MapEntry::Kind::Plain: Plain(Out, Offset + Entry.Begin, Offset + Entry.End, Entry.Type); break;
        case MapEntry::Kind::Mixed: Mixed(Out, Offset + Entry.Begin, Offset + Entry.End); break;
        case MapEntry::Kind::Repeat: {
          MapEntry Shifted = Entry;
          Shifted.Begin += Offset;
          Shifted.End += Offset;
          PushRepeat(Out, std::move(Shifted));
          break;
        }
      }
    }
  }

  void Mixed(std::vector<MapEntry> &Out, uint64_t Begin, uint64_t End) {
    if (!Out.empty() && Out.back().What == MapEntry::Kind::Mixed && Out.back().End == Begin) {
      Out.back().End = End;
      return;
    }
    MapEntry Entry;
    Entry.What = MapEntry::Kind::Mixed;
    Entry.Begin = Begin;
    Entry.End = End;
    Out.push_back(std::move(Entry));
    ++Used_;
  }

  // A repeat after Out, merged into the repeat before it when it continues that one.
  void PushRepeat(std::vector<MapEntry> &Out, MapEntry Entry) {
    MapEntry *Last = Out.empty() ? nullptr : &Out.back();
    if (Last != nullptr && Last->What == MapEntry::Kind::Repeat && Last->End == Entry.Begin &&
        Last->Period == Entry.Period && Last->Pattern == Entry.Pattern) {
      Last->End = Entry.End;
      return;
    }
    Used_ += 1 + CountEntries(Entry.Pattern);
    Out.push_back(std::move(Entry));
  }

  void Repeat(std::vector<MapEntry> &Out, uint64_t Begin, uint64_t End, unsigned PeriodBits,
              const std::vector<size_t> &Partial, TypeSet Whole) {
    MapEntry Entry;
    Entry.What = MapEntry::Kind::Repeat;
    Entry.Begin = Begin;
    Entry.End = End;
    Entry.Period = 1ull << PeriodBits;
    const size_t Before = Used_;
    Block(Entry.Pattern, Begin, PeriodBits, Partial, Whole);
    Used_ = Before;
    for (MapEntry &Part : Entry.Pattern) {
      Part.Begin -= Begin;
      Part.End -= Begin;
    }
    if (Entry.Pattern.size() == 1 && Entry.Pattern[0].What == MapEntry::Kind::Plain) {
      return Plain(Out, Begin, End, Entry.Pattern[0].Type);
    }
    PushRepeat(Out, std::move(Entry));
  }

  const MtrrState &State_;
  size_t Limit_;
  size_t WorkLimit_;
  size_t Used_ = 0;
  size_t Work_ = 0;
  std::map<BlockKey, BuiltBlock> Built_;
};

void AppendInterval(std::vector<Interval> &Map, uint64_t Begin, uint64_t End, MemoryType Type) {
  if (!Map.empty() && Map.back().End == Begin && Map.back().Type == Type) {
    Map.back().End = End;
  } else {
    Map.push_back({Begin, End, Type});
  }
}

bool ExpandInto(const std::vector<MapEntry> &Map, uint64_t Offset, size_t Limit, std::vector<Interval> &Out) {
  for (const MapEntry &Entry : Map) {
    if (Entry.What == MapEntry::Kind::Mixed) return false;
    if (Entry.What == MapEntry::Kind::Plain) {
      AppendInterval(Out, Offset + Entry.Begin, Offset + Entry.End, Entry.Type);
    } else {
      for (uint64_t Start = Entry.Begin; Start < Entry.End; Start += Entry.Period) {
        if (!ExpandInto(Entry.Pattern, Offset + Start, Limit, Out)) return false;
      }
    }
    if (Out.size() > Limit) return false;
  }
  return true;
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

const char *FixedMsrName(size_t Index) {
  static const char *const Names[] = {
      "IA32_MTRR_FIX64K_00000", "IA32_MTRR_FIX16K_80000", "IA32_MTRR_FIX16K_A0000", "IA32_MTRR_FIX4K_C0000",
      "IA32_MTRR_FIX4K_C8000",  "IA32_MTRR_FIX4K_D0000",  "IA32_MTRR_FIX4K_D8000",  "IA32_MTRR_FIX4K_E0000",
      "IA32_MTRR_FIX4K_E8000",  "IA32_MTRR_FIX4K_F0000",  "IA32_MTRR_FIX4K_F8000"};
  static_assert(std::size(Names) == kFixedMsrs.size());
  return Index < kFixedMsrs.size() ? Names[Index] : "?";
}

// 64 KiB fields in the first register, 16 KiB in the next two, 4 KiB in the last eight.
FixedField FixedFieldAt(uint64_t Address) {
  if (Address < 0x80000) return {0, static_cast<unsigned>(Address >> 16), Address & ~0xFFFFull, 0x10000};
  if (Address < 0xC0000) {
    const uint64_t Offset = Address - 0x80000;
    return {1 + (Offset >> 17), static_cast<unsigned>((Offset >> 14) & 7), Address & ~0x3FFFull, 0x4000};
  }
  const uint64_t Offset = Address - 0xC0000;
  return {3 + (Offset >> 15), static_cast<unsigned>((Offset >> 12) & 7), Address & ~0xFFFull, 0x1000};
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

uint64_t AddressLimit(const MtrrState &State) { return 1ull << State.AddressBits; }

uint64_t AddressField(const MtrrState &State) { return (AddressLimit(State) - 1) & ~0xFFFull; }

bool MtrrsEnabled(const MtrrState &State) { return (State.DefType & kDefTypeEnable) != 0; }

bool FixedRangesInEffect(const MtrrState &State) {
  return MtrrsEnabled(State) && (State.DefType & kDefTypeFixedEnable) != 0 && (!State.Cap || (*State.Cap & kCapFixed) != 0);
}

bool PairValid(const MtrrState &State, size_t Pair) {
  return Pair < PairCount(State) && (State.PhysMask[Pair] & kPhysMaskValid) != 0;
}

std::optional<uint64_t> ContiguousSize(const MtrrState &State, uint64_t PhysMask) {
  const uint64_t Size = (~PhysMask & AddressField(State)) + 0x1000;
  if ((Size & (Size - 1)) != 0) return std::nullopt;
  return Size;
}

uint64_t Tom2End(const MtrrState &State) {
  if (!State.Tom2 || (State.Syscfg && (*State.Syscfg & kSyscfgMtrrTom2En) == 0)) return 0;
  const uint64_t End = std::min(*State.Tom2 & kTom2AddressField, AddressLimit(State));
  return End > kFourGiB ? End : 0;
}

MemoryType TypeAt(const MtrrState &State, uint64_t Address) {
  if (!MtrrsEnabled(State)) return MemoryType::Uncacheable;
  if (Address < kFixedLimit && FixedRangesInEffect(State)) return FixedTypeAt(State, Address);
  std::vector<MemoryType> Types;
  for (size_t Pair = 0; Pair < PairCount(State); ++Pair) {
    if (PairValid(State, Pair) && ((Address ^ State.PhysBase[Pair]) & MaskOf(State, Pair)) == 0) {
      Types.push_back(FromEncoding(State.PhysBase[Pair]));
    }
  }
  if (!Types.empty()) return Combine(Types);
  return *DefaultTypeIn(State, Address & ~0xFFFull, 12);
}

bool MapEntry::operator==(const MapEntry &Other) const {
  return What == Other.What && Begin == Other.Begin && End == Other.End && Type == Other.Type &&
         Period == Other.Period && Pattern == Other.Pattern;
}

std::vector<MapEntry> CompactMap(const MtrrState &State, size_t Limit) {
  std::vector<MapEntry> Map;
  MapBuilder Builder(State, Limit);
  if (!MtrrsEnabled(State)) {
    Builder.Plain(Map, 0, AddressLimit(State), MemoryType::Uncacheable);
    return Map;
  }
  std::vector<size_t> Valids;
  for (size_t Pair = 0; Pair < PairCount(State); ++Pair) {
    if (PairValid(State, Pair)) Valids.push_back(Pair);
  }
  if (!FixedRangesInEffect(State)) {
    Builder.Block(Map, 0, State.AddressBits, Valids, 0);
    return Map;
  }
  for (uint64_t Address = 0; Address < kFixedLimit;) {
    const FixedField Where = FixedFieldAt(Address);
    Builder.Plain(Map, Where.Begin, Where.Begin + Where.Size, FixedTypeAt(State, Address));
    Address = Where.Begin + Where.Size;
  }
  // Above 1 MiB: the aligned blocks [2^k, 2^(k+1)) for k = 20 ... AddressBits - 1.
  for (unsigned Log2Size = 20; Log2Size < State.AddressBits; ++Log2Size) {
    Builder.Block(Map, 1ull << Log2Size, Log2Size, Valids, 0);
  }
  return Map;
}

std::vector<Interval> EffectiveMap(const MtrrState &State) {
  return *Expand(CompactMap(State, SIZE_MAX), SIZE_MAX);
}

std::optional<std::vector<Interval>> Expand(const std::vector<MapEntry> &Map, size_t Limit) {
  std::vector<Interval> Out;
  if (!ExpandInto(Map, 0, Limit, Out)) return std::nullopt;
  return Out;
}

bool CachingEnabled(const MtrrState &State) { return (State.Cr0 & kCr0CacheDisable) == 0; }

namespace {

constexpr std::pair<unsigned, const char *> kUnits[] = {{50, "PiB"}, {40, "TiB"}, {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};

// The largest unit not above Bytes (at least 1 KiB), as its shift.
unsigned UnitShift(uint64_t Bytes) {
  for (const auto &[Shift, Unit] : kUnits) {
    if (Bytes >= (1ull << Shift)) return Shift;
  }
  return 0;
}

const char *UnitName(unsigned Shift) {
  for (const auto &[UnitShift, Unit] : kUnits) {
    if (UnitShift == Shift) return Unit;
  }
  return "bytes";
}

// Bytes as one term if it is a whole number of quarters of its largest unit: "3 GiB", "1.5 GiB",
// "2.25 MiB", "100 bytes".
std::optional<std::string> OneTerm(uint64_t Bytes) {
  const unsigned Shift = UnitShift(Bytes);
  if (Shift == 0) return fmt::format("{} bytes", Bytes);
  const uint64_t Quarter = 1ull << (Shift - 2);
  if (Bytes % Quarter != 0) return std::nullopt;
  const uint64_t Whole = Bytes >> Shift, Quarters = (Bytes >> (Shift - 2)) & 3;
  static const char *const kFractions[] = {"", ".25", ".5", ".75"};
  return fmt::format("{}{} {}", Whole, kFractions[Quarters], UnitName(Shift));
}

// Bytes as signed terms, largest first: one term, or a round size of its largest unit and the
// rest, added or taken away, whichever gives fewer terms (then the smaller rest).
std::vector<std::string> Terms(uint64_t Bytes) {
  if (const auto Term = OneTerm(Bytes)) return {*Term};
  const unsigned Shift = UnitShift(Bytes);
  const uint64_t Unit = 1ull << Shift;
  const uint64_t Below = Bytes & ~(Unit - 1), Rest = Bytes - Below;
  // The rest's terms after a round size, each with its sign; Negate for a rest taken away.
  auto After = [](const std::string &Round, uint64_t Part, bool Negate) {
    std::vector<std::string> Out = {Round};
    const std::vector<std::string> Rest = Terms(Part);
    for (size_t Index = 0; Index < Rest.size(); ++Index) {
      const bool Minus = (Index > 0 && Rest[Index][0] == '-') != Negate;
      Out.push_back((Minus ? "- " : "+ ") + (Index > 0 ? Rest[Index].substr(2) : Rest[Index]));
    }
    return Out;
  };
  const std::vector<std::string> Plus = After(*OneTerm(Below), Rest, false);
  if (Below + Unit < Below) return Plus;  // no round size above
  const std::vector<std::string> Minus = After(*OneTerm(Below + Unit), Unit - Rest, true);
  if (Minus.size() != Plus.size()) return Minus.size() < Plus.size() ? Minus : Plus;
  return Unit - Rest < Rest ? Minus : Plus;
}

}  // namespace

std::string HumanSize(uint64_t Bytes) {
  std::string Text;
  for (const std::string &Term : Terms(Bytes)) Text += (Text.empty() ? "" : " ") + Term;
  return Text;
}

std::string FormatRange(uint64_t Begin, uint64_t End) {
  return fmt::format("[{:#011x}, {:#011x}) {}", Begin, End, HumanSize(End - Begin));
}

std::string FormatMap(const std::vector<Interval> &Map) {
  std::string Out;
  for (const Interval &Range : Map) Out += FormatRange(Range.Begin, Range.End) + " " + ShortName(Range.Type) + "\n";
  return Out;
}

std::vector<TypeChange> CompareMaps(const std::vector<Interval> &Old, const std::vector<Interval> &New) {
  std::vector<TypeChange> Changes;
  size_t I = 0, J = 0;
  while (I < Old.size() && J < New.size()) {
    const uint64_t Begin = std::max(Old[I].Begin, New[J].Begin);
    const uint64_t End = std::min(Old[I].End, New[J].End);
    if (Begin < End && Old[I].Type != New[J].Type) {
      if (!Changes.empty() && Changes.back().End == Begin && Changes.back().Old == Old[I].Type &&
          Changes.back().New == New[J].Type) {
        Changes.back().End = End;
      } else {
        Changes.push_back({Begin, End, Old[I].Type, New[J].Type});
      }
    }
    // Step past whichever interval ends first (both when they end together).
    const uint64_t OldEnd = Old[I].End;
    if (OldEnd <= New[J].End) ++I;
    if (New[J].End <= OldEnd) ++J;
  }
  return Changes;
}

}  // namespace mtrrmap
