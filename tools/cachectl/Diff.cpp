#include "Diff.h"

#include <fmt/format.h>

#include <algorithm>

#include "JsonReport.h"
#include "RegisterDump.h"
#include "Utf8Text.h"

namespace cachectl {
namespace {

using mtrrmap::MapEntry;
using mtrrmap::MtrrState;
using nlohmann::json;

// How many plain intervals a comparison walks, and how many differences it lists, before it gives
// up: masks with holes can repeat a pattern millions of times.
constexpr size_t kStepLimit = size_t{1} << 22;
constexpr size_t kChangeLimit = mtrrmap::kCompactMapLimit;

void Compare(std::vector<RegisterDifference> &Out, uint32_t Msr, std::optional<uint64_t> A, std::optional<uint64_t> B) {
  if (A != B) Out.push_back({MsrName(Msr), Msr, A, B});
}

std::optional<uint64_t> At(const std::vector<uint64_t> &Values, size_t Index) {
  return Index < Values.size() ? std::optional<uint64_t>(Values[Index]) : std::nullopt;
}

// The state with Pairs pairs, those it lacks invalid, and only what decides the memory map kept.
MtrrState MapInputs(const MtrrState &State, size_t Pairs) {
  MtrrState Out;
  Out.AddressBits = State.AddressBits;
  if (State.Cap) Out.Cap = *State.Cap & mtrrmap::kCapFixed;
  Out.DefType = State.DefType;
  Out.Fixed = State.Fixed;
  Out.PhysBase = State.PhysBase;
  Out.PhysMask = State.PhysMask;
  Out.PhysBase.resize(Pairs);
  Out.PhysMask.resize(Pairs);
  return Out;
}

bool SameMapInputs(const MtrrState &A, const MtrrState &B) {
  return A.AddressBits == B.AddressBits && A.Cap == B.Cap && A.DefType == B.DefType && A.Fixed == B.Fixed &&
         A.PhysBase == B.PhysBase && A.PhysMask == B.PhysMask;
}

// The plain intervals of a compact map in address order, walking its repeats without expanding
// them; fails at a Mixed entry, whose types the map does not give.
class IntervalStream {
 public:
  explicit IntervalStream(const std::vector<MapEntry> &Map) { Levels_.push_back({&Map, 0, 0, 0}); }

  // The next interval, or nullopt at the end of the map or at a Mixed entry (then Failed()).
  std::optional<mtrrmap::Interval> Next() {
    if (!Enter()) return std::nullopt;
    Level &Top = Levels_.back();
    const MapEntry &Entry = (*Top.Entries)[Top.Index++];
    return mtrrmap::Interval{Top.Offset + Entry.Begin, Top.Offset + Entry.End, Entry.Type};
  }

  // Where both streams stand at the same address at equal top-level entries, or at the start of
  // periods of top-level repeats with one pattern, steps both past what they share: it holds no
  // difference, however many intervals the repeats expand into.
  static void SkipWhatBothRepeat(IntervalStream &A, IntervalStream &B) {
    for (;;) {
      A.Settle();
      B.Settle();
      if (A.Levels_.size() != 1 || B.Levels_.size() != 1 || A.AtEnd() || B.AtEnd() || !(A.Current() == B.Current()) ||
          !Known(A.Current())) {
        break;
      }
      ++A.Levels_[0].Index;
      ++B.Levels_[0].Index;
    }
    if (!A.Enter() || !B.Enter() || A.Levels_.size() != 2 || B.Levels_.size() != 2) return;
    const Level &PatternA = A.Levels_[1], &PatternB = B.Levels_[1];
    const MapEntry &RepeatA = A.Current(), &RepeatB = B.Current();
    if (PatternA.Index != 0 || PatternB.Index != 0 || PatternA.Offset != PatternB.Offset ||
        RepeatA.Period != RepeatB.Period || !(RepeatA.Pattern == RepeatB.Pattern) || !Known(RepeatA)) {
      return;
    }
    const uint64_t End = std::min(A.Levels_[0].Offset + RepeatA.End, B.Levels_[0].Offset + RepeatB.End);
    const uint64_t Periods = (End - PatternA.Offset) / RepeatA.Period;
    if (Periods == 0) return;
    A.SkipPeriods(Periods);
    B.SkipPeriods(Periods);
  }
  bool Failed() const { return Failed_; }

