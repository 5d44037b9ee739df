#include "RequestWarnings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "RunReport.h"
#include "StateWarnings.h"

namespace cachectl {
namespace {

using mtrrmap::Interval;
using mtrrmap::MemoryType;
using mtrrmap::MtrrState;

// The part of Map inside [Begin, End).
std::vector<Interval> Clip(const std::vector<Interval> &Map, uint64_t Begin, uint64_t End) {
  std::vector<Interval> Inside;
  for (const Interval &Range : Map) {
    const uint64_t From = std::max(Range.Begin, Begin);
    const uint64_t To = std::min(Range.End, End);
    if (From < To) Inside.push_back({From, To, Range.Type});
  }
  return Inside;
}

// Where two maps of the same addresses disagree, with the type New has there.
std::vector<Interval> Changes(const std::vector<Interval> &Old, const std::vector<Interval> &New) {
  std::vector<Interval> Changed;
  for (const mtrrmap::TypeChange &Change : mtrrmap::CompareMaps(Old, New)) {
    if (!Changed.empty() && Changed.back().End == Change.Begin && Changed.back().Type == Change.New) {
      Changed.back().End = Change.End;
    } else {
      Changed.push_back({Change.Begin, Change.End, Change.New});
    }
  }
  return Changed;
}

// The pieces of Ranges outside [Begin, End).
std::vector<Interval> Outside(const std::vector<Interval> &Ranges, uint64_t Begin, uint64_t End) {
  std::vector<Interval> Result;
  for (const Interval &Range : Ranges) {
    if (Range.Begin < Begin) Result.push_back({Range.Begin, std::min(Range.End, Begin), Range.Type});
    if (Range.End > End) Result.push_back({std::max(Range.Begin, End), Range.End, Range.Type});
  }
  return Result;
}

bool PairMatches(const MtrrState &State, size_t Pair, uint64_t Address) {
  return mtrrmap::PairValid(State, Pair) &&
         ((Address ^ State.PhysBase[Pair]) & State.PhysMask[Pair] & mtrrmap::AddressField(State)) == 0;
}

std::string PairText(const MtrrState &State, size_t Pair) {
  const char *Type = mtrrmap::ShortName(mtrrmap::FromEncoding(State.PhysBase[Pair]));
  const std::optional<uint64_t> Size = mtrrmap::ContiguousSize(State, State.PhysMask[Pair]);
  if (!Size) return fmt::format("pair {} (mask with holes) {}", Pair, Type);
  const uint64_t Begin = State.PhysBase[Pair] & mtrrmap::AddressField(State) & ~(*Size - 1);
  return fmt::format("pair {} {} {}", Pair, mtrrmap::FormatRange(Begin, Begin + *Size), Type);
}

// Whether the valid pair matches some address of Range. A mask with holes is tested at the range's
// start only.
bool PairOverlaps(const MtrrState &State, size_t Pair, const Interval &Range) {
  if (!mtrrmap::PairValid(State, Pair)) return false;
  const std::optional<uint64_t> Size = mtrrmap::ContiguousSize(State, State.PhysMask[Pair]);
  if (!Size) return PairMatches(State, Pair, Range.Begin);
  const uint64_t Begin = State.PhysBase[Pair] & mtrrmap::AddressField(State) & ~(*Size - 1);
  return Begin < Range.End && Range.Begin < Begin + *Size;
}

// The valid pairs that match some address of Ranges.
std::vector<size_t> PairsOver(const MtrrState &State, const std::vector<Interval> &Ranges) {
  std::vector<size_t> Pairs;
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    for (const Interval &Range : Ranges) {
      if (PairOverlaps(State, Pair, Range)) {
        Pairs.push_back(Pair);
        break;
      }
    }
  }
  return Pairs;
}

std::string PairsText(const MtrrState &State, const std::vector<size_t> &Pairs) {
  std::string Text;
  for (size_t Pair : Pairs) Text += (Text.empty() ? "" : ", ") + PairText(State, Pair);
  return Text;
}

// The pair that held exactly [Base, Base + Length) before the call, which the module reuses.
std::optional<size_t> ExactPair(const MtrrState &State, uint64_t Base, uint64_t Length) {
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    const uint64_t Field = mtrrmap::AddressField(State);
    if (mtrrmap::PairValid(State, Pair) && ((State.PhysMask[Pair] ^ ~(Length - 1)) & Field) == 0 &&
        ((State.PhysBase[Pair] ^ Base) & Field) == 0) {
      return Pair;
    }
  }
  return std::nullopt;
}

