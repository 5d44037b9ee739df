#include "RequestOracle.h"

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace oracle {
namespace {

using mtrrmap::Interval;
using mtrrmap::MemoryType;
using mtrrmap::MtrrState;

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kOneMiB = 0x100000;
constexpr uint64_t kValid = 0x800;
constexpr unsigned kRequestBitsLimit = 44;  // requests lie below 2^min(W, 44)
constexpr uint64_t kEnables = 0xC00;  // E and FE of IA32_MTRR_DEF_TYPE

std::string Hex(uint64_t Value) {
  std::ostringstream Out;
  Out << "0x" << std::hex << Value;
  return Out.str();
}

uint64_t HighestBit(uint64_t Value) { return Value == 0 ? 0 : 1ull << (63 - __builtin_clzll(Value)); }
int SetBits(uint64_t Value) { return __builtin_popcountll(Value); }

bool IsMemoryType(int32_t Type) { return Type == 0 || Type == 1 || Type == 4 || Type == 5 || Type == 6; }
bool Valid(const MtrrState &State, size_t Pair) { return (State.PhysMask[Pair] & kValid) != 0; }
MemoryType TypeOfPair(const MtrrState &State, size_t Pair) { return static_cast<MemoryType>(State.PhysBase[Pair] & 0xFF); }

bool SameRegisters(const MtrrState &A, const MtrrState &B) {
  return A.DefType == B.DefType && A.Fixed == B.Fixed && A.PhysBase == B.PhysBase && A.PhysMask == B.PhysMask;
}

// State with the MTRRs and fixed ranges on, as every write leaves them.
MtrrState Enabled(MtrrState State) {
  State.DefType |= kEnables;
  return State;
}

// The map of where the pairs selected by Selected govern (UC there, WB elsewhere), from the decoder.
template <typename Selector>
std::vector<Interval> GovernedBy(const MtrrState &State, Selector Selected) {
  MtrrState Only = State;
  Only.DefType = kEnables | 6;
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    if (Selected(Pair)) {
      Only.PhysBase[Pair] &= ~0xFFull;  // UC
    } else {
      Only.PhysMask[Pair] &= ~kValid;
    }
  }
  return mtrrmap::EffectiveMap(Only);
}

// The type of Map at Address; Map covers [0, 2^W).
MemoryType TypeIn(const std::vector<Interval> &Map, uint64_t Address) {
  auto It = std::upper_bound(Map.begin(), Map.end(), Address,
                             [](uint64_t At, const Interval &Range) { return At < Range.End; });
  return It->Type;
}

// Calls Visit(Begin, End) for the stretches of [From, To) on which none of Maps changes type and
// that no address of Cuts splits.
template <typename Visitor>
void Stretches(std::initializer_list<const std::vector<Interval> *> Maps, std::vector<uint64_t> Cuts, uint64_t From,
               uint64_t To, Visitor Visit) {
  for (const std::vector<Interval> *Map : Maps) {
    for (const Interval &Range : *Map) Cuts.push_back(Range.End);
  }
  Cuts.push_back(From);
  Cuts.push_back(To);
  std::sort(Cuts.begin(), Cuts.end());
  Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
  for (size_t I = 0; I + 1 < Cuts.size(); ++I) {
    if (Cuts[I] >= From && Cuts[I + 1] <= To) Visit(Cuts[I], Cuts[I + 1]);
  }
}

// Whether the processor defines the type where ranges of types A and B overlap.
bool Combines(MemoryType A, MemoryType B) { return mtrrmap::Combine({A, B}) != MemoryType::Undefined; }

class Judge {
 public:
  Judge(const MtrrState &Before, const CacheRequest &R, EFI_STATUS Status, const MtrrState &After)
      : Before_(Before), R_(R), Status_(Status), After_(After),
        kLimit(1ull << std::min(Before.AddressBits, kRequestBitsLimit)), kAddressField(mtrrmap::AddressField(Before)),
        kPairs(Before.PhysBase.size()) {}

  Verdict Run() {
    const bool Fits = R_.Base % kPage == 0 && R_.Base < kLimit && R_.Length % kPage == 0 && R_.Length < kLimit;
    const bool Fixed = R_.Base + R_.Length <= kOneMiB;
    const uint64_t Cap = Before_.Cap.value_or(mtrrmap::kCapFixed | mtrrmap::kCapWriteCombining);
    if (!Fits || !IsMemoryType(R_.Type)) {
      Refused("argument rejected", EFI_INVALID_PARAMETER);
    } else if (R_.Length == 0) {
      Outcome("empty");
      Expect(EFI_SUCCESS);
      if (Fault_.empty() && !SameRegisters(Before_, After_)) Fail("an empty request wrote registers");
    } else if ((Fixed && (Cap & mtrrmap::kCapFixed) == 0) || (R_.Type == 1 && (Cap & mtrrmap::kCapWriteCombining) == 0)) {
      Refused("unsupported by the processor", EFI_UNSUPPORTED);
    } else if (Fixed) {
      FixedPath();
    } else {
      VariablePath();
    }
    return {Outcome_, Fault_};
  }

 private:
  void Outcome(const std::string &What) { Outcome_ = What; }
  void Fail(const std::string &Why) {
    if (Fault_.empty()) Fault_ = Why;
  }
  void Expect(EFI_STATUS Expected) {
    if (Status_ != Expected) Fail("status " + StatusName(Status_) + ", expected " + StatusName(Expected));
  }
  void Refused(const std::string &What, EFI_STATUS Expected) {
    Outcome(What);
    Expect(Expected);
    if (!SameRegisters(Before_, After_)) Fail(What + ", yet registers were written");
  }

  // Whole sub-ranges from the base onward, one fixed-range register after the other.
  static uint64_t SubRangeSizeAt(uint64_t Address) {
    return Address < 0x80000 ? 0x10000 : Address < 0xC0000 ? 0x4000 : 0x1000;
  }

  void FixedPath() {
    const uint64_t End = R_.Base + R_.Length;
    uint64_t SetEnd = R_.Base;
    if (R_.Base % SubRangeSizeAt(R_.Base) == 0) {
      while (SetEnd < End && SetEnd + SubRangeSizeAt(SetEnd) <= End) SetEnd += SubRangeSizeAt(SetEnd);
    }
    Outcome(SetEnd == End ? "fixed, set" : SetEnd == R_.Base ? "fixed, refused" : "fixed, partly set");
    Expect(SetEnd == End ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    if (After_.PhysBase != Before_.PhysBase || After_.PhysMask != Before_.PhysMask) Fail("a variable pair was written");
    CheckUnchangedDefaultType();
    const auto Old = mtrrmap::EffectiveMap(Enabled(Before_));
    const auto New = mtrrmap::EffectiveMap(Enabled(After_));
    Stretches({&Old, &New}, {R_.Base, SetEnd}, 0, kOneMiB, [&](uint64_t Begin, uint64_t StretchEnd) {
      const bool Set = Begin >= R_.Base && StretchEnd <= SetEnd;
      const MemoryType Expected = Set ? static_cast<MemoryType>(R_.Type) : TypeIn(Old, Begin);
      if (TypeIn(New, Begin) != Expected) {
        Fail(std::string(Set ? "not set" : "changed") + " at " + Hex(Begin) + ": " +
             mtrrmap::ShortName(TypeIn(New, Begin)) + ", expected " + mtrrmap::ShortName(Expected));
      }
    });
  }

  // Only the enables may change, and only to on.
  void CheckUnchangedDefaultType() {
    if (After_.DefType != Before_.DefType && After_.DefType != (Before_.DefType | kEnables)) {
      Fail("IA32_MTRR_DEF_TYPE " + Hex(Before_.DefType) + " became " + Hex(After_.DefType));
    }
  }

  // The first valid pair whose base and mask bits 12-35 are the request's, or -1.
  int ExactPair() const {
    const uint64_t Mask = ~(R_.Length - 1) & kAddressField;
    for (size_t Pair = 0; Pair < kPairs; ++Pair) {
      if (Valid(Before_, Pair) && ((Before_.PhysBase[Pair] ^ R_.Base) & kAddressField) == 0 &&
          (Before_.PhysMask[Pair] & kAddressField) == Mask) {
        return static_cast<int>(Pair);
      }
    }
    return -1;
  }

  // Whether a valid pair other than Exact, of a type that cannot combine with Type, governs an
  // address from 1 MiB on that the request's writes govern: the request's own addresses, or for
  // an exact pair, as many from its lowest address on (all of its own, and with holes in its mask
  // the gaps between them too).
  bool Conflicts(int Exact, MemoryType Type) const {
    const uint64_t Lowest = Exact >= 0 ? R_.Base & ~(R_.Length - 1) & kAddressField : R_.Base;
    const uint64_t From = std::max(Lowest, kOneMiB);
    const uint64_t To = std::min(Lowest + R_.Length, kLimit);
    for (size_t Pair = 0; Pair < kPairs; ++Pair) {
      if (!Valid(Before_, Pair) || static_cast<int>(Pair) == Exact || Combines(TypeOfPair(Before_, Pair), Type)) continue;
      const auto Governed = GovernedBy(Before_, [Pair](size_t P) { return P == Pair; });
      const bool Meets = std::any_of(Governed.begin(), Governed.end(), [&](const Interval &Range) {
        return Range.Type == MemoryType::Uncacheable && Range.Begin < To && Range.End > From;
      });
      if (Meets) return true;
    }
    return false;
  }

  void VariablePath() {
    const auto Type = static_cast<MemoryType>(R_.Type);
    const int Exact = ExactPair();
    const bool Conflict = Conflicts(Exact, Type);
    if (Exact >= 0) {
      ExactPath(static_cast<size_t>(Exact), Type, Conflict);
      return;
    }
    // Widened to 0 from 1 MiB; a cover of four times the highest bit when that saves pairs.
    const uint64_t Base = R_.Base == kOneMiB ? 0 : R_.Base;
    const uint64_t Length = R_.Length + (R_.Base - Base);
    // The subtractive layout where it saves pairs, its cover stays below 2^min(W, 44) and starts on
    // a multiple of its size; otherwise the fewest naturally aligned blocks that tile the request.
    const uint64_t Cover = 4 * HighestBit(Length);
    const bool Subtractive = Cover < kLimit && SetBits(Length) > 1 + SetBits(Cover - Length) && Base % Cover == 0;
    const int Ranges = Subtractive ? 1 + SetBits(Cover - Length) : AlignedBlocks(Base, Length);
    int Free = 0;
    for (size_t Pair = 0; Pair < kPairs; ++Pair) Free += !Valid(Before_, Pair);
    if (Base + (Subtractive ? Cover : Length) > kLimit) return Refused("variable, beyond the address limit", EFI_INVALID_PARAMETER);
    if (Conflict) return Refused("variable, undefined overlap", EFI_ACCESS_DENIED);
    if (Ranges > Free) return Refused("variable, out of pairs", EFI_LOAD_ERROR);
    const bool Additive = Base % HighestBit(Length) == 0;
    Outcome(Subtractive ? "variable, subtractive" : Ranges == 1 ? "variable, single" : Additive ? "variable, additive" : "variable, from any base");
    Expect(EFI_SUCCESS);
    CheckUnchangedDefaultType();
    if (After_.Fixed != Before_.Fixed) Fail("a fixed-range register was written");
    int Written = 0;
    for (size_t Pair = 0; Pair < kPairs; ++Pair) {
      if (Valid(Before_, Pair) && (After_.PhysBase[Pair] != Before_.PhysBase[Pair] ||
                                   After_.PhysMask[Pair] != Before_.PhysMask[Pair])) {
        Fail("valid pair " + std::to_string(Pair) + " was overwritten");
      }
      Written += !Valid(Before_, Pair) && Valid(After_, Pair);
    }
    if (Written != Ranges) Fail(std::to_string(Written) + " pairs taken for " + std::to_string(Ranges) + " ranges");
    CheckLayoutTypes(Type, Subtractive ? Base + Cover : R_.Base + R_.Length);
  }

  // In the request: the request's type combined with whatever valid pair governs there already;
  // above it up to UcEnd, the subtractive remainder, UC; everywhere else, what was there.
  void CheckLayoutTypes(MemoryType Type, uint64_t UcEnd) {
    const uint64_t End = R_.Base + R_.Length;
    const auto Old = mtrrmap::EffectiveMap(Enabled(Before_));
    const auto New = mtrrmap::EffectiveMap(Enabled(After_));
    const auto Governed = GovernedBy(Before_, [this](size_t Pair) { return Valid(Before_, Pair); });
    Stretches({&Old, &New, &Governed}, {R_.Base, End, UcEnd}, kOneMiB, kLimit, [&](uint64_t Begin, uint64_t) {
      MemoryType Expected = TypeIn(Old, Begin);
      if (Begin >= R_.Base && Begin < End) {
        const bool Covered = TypeIn(Governed, Begin) == MemoryType::Uncacheable;
        Expected = Covered ? mtrrmap::Combine({Expected, Type}) : Type;
      } else if (Begin >= End && Begin < UcEnd) {
        Expected = MemoryType::Uncacheable;
      }
      CheckTypeAt(Begin, TypeIn(Old, Begin), TypeIn(New, Begin), Expected);
    });
  }

  void CheckTypeAt(uint64_t Address, MemoryType Old, MemoryType New, MemoryType Expected) {
    if (New == MemoryType::Undefined && Old != MemoryType::Undefined) {
      Fail("an undefined type was created at " + Hex(Address));
    } else if (New != Expected) {
      Fail(std::string(mtrrmap::ShortName(New)) + " at " + Hex(Address) + ", expected " + mtrrmap::ShortName(Expected));
    }
  }

  // The request is served by the exact pair: unchanged for its own type, dropped for the default
  // type (only a UC pair can hide a conflict then), otherwise retyped in place.
  void ExactPath(size_t Exact, MemoryType Type, bool Conflict) {
    const MemoryType Current = TypeOfPair(Before_, Exact);
    if (Current == Type) {
      Outcome("exact, same type");
      Expect(EFI_SUCCESS);
      if (!SameRegisters(Before_, After_)) Fail("a request for the exact pair's own type wrote registers");
      return;
    }
    const bool Clear = static_cast<MemoryType>(Before_.DefType & 0xFF) == Type;
    if (Conflict && (!Clear || Current == MemoryType::Uncacheable)) {
      return Refused("exact, undefined overlap", EFI_ACCESS_DENIED);
    }
    Outcome(Clear ? "exact, cleared" : "exact, reprogrammed");
    Expect(EFI_SUCCESS);
    MtrrState Model = Enabled(Before_);
    if (Clear) {
      Model.PhysBase[Exact] = Model.PhysMask[Exact] = 0;
    } else {
      Model.PhysBase[Exact] = (Model.PhysBase[Exact] & ~0xFFull) | static_cast<uint64_t>(R_.Type);
    }
    if (After_.Fixed != Before_.Fixed) Fail("a fixed-range register was written");
    CheckUnchangedDefaultType();
    const auto Old = mtrrmap::EffectiveMap(Enabled(Before_));
    const auto New = mtrrmap::EffectiveMap(Enabled(After_));
    const auto Expected = mtrrmap::EffectiveMap(Model);
    Stretches({&Old, &New, &Expected}, {}, kOneMiB, kLimit, [&](uint64_t Begin, uint64_t) {
      CheckTypeAt(Begin, TypeIn(Old, Begin), TypeIn(New, Begin), TypeIn(Expected, Begin));
    });
  }

  // The fewest naturally aligned power-of-two blocks that tile [Base, Base + Length).
  static int AlignedBlocks(uint64_t Base, uint64_t Length) {
    int Blocks = 0;
    for (uint64_t At = Base, End = Base + Length; At < End; ++Blocks) {
      uint64_t Block = At == 0 ? HighestBit(End) : At & (~At + 1);
      while (At + Block > End) Block >>= 1;
      At += Block;
    }
    return Blocks;
  }

  const MtrrState &Before_;
  const CacheRequest &R_;
  EFI_STATUS Status_;
  const MtrrState &After_;
  const uint64_t kLimit;         // requests and layouts lie below 2^min(W, 44)
  const uint64_t kAddressField;  // bits 12 to W - 1 of PhysBase and PhysMask
  const size_t kPairs;
  std::string Outcome_;
  std::string Fault_;
};

}  // namespace

std::string StatusName(EFI_STATUS Status) {
  const std::pair<EFI_STATUS, const char *> Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},           {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"}, {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"}, {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
  };
  for (const auto &[Value, Name] : Names) {
    if (Value == Status) return Name;
  }
  return Hex(Status);
}

Verdict JudgeRequest(const MtrrState &Before, const CacheRequest &Request, EFI_STATUS Status, const MtrrState &After) {
  return Judge(Before, Request, Status, After).Run();
}

}  // namespace oracle