 private:
  // One list of entries being walked: Entries[Index] is the current one; when it is a repeat,
  // RepeatAt is the start of the period being walked, whose pattern the next level walks.
  struct Level {
    const std::vector<MapEntry> *Entries;
    size_t Index;
    uint64_t Offset;
    uint64_t RepeatAt;
  };

  // Whether the entry gives every type it covers: a Mixed entry does not, so two equal ones may
  // stand for different memory.
  static bool Known(const MapEntry &Entry) {
    if (Entry.What == MapEntry::Kind::Mixed) return false;
    return std::all_of(Entry.Pattern.begin(), Entry.Pattern.end(), Known);
  }

  bool AtEnd() const { return Levels_.back().Index >= Levels_.back().Entries->size(); }
  const MapEntry &Current() const { return (*Levels_.front().Entries)[Levels_.front().Index]; }

  // Steps into repeats until the current entry is plain; false at the end of the map or at a
  // Mixed entry (then Failed()).
  bool Enter() {
    for (Settle(); !Levels_.empty(); Settle()) {
      Level &Top = Levels_.back();
      const MapEntry &Entry = (*Top.Entries)[Top.Index];
      if (Entry.What == MapEntry::Kind::Plain) return true;
      if (Entry.What == MapEntry::Kind::Mixed || Entry.Period == 0) {
        Failed_ = true;
        Levels_.clear();
        break;
      }
      Top.RepeatAt = Entry.Begin;
      const uint64_t Offset = Top.Offset + Entry.Begin;
      Levels_.push_back({&Entry.Pattern, 0, Offset, 0});
    }
    return false;
  }

  // At the start of a period of a top-level repeat: moves Periods periods on.
  void SkipPeriods(uint64_t Periods) {
    Levels_.pop_back();
    Levels_.back().RepeatAt += (Periods - 1) * Current().Period;
    NextRepetition();
  }

  // Steps out of the lists walked to their end, so that the top level stands at an entry.
  void Settle() {
    while (!Levels_.empty() && Levels_.back().Index >= Levels_.back().Entries->size()) {
      Levels_.pop_back();
      if (!Levels_.empty()) NextRepetition();
    }
  }

  // After a pattern's last entry: its next period, or the entry after the repeat.
  void NextRepetition() {
    Level &Top = Levels_.back();
    const MapEntry &Repeat = (*Top.Entries)[Top.Index];
    Top.RepeatAt += Repeat.Period;
    if (Top.RepeatAt < Repeat.End) {
      const uint64_t Offset = Top.Offset + Top.RepeatAt;
      Levels_.push_back({&Repeat.Pattern, 0, Offset, 0});
    } else {
      ++Top.Index;
    }
  }

  std::vector<Level> Levels_;
  bool Failed_ = false;
};

// Where the maps give different types, neighbours with the same pair of types merged; nullopt if
// a map holds a Mixed entry or the walk or the list would pass its limit.
std::optional<std::vector<mtrrmap::TypeChange>> CompareCompactMaps(const std::vector<MapEntry> &MapA,
                                                                   const std::vector<MapEntry> &MapB) {
  IntervalStream StreamA(MapA), StreamB(MapB);
  IntervalStream::SkipWhatBothRepeat(StreamA, StreamB);
  std::optional<mtrrmap::Interval> A = StreamA.Next(), B = StreamB.Next();
  std::vector<mtrrmap::TypeChange> Changes;
  for (size_t Steps = 0; A && B; ++Steps) {
    if (Steps > kStepLimit) return std::nullopt;
    const uint64_t Begin = std::max(A->Begin, B->Begin);
    const uint64_t End = std::min(A->End, B->End);
    if (Begin < End && A->Type != B->Type) {
      mtrrmap::TypeChange *Last = Changes.empty() ? nullptr : &Changes.back();
      if (Last != nullptr && Last->End == Begin && Last->Old == A->Type && Last->New == B->Type) {
        Last->End = End;
      } else if (Changes.size() == kChangeLimit) {
        return std::nullopt;
      } else {
        Changes.push_back({Begin, End, A->Type, B->Type});
      }
    }
    // Step past whichever interval ends first (both when they end together).
    const uint64_t EndA = A->End;
    if (EndA == B->End) IntervalStream::SkipWhatBothRepeat(StreamA, StreamB);
    if (EndA <= B->End) A = StreamA.Next();
    if (B->End <= EndA) B = StreamB.Next();
  }
  if (StreamA.Failed() || StreamB.Failed()) return std::nullopt;
  return Changes;
}

std::string ValueText(std::optional<uint64_t> Value) {
  return Value ? fmt::format("{:#018x}", *Value) : fmt::format("{:<18}", "(absent)");
}

}  // namespace

StateDifference CompareStates(const MtrrState &A, const MtrrState &B) {
  StateDifference Difference;
  std::vector<RegisterDifference> &Registers = Difference.Registers;
  const size_t Pairs = std::max({A.PhysBase.size(), A.PhysMask.size(), B.PhysBase.size(), B.PhysMask.size()});
  for (size_t Pair = 0; Pair < Pairs; ++Pair) {
    const uint32_t Base = static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair);
    Compare(Registers, Base, At(A.PhysBase, Pair), At(B.PhysBase, Pair));
    Compare(Registers, Base + 1, At(A.PhysMask, Pair), At(B.PhysMask, Pair));
  }
  for (size_t Row = 0; Row < A.Fixed.size(); ++Row) Compare(Registers, mtrrmap::kFixedMsrs[Row], A.Fixed[Row], B.Fixed[Row]);
  Compare(Registers, mtrrmap::kDefTypeMsr, A.DefType, B.DefType);
  if (A.Cr0 != B.Cr0) Registers.push_back({"CR0", 0, A.Cr0, B.Cr0});