// Pairs the call made valid or changed.
std::vector<size_t> WrittenPairs(const CallState &Call) {
  std::vector<size_t> Pairs;
  for (size_t Pair = 0; Pair < Call.After.PhysBase.size(); ++Pair) {
    if (mtrrmap::PairValid(Call.After, Pair) &&
        (Call.After.PhysBase[Pair] != Call.Before.PhysBase[Pair] || Call.After.PhysMask[Pair] != Call.Before.PhysMask[Pair])) {
      Pairs.push_back(Pair);
    }
  }
  return Pairs;
}

// The whole map as plain intervals, or nullopt where a mask with holes fragments it past the
// compact map's limit.
std::optional<std::vector<Interval>> BoundedMap(const MtrrState &State) {
  return mtrrmap::Expand(mtrrmap::CompactMap(State), mtrrmap::kCompactMapLimit);
}

// The memory that calls got the asked type of and still hold, as disjoint pieces each with the
// calls holding it, so that each later step costs what it changes, not what came before it.
class Holdings {
 public:
  // Call holds Ranges (disjoint, in address order).
  void Add(size_t Call, const std::vector<Interval> &Ranges) {
    for (const Interval &Range : Ranges) {
      Split(Range.Begin);
      Split(Range.End);
      uint64_t At = Range.Begin;
      for (auto It = Pieces_.lower_bound(Range.Begin); It != Pieces_.end() && It->first < Range.End; ++It) {
        if (It->first > At) Pieces_.emplace_hint(It, At, Piece{It->first, {Call}});  // a gap no call held yet
        It->second.Calls.push_back(Call);
        At = It->second.End;
      }
      if (At < Range.End) Pieces_.emplace(At, Piece{Range.End, {Call}});
    }
  }

  // Gives up what Changed (the memory a step changed, with its new type) covers: by call, the
  // pieces it held there with their new type, neighbours of one type merged.
  std::map<size_t, std::vector<Interval>> Take(const std::vector<Interval> &Changed) {
    std::map<size_t, std::vector<Interval>> Lost;
    for (const Interval &Range : Changed) {
      Split(Range.Begin);
      Split(Range.End);
      auto It = Pieces_.lower_bound(Range.Begin);
      while (It != Pieces_.end() && It->first < Range.End) {
        for (size_t Call : It->second.Calls) Append(Lost[Call], {It->first, It->second.End, Range.Type});
        It = Pieces_.erase(It);
      }
    }
    return Lost;
  }

 private:
  struct Piece {
    uint64_t End;
    std::vector<size_t> Calls;
  };

  static void Append(std::vector<Interval> &Ranges, const Interval &Range) {
    if (!Ranges.empty() && Ranges.back().End == Range.Begin && Ranges.back().Type == Range.Type) {
      Ranges.back().End = Range.End;
    } else {
      Ranges.push_back(Range);
    }
  }

  // Makes At a piece boundary if a piece spans it.
  void Split(uint64_t At) {
    auto It = Pieces_.upper_bound(At);
    if (It == Pieces_.begin()) return;
    --It;
    if (It->first < At && At < It->second.End) {
      Pieces_.emplace(At, Piece{It->second.End, It->second.Calls});
      It->second.End = At;
    }
  }

  std::map<uint64_t, Piece> Pieces_;  // by their start
};

class CallChecker {
 public:
  CallChecker(size_t Number, const CallState &Call, std::vector<Warning> &Out)
      : Number_(Number), Call_(Call), Out_(Out), Begin_(Call.Op.Base),
        End_(std::min(Call.Op.Base + Call.Op.Length, mtrrmap::AddressLimit(Call.After))),
        Asked_(static_cast<MemoryType>(Call.Op.CacheType)) {}

