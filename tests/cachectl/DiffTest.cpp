// Comparing two MTRR states: registers by name, memory by effective type.
#include <gtest/gtest.h>

#include "Diff.h"

namespace {

using mtrrmap::MemoryType;
using mtrrmap::TypeChange;

// Pair 0 makes [0, 2 GiB) WB. DEF_TYPE 0xC00 sets E and FE with a UC default. Every fixed range is
// left at zero, so the first MiB decodes as UC, and so does everything from 2 GiB up.
mtrrmap::MtrrState TwoGiBWriteBack() {
  mtrrmap::MtrrState State;
  State.DefType = 0xC00;
  State.PhysBase[0] = 0x6;
  // The mask bits 0xF80000000 plus the valid bit 0x800 make pair 0 match [0, 2 GiB) within a
  // 36-bit width.
  State.PhysMask[0] = 0xF80000800;
  State.Cr0 = 0x11;
  return State;
}

TEST(CompareStates, NamesTheRegistersAndTheMemoryThatDiffer) {
  const mtrrmap::MtrrState A = TwoGiBWriteBack();
  mtrrmap::MtrrState B = A;
  B.PhysBase[1] = 0x40000000;  // [1 GiB, 1.5 GiB) UC inside A's WB
  // Mask 0xFE0000000 matches 512 MiB from base 1 GiB. UC beats pair 0's WB where both match, so A
  // and B differ only over [1 GiB, 1.5 GiB).
  B.PhysMask[1] = 0xFE0000800;
  B.Fixed[0] = 0x0606060606060606;  // [0, 512 KiB) WB
  B.Fixed[10] = 0x0100000000000000;  // [0xFF000, 1 MiB) WC
  B.Cr0 = 0x60000011;

  // Registers are expected in the order listed, with CR0 last. Memory changes are expected sorted
  // by start address, with Old taken from A and New from B.
  const cachectl::StateDifference Difference = cachectl::CompareStates(A, B);
  std::vector<std::string> Names;
  for (const cachectl::RegisterDifference &Register : Difference.Registers) Names.push_back(Register.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"IA32_MTRR_PHYSBASE1", "IA32_MTRR_PHYSMASK1", "IA32_MTRR_FIX64K_00000",
                                             "IA32_MTRR_FIX4K_F8000", "CR0"}));
  EXPECT_EQ(Difference.Ranges, (std::vector<TypeChange>{
                                   {0, 0x80000, MemoryType::Uncacheable, MemoryType::WriteBack},
                                   {0xFF000, 0x100000, MemoryType::Uncacheable, MemoryType::WriteCombining},
                                   {0x40000000, 0x60000000, MemoryType::WriteBack, MemoryType::Uncacheable},
                               }));
  const std::string Text = cachectl::FormatDifference("a.json", "b.json", Difference);
  EXPECT_NE(Text.find("[0x040000000, 0x060000000) 512 MiB  A WB        B UC"), std::string::npos) << Text;
  const nlohmann::json Json = cachectl::DifferenceToJson("a.json", "b.json", Difference);
  EXPECT_EQ(Json["ranges"][2]["b"], (nlohmann::json{{"type", 0}, {"type_name", "UC"}}));
  // CR0 is not an MSR, so its JSON entry carries a null msr.
  EXPECT_EQ(Json["registers"][4]["msr"], nullptr);
}

TEST(CompareStates, EqualStatesAndEqualMapsFromOtherRegisters) {
  EXPECT_TRUE(cachectl::CompareStates(TwoGiBWriteBack(), TwoGiBWriteBack()).Same());
  // The same map written as two 1 GiB ranges: registers differ, memory does not.
  mtrrmap::MtrrState Split = TwoGiBWriteBack();
  // Mask 0xFC0000000 shrinks pair 0 to [0, 1 GiB), and pair 1 adds [1 GiB, 2 GiB) WB. Three
  // registers change, yet every address keeps its type.
  Split.PhysMask[0] = 0xFC0000800;
  Split.PhysBase[1] = 0x40000006;
  Split.PhysMask[1] = 0xFC0000800;
  const cachectl::StateDifference Difference = cachectl::CompareStates(TwoGiBWriteBack(), Split);
  EXPECT_EQ(Difference.Registers.size(), 3u);
  EXPECT_TRUE(Difference.Ranges.empty());
}

// Pair 9 ([2 GiB, 4 GiB) UC) on a processor with 10 pairs; the other processor has 8.
mtrrmap::MtrrState TenPairs() {
  mtrrmap::MtrrState State = TwoGiBWriteBack();
  // 0xC06 makes the default WB, so only pair 9 below decides [2 GiB, 4 GiB). Pair 9 has base
  // 0x80000000, type UC and a 2 GiB mask.
  State.DefType = 0xC06;
  // Growing to 10 pairs adds pairs 8 and 9. Pair 8 stays zero.
  State.PhysBase.resize(10);
  State.PhysMask.resize(10);
  State.PhysBase[9] = 0x80000000;
  State.PhysMask[9] = 0xF80000800;
  return State;
}

mtrrmap::MtrrState EightPairs() {
  mtrrmap::MtrrState State = TwoGiBWriteBack();
  State.DefType = 0xC06;
  return State;
}