  const MtrrState InputsA = MapInputs(A, Pairs), InputsB = MapInputs(B, Pairs);
  if (A.AddressBits != B.AddressBits) {
    Difference.RangesCompared = false;
  } else if (!SameMapInputs(InputsA, InputsB)) {
    const auto Changes = CompareCompactMaps(mtrrmap::CompactMap(InputsA), mtrrmap::CompactMap(InputsB));
    Difference.RangesCompared = Changes.has_value();
    if (Changes) Difference.Ranges = *Changes;
  }
  return Difference;
}

std::string FormatDifference(const std::string &NameA, const std::string &NameB, const StateDifference &Difference) {
  std::string Out = fmt::format("A: {}\nB: {}\n", NameA, NameB);
  if (Difference.Same()) return Out + "same registers, same effective memory map\n";
  Out += "registers that differ:\n";
  if (Difference.Registers.empty()) Out += "  (none)\n";
  for (const RegisterDifference &Register : Difference.Registers) {
    const std::string Label = Register.Msr != 0 ? fmt::format("{:#x} {}", Register.Msr, Register.Name) : Register.Name;
    Out += fmt::format("  {:<28} A {}  B {}\n", Label, ValueText(Register.A), ValueText(Register.B));
  }
  Out += "memory whose effective type differs:\n";
  if (!Difference.RangesCompared) {
    Out += "  (not compared: the address widths differ, or masks with holes make the maps differ in too many "
           "places to list)\n";
  } else if (Difference.Ranges.empty()) {
    Out += "  (none)\n";
  }
  size_t Width = 0;
  for (const mtrrmap::TypeChange &Change : Difference.Ranges) Width = std::max(Width, mtrrmap::FormatRange(Change.Begin, Change.End).size());
  for (const mtrrmap::TypeChange &Change : Difference.Ranges) {
    Out += fmt::format("  {:<{}}  A {:<9} B {}\n", mtrrmap::FormatRange(Change.Begin, Change.End), Width,
                       mtrrmap::ShortName(Change.Old), mtrrmap::ShortName(Change.New));
  }
  return Out;
}

json DifferenceToJson(const std::string &NameA, const std::string &NameB, const StateDifference &Difference) {
  json Registers = json::array();
  for (const RegisterDifference &Register : Difference.Registers) {
    Registers.push_back({{"name", Register.Name},
                         {"msr", Register.Msr != 0 ? json(Register.Msr) : json(nullptr)},
                         {"a", Register.A ? json(*Register.A) : json(nullptr)},
                         {"b", Register.B ? json(*Register.B) : json(nullptr)}});
  }
  json Ranges = json::array();
  for (const mtrrmap::TypeChange &Change : Difference.Ranges) {
    Ranges.push_back({{"begin", Change.Begin},
                      {"end", Change.End},
                      {"a", TypeToJson(Change.Old)},
                      {"b", TypeToJson(Change.New)}});
  }
  json Out = ReportHeader("diff");
  Out.update({{"a", ValidUtf8(NameA)}, {"b", ValidUtf8(NameB)}, {"same", Difference.Same()}, {"registers", Registers},
              {"ranges_compared", Difference.RangesCompared}, {"ranges", Ranges}});
  return Out;
}

}  // namespace cachectl