  // The parts of the request that did not get the asked type right after the call.
  void CheckShortfall(const std::vector<Interval> &AfterMap) {
    std::vector<Interval> Short;
    for (const Interval &Range : Clip(AfterMap, Begin_, End_)) {
      if (Range.Type != Asked_) Short.push_back(Range);
    }
    if (Short.empty()) return;
    if (!mtrrmap::MtrrsEnabled(Call_.After)) {
      Add("mtrrs-disabled", "the MTRRs are disabled (IA32_MTRR_DEF_TYPE.E clear), so all memory is UC", Short);
      return;
    }
    const bool FixedGovern = mtrrmap::FixedRangesInEffect(Call_.After) && End_ > mtrrmap::kFixedLimit;
    if (FixedGovern) {
      const std::vector<Interval> Low = Clip(Short, 0, mtrrmap::kFixedLimit);
      if (!Low.empty()) {
        Add("fixed-ranges-govern",
            fmt::format("below 1 MiB the fixed-range MTRRs govern, not this request: {}", RangesText(Low)), Low);
      }
      Short = Outside(Short, 0, mtrrmap::kFixedLimit);
    }
    std::vector<Interval> Undefined, Other;
    for (const Interval &Range : Short) (Range.Type == MemoryType::Undefined ? Undefined : Other).push_back(Range);
    if (!Undefined.empty()) {
      const std::vector<size_t> Pairs = PairsOver(Call_.After, Undefined);
      Add("undefined-overlap",
          fmt::format("overlapping ranges make the type undefined in {}: {}", RangesText(Undefined),
                      PairsText(Call_.After, Pairs)),
          Undefined, Pairs);
    }
    if (!Other.empty()) CheckOtherTypes(Other);
  }

  // Memory outside the request whose type the call changed.
  void CheckOutside(const std::vector<Interval> &BeforeMap, const std::vector<Interval> &AfterMap) {
    const std::vector<Interval> Changed = Outside(Changes(BeforeMap, AfterMap), Begin_, End_);
    if (Changed.empty()) return;
    std::vector<size_t> Remainder;
    for (size_t Pair : WrittenPairs(Call_)) {
      if ((Call_.After.PhysBase[Pair] & 0xFF) == 0 && Asked_ != MemoryType::Uncacheable) Remainder.push_back(Pair);
    }
    if (!mtrrmap::MtrrsEnabled(Call_.Before) && mtrrmap::MtrrsEnabled(Call_.After)) {
      Add("mtrrs-enabled",
          fmt::format("the MTRRs were off (IA32_MTRR_DEF_TYPE.E clear) and the call turned them on, which changed "
                      "memory outside the request: {}",
                      RangesText(Changed)),
          Changed);
    } else if (!Remainder.empty()) {
      Add("subtractive-remainder",
          fmt::format("the subtractive layout's uncacheable remainder ({}) changed memory outside the request: {}",
                      PairsText(Call_.After, Remainder), RangesText(Changed)),
          Changed, Remainder);
    } else {
      Add("outside-request", fmt::format("changed memory outside the request: {}", RangesText(Changed)), Changed);
    }
  }

  // The parts of the request that had the asked type right after the call.
  std::vector<Interval> Held(const std::vector<Interval> &AfterMap) const {
    std::vector<Interval> Kept;
    for (const Interval &Range : Clip(AfterMap, Begin_, End_)) {
      if (Range.Type == Asked_) Kept.push_back(Range);
    }
    return Kept;
  }

  // Parts of what the call held that a later step (Who) changed, with the type they got.
  void Overridden(const std::string &Who, const std::vector<Interval> &Lost) {
    Add("overridden-later", fmt::format("{} later overrode it, leaving {}", Who, RangesText(Lost)), Lost);
  }

  MemoryType Asked() const { return Asked_; }