// Pairs 0 and 1 with holed masks: a 4 KiB UC page every 8 KiB over WB, millions of times.
mtrrmap::MtrrState Holes(bool Swapped) {
  mtrrmap::MtrrState State;
  State.DefType = 0xC06;
  State.PhysBase[Swapped ? 1 : 0] = 0x1000;
  // Mask 0x1800 compares only address bit 12 against base 0x1000. The UC pair therefore matches
  // each 4 KiB page with bit 12 set, and UC beats the WB of the other pair.
  State.PhysMask[Swapped ? 1 : 0] = 0x000001800;
  State.PhysBase[Swapped ? 0 : 1] = 0x6;
  State.PhysMask[Swapped ? 0 : 1] = 0xF80000800;
  return State;
}

TEST(CompareStates, MissingPairsAreAbsentAndTheVerdictDoesNotDependOnTheOrder) {
  const cachectl::StateDifference Difference = cachectl::CompareStates(TenPairs(), EightPairs());
  // Pair 8 holds zeros on one processor and does not exist on the other: a difference of
  // registers, not of memory.
  ASSERT_EQ(Difference.Registers.size(), 4u);
  EXPECT_EQ(Difference.Registers[0].Name, "IA32_MTRR_PHYSBASE8");
  // Pair 8 exists as zeros in A and is absent in B, so A holds 0 while B is empty.
  EXPECT_EQ(Difference.Registers[0].A, 0u);
  EXPECT_EQ(Difference.Registers[2].Name, "IA32_MTRR_PHYSBASE9");
  EXPECT_EQ(Difference.Registers[2].A, 0x80000000u);
  EXPECT_EQ(Difference.Registers[2].B, std::nullopt);
  EXPECT_EQ(Difference.Ranges, (std::vector<TypeChange>{
                                   {0x80000000, 0x100000000, MemoryType::Uncacheable, MemoryType::WriteBack}}));
  const std::string Text = cachectl::FormatDifference("ten", "eight", Difference);
  // PHYSMASK9 is MSR 0x200 + 2×9 + 1 = 0x213, and an absent value prints as "(absent)".
  EXPECT_NE(Text.find("0x213 IA32_MTRR_PHYSMASK9    A 0x0000000f80000800  B (absent)"), std::string::npos) << Text;
  EXPECT_EQ(cachectl::DifferenceToJson("ten", "eight", Difference)["registers"][3]["b"], nullptr);
}

TEST(CompareStates, MapsCompareByTheTypeOfEachAddressNotByTheirRanges) {
  struct Case {
    const char *Name;
    mtrrmap::MtrrState A, B;
    bool SameRegisters;
    std::vector<TypeChange> Ranges;
  };
  mtrrmap::MtrrState ZeroPairsBeyondEight = EightPairs();
  ZeroPairsBeyondEight.PhysBase.resize(10);
  // Pairs 8 and 9 now exist as zeros. Registers see present against absent, but memory sees no
  // change because neither pair has the valid bit.
  ZeroPairsBeyondEight.PhysMask.resize(10);
  mtrrmap::MtrrState HolesAndOneUncacheable = Holes(false);
  HolesAndOneUncacheable.PhysBase[2] = 0x100000;  // [1 MiB, 1 MiB + 16 KiB) UC
  // Mask 0xFFFFFC000 gives 16 KiB. Pages 0x101000 and 0x103000 are already UC holes, so only
  // 0x100000 and 0x102000 change type.
  HolesAndOneUncacheable.PhysMask[2] = 0xFFFFFC800;
  const Case Cases[] = {
      {"a map fragmented by holes, against itself", Holes(false), Holes(false), true, {}},
      {"the same holes from the pairs in the other order", Holes(false), Holes(true), false, {}},
      {"pairs a processor lacks, against zero pairs", EightPairs(), ZeroPairsBeyondEight, false, {}},
      {"pairs beyond the count", TenPairs(), EightPairs(), false,
       {{0x80000000, 0x100000000, MemoryType::Uncacheable, MemoryType::WriteBack}}},
      {"a fragmented map with one more range", Holes(false), HolesAndOneUncacheable, false,
       {{0x100000, 0x101000, MemoryType::WriteBack, MemoryType::Uncacheable},
        {0x102000, 0x103000, MemoryType::WriteBack, MemoryType::Uncacheable}}},
  };
  for (const Case &C : Cases) {
    for (const bool Swap : {false, true}) {
      // Every case is compared in both directions, so the verdict cannot depend on which state
      // comes first.
      const auto Difference = Swap ? cachectl::CompareStates(C.B, C.A) : cachectl::CompareStates(C.A, C.B);
      EXPECT_EQ(Difference.Registers.empty(), C.SameRegisters) << C.Name;
      EXPECT_TRUE(Difference.RangesCompared) << C.Name;
      std::vector<TypeChange> Expected = C.Ranges;
      // Swapping the arguments only exchanges Old and New. The bounds and order of the changes
      // stay the same.
      if (Swap) for (TypeChange &Change : Expected) std::swap(Change.Old, Change.New);
      EXPECT_EQ(Difference.Ranges, Expected) << C.Name << (Swap ? " (B, A)" : " (A, B)");
    }
  }
}

}  // namespace
