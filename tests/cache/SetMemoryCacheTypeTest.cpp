// SetMemoryCacheType's argument checks and routing: nothing is written on a rejected argument or
// an empty range (only what the processor cannot address needs its width read), and the end
// address decides between the fixed and variable paths.
#include <gtest/gtest.h>

#include <climits>

#include "MtrrTestSupport.h"

namespace {

class SetMemoryCacheTypeArguments : public SimulatedCpuTest {
 protected:
  // Each test starts from a processor reset with default type 0 and no valid pairs.
  void SetUp() override { ResetProcessor(Cpu, 0); }
  EFI_STATUS Set(uint64_t Base, uint64_t Length, MEMORY_CACHE_TYPE Type) {
    return SetMemoryCacheType(nullptr, nullptr, Base, Length, Type);
  }
};

TEST_F(SetMemoryCacheTypeArguments, RejectsWithoutTouchingTheProcessor) {
  struct Case {
    const char *Name;
    uint64_t Base;
    uint64_t Length;
    MEMORY_CACHE_TYPE Type;
    bool ReadsWidth;  // refused for this processor's width, not for every one
  };
  // 64 GiB is 2^36, this processor's width, so those cases are refused only after the width is
  // read. 16 TiB is 2^44 and is refused without reading it, as are bad bases, lengths and types,
  // even with a zero length. 0x106 shows the whole type value is checked, not just its low byte.
  const Case Cases[] = {
      {"base inside a page", 0x800, 4 * KiB, 6, false},
      {"length not whole pages", 1 * GiB, 6 * KiB, 6, false},
      {"base at 64 GiB", 64 * GiB, 4 * KiB, 6, true},
      {"base with bit 63", 0x8000'0000'0000'0000, 4 * KiB, 6, false},
      {"length of 64 GiB", 0, 64 * GiB, 6, true},
      {"length with only high bits", 2 * GiB, 0x1'0000'0000'0000, 6, false},
      {"bad base checked before a zero length", 0x800, 0, 6, false},
      {"bad type checked before a zero length", 1 * GiB, 0, 3, false},
      {"type 2", 1 * GiB, 4 * KiB, 2, false},
      {"type 3", 1 * GiB, 4 * KiB, 3, false},
      {"type 7", 1 * GiB, 4 * KiB, 7, false},
      {"type -1", 1 * GiB, 4 * KiB, -1, false},
      {"most negative type", 1 * GiB, 4 * KiB, INT32_MIN, false},
      {"type 0x106: a valid low byte", 1 * GiB, 4 * KiB, 0x106, false},
      {"base at 16 TiB, past every request", 16 * 1024 * GiB, 4 * KiB, 6, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Cpu.ClearTrace();
    EXPECT_EQ(Set(C.Base, C.Length, C.Type), EFI_INVALID_PARAMETER);
    // A refusal may read the width at most, and never writes anything.
    EXPECT_TRUE(TracesMatch(Cpu.Trace(), C.ReadsWidth ? WidthReads() : Trace{}));
  }
}

TEST_F(SetMemoryCacheTypeArguments, AcceptsEveryMemoryTypeAndTheLastPage) {
  struct Case {
    const char *Name;
    uint64_t Base;
    MEMORY_CACHE_TYPE Type;
  };
  const Case Cases[] = {
      {"UC", 1 * GiB, 0},       {"WC", 1 * GiB, 1},       {"WT", 1 * GiB, 4}, {"WP", 1 * GiB, 5},
      {"WB", 1 * GiB, 6},       {"the last page below 64 GiB", 64 * GiB - 4 * KiB, 6},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetProcessor(Cpu, 0);
    EXPECT_EQ(Set(C.Base, 4 * KiB, C.Type), EFI_SUCCESS);
    // With every pair invalid, the single page lands in pair 0, and its PhysBase holds the base
    // with the type in its low byte.
    EXPECT_EQ(Cpu.Msr(0x200), C.Base | C.Type);
    // The mask covers a 4 KiB range across the full 36-bit field (bits 12 to 35 set) with valid
    // bit 0x800.
    EXPECT_EQ(Cpu.Msr(0x201), 0xF'FFFF'F800u);
  }
}

TEST_F(SetMemoryCacheTypeArguments, ZeroLengthSucceedsReadingOnlyTheWidth) {
  // Bases that would fail on either path if they were looked at.
  for (const uint64_t Base : {uint64_t{0x81000}, uint64_t{1 * MiB}, 64 * GiB - 4 * KiB}) {
    SCOPED_TRACE(Base);
    Cpu.ClearTrace();
    EXPECT_EQ(Set(Base, 0, 6), EFI_SUCCESS);
    // Even a zero length reads the width first, but then it returns before any base check or
    // register write.
    EXPECT_TRUE(TracesMatch(Cpu.Trace(), WidthReads()));
  }
}

TEST_F(SetMemoryCacheTypeArguments, EndAddressChoosesThePath) {
  struct Case {
    const char *Name;
    uint64_t Base;
    uint64_t Length;
    bool Fixed;
  };
  // 0xF0000 plus 64 KiB ends at exactly 0x100000, so it is fixed. 0x80000 plus 768 KiB ends at
  // 0x140000, so the whole range goes to the variable path.
  const Case Cases[] = {
      {"ends exactly at 1 MiB: fixed", 0xF0000, 64 * KiB, true},
      {"starts below 1 MiB and ends above: variable as a whole", 0x80000, 768 * KiB, false},
      {"starts at 1 MiB: variable", 1 * MiB, 4 * KiB, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetProcessor(Cpu, 0);
    EXPECT_EQ(Set(C.Base, C.Length, 6), EFI_SUCCESS);
    bool WroteFixed = false;
    bool WroteVariable = false;
    // Tracking both flags checks that exactly one path wrote, never a mix of the two.
    for (const sim::CpuEvent &Event : RangeWrites(Cpu.Trace())) {
      WroteFixed = WroteFixed || IsFixedMsr(Event.Index);
      WroteVariable = WroteVariable || IsVariableMsr(Event.Index);
    }
    EXPECT_EQ(WroteFixed, C.Fixed);
    EXPECT_EQ(WroteVariable, !C.Fixed);
  }
}

}  // namespace