 private:
  void CheckOtherTypes(const std::vector<Interval> &Other) {
    const std::optional<size_t> Exact = ExactPair(Call_.Before, Call_.Op.Base, Call_.Op.Length);
    std::vector<size_t> Earlier;
    for (size_t Pair : PairsOver(Call_.After, Other)) {
      const bool OwnType = static_cast<int64_t>(Call_.After.PhysBase[Pair] & 0xFF) == Call_.Op.CacheType;
      if (!OwnType && (!Exact || Pair != *Exact)) Earlier.push_back(Pair);
    }
    if (Exact && !Earlier.empty()) {
      Add("exact-match-leftover",
          fmt::format("the call reused pair {}, which held exactly this range; ranges of an earlier layout stay in force "
                      "over it ({}), giving {}",
                      *Exact, PairsText(Call_.After, Earlier), RangesText(Other)),
          Other, Earlier);
    } else if (!Earlier.empty()) {
      Add("other-ranges", fmt::format("other ranges govern {}: {}", RangesText(Other), PairsText(Call_.After, Earlier)),
          Other, Earlier);
    } else {
      Add("not-covered", fmt::format("no range of this request covers {}; the default type applies", RangesText(Other)),
          Other);
    }
  }

  // Pairs: the pairs named, whose PhysBase and PhysMask the warning lists as its registers.
  void Add(const char *Kind, const std::string &Why, const std::vector<Interval> &Ranges,
           const std::vector<size_t> &Pairs = {}) {
    std::vector<uint32_t> Msrs;
    for (size_t Pair : Pairs) {
      Msrs.push_back(static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair));
      Msrs.push_back(static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair + 1));
    }
    Out_.push_back({Kind, Number_, fmt::format("call {} ({}): {}", Number_, DescribeOperation(Call_.Op), Why), Ranges,
                    Msrs});
  }

  size_t Number_;
  const CallState &Call_;
  std::vector<Warning> &Out_;
  uint64_t Begin_, End_;
  MemoryType Asked_;
};

}  // namespace

std::vector<CallState> CallStates(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result) {
  std::vector<CallState> States;
  size_t Index = 0;
  for (const romrunner::Operation &Op : Scenario.Operations) {
    if (Op.What == romrunner::Operation::Kind::WriteMsr) continue;
    if (Index >= Result.CallRecords.size() || Index >= Result.Statuses.size()) break;
    const romrunner::CallRecord &Record = Result.CallRecords[Index];
    const unsigned Width = romrunner::PhysBitsOf(Result);
    States.push_back({Op, Result.Statuses[Index], StateOf(Record.Before.Msrs, Record.Before.Cr0, Width),
                      StateOf(Record.After.Msrs, Record.After.Cr0, Width)});
    ++Index;
  }
  return States;
}

