// The variable-range path of SetMemoryCacheType: exact-match reuse, the 1 MiB widening, the
// single, additive and subtractive layouts, pair occupancy and the all-or-nothing errors.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "MtrrProgramming.h"
#include "MtrrTestSupport.h"

using sim::Rdmsr;
using sim::Wrmsr;

namespace {

// The fixture's reset, ResetProcessor(Cpu, 0), leaves IA32_MTRR_DEF_TYPE at this value. The clear
// test below reads back 0xC06 after ResetProcessor(Cpu, 6), so the requested default type lands in
// the low byte beside the two enable bits.
constexpr uint64_t kDefTypeUc = 0xC00;  // E, FE, default UC

// A valid range of Size at Base with Type, written straight into pair Pair.
void PresetPair(sim::SimulatedCpu &Cpu, uint32_t Pair, uint64_t Base, uint64_t Size, uint64_t Type) {
  // The base MSR carries the type in its low bits. Base must be a multiple of Size for the pair to
  // cover exactly [Base, Base + Size).
  Cpu.SetMsr(Pair, Base | Type);
  // The mask keeps address bits 12 to 35 from the size upward and sets the valid bit 11. For Size
  // = 1 GiB, ~0x3FFF'FFFF & 0xF'FFFF'F000 is 0xF'C000'0000, and with 0x800 it gives 0xF'C000'0800,
  // the Mask1G used below. Size must be a power of two.
  Cpu.SetMsr(Pair + 1, (~(Size - 1) & 0xFFFFFF000ull) | 0x800);
}

// The two writes of one variable range.
Trace Range(uint32_t Pair, uint64_t PhysBase, uint64_t PhysMask) {
  // Base before mask is the order a layout writes each pair in. The expected base value already
  // holds the type in its low bits.
  return {Wrmsr(Pair, PhysBase), Wrmsr(Pair + 1, PhysMask)};
}

// Counts the writes that open a change bracket. Such a write goes to IA32_MTRR_DEF_TYPE (0x2FF)
// with E and FE (bits 11 and 10) both clear, which switches the MTRRs off.
size_t BracketsOpened(const Trace &Events) {
  size_t Count = 0;
  for (const sim::CpuEvent &Event : Events) Count += Event.Op == sim::CpuOp::WriteMsr && Event.Index == 0x2FF && (Event.Value & 0xC00) == 0;
  return Count;
}

class VariableRange : public SimulatedCpuTest {
 protected:
  // Every test starts from a reset processor with UC as the default type and, as the mask reads in
  // the typical-request trace show, no valid pair.
  void SetUp() override { ResetProcessor(Cpu, 0); }
  // Only base, length and type vary in these tests. The first two arguments are always null.
  EFI_STATUS Set(uint64_t Base, uint64_t Length, MEMORY_CACHE_TYPE Type) {
    return SetMemoryCacheType(nullptr, nullptr, Base, Length, Type);
  }
};

// Status is what SetMemoryCacheType must return. Writes is empty for every refused request, and
// the loop then also demands that no bracket was opened.
struct LayoutCase {
  const char *Name;
  uint64_t Base;
  uint64_t Length;
  MEMORY_CACHE_TYPE Type;
  EFI_STATUS Status;
  Trace Writes;  // one range per pair of writes, each in a bracket of its own
};

TEST_F(VariableRange, LayoutsOnAResetProcessor) {
  // The 2 GiB - 15 MiB case traced: the base 1 MiB is widened to 0, so [0, 2 GiB - 15 MiB) is
  // wanted. A 4 GiB WB cover at 0 is then cut by UC pieces of 1, 2, 4 and 8 MiB from 0x7F10'0000
  // upward, plus 2 GiB from 0x8000'0000. Together these remove the top 2 GiB + 15 MiB of the
  // cover.
  const LayoutCase Cases[] = {
      {"power of two: one range", 4 * GiB, 4 * GiB, 6, EFI_SUCCESS, Range(0x200, 0x1'0000'0006, 0xF'0000'0800)},
      {"3 GiB at 0: two set bits against one plus two, additive", 0, 3 * GiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0x6, 0xF'8000'0800), Range(0x202, 0x8000'0006, 0xF'C000'0800)})},
      {"60 KiB: four set bits against one plus two, subtractive with a 128 KiB cover", 1 * GiB, 60 * KiB, 6,
       EFI_SUCCESS,
       Concat({Range(0x200, 0x4000'0006, 0xF'FFFE'0800),
               // the remainder, smallest piece first from the end of the request
               Range(0x202, 0x4000'F000, 0xF'FFFF'F800), Range(0x204, 0x4001'0000, 0xF'FFFF'0800)})},
      {"28 KiB: three set bits against one plus two is a tie, additive", 1 * GiB, 28 * KiB, 5, EFI_SUCCESS,
       Concat({Range(0x200, 0x4000'0005, 0xF'FFFF'C800), Range(0x202, 0x4000'4005, 0xF'FFFF'E800),
               Range(0x204, 0x4000'6005, 0xF'FFFF'F800)})},
      {"1 MiB base widened to 0: 2 GiB - 15 MiB, subtractive with a 4 GiB cover and five UC pieces", 1 * MiB,
       2 * GiB - 16 * MiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0x6, 0xF'0000'0800), Range(0x202, 0x7F10'0000, 0xF'FFF0'0800),
               Range(0x204, 0x7F20'0000, 0xF'FFE0'0800), Range(0x206, 0x7F40'0000, 0xF'FFC0'0800),
               Range(0x208, 0x7F80'0000, 0xF'FF80'0800), Range(0x20A, 0x8000'0000, 0xF'8000'0800)})},
      {"1 MiB base widened to exactly 2 GiB", 1 * MiB, 2 * GiB - 1 * MiB, 6, EFI_SUCCESS,
       Range(0x200, 0x6, 0xF'8000'0800)},
      {"1 MiB base widened to the whole 36-bit space", 1 * MiB, 64 * GiB - 1 * MiB, 6, EFI_SUCCESS,
       Range(0x200, 0x6, 0x800)},
      {"a single range at a multiple of its size, up to 2^36", 56 * GiB, 8 * GiB, 6, EFI_SUCCESS,
       Range(0x200, 0xE'0000'0006, 0xE'0000'0800)},
      {"from below 1 MiB to above it, aligned: variable as a whole", 0x80000, 768 * KiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0x8'0006, 0xF'FFF8'0800), Range(0x202, 0x10'0006, 0xF'FFFC'0800)})},
      {"an additive layout from a multiple of its largest range", 2 * GiB, 3 * GiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0x8000'0006, 0xF'8000'0800), Range(0x202, 0x1'0000'0006, 0xF'C000'0800)})},
      {"an aligned subtractive cover ends by 2^36: 56 GiB + 4 GiB - 4 KiB", 56 * GiB, 4 * GiB - 4 * KiB, 6,
       EFI_SUCCESS,
       Concat({Range(0x200, 0xE'0000'0006, 0xE'0000'0800), Range(0x202, 0xE'FFFF'F000, 0xF'FFFF'F800),
               Range(0x204, 0xF'0000'0000, 0xF'0000'0800)})},
      {"31 GiB: the 64 GiB cover is beyond the mask, so additive", 0, 31 * GiB, 4, EFI_SUCCESS,
       Concat({Range(0x200, 0x4, 0xC'0000'0800), Range(0x202, 0x4'0000'0004, 0xE'0000'0800),
               Range(0x204, 0x6'0000'0004, 0xF'0000'0800), Range(0x206, 0x7'0000'0004, 0xF'8000'0800),
               Range(0x208, 0x7'8000'0004, 0xF'C000'0800)})},
      {"eight additive ranges (alternate bits) fill every pair", 1 * GiB, 0x555'5000, 1, EFI_SUCCESS, [] {
         Trace Writes;
         uint64_t Base = 1 * GiB;
         for (uint32_t N = 0; N < 8; ++N) {
           // The sizes are 64 MiB, 16 MiB, 4 MiB and so on down to 4 KiB: the set bits 26, 24,
           // ..., 12 of 0x555'5000, largest first.
           const uint64_t Size = 0x400'0000ull >> (2 * N);
           // Type 1 (WC) goes in the base, and the mask uses the same formula as PresetPair.
           Writes = Concat({Writes, Range(0x200 + 2 * N, Base | 1, (~(Size - 1) & 0xF'FFFF'F000) | 0x800)});
           // Each range starts where the previous one ended. Since the sizes shrink, each base is
           // a multiple of its own size.
           Base += Size;
         }
         return Writes;
       }()},
      {"an additive range at 64 GiB would wrap onto 0", 56 * GiB, 12 * GiB, 6, EFI_INVALID_PARAMETER, {}},
      {"widened 1 MiB + 64 GiB - 4 KiB: the second range would start at 64 GiB", 1 * MiB, 64 * GiB - 4 * KiB, 6,
       EFI_INVALID_PARAMETER, {}},
      // A range governs what it is meant to only from a multiple of its size: where the first range
      // of a layout would not start on one, the request is tiled with the fewest naturally aligned
      // blocks, in increasing address order.
      {"from any base: 60 GiB + 8 GiB would end past 2^36 ([60 GiB, 64 GiB), [64 GiB, 68 GiB))", 60 * GiB,
       8 * GiB, 6, EFI_INVALID_PARAMETER, {}},
      {"from any base: 128 KiB at 0xF0000 in two 64 KiB blocks", 0xF0000, 128 * KiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0xF0006, 0xF'FFFF'0800), Range(0x202, 0x10'0006, 0xF'FFFF'0800)})},
      {"from any base: 3 GiB + 2 GiB in two 1 GiB blocks", 3 * GiB, 2 * GiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0xC000'0006, 0xF'C000'0800), Range(0x202, 0x1'0000'0006, 0xF'C000'0800)})},
      {"from any base: 1 GiB + 3 GiB as [1 GiB, 2 GiB), [2 GiB, 4 GiB)", 1 * GiB, 3 * GiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0x4000'0006, 0xF'C000'0800), Range(0x202, 0x8000'0006, 0xF'8000'0800)})},
      {"from any base: 4 GiB + 14 GiB as [4 GiB, 8 GiB), [8 GiB, 16 GiB), [16 GiB, 18 GiB)", 4 * GiB, 14 * GiB, 6,
       EFI_SUCCESS,
       Concat({Range(0x200, 0x1'0000'0006, 0xF'0000'0800), Range(0x202, 0x2'0000'0006, 0xE'0000'0800),
               Range(0x204, 0x4'0000'0006, 0xF'8000'0800)})},
      {"from any base: 60 KiB at 1 GiB + 64 KiB, where the subtractive cover would be misaligned",
       1 * GiB + 64 * KiB, 60 * KiB, 6, EFI_SUCCESS,
       Concat({Range(0x200, 0x4001'0006, 0xF'FFFF'8800), Range(0x202, 0x4001'8006, 0xF'FFFF'C800),
               Range(0x204, 0x4001'C006, 0xF'FFFF'E800), Range(0x206, 0x4001'E006, 0xF'FFFF'F800)})},
      {"twelve ranges (21 GiB of alternate bits) need more than eight pairs", 0, 0x5'5555'5000, 6, EFI_LOAD_ERROR, {}},
      {"eleven additive ranges (subtractive would need thirteen) need more than eight pairs", 0, 0x1'5555'5000, 6,
       EFI_LOAD_ERROR, {}},
  };
  for (const LayoutCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case needs its own reset, because SetUp runs once for the whole table. Pairs left valid
    // by an earlier case would change which pairs a later case takes.
    ResetProcessor(Cpu, 0);
    EXPECT_EQ(Set(C.Base, C.Length, C.Type), C.Status);
    EXPECT_TRUE(TracesMatch(RangeWrites(Cpu.Trace()), C.Writes));
    // There is one bracket per range, so a refused request, which writes nothing, must open no
    // bracket either. A refusal has to be decided before any change starts.
    EXPECT_EQ(BracketsOpened(Cpu.Trace()), C.Writes.size() / 2);
    EXPECT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
  }
}

// The whole trace of the typical request: one walk over the pairs, then one bracket per range in
// the free pairs that walk found, with no read in between.
TEST_F(VariableRange, TypicalRequestReadsThenWritesEachRangeInItsOwnBracket) {
  EXPECT_EQ(Set(0, 3 * GiB, 6), EFI_SUCCESS);
  // The width and capability reads come first, before any pair is looked at.
  Trace Expected = Concat({WidthReads(), CapabilityReads()});
  // The walk reads the mask of each of the eight pairs. On a reset processor every mask is 0,
  // which is invalid, so no base is read; in the clear test a valid mask is followed by a read of
  // its base.
  for (uint32_t Mask = 0x201; Mask <= 0x20F; Mask += 2) Expected.push_back(Rdmsr(Mask, 0));
  // Each range is written in a Bracket of its own, given the IA32_MTRR_DEF_TYPE value 0xC00 of
  // this reset processor.
  Expected = Concat({Expected,
                     Bracket(kDefTypeUc, Range(0x200, 0x6, 0xF'8000'0800)),
                     Bracket(kDefTypeUc, Range(0x202, 0x8000'0006, 0xF'C000'0800))});
  EXPECT_TRUE(TracesMatch(Cpu.Trace(), Expected));
}

struct OccupancyCase {
  const char *Name;
  std::vector<uint32_t> Occupied;  // pairs holding an unrelated valid range
  uint64_t Base;
  uint64_t Length;
  EFI_STATUS Status;
  Trace Writes;
};

TEST_F(VariableRange, TakesFreePairsUpwardAndNeverOverwritesAValidOne) {
  // The order of checks this table shows: a range past 2^36 gives EFI_INVALID_PARAMETER, and an
  // undefined overlap gives EFI_ACCESS_DENIED, even with no free pair. A lack of pairs alone gives
  // EFI_LOAD_ERROR. In the scattered case the 60 KiB subtractive layout needs three pairs, but
  // only 0x202 and 0x206 are free.
  const OccupancyCase Cases[] = {
      {"first pair taken", {0x200}, 0, 3 * GiB, EFI_SUCCESS,
       Concat({Range(0x202, 0x6, 0xF'8000'0800), Range(0x204, 0x8000'0006, 0xF'C000'0800)})},
      {"a valid pair after the first free one is skipped", {0x202}, 0, 3 * GiB, EFI_SUCCESS,
       Concat({Range(0x200, 0x6, 0xF'8000'0800), Range(0x204, 0x8000'0006, 0xF'C000'0800)})},
      {"the last two pairs are enough", {0x200, 0x202, 0x204, 0x206, 0x208, 0x20A}, 0, 3 * GiB, EFI_SUCCESS,
       Concat({Range(0x20C, 0x6, 0xF'8000'0800), Range(0x20E, 0x8000'0006, 0xF'C000'0800)})},
      {"one free pair for two ranges", {0x200, 0x202, 0x204, 0x206, 0x208, 0x20A, 0x20C}, 0, 3 * GiB,
       EFI_LOAD_ERROR, {}},
      {"free pairs scattered but too few for a subtractive layout", {0x200, 0x204, 0x208, 0x20A, 0x20C, 0x20E},
       1 * GiB, 60 * KiB, EFI_LOAD_ERROR, {}},
      {"all eight valid", {0x200, 0x202, 0x204, 0x206, 0x208, 0x20A, 0x20C, 0x20E}, 0, 4 * GiB, EFI_LOAD_ERROR, {}},
      {"the wrap check comes before the pair count", {0x200, 0x202, 0x204, 0x206, 0x208, 0x20A, 0x20C}, 56 * GiB,
       12 * GiB, EFI_INVALID_PARAMETER, {}},
      {"past 2^36 with every pair valid", {0x200, 0x202, 0x204, 0x206, 0x208, 0x20A, 0x20C, 0x20E}, 56 * GiB,
       12 * GiB, EFI_INVALID_PARAMETER, {}},
      {"from any base with every pair valid", {0x200, 0x202, 0x204, 0x206, 0x208, 0x20A, 0x20C, 0x20E}, 3 * GiB,
       2 * GiB, EFI_LOAD_ERROR, {}},
      {"an undefined overlap comes before the pair count", {0x200, 0x202, 0x204, 0x206, 0x208, 0x20A, 0x20C, 0x20E},
       32 * GiB, 2 * GiB, EFI_ACCESS_DENIED, {}},
  };
  for (const OccupancyCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetProcessor(Cpu, 0);
    // The presets go from 32 GiB upward, 1 GiB each. That keeps them away from every request here
    // except the last, whose [32 GiB, 34 GiB) meets the first two.
    uint64_t Elsewhere = 32 * GiB;
    for (uint32_t Pair : C.Occupied) {
      PresetPair(Cpu, Pair, Elsewhere, 1 * GiB, 5);  // WP: WB over it is undefined
      Elsewhere += 1 * GiB;
    }
    // Every request in this table is WB (6).
    EXPECT_EQ(Set(C.Base, C.Length, 6), C.Status);
    EXPECT_TRUE(TracesMatch(RangeWrites(Cpu.Trace()), C.Writes));
    EXPECT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
    // Whether the request succeeded or was refused, each preset pair's base MSR must still hold
    // its address and the WP type. The masks are not checked here.
    Elsewhere = 32 * GiB;
    for (uint32_t Pair : C.Occupied) {
      EXPECT_EQ(Cpu.Msr(Pair), Elsewhere | 5) << std::hex << Pair;
      Elsewhere += 1 * GiB;
    }
  }
}

struct ExactCase {
  const char *Name;
  uint64_t DefaultType;
  uint32_t Pair;           // the preset pair...
  uint64_t PairBase;       // ...holding [PairBase, PairBase + PairSize)
  uint64_t PairSize;
  uint64_t PairType;
  uint64_t Base;           // the request
  uint64_t Length;
  MEMORY_CACHE_TYPE Type;
  Trace Writes;
  size_t Brackets;
};

TEST_F(VariableRange, ReusesAnExactlyMatchingPair) {
  // Matching uses the request as given, before the 1 MiB widening. So [1 MiB, 2 MiB) matches a
  // pair at 1 MiB, but against a 2 MiB pair at 0 (what widening would produce) it is laid out
  // again into the next free pair, 0x202. A match needs base and mask both equal. Reprogramming a
  // matched pair costs one bracket; clearing it to the default type costs none.
  const ExactCase Cases[] = {
      {"same type: nothing written", 0, 0x204, 2 * GiB, 2 * GiB, 6, 2 * GiB, 2 * GiB, 6, {}, 0},
      {"another type: reprogrammed in place", 0, 0x204, 2 * GiB, 2 * GiB, 6, 2 * GiB, 2 * GiB, 4,
       Range(0x204, 0x8000'0004, 0xF'8000'0800), 1},
      {"the default type: the pair is cleared without a bracket", 6, 0x204, 2 * GiB, 2 * GiB, 0, 2 * GiB, 2 * GiB, 6,
       {Wrmsr(0x205, 0), Wrmsr(0x204, 0)}, 0},
      {"the last pair, back to the default UC", 0, 0x20E, 4 * GiB, 4 * GiB, 6, 4 * GiB,
       4 * GiB, 0, {Wrmsr(0x20F, 0), Wrmsr(0x20E, 0)}, 0},
      {"a request at 1 MiB matches a pair at 1 MiB before widening", 0, 0x202, 1 * MiB, 1 * MiB, 6, 1 * MiB,
       1 * MiB, 5, Range(0x202, 0x10'0005, 0xF'FFF0'0800), 1},
      {"a request at 1 MiB does not match its widened pair at 0: laid out again", 0, 0x200, 0, 2 * MiB, 6,
       1 * MiB, 1 * MiB, 6, Range(0x202, 0x6, 0xF'FFE0'0800), 1},
      {"same mask, other base: no match", 0, 0x200, 2 * GiB, 2 * GiB, 6, 4 * GiB, 2 * GiB, 0,
       Range(0x202, 0x1'0000'0000, 0xF'8000'0800), 1},
      {"same base, other mask: no match", 0, 0x200, 2 * GiB, 2 * GiB, 6, 2 * GiB, 1 * GiB, 0,
       Range(0x202, 0x8000'0000, 0xF'C000'0800), 1},
  };
  for (const ExactCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The cases that clear a pair ask for the default type set here, so the pair is no longer
    // needed.
    ResetProcessor(Cpu, C.DefaultType);
    PresetPair(Cpu, C.Pair, C.PairBase, C.PairSize, C.PairType);
    EXPECT_EQ(Set(C.Base, C.Length, C.Type), EFI_SUCCESS);
    EXPECT_TRUE(TracesMatch(RangeWrites(Cpu.Trace()), C.Writes));
    EXPECT_EQ(BracketsOpened(Cpu.Trace()), C.Brackets);
    EXPECT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
  }
}

// The clear is the only write sequence outside a bracket; its trace, whole. The mask goes first:
// cleared base first, a 2 GiB pair would for a moment make [0, 2 GiB) uncacheable.
TEST_F(VariableRange, ClearOfAMatchingPairIsTwoPlainWritesMaskFirst) {
  ResetProcessor(Cpu, 6);
  // A valid pair before the match makes the walk's base reads visible in the trace.
  PresetPair(Cpu, 0x200, 0, 1 * GiB, 6);
  PresetPair(Cpu, 0x202, 2 * GiB, 2 * GiB, 0);
  // The duplicate at 0x206 is also UC.
  PresetPair(Cpu, 0x206, 2 * GiB, 2 * GiB, 0);  // a later duplicate: the first match wins
  EXPECT_EQ(Set(2 * GiB, 2 * GiB, 6), EFI_SUCCESS);
  // The walk reads each mask and then reads the base only when the mask's valid bit is set: 0x205
  // is 0, so 0x204 is not read. The walk goes on past the match at 0x202 to every pair.
  Trace Expected = Concat({WidthReads(), CapabilityReads(),
                           {Rdmsr(0x201, 0xF'C000'0800), Rdmsr(0x200, 0x6), Rdmsr(0x203, 0xF'8000'0800),
                            Rdmsr(0x202, 0x8000'0000), Rdmsr(0x205, 0), Rdmsr(0x207, 0xF'8000'0800),
                            Rdmsr(0x206, 0x8000'0000)}});
  for (uint32_t Mask = 0x209; Mask <= 0x20F; Mask += 2) Expected.push_back(Rdmsr(Mask, 0));
  // IA32_MTRR_DEF_TYPE is read after the walk and before the clear. Its type 6 equals the request,
  // so the pair is cleared rather than retyped.
  Expected = Concat({Expected, {Rdmsr(0x2FF, 0xC06), Wrmsr(0x203, 0), Wrmsr(0x202, 0)}});
  EXPECT_TRUE(TracesMatch(Cpu.Trace(), Expected));
  // The duplicate at 0x206 keeps its mask.
  EXPECT_EQ(Cpu.Msr(0x207), 0xF'8000'0800u);
}

// Where two variable ranges overlap, the processor defines the type only when one is UC, both are
// the same, or they are WT and WB. A request that would leave another mixture at an address from
// 1 MiB on is refused with nothing written; what the processor defines is not.
struct OverlapCase {
  const char *Name;
  uint64_t DefaultType;
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>> Preset;  // pair, base, mask, type
  uint64_t Base;
  uint64_t Length;
  MEMORY_CACHE_TYPE Type;
  EFI_STATUS Status;
};

// These are valid masks for naturally aligned 2 GiB, 1 GiB and 4 GiB ranges, the same values
// PresetPair would compute.
constexpr uint64_t Mask2G = 0xF'8000'0800, Mask1G = 0xF'C000'0800, Mask4G = 0xF'0000'0800;

// A base of 3 GiB under Mask2G matches where (address & 0xF'8000'0000) == 0x8000'0000, that is [2
// GiB, 4 GiB). Retyping that exact pair WT therefore also retypes [2 GiB, 3 GiB), where pair 0x202
// is WP. The mask 0xF'7FFF'F800 leaves bit 31 out of the compare, so with base 0 it matches [0, 4
// KiB) and [2 GiB, 2 GiB + 4 KiB). A request over 2 GiB meets it; one over [1 GiB, 2 GiB) does
// not.
TEST_F(VariableRange, RefusesWhatWouldLeaveATypeUndefined) {
  // Both "dropping" cases ask for the default type WB over an exact pair, which clears that pair.
  // Clearing the UC pair over [2 GiB, 4 GiB) would leave WC and WT sharing [3 GiB, 3 GiB + 256
  // MiB). Clearing the WT pair instead leaves the WC range alone and removes an overlap that was
  // already there.
  const OverlapCase Cases[] = {
      {"WC over the WB of 0 + 3 GiB", 0, {{0x200, 0, Mask2G, 6}, {0x202, 2 * GiB, Mask1G, 6}}, 0, 3 * GiB, 1,
       EFI_ACCESS_DENIED},
      {"WC in the middle of WB [0, 4 GiB)", 0, {{0x200, 0, Mask4G, 6}}, 0xE000'0000, 256 * MiB, 1, EFI_ACCESS_DENIED},
      {"an exact pair retyped WC inside WB", 0, {{0x200, 0, Mask4G, 6}, {0x202, 2 * GiB, Mask2G, 6}}, 2 * GiB,
       2 * GiB, 1, EFI_ACCESS_DENIED},
      {"an exact pair of someone else's off its alignment governs below the request", 0,
       {{0x200, 3 * GiB, Mask2G, 6}, {0x202, 2 * GiB, Mask1G, 5}}, 3 * GiB, 2 * GiB, 4, EFI_ACCESS_DENIED},
      {"dropping a UC pair would uncover WC over WT", 6,
       {{0x200, 2 * GiB, Mask2G, 0}, {0x202, 3 * GiB, 0xF'F000'0800, 1}, {0x204, 3 * GiB, Mask1G, 4}}, 2 * GiB,
       2 * GiB, 6, EFI_ACCESS_DENIED},
      {"a pair with a hole in its mask meets the request through it", 0,
       {{0x200, 0, 0xF'7FFF'F800, 1}}, 2 * GiB, 1 * GiB, 6, EFI_ACCESS_DENIED},
      {"the same pair with a hole misses another request", 0, {{0x200, 0, 0xF'7FFF'F800, 1}}, 1 * GiB, 1 * GiB, 6,
       EFI_SUCCESS},
      {"WT over WB", 0, {{0x200, 0, Mask4G, 6}}, 0xE000'0000, 256 * MiB, 4, EFI_SUCCESS},
      {"WB over WT", 0, {{0x200, 0xE000'0000, 0xF'F000'0800, 4}}, 0, 4 * GiB, 6, EFI_SUCCESS},
      {"UC over WC", 0, {{0x200, 0, Mask4G, 1}}, 0xE000'0000, 256 * MiB, 0, EFI_SUCCESS},
      {"WC over UC", 0, {{0x200, 0, Mask4G, 0}}, 0xE000'0000, 256 * MiB, 1, EFI_SUCCESS},
      {"the same type", 0, {{0x200, 0, Mask4G, 5}}, 0xE000'0000, 256 * MiB, 5, EFI_SUCCESS},
      {"an overlap below 1 MiB, where the fixed ranges decide", 0, {{0x200, 0, 0xF'FFF8'0800, 1}}, 0, 2 * GiB, 6,
       EFI_SUCCESS},
      {"WC only in the subtractive remainder, made UC", 0, {{0x200, 1 * GiB + 64 * KiB, 0xF'FFFF'0800, 1}}, 1 * GiB,
       60 * KiB, 6, EFI_SUCCESS},
      {"dropping a pair that is not UC leaves WC alone", 6, {{0x200, 2 * GiB, Mask2G, 4}, {0x202, 3 * GiB, Mask1G, 1}},
       2 * GiB, 2 * GiB, 6, EFI_SUCCESS},
      // [0, 3 GiB) is what an exact pair for [2 GiB, 5 GiB) would govern, but no layout writes there.
      {"WC below a layout, in no page of it, with one free pair for two ranges", 0,
       {{0x200, 0, Mask1G, 1}, {0x202, 32 * GiB, Mask1G, 6}, {0x204, 33 * GiB, Mask1G, 6},
        {0x206, 34 * GiB, Mask1G, 6}, {0x208, 35 * GiB, Mask1G, 6}, {0x20A, 36 * GiB, Mask1G, 6},
        {0x20C, 37 * GiB, Mask1G, 6}},
       2 * GiB, 3 * GiB, 6, EFI_LOAD_ERROR},
      {"WC below a layout, in no page of it", 0, {{0x200, 0, Mask1G, 1}}, 2 * GiB, 3 * GiB, 6, EFI_SUCCESS},
  };
  for (const OverlapCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetProcessor(Cpu, C.DefaultType);
    // The type is ORed into the base here. So a Preset base is a plain address, and its mask is
    // written raw, holes included.
    for (const auto &[Pair, Base, Mask, Type] : C.Preset) {
      Cpu.SetMsr(Pair, Base | Type);
      Cpu.SetMsr(Pair + 1, Mask);
    }
    // From here on, the write check below sees nothing but Set's own accesses.
    Cpu.ClearTrace();
    EXPECT_EQ(Set(C.Base, C.Length, C.Type), C.Status);
    const std::vector<mtrrmap::Interval> After = mtrrmap::EffectiveMap(StateOf(Cpu));
    // A refusal must leave the pairs untouched: no range write at all, not just no bracket.
    if (C.Status != EFI_SUCCESS) {
      EXPECT_TRUE(RangeWrites(Cpu.Trace()).empty());
      continue;
    }
    // On success, no interval of the resulting map may be Undefined. A failure names the
    // interval's first address in hex.
    for (const mtrrmap::Interval &Range : After) {
      if (Range.Type == mtrrmap::MemoryType::Undefined) ADD_FAILURE() << std::hex << "undefined at 0x" << Range.Begin;
    }
  }
}

TEST_F(VariableRange, RepeatingANonPowerOfTwoRequestLaysItOutAgain) {
  EXPECT_EQ(Set(0, 3 * GiB, 6), EFI_SUCCESS);
  Cpu.ClearTrace();
  // No single pair holds [0, 3 GiB), so there is no exact match. The two ranges are written again
  // into the next free pairs, 0x204 and 0x206.
  EXPECT_EQ(Set(0, 3 * GiB, 6), EFI_SUCCESS);
  EXPECT_TRUE(TracesMatch(RangeWrites(Cpu.Trace()),
                          Concat({Range(0x204, 0x6, 0xF'8000'0800), Range(0x206, 0x8000'0006, 0xF'C000'0800)})));
}

TEST(PreferSubtractiveLayout, OnlyWhenItSavesAPair) {
  struct Case {
    const char *Name;
    uint64_t Length;
    bool Subtractive;
  };
  // Each name gives the number of set bits in the page count (the ranges an additive layout needs)
  // against the count it gives for a subtractive layout. The expectation is true only where the
  // first count is larger, so a tie (28 KiB) stays additive.
  const Case Cases[] = {
      {"2 GiB, a power of two: 1 against 1 + 2", 2 * GiB, false},
      {"3 GiB: 2 against 1 + 2", 3 * GiB, false},
      {"60 KiB: 4 against 1 + 2", 60 * KiB, true},
      {"28 KiB: 3 against 1 + 2", 28 * KiB, false},
      {"2 GiB - 15 MiB: 8 against 1 + 5", 2 * GiB - 15 * MiB, true},
      {"4 GiB - 4 KiB: 20 against 1 + 2", 4 * GiB - 4 * KiB, true},
      {"24 set bits against 1 + 2", 64 * GiB - 4 * KiB, true},
      {"widened, bit 36 set: 9 against 1 + 18", 64 * GiB + 1 * MiB - 4 * KiB, false},
  };
  // It counts in 4 KiB pages; the lengths above are written in bytes.
  for (const Case &C : Cases) {
    // The largest case, 64 GiB + 1 MiB - 4 KiB, is 0x100'00FF pages: nine set bits, and it still
    // fits in UINT32.
    EXPECT_EQ(PreferSubtractiveLayout(static_cast<UINT32>(C.Length >> 12)) != 0, C.Subtractive) << C.Name;
  }
}

}  // namespace
