// The effective-memory-type decoder against the IA-32 rules: enables, the fixed-range layout,
// overlap precedence, masks with holes, and the map agreeing with the per-address answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>

#include "MtrrMap.h"
#include "StateWarnings.h"

namespace mtrrmap {
// Readable failures: types by name, intervals as [begin, end) type.
void PrintTo(MemoryType Type, std::ostream *Out) { *Out << ShortName(Type); }
// Defined inside namespace mtrrmap so that googletest finds these overloads by argument-dependent
// lookup, and a failing vector of intervals prints as hex ranges with type names.
void PrintTo(const Interval &Range, std::ostream *Out) {
  *Out << std::hex << "[0x" << Range.Begin << ", 0x" << Range.End << ") " << ShortName(Range.Type);
}
}  // namespace mtrrmap

using mtrrmap::EffectiveMap;
using mtrrmap::Interval;
using mtrrmap::MemoryType;
using mtrrmap::MtrrState;
using mtrrmap::TypeAt;

namespace {

// The units are 64-bit, so products such as 63 * GiB do not overflow.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
// Bits 10 (FE) and 11 (E) of IA32_MTRR_DEF_TYPE; OR-ing a type encoding into the low byte gives a
// whole DEF_TYPE value.
constexpr uint64_t kEnabled = 0xC00;  // E and FE
// Bit 11 of a PhysMask register, the pair's valid bit.
constexpr uint64_t kValid = 0x800;

constexpr MemoryType UC = MemoryType::Uncacheable;
constexpr MemoryType WC = MemoryType::WriteCombining;
constexpr MemoryType WT = MemoryType::WriteThrough;
constexpr MemoryType WP = MemoryType::WriteProtected;
constexpr MemoryType WB = MemoryType::WriteBack;
constexpr MemoryType Undefined = MemoryType::Undefined;

// A state with both enables set, default type DefaultType, and no ranges.
MtrrState Enabled(uint64_t DefaultType) {
  MtrrState State;
  // The default type sits in the low byte, under the enables; e.g. Enabled(6) gives 0xC06.
  State.DefType = kEnabled | DefaultType;
  return State;
}

// Puts a range of Size (a power of two) at Base with Type into pair N.
void SetPair(MtrrState &State, size_t N, uint64_t Base, uint64_t Size, uint64_t Type) {
  // The type goes in the low byte, under the address bits; Base must already be a multiple of Size
  // for the pair to cover exactly [Base, Base + Size).
  State.PhysBase[N] = Base | Type;
  // Clearing the bits below Size and keeping bits 12 to 35 gives a contiguous mask; e.g. a Size of
  // 2 GiB gives 0xF80000000, and 0xF80000800 with the valid bit. A Size that is not a power of two
  // would leave holes.
  State.PhysMask[N] = (~(Size - 1) & 0xFFFFFF000ull) | kValid;
}

TEST(MtrrMapNames, ShortNames) {
  const std::pair<MemoryType, std::string> Cases[] = {{UC, "UC"}, {WC, "WC"}, {WT, "WT"},
                                                      {WP, "WP"}, {WB, "WB"}, {Undefined, "undefined"}};
  for (const auto &[Type, Name] : Cases) EXPECT_EQ(mtrrmap::ShortName(Type), Name);
}

TEST(MtrrMapState, ReadsEachRegisterIntoItsSlot) {
  std::vector<uint32_t> Read;
  const MtrrState State = mtrrmap::ReadMtrrState(
      [&Read](uint32_t Msr) {
        Read.push_back(Msr);
        return uint64_t{Msr} * 0x1000 + 7;
      },
      0x60000010);
  EXPECT_EQ(State.DefType, 0x2FFu * 0x1000 + 7);
  const uint32_t FixedMsrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
  for (size_t I = 0; I < 11; ++I) EXPECT_EQ(State.Fixed[I], FixedMsrs[I] * 0x1000ull + 7) << I;
  for (uint32_t N = 0; N < 8; ++N) {
    // The pairs sit at 0x200 + 2N (PhysBase) and 0x201 + 2N (PhysMask); e.g. pair 3's mask is MSR
    // 0x207.
    EXPECT_EQ(State.PhysBase[N], (0x200ull + 2 * N) * 0x1000 + 7) << N;
    EXPECT_EQ(State.PhysMask[N], (0x201ull + 2 * N) * 0x1000 + 7) << N;
  }
  EXPECT_EQ(State.Cr0, 0x60000010u);
  // DEF_TYPE, the eleven fixed-range registers and the sixteen pair registers: these 28 reads and
  // no others.
  EXPECT_EQ(Read.size(), 1u + 11 + 16);
}

TEST(MtrrMapState, CachingEnabledFollowsCdOnly) {
  // CD is CR0 bit 30 (0x40000000) and NW bit 29 (0x20000000); NW alone, as in 0x20000010, still
  // counts as caching enabled.
  const std::pair<uint64_t, bool> Cases[] = {
      {0x10, true}, {0x60000010, false}, {0x40000010, false}, {0x20000010, true}};
  for (const auto &[Cr0, Enabled] : Cases) {
    MtrrState State;
    State.Cr0 = Cr0;
    EXPECT_EQ(mtrrmap::CachingEnabled(State), Enabled) << std::hex << Cr0;
  }
}

TEST(MtrrMapEnables, MtrrsOffMeansUncacheableEverywhere) {
  MtrrState State;
  State.DefType = 0x406;  // FE without E, default WB
  // WB fixed fields and a WB pair would show up in the result if the cleared E were not honoured.
  State.Fixed.fill(0x0606060606060606);
  SetPair(State, 0, 0, 4 * GiB, 6);
  for (uint64_t Address : {uint64_t{0}, uint64_t{0xFFFFF}, 1 * GiB, 63 * GiB}) EXPECT_EQ(TypeAt(State, Address), UC);
  EXPECT_EQ(EffectiveMap(State), (std::vector<Interval>{{0, mtrrmap::kAddressLimit, UC}}));
}

TEST(MtrrMapEnables, FixedRangesDecideBelowOneMebibyteOnlyWithFe) {
  MtrrState State = Enabled(0);
  // Default UC, WP fixed fields and a WB pair over [0, 2 GiB): three sources with three types, so
  // the edge at 1 MiB shows which one decided.
  State.Fixed.fill(0x0505050505050505);  // WP
  SetPair(State, 0, 0, 2 * GiB, 6);
  EXPECT_EQ(TypeAt(State, 0), WP);
  EXPECT_EQ(TypeAt(State, MiB - 1), WP);
  EXPECT_EQ(TypeAt(State, MiB), WB);
  EXPECT_EQ(EffectiveMap(State),
            (std::vector<Interval>{{0, MiB, WP}, {MiB, 2 * GiB, WB}, {2 * GiB, mtrrmap::kAddressLimit, UC}}));

  State.DefType = 0x800;  // E without FE: the variable ranges reach down to 0
  EXPECT_EQ(TypeAt(State, 0), WB);
  EXPECT_EQ(EffectiveMap(State), (std::vector<Interval>{{0, 2 * GiB, WB}, {2 * GiB, mtrrmap::kAddressLimit, UC}}));
}

TEST(MtrrMapFixed, EachFieldGovernsItsSubRange) {
  // Every field of every register holds its own value; a type encoding is chosen from the
  // field's position so that a field read from the wrong place shows.
  const uint64_t Encodings[] = {0, 1, 4, 5, 6};
  MtrrState State = Enabled(0);
  for (size_t Register = 0; Register < 11; ++Register) {
    for (unsigned Field = 0; Field < 8; ++Field) {
      // E.g. register 7 (0x26C), field 2 holds Encodings[(21 + 2) % 5] = Encodings[3] = 5, WP.
      State.Fixed[Register] |= Encodings[(Register * 3 + Field) % 5] << (8 * Field);
    }
  }
  auto Expected = [&](size_t Register, unsigned Field) {
    return static_cast<MemoryType>(Encodings[(Register * 3 + Field) % 5]);
  };
  struct Case {
    const char *Name;
    uint64_t Address;
    size_t Register;
    unsigned Field;
  };
  // Addresses on both sides of each register edge: 0x250 covers [0, 0x80000) in 64 KiB fields,
  // 0x258 and 0x259 cover up to 0xC0000 in 16 KiB fields, and the eight 4 KiB registers cover up
  // to 1 MiB; 0xE2345 falls in 0x26C, field (0xE2345 - 0xE0000) / 0x1000 = 2.
  const Case Cases[] = {
      {"first 64 KiB", 0x0, 0, 0},          {"last byte of the 64 KiB register", 0x7FFFF, 0, 7},
      {"second 64 KiB field", 0x10000, 0, 1}, {"first 16 KiB field", 0x80000, 1, 0},
      {"16 KiB field 1", 0x84000, 1, 1},     {"end of 0x258", 0x9FFFF, 1, 7},
      {"start of 0x259", 0xA0000, 2, 0},     {"end of 0x259", 0xBFFFF, 2, 7},
      {"start of 0x268", 0xC0000, 3, 0},     {"4 KiB field 1", 0xC1000, 3, 1},
      {"end of 0x268", 0xC7FFF, 3, 7},       {"start of 0x269", 0xC8000, 4, 0},
      {"inside 0x26C", 0xE2345, 7, 2},       {"start of 0x26F", 0xF8000, 10, 0},
      {"last byte below 1 MiB", 0xFFFFF, 10, 7},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(TypeAt(State, C.Address), Expected(C.Register, C.Field)) << C.Name;
  }
  // The map has one interval per sub-range below 1 MiB (no two neighbours share a type here).
  const std::vector<Interval> Map = EffectiveMap(State);
  uint64_t Fields = 0;
  // An interval ending at or below 1 MiB lies wholly in the fixed ranges. Neighbouring fields are
  // 1 apart in position modulo 5 within a register and 4 apart across a register edge, so none
  // merge and 8 + 16 + 64 intervals remain.
  for (const Interval &Range : Map) Fields += Range.End <= MiB;
  EXPECT_EQ(Fields, 8u + 16 + 64);
}

TEST(MtrrMapFixed, ReservedEncodingsAreUndefined) {
  MtrrState State = Enabled(6);
  // Byte k holds encoding k, so the 64 KiB at k * 0x10000 shows how encoding k decodes; 2, 3 and 7
  // are reserved.
  State.Fixed[0] = 0x0706050403020100;
  const MemoryType Expected[] = {UC, WC, Undefined, Undefined, WT, WP, WB, Undefined};
  for (unsigned Field = 0; Field < 8; ++Field) EXPECT_EQ(TypeAt(State, Field * 0x10000), Expected[Field]) << Field;
}

TEST(MtrrMapVariable, OverlapPrecedence) {
  struct Case {
    const char *Name;
    uint64_t First;
    uint64_t Second;
    MemoryType Expected;
  };
  // UC wins over any type, WT with WB gives WT, equal types keep their type, and any other mix, or
  // a reserved encoding, is Undefined unless UC also matches.
  const Case Cases[] = {
      {"UC over WB", 0, 6, UC},          {"WB under UC", 6, 0, UC},        {"UC over WC", 0, 1, UC},
      {"WT with WB", 4, 6, WT},          {"WB with WT", 6, 4, WT},         {"same type", 5, 5, WP},
      {"WC with WB", 1, 6, Undefined},   {"WP with WT", 5, 4, Undefined},  {"WC with WP", 1, 5, Undefined},
      {"reserved type alone", 2, 2, Undefined}, {"UC over a reserved type", 3, 0, UC},
  };
  for (const Case &C : Cases) {
    MtrrState State = Enabled(6);
    // A large range and a small one inside it: the overlap is [1 GiB, 1 GiB + 4 MiB).
    SetPair(State, 2, 0, 2 * GiB, C.First);
    SetPair(State, 5, 1 * GiB, 4 * MiB, C.Second);
    EXPECT_EQ(TypeAt(State, 1 * GiB), C.Expected) << C.Name;
    EXPECT_EQ(TypeAt(State, 1 * GiB + 4 * MiB - 1), C.Expected) << C.Name;
    // Beyond the small range only the large one matches.
    EXPECT_EQ(TypeAt(State, 1 * GiB + 4 * MiB), TypeAt(State, 2 * GiB - 1)) << C.Name;
    // 2 GiB is the end of the large range: no pair matches, so the WB default applies.
    EXPECT_EQ(TypeAt(State, 2 * GiB), WB) << C.Name;
  }
}

TEST(MtrrMapVariable, ThreeRangesUncacheableStillWins) {
  MtrrState State = Enabled(6);
  // Slots 0, 1 and 7 all start at 4 GiB: WB and WT over [4 GiB, 8 GiB), and a UC page of 4 KiB.
  SetPair(State, 0, 4 * GiB, 4 * GiB, 6);
  SetPair(State, 1, 4 * GiB, 4 * GiB, 4);
  SetPair(State, 7, 4 * GiB, 4 * KiB, 0);
  EXPECT_EQ(TypeAt(State, 4 * GiB), UC);
  // On the next page only WB and WT match, and they combine to WT.
  EXPECT_EQ(TypeAt(State, 4 * GiB + 4 * KiB), WT);
  // Making the page WC gives the mix WB, WT and WC, which has no defined result.
  SetPair(State, 7, 4 * GiB, 4 * KiB, 1);
  EXPECT_EQ(TypeAt(State, 4 * GiB), Undefined);
}

TEST(MtrrMapVariable, InvalidPairsAndUnmatchedAddressesTakeTheDefault) {
  // Default WP, with a UC pair over [2 GiB, 4 GiB) whose valid bit is then cleared.
  MtrrState State = Enabled(5);
  SetPair(State, 3, 2 * GiB, 2 * GiB, 0);
  State.PhysMask[3] &= ~kValid;
  EXPECT_EQ(TypeAt(State, 3 * GiB), WP);
  State.PhysMask[3] |= kValid;
  EXPECT_EQ(TypeAt(State, 3 * GiB), UC);
  // Just below the range and at its exclusive end, no pair matches and the WP default shows.
  EXPECT_EQ(TypeAt(State, 2 * GiB - 4 * KiB), WP);
  EXPECT_EQ(TypeAt(State, 4 * GiB), WP);
  // With a reserved default, any address that no pair matches is Undefined.
  State.DefType = kEnabled | 7;  // a reserved default
  EXPECT_EQ(TypeAt(State, 5 * GiB), Undefined);
}

TEST(MtrrMapVariable, BitsAboveAndBelowTheFieldsAreIgnored) {
  MtrrState State = Enabled(0);
  // Base bits 36-63 and 8-11, mask bits 0-10 and 36-63 are not address bits.
  State.PhysBase[0] = 0xFFFF'FFF0'8000'0F06;
  // The mask field is 0xF80000000, a 2 GiB range; bit 11 makes the pair valid, and the other set
  // bits must be dropped, leaving [2 GiB, 4 GiB) WB.
  State.PhysMask[0] = 0xFFFF'FFFF'8000'0FFF;
  EXPECT_EQ(TypeAt(State, 2 * GiB), WB);
  EXPECT_EQ(TypeAt(State, 4 * GiB - 1), WB);
  EXPECT_EQ(TypeAt(State, 4 * GiB), UC);
  EXPECT_EQ(TypeAt(State, 2 * GiB - 1), UC);
}

TEST(MtrrMapVariable, AMaskWithHolesMatchesDisjointBlocks) {
  struct Case {
    const char *Name;
    uint64_t PhysBase;
    uint64_t PhysMask;
    std::vector<Interval> Matches;  // the WB blocks, in order; the rest is UC
  };
  // In the first case the mask field 0xEF0000000 holds bits 28-31 and 33-35 but not 32. The base's
  // bit 32 is therefore ignored, and both [0, 256 MiB) and [4 GiB, 4 GiB + 256 MiB) match.
  const Case Cases[] = {
      {"bit 32 free: 256 MiB at 0 and at 4 GiB", 0x1'0000'0006, 0xE'F000'0800,
       {{0, 256 * MiB, WB}, {4 * GiB, 4 * GiB + 256 * MiB, WB}}},
      {"bit 13 free: two 4 KiB pages 8 KiB apart", 0x20'0006, 0xF'FFFF'D800,
       {{0x200000, 0x201000, WB}, {0x202000, 0x203000, WB}}},
      {"bits 34 and 35 free: four 1 GiB blocks 16 GiB apart", 0x4000'0006, 0x3'C000'0800,
       {{1 * GiB, 2 * GiB, WB}, {17 * GiB, 18 * GiB, WB}, {33 * GiB, 34 * GiB, WB}, {49 * GiB, 50 * GiB, WB}}},
      {"only bit 35 set: the upper half", 0x8'0000'0006, 0x8'0000'0800, {{32 * GiB, 64 * GiB, WB}}},
      {"no mask bits: everything", 0x6, 0x800, {{0, 64 * GiB, WB}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    MtrrState State = Enabled(0);
    State.DefType &= ~0x400ull;  // no fixed ranges, so the variable range rules from 0
    State.PhysBase[4] = C.PhysBase;
    State.PhysMask[4] = C.PhysMask;
    std::vector<Interval> Expected;
    // Fills each gap between the listed WB blocks, and the tail up to the address limit, with the
    // UC default, so Expected tiles the whole space.
    uint64_t At = 0;
    for (const Interval &Match : C.Matches) {
      if (Match.Begin > At) Expected.push_back({At, Match.Begin, UC});
      Expected.push_back(Match);
      At = Match.End;
    }
    if (At < mtrrmap::kAddressLimit) Expected.push_back({At, mtrrmap::kAddressLimit, UC});
    // The formatted map shows the decoder's whole result when the comparison fails.
    EXPECT_EQ(EffectiveMap(State), Expected) << mtrrmap::FormatMap(EffectiveMap(State));
    for (const Interval &Range : Expected) {
      EXPECT_EQ(TypeAt(State, Range.Begin), Range.Type);
      EXPECT_EQ(TypeAt(State, Range.End - 1), Range.Type);
    }
  }
}

// Random states: masks with up to two holes, random types including overlaps; the map must tile
// [0, 2^36) with merged neighbours and agree with TypeAt at its edges and inside.
TEST(MtrrMapProperty, MapAgreesWithTypeAt) {
  // A fixed seed makes every round repeatable; the trace below prints the seed and the round.
  const uint32_t Seed = 20261214;
  std::mt19937_64 Random(Seed);
  const uint64_t Types[] = {0, 1, 4, 5, 6};
  for (int Round = 0; Round < 300; ++Round) {
    MtrrState State;
    // One round in four has FE clear, so the variable ranges also reach below 1 MiB.
    State.DefType = (Random() % 4 == 0 ? 0x800 : 0xC00) | Types[Random() % 5];
    for (auto &Fixed : State.Fixed) {
      // Even fields draw UC, WC or WT and odd fields WT, WP or WB, so neighbouring fields
      // sometimes share WT and must merge in the map.
      for (unsigned Field = 0; Field < 8; ++Field) Fixed |= Types[Random() % 3 + 2 * (Field & 1)] << (8 * Field);
    }
    for (size_t N = 0; N < 8; ++N) {
      // About a third of the slots are left untouched.
      if (Random() % 3 == 0) continue;
      // Sizes run from 4 KiB (2^12) to 32 GiB (2^35).
      const unsigned Log2Size = 12 + Random() % 24;
      uint64_t Mask = ~((1ull << Log2Size) - 1) & 0xFFFFFF000ull;
      // Each hole clears one mask bit between Log2Size + 1 and 35; e.g. Log2Size 20 clears one of
      // bits 21 to 35. A 2^35 size leaves no room for a hole.
      for (int Hole = Random() % 3; Hole > 0 && Log2Size < 35; --Hole) Mask &= ~(1ull << (Log2Size + 1 + Random() % (35 - Log2Size)));
      // Any 4 KiB-aligned base below 2^36, with any of the five types, so bases off the size's
      // alignment and undefined overlaps both occur.
      State.PhysBase[N] = (Random() & 0xFFFFFF000ull) | Types[Random() % 5];
      State.PhysMask[N] = Mask | kValid;
    }
    SCOPED_TRACE(testing::Message() << "seed " << Seed << " round " << Round);
    const std::vector<Interval> Map = EffectiveMap(State);
    ASSERT_FALSE(Map.empty());
    EXPECT_EQ(Map.front().Begin, 0u);
    EXPECT_EQ(Map.back().End, mtrrmap::kAddressLimit);
    for (size_t I = 0; I < Map.size(); ++I) {
      ASSERT_LT(Map[I].Begin, Map[I].End);
      if (I > 0) {
        ASSERT_EQ(Map[I - 1].End, Map[I].Begin);
        // Neighbours of equal type must already have been merged into one interval.
        ASSERT_NE(Map[I - 1].Type, Map[I].Type) << "neighbours not merged at 0x" << std::hex << Map[I].Begin;
      }
      ASSERT_EQ(TypeAt(State, Map[I].Begin), Map[I].Type) << std::hex << Map[I].Begin;
      ASSERT_EQ(TypeAt(State, Map[I].End - 1), Map[I].Type) << std::hex << Map[I].End - 1;
    }
    for (int Probe = 0; Probe < 200; ++Probe) {
      const uint64_t Address = Random() % mtrrmap::kAddressLimit;
      // With this comparison upper_bound finds the first interval beginning after Address; the one
      // before it contains Address, and it exists because the map begins at 0.
      auto After = std::upper_bound(Map.begin(), Map.end(), Address,
                                    [](uint64_t A, const Interval &Range) { return A < Range.Begin; });
      ASSERT_EQ(std::prev(After)->Type, TypeAt(State, Address)) << std::hex << Address;
    }
  }
}

TEST(MtrrMapCompact, AMaskWithHolesGivesOnePatternWithItsPeriod) {
  // Bit 12 alone in the mask: every other 4 KiB page above 1 MiB, 2^23 of them.
  MtrrState State = Enabled(0);
  // Base 0x1000 with WB in the low byte, and mask 0x1800 holding bit 12 and the valid bit: every
  // address with bit 12 set matches, which is every odd-numbered 4 KiB page.
  State.PhysBase[0] = 0x1006;
  State.PhysMask[0] = 0x1800;
  const std::vector<mtrrmap::MapEntry> Map = mtrrmap::CompactMap(State);
  ASSERT_EQ(Map.size(), 2u);
  EXPECT_EQ(Map[0].What, mtrrmap::MapEntry::Kind::Plain);
  // Below 1 MiB the fixed ranges (all UC here) decide, so that part is one plain interval and not
  // part of the pattern.
  EXPECT_EQ(Map[0].End, MiB);
  const mtrrmap::MapEntry &Repeat = Map[1];
  EXPECT_EQ(Repeat.What, mtrrmap::MapEntry::Kind::Repeat);
  EXPECT_EQ(Repeat.Begin, MiB);
  EXPECT_EQ(Repeat.End, mtrrmap::kAddressLimit);
  // One period is an even page then an odd one, [0, 4 KiB) UC then [4 KiB, 8 KiB) WB, relative to
  // the repeat's start.
  EXPECT_EQ(Repeat.Period, 8 * KiB);
  ASSERT_EQ(Repeat.Pattern.size(), 2u);
  EXPECT_EQ(Repeat.Pattern[0].Type, UC);
  EXPECT_EQ(Repeat.Pattern[1].Begin, 4 * KiB);
  EXPECT_EQ(Repeat.Pattern[1].Type, WB);
  // Expanding would take about 2^24 intervals, two per 8 KiB from 1 MiB to 64 GiB, far above the
  // limit of 1000.
  EXPECT_FALSE(mtrrmap::Expand(Map, 1000).has_value()) << "expanding is what the compact form avoids";
}

// Eight pairs whose masks hold scattered low bits, with mixed types: the compact map stays within
// its limit (summarising what does not fit), and what it lists agrees with TypeAt.
TEST(MtrrMapCompact, StaysWithinItsLimitForAnyMasks) {
  std::mt19937_64 Random(7);
  for (int Round = 0; Round < 20; ++Round) {
    MtrrState State = Enabled(6);
    for (size_t N = 0; N < 8; ++N) {
      // Even pairs are WT and odd pairs UC, over a WB default: every overlap of these types is
      // defined, so only UC, WT and WB can appear.
      State.PhysBase[N] = (Random() & 0xFFFFFF000ull) | (N % 2 ? 0 : 4);
      // Random mask bits in 12-35 give scattered holes, where the blocks multiply.
      State.PhysMask[N] = (Random() & 0xFFFFFF000ull) | kValid;
    }
    const std::vector<mtrrmap::MapEntry> Map = mtrrmap::CompactMap(State, 256);
    // Counts entries at every depth, nested patterns included.
    std::function<size_t(const std::vector<mtrrmap::MapEntry> &)> Count = [&](const auto &Part) {
      size_t Entries = Part.size();
      for (const mtrrmap::MapEntry &Entry : Part) Entries += Count(Entry.Pattern);
      return Entries;
    };
    // Pattern entries are relative to their repeat's start, so each repeat is checked at its first
    // period and at its last. Entries that are neither Plain nor Repeat are not checked.
    std::function<void(const std::vector<mtrrmap::MapEntry> &, uint64_t)> Check =
        [&](const std::vector<mtrrmap::MapEntry> &Part, uint64_t Offset) {
          for (const mtrrmap::MapEntry &Entry : Part) {
            if (Entry.What == mtrrmap::MapEntry::Kind::Plain) {
              ASSERT_EQ(TypeAt(State, Offset + Entry.Begin), Entry.Type);
              ASSERT_EQ(TypeAt(State, Offset + Entry.End - 1), Entry.Type);
            } else if (Entry.What == mtrrmap::MapEntry::Kind::Repeat) {
              Check(Entry.Pattern, Offset + Entry.Begin);
              Check(Entry.Pattern, Offset + Entry.End - Entry.Period);
            }
          }
        };
    Check(Map, 0);
    // Allows 64 entries beyond the limit given to CompactMap.
    EXPECT_LE(Count(Map), 256u + 64) << "round " << Round;
  }
}

// Each pair's mask holds one bit, a hole everywhere else: every split of the address space has
// two different halves down to 4 KiB, 2^pairs blocks in all, yet few of distinct content. The map
// is exact; built block by block it took minutes at 24 pairs and would not end at 40.
TEST(MtrrMapCompact, ManyPairsWithHolesAreMappedExactly) {
  for (const auto &[Pairs, AddressBits] : {std::pair<size_t, unsigned>{24, 36}, {40, 52}}) {
    MtrrState State = Enabled(0);
    State.AddressBits = AddressBits;
    // The low byte gives the pair count; bit 8 (FIX) is clear for 24 and 40, so the fixed ranges
    // do not apply and the variable ranges decide from 0.
    State.Cap = Pairs;
    State.PhysBase.assign(Pairs, 0);
    State.PhysMask.assign(Pairs, 0);
    for (size_t N = 0; N < Pairs; ++N) {
      // Pair N holds the bit AddressBits - 1 - N in both base and mask, so it matches every
      // address with that bit set; at 36 bits, pair 0 takes bit 35 and pair 23 takes bit 12.
      const uint64_t Bit = 1ull << (AddressBits - 1 - N);
      State.PhysBase[N] = Bit | 6;
      State.PhysMask[N] = Bit | kValid;
    }
    // Both cases leave 12 bits below the lowest mask bit, so Unmatched is 4 KiB, and only [0, 4
    // KiB) takes the UC default.
    const uint64_t Unmatched = 1ull << (AddressBits - Pairs);  // below the lowest bit any mask holds
    EXPECT_EQ(mtrrmap::Expand(mtrrmap::CompactMap(State), 10),
              (std::vector<Interval>{{0, Unmatched, UC}, {Unmatched, 1ull << AddressBits, WB}}))
        << Pairs << " pairs";
  }
}

// AMD: with SYSCFG's MtrrTom2En, [4 GiB, TOM2) is WB where no variable range matches; a range
// that matches still decides, and TOM2's edges need not be aligned to any power of two.
TEST(MtrrMapTom2, WriteBackFromFourGibibytesToTom2WhereNoRangeMatches) {
  MtrrState State;
  // E without FE and a UC default, on a 40-bit processor.
  State.DefType = 0x800;
  State.AddressBits = 40;
  State.PhysBase[0] = 6;
  // Mask bits 31-39 make pair 0 a 2 GiB WB range at 0; pair 1's bits 30-39 make it 1 GiB at 5 GiB.
  State.PhysMask[0] = 0xFF'8000'0800;
  State.PhysBase[1] = 5 * GiB;  // UC at 5 GiB, inside TOM2
  State.PhysMask[1] = 0xFF'C000'0800;
  State.Tom2 = 9 * GiB + 0x7FFFFF;  // bits below 8 MiB are not part of TOP_MEM2
  // TOM2 reads as 9 GiB, so WB fills [4, 5) and [6, 9) GiB on each side of the UC pair, and the UC
  // default holds above.
  EXPECT_EQ(EffectiveMap(State), (std::vector<Interval>{{0, 2 * GiB, WB},
                                                        {2 * GiB, 4 * GiB, UC},
                                                        {4 * GiB, 5 * GiB, WB},
                                                        {5 * GiB, 5 * GiB + GiB, UC},
                                                        {6 * GiB, 9 * GiB, WB},
                                                        {9 * GiB, 1ull << 40, UC}}));
  EXPECT_EQ(TypeAt(State, 9 * GiB - 1), WB);
  EXPECT_EQ(TypeAt(State, 9 * GiB), UC);
  State.Tom2 = 3 * GiB;
  EXPECT_EQ(TypeAt(State, 5 * GiB - 1), UC) << "TOM2 below 4 GiB governs nothing";
  State.Tom2 = 9 * GiB;
  State.DefType = 0;
  EXPECT_EQ(TypeAt(State, 4 * GiB), UC) << "MTRRs off: all memory UC, TOM2 too";
}

TEST(MtrrMapSizes, ExactAndReadAtAGlance) {
  // Whole or half units stand alone; otherwise a size is a unit multiple plus or minus remainders.
  // E.g. 268431872 MiB is 256 TiB (268435456 MiB) less 3584 MiB, shown as 3.5 GiB.
  const std::pair<uint64_t, const char *> Cases[] = {
      {0, "0 bytes"},
      {100, "100 bytes"},
      {640 * KiB, "640 KiB"},
      {1536 * MiB, "1.5 GiB"},
      {3199 * MiB, "3 GiB + 127 MiB"},
      {65535 * MiB, "64 GiB - 1 MiB"},
      {62914496 * KiB, "60 GiB - 64 KiB"},
      {268431872 * MiB, "256 TiB - 3.5 GiB"},
      {(1ull << 48) - 4 * GiB - MiB - 4 * KiB, "256 TiB - 4 GiB - 1 MiB - 4 KiB"},
      {2 * KiB + 5, "2 KiB + 5 bytes"},
      {1ull << 52, "4 PiB"},
      {(1ull << 52) - 4 * KiB, "4 PiB - 4 KiB"},
  };
  for (const auto &[Bytes, Text] : Cases) EXPECT_EQ(mtrrmap::HumanSize(Bytes), Text) << Bytes;
}

TEST(MtrrMapWidth, ReadsAddressBitsUpToTheGivenWidth) {
  // 64 GiB of WB at 128 GiB on a 40-bit processor: at 36 bits both registers lose their high bits.
  MtrrState State = Enabled(0);
  State.AddressBits = 40;
  // Base 0x20'0000'0000 is 128 GiB, and mask bits 36-39 give 64 GiB; both use bits that a 36-bit
  // width drops.
  State.PhysBase[0] = 0x20'0000'0006;
  State.PhysMask[0] = 0xF0'0000'0800;
  EXPECT_EQ(EffectiveMap(State),
            (std::vector<Interval>{{0, 128 * GiB, UC}, {128 * GiB, 192 * GiB, WB}, {192 * GiB, 1024 * GiB, UC}}));
  EXPECT_TRUE(mtrrmap::CheckState(State).empty());
  State.AddressBits = 36;
  const auto Warnings = mtrrmap::CheckState(State);
  ASSERT_FALSE(Warnings.empty());
  EXPECT_NE(Warnings[0].Message.find("above the 36-bit physical address width"), std::string::npos) << Warnings[0].Message;
}

TEST(MtrrMapCapabilities, MorePairsAndNoFixedRanges) {
  MtrrState State = Enabled(0);
  // The low byte 0x0A gives ten pairs, bit 10 WC support, and bit 8 (FIX) is clear.
  State.Cap = 0x40A;  // ten pairs, WC, no fixed ranges
  // The pair vectors must grow before pair 9 can be written.
  State.PhysBase.resize(10);
  State.PhysMask.resize(10);
  SetPair(State, 9, 0, 2 * GiB, 6);
  // With FIX clear, these WP fields must not decide anything below 1 MiB, even though FE is set.
  State.Fixed.fill(0x0505050505050505);
  EXPECT_EQ(TypeAt(State, 0), WB) << "FE without FIX in IA32_MTRRCAP: the variable ranges reach down to 0";
  EXPECT_EQ(EffectiveMap(State), (std::vector<Interval>{{0, 2 * GiB, WB}, {2 * GiB, mtrrmap::kAddressLimit, UC}}));
  const auto Warnings = mtrrmap::CheckState(State);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].What, mtrrmap::StateWarning::Kind::Unsupported);
}

TEST(MtrrMapWarnings, NameWhatIsWrongAndWhere) {
  using Kind = mtrrmap::StateWarning::Kind;
  struct Case {
    const char *Name;
    std::function<void(MtrrState &)> Change;
    Kind Expected;
    const char *Mentions;
  };
  // Adding 1 MiB to pair 1's base leaves the range read from the masked base, [1 GiB, 1 GiB + 4
  // MiB). Clearing bit 33 splits that range into two 4 MiB blocks 8 GiB apart. The fixed case
  // gives 0x259's top field, the 16 KiB at 0xBC000, reserved type 3.
  const Case Cases[] = {
      {"MTRRs switched off", [](MtrrState &S) { S.DefType &= ~0x800ull; }, Kind::MtrrsDisabled,
       "the MTRRs are switched off (E clear): all memory is UC"},
      {"reserved bits in DEF_TYPE", [](MtrrState &S) { S.DefType |= 0x300; }, Kind::ReservedBits, "bits 8-9"},
      {"reserved bits in a PhysBase", [](MtrrState &S) { S.PhysBase[1] |= 0x100; }, Kind::ReservedBits,
       "IA32_MTRR_PHYSBASE1"},
      {"a reserved default type", [](MtrrState &S) { S.DefType = kEnabled | 2; }, Kind::InvalidType, "type 2"},
      {"a reserved pair type", [](MtrrState &S) { S.PhysBase[1] = (S.PhysBase[1] & ~0xFFull) | 7; }, Kind::InvalidType,
       "pair 1"},
      {"WC without WC in MTRRCAP", [](MtrrState &S) {
         // Eight pairs and FIX, but no WC support (bit 10 clear).
         S.Cap = 0x108;
         S.PhysBase[0] &= ~0xFFull;  // UC over the WC, so that the overlap is defined
         S.PhysBase[1] = (S.PhysBase[1] & ~0xFFull) | 1;
       },
       Kind::InvalidType, "no WC"},
      {"a fixed sub-range", [](MtrrState &S) { S.Fixed[2] = 0x0300000000000000; }, Kind::InvalidType,
       "IA32_MTRR_FIX16K_A0000: sub-ranges with no memory type: [0x0000bc000, 0x0000c0000) 16 KiB type 3"},
      {"WC over WB", [](MtrrState &S) { S.PhysBase[1] = (S.PhysBase[1] & ~0xFFull) | 1; }, Kind::UndefinedOverlap,
       "pairs 0 and 1 (WB and WC) overlap on [0x040000000, 0x040400000) 4 MiB"},
      {"base not a multiple of the size", [](MtrrState &S) { S.PhysBase[1] += 0x100000; }, Kind::BaseNotMultipleOfSize,
       "the range is [0x040000000, 0x040400000) 4 MiB"},
      {"a mask with holes", [](MtrrState &S) { S.PhysMask[1] &= ~(1ull << 33); }, Kind::MaskWithHoles,
       "2 blocks of 4 MiB, the first [0x040000000, 0x040400000)"},
  };
  for (const Case &C : Cases) {
    MtrrState State = Enabled(0);
    SetPair(State, 0, 0, 2 * GiB, 6);
    SetPair(State, 1, 1 * GiB, 4 * MiB, 6);
    // The unchanged state draws no warning, so any warning after the change comes from that change
    // alone.
    ASSERT_TRUE(mtrrmap::CheckState(State).empty());
    C.Change(State);
    const auto Warnings = mtrrmap::CheckState(State);
    // When there are two or more warnings, the second one's message is printed.
    ASSERT_EQ(Warnings.size(), 1u) << C.Name << ": " << (Warnings.size() < 2 ? "" : Warnings[1].Message);
    EXPECT_EQ(Warnings[0].What, C.Expected) << C.Name;
    EXPECT_NE(Warnings[0].Message.find(C.Mentions), std::string::npos) << C.Name << ": " << Warnings[0].Message;
  }
}

}  // namespace