std::vector<Warning> RequestWarnings(const std::vector<CallState> &Calls, const MtrrState &Final) {
  const std::vector<Warning> NotChecked = {
      {"not-checked", std::nullopt,
       "a mask with holes makes the memory map too fragmented to check the requests range by range", {}, {}}};
  // Each call's warnings, in report order; the later steps' are added as those steps come.
  std::vector<std::vector<Warning>> PerCall(Calls.size());
  std::vector<size_t> FirstLater(Calls.size(), 0);
  std::map<size_t, std::vector<Interval>> LostBy;  // by call: what later steps changed of what it held
  Holdings Held;
  std::vector<Interval> Previous;
  // The step from Previous to Map: charged to the calls holding what it changed.
  auto Step = [&](const std::vector<Interval> &Map, const std::string &Who) {
    for (auto &[Call, Lost] : Held.Take(Changes(Previous, Map))) {
      CallChecker(Call + 1, Calls[Call], PerCall[Call]).Overridden(Who, Lost);
      std::vector<Interval> &All = LostBy[Call];
      All.insert(All.end(), Lost.begin(), Lost.end());
    }
    Previous = Map;
  };
  for (size_t I = 0; I < Calls.size(); ++I) {
    const CallState &Call = Calls[I];
    const auto BeforeMap = BoundedMap(Call.Before);
    const auto AfterMap = BoundedMap(Call.After);
    if (!BeforeMap || !AfterMap) return NotChecked;
    if (I > 0) Step(*BeforeMap, fmt::format("a platform MSR write before call {}", I + 1));
    Previous = *BeforeMap;
    Step(*AfterMap, fmt::format("call {} ({})", I + 1, DescribeOperation(Call.Op)));
    if (Call.Op.What != romrunner::Operation::Kind::Set || Call.Status != 0 || Call.Op.Length == 0 ||
        !IsMemoryType(Call.Op.CacheType) || Call.Op.Base >= mtrrmap::AddressLimit(Call.After)) {
      continue;
    }
    CallChecker Checker(I + 1, Call, PerCall[I]);
    Checker.CheckShortfall(*AfterMap);
    Checker.CheckOutside(*BeforeMap, *AfterMap);
    FirstLater[I] = PerCall[I].size();
    Held.Add(I, Checker.Held(*AfterMap));
  }
  const auto FinalMap = BoundedMap(Final);
  if (!FinalMap) return NotChecked;
  if (!Calls.empty()) Step(*FinalMap, "a platform MSR write after the last call");

  std::vector<Warning> Warnings;
  for (size_t I = 0; I < Calls.size(); ++I) {
    // What a request lost and got back by the end was not overridden: only what the later steps
    // changed can differ from the asked type at the end.
    auto Lost = LostBy.find(I);
    const MemoryType Asked = static_cast<MemoryType>(Calls[I].Op.CacheType);
    if (Lost != LostBy.end() && std::all_of(Lost->second.begin(), Lost->second.end(), [&](const Interval &Range) {
          const std::vector<Interval> AtEnd = Clip(*FinalMap, Range.Begin, Range.End);
          return std::all_of(AtEnd.begin(), AtEnd.end(), [&](const Interval &Piece) { return Piece.Type == Asked; });
        })) {
      PerCall[I].resize(FirstLater[I]);
    }
    for (Warning &Item : PerCall[I]) Warnings.push_back(std::move(Item));
  }
  return Warnings;
}

std::vector<Warning> RunRequestWarnings(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result,
                                        const romrunner::RunResult *Replay) {
  if (Result.Outcome != romrunner::RunOutcome::Completed) return {};
  const mtrrmap::MtrrState Final = StateOf(Result);
  const romrunner::RunResult &Records = Replay != nullptr ? *Replay : Result;
  if (Replay != nullptr) {
    const mtrrmap::MtrrState Replayed = StateOf(*Replay);
    if (Replay->Outcome != romrunner::RunOutcome::Completed || Replayed.DefType != Final.DefType ||
        Replayed.Fixed != Final.Fixed || Replayed.PhysBase != Final.PhysBase || Replayed.PhysMask != Final.PhysMask) {
      return {{"not-checked", std::nullopt,
               "the simulator's replay of these calls ends in other MTRRs than this run: the requests were not checked",
               {}, {}}};
    }
  }
  return RequestWarnings(CallStates(Scenario, Records), Final);
}

std::vector<Warning> DecodedStateWarnings(const mtrrmap::MtrrState &State) {
  const auto Map = mtrrmap::Expand(mtrrmap::CompactMap(State), mtrrmap::kCompactMapLimit);
  std::vector<Warning> Warnings;
  for (const mtrrmap::StateWarning &Item : mtrrmap::CheckState(State)) {
    Warnings.push_back({mtrrmap::WarningKindName(Item.What), std::nullopt, Item.Message, {}, Item.Msrs});
    // An overlap's memory, where both pairs (named by their PhysBase) leave the type undefined.
    if (Item.What != mtrrmap::StateWarning::Kind::UndefinedOverlap || !Map || Item.Msrs.size() != 2) continue;
    for (const Interval &Range : *Map) {
      if (Range.Type == MemoryType::Undefined &&
          PairOverlaps(State, (Item.Msrs[0] - mtrrmap::kPhysBase0Msr) / 2, Range) &&
          PairOverlaps(State, (Item.Msrs[1] - mtrrmap::kPhysBase0Msr) / 2, Range)) {
        Warnings.back().Ranges.push_back(Range);
      }
    }
  }
  return Warnings;
}

}  // namespace cachectl
