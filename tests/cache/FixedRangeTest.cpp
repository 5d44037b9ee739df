// The fixed-range path below 1 MiB: one step (ProgramFixedRange) and the steps of a request.
#include <gtest/gtest.h>

#include <vector>

#include "MtrrProgramming.h"
#include "MtrrTestSupport.h"

using sim::Rdmsr;
using sim::Wrmsr;

namespace {

// ProgramFixedRange counts in 4 KiB pages; the cases below are written in bytes.
UINT32 Pages(uint64_t Bytes) { return static_cast<UINT32>(Bytes >> 12); }
uint64_t Bytes(UINT32 Pages) { return static_cast<uint64_t>(Pages) << 12; }

// A 01 byte in every field, WC, stands apart from the types the cases write, so a step that
// rewrites a field it should keep shows up in the expected values.
constexpr uint64_t kAllWc = 0x0101010101010101;
// ResetProcessor with default type 6 leaves E and FE set, so IA32_MTRR_DEF_TYPE reads 0x6 | 0xC00
// = 0xC06 before each bracket.
constexpr uint64_t kDefType = 0xC06;

// Every fixed-range field WC, so that fields a step must keep show in its writes.
class FixedRange : public SimulatedCpuTest {
 protected:
  void SetUp() override {
    ResetProcessor(Cpu, 6);
    for (uint32_t Msr : kFixedRangeMsrs) Cpu.SetMsr(Msr, kAllWc);
  }
};

// At 0xC0000, register 0x268 holds eight 4 KiB fields, with field 0 in the low byte. Twelve KiB of
// WP (5) sets fields 0 to 2 and gives 0x0101010101050505. The base moves on by 12 KiB to 0xC3000
// and the length drops to 0. The register is read before the bracket opens.
TEST_F(FixedRange, StepReadsTheRegisterBeforeItsBracketAndAdvances) {
  UINT32 BasePage = Pages(0xC0000);
  UINT32 Length = Pages(12 * KiB);
  EXPECT_EQ(ProgramFixedRange(5, BasePage, Length), EFI_SUCCESS);
  EXPECT_EQ(Bytes(BasePage), 0xC3000u);
  EXPECT_EQ(Length, 0u);
  EXPECT_TRUE(TracesMatch(Cpu.Trace(), Concat({{Rdmsr(0x268, kAllWc)},
                                               Bracket(kDefType, {Wrmsr(0x268, 0x0101010101050505)})})));
}

TEST_F(FixedRange, OneStepSetsWholeSubRangesOfOneRegister) {
  struct Case {
    const char *Name;
    UINT64 Base;
    UINT64 Length;
    uint32_t Msr;
    uint64_t Value;
    UINT64 BaseAfter;
    UINT64 LengthAfter;
  };
  // Traced, for example, the third case: 0x259 covers 0xA0000-0xBFFFF in 16 KiB fields. 0xA4000 is
  // field 1, so 40 KiB fills fields 1 and 2, and the 8 KiB left starts at 0xAC000. The fourth
  // case's 32 KiB row ends at 1 MiB, so the length falls by 32 KiB only.
  const Case Cases[] = {
      {"field 7 of the 64 KiB register; the rest is for the next row", 0x70000, 128 * KiB, 0x250,
       0x0601010101010101, 0x80000, 64 * KiB},
      {"all eight fields of 0x269, the ninth 4 KiB left", 0xC8000, 36 * KiB, 0x269, 0x0606060606060606, 0xD0000,
       4 * KiB},
      {"fields 1 and 2 of a 16 KiB register, 8 KiB left over", 0xA4000, 40 * KiB, 0x259, 0x0101010101060601,
       0xAC000, 8 * KiB},
      {"a length far beyond 1 MiB is cut at the row's end", 0xF8000, 64 * GiB - 4 * KiB, 0x26F, 0x0606060606060606,
       0x100000, 64 * GiB - 36 * KiB},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Cpu.ClearTrace();
    UINT32 BasePage = Pages(C.Base);
    UINT32 Length = Pages(C.Length);
    EXPECT_EQ(ProgramFixedRange(6, BasePage, Length), EFI_SUCCESS);
    EXPECT_TRUE(TracesMatch(RangeWrites(Cpu.Trace()), {Wrmsr(C.Msr, C.Value)}));
    EXPECT_EQ(Bytes(BasePage), C.BaseAfter);
    EXPECT_EQ(Bytes(Length), C.LengthAfter);
    // Restores the register so that the next case again starts from all WC.
    Cpu.SetMsr(C.Msr, kAllWc);
  }
}

TEST_F(FixedRange, StepThatCannotSetAWholeSubRangeTouchesNothing) {
  struct Case {
    const char *Name;
    UINT64 Base;
    UINT64 Length;
  };
  // Each base or length misses a whole sub-range of its row. A base at 4 GiB is page 0x100000, far
  // above page 0x100 at 1 MiB.
  const Case Cases[] = {
      {"inside a 16 KiB sub-range", 0x81000, 16 * KiB},
      {"inside a 64 KiB sub-range", 0x7F000, 4 * KiB},
      {"shorter than the 16 KiB sub-range", 0x80000, 4 * KiB},
      {"shorter than the 64 KiB sub-range", 0, 60 * KiB},
      {"at 1 MiB: no row", 0x100000, 4 * KiB},
      {"above 4 GiB: no row, its page number far above 1 MiB's", 0x1'0000'0000, 4 * KiB},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Cpu.ClearTrace();
    UINT32 BasePage = Pages(C.Base);
    UINT32 Length = Pages(C.Length);
    // A refused step must leave both the register and the caller's base and length exactly as they
    // were.
    EXPECT_EQ(ProgramFixedRange(6, BasePage, Length), EFI_DEVICE_ERROR);
    EXPECT_TRUE(Cpu.Trace().empty());
    EXPECT_EQ(Bytes(BasePage), C.Base);
    EXPECT_EQ(Bytes(Length), C.Length);
  }
}

// Status is what SetMemoryCacheType returns. Writes lists the range-register writes in order.
struct RequestCase {
  const char *Name;
  uint64_t Base;
  uint64_t Length;
  MEMORY_CACHE_TYPE Type;
  EFI_STATUS Status;
  Trace Writes;  // each in a bracket of its own
};

Trace EveryFixedRegister(uint64_t Value) {
  Trace Writes;
  for (uint32_t Msr : kFixedRangeMsrs) Writes.push_back(Wrmsr(Msr, Value));
  return Writes;
}

TEST_F(FixedRange, RequestRepeatsStepsUntilTheLengthIsUsed) {
  // In the 0xBC000 case, field 7 of 0x259 (0xBC000-0xBFFFF) becomes UC, the top byte 00. The
  // remaining 4 KiB then sets field 0 of 0x268. At 0x80000, 16 KiB fills field 0 of 0x258. The 8
  // KiB left is shorter than a field, so the request fails, but the first write stays.
  const RequestCase Cases[] = {
      {"the whole first MiB: eleven steps", 0, 1 * MiB, 6, EFI_SUCCESS, EveryFixedRegister(0x0606060606060606)},
      {"256 KiB of 4 KiB rows: eight steps", 0xC0000, 256 * KiB, 5, EFI_SUCCESS,
       [] {
         // Keeps the eight writes after the first three entries of kFixedRangeMsrs, one for each
         // step this case names.
         Trace Writes = EveryFixedRegister(0x0505050505050505);
         return Trace(Writes.begin() + 3, Writes.end());
       }()},
      {"from the 64 KiB row into the 16 KiB row", 0x70000, 128 * KiB, 6, EFI_SUCCESS,
       {Wrmsr(0x250, 0x0601010101010101), Wrmsr(0x258, 0x0101010106060606)}},
      {"from a 16 KiB row into the 4 KiB rows", 0xBC000, 20 * KiB, 0, EFI_SUCCESS,
       {Wrmsr(0x259, 0x0001010101010101), Wrmsr(0x268, 0x0101010101010100)}},
      {"a 4 KiB tail at a 16 KiB row: one step, then it cannot go on", 0x80000, 24 * KiB, 6, EFI_DEVICE_ERROR,
       {Wrmsr(0x258, 0x0101010101010106)}},
      {"not on a sub-range boundary: nothing", 0x7F000, 4 * KiB, 6, EFI_DEVICE_ERROR, {}},
      {"shorter than the first sub-range: nothing", 0x80000, 4 * KiB, 6, EFI_DEVICE_ERROR, {}},
  };
  for (const RequestCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts from all-WC fixed registers, because the cases before it changed some of
    // them.
    for (uint32_t Msr : kFixedRangeMsrs) Cpu.SetMsr(Msr, kAllWc);
    Cpu.ClearTrace();
    EXPECT_EQ(SetMemoryCacheType(nullptr, nullptr, C.Base, C.Length, C.Type), C.Status);
    EXPECT_TRUE(TracesMatch(RangeWrites(Cpu.Trace()), C.Writes));
    size_t Brackets = 0;
    // With default type 6, every bracket opens by writing 0x006 to 0x2FF. One opening per expected
    // write means each register gets a bracket of its own.
    for (const sim::CpuEvent &Event : Cpu.Trace()) Brackets += Event == Wrmsr(0x2FF, 0x006);
    EXPECT_EQ(Brackets, C.Writes.size());
    EXPECT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
    // A request below 1 MiB must never touch the variable pairs of an eight-pair processor.
    for (uint32_t Msr = 0x200; Msr <= 0x20F; ++Msr) EXPECT_EQ(Cpu.Msr(Msr), 0u) << std::hex << Msr;
  }
}

}  // namespace
