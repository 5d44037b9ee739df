// Comparing two MTRR states: registers by name, memory by effective type.
#include <gtest/gtest.h>

#include "Diff.h"

namespace {

using mtrrmap::MemoryType;
using mtrrmap::TypeChange;

mtrrmap::MtrrState TwoGiBWriteBack() {
  mtrrmap::MtrrState State;
  State.DefType = 0xC00;
  State.PhysBase[0] = 0x6;
  State.PhysMask[0] = 0xF80000800;
  State.Cr0 = 0x11;
  return State;
}

TEST(CompareStates, NamesTheRegistersAndTheMemoryThatDiffer) {
  const mtrrmap::MtrrState A = TwoGiBWriteBack();
  mtrrmap::MtrrState B = A;
  B.PhysBase[1] = 0x40000000;  // [1 GiB, 1.5 GiB) UC inside A's WB
  B.PhysMask[1] = 0xFE0000800;
  B.Fixed[0] = 0x0606060606060606;  // [0, 512 KiB) WB
  B.Fixed[10] = 0x0100000000000000;  // [0xFF000, 1 MiB) WC
  B.Cr0 = 0x60000011;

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
  EXPECT_EQ(Json["registers"][4]["msr"], nullptr);
}

TEST(CompareStates, EqualStatesAndEqualMapsFromOtherRegisters) {
  EXPECT_TRUE(cachectl::CompareStates(TwoGiBWriteBack(), TwoGiBWriteBack()).Same());
  // The same map written as two 1 GiB ranges: registers differ, memory does not.
  mtrrmap::MtrrState Split = TwoGiBWriteBack();
  Split.PhysMask[0] = 0xFC0000800;
  Split.PhysBase[1] = 0x40000006;
  Split.PhysMask[1] = 0xFC0000800;
  const cachectl::StateDifference Difference = cachectl::CompareStates(TwoGiBWriteBack(), Split);
  EXPECT_EQ(Difference.Registers.size(), 3u);
  EXPECT_TRUE(Difference.Ranges.empty());
}

}  // namespace
