// The processor primitives and the MTRR change protocol, seen through the processor's trace.
#include <gtest/gtest.h>

#include "MtrrRegisters.h"
#include "ProcessorAccess.h"
#include "SimulatedCpuTest.h"

using sim::ReadCr0;
using sim::Rdmsr;
using sim::Wbinvd;
using sim::WriteCr0;
using sim::Wrmsr;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t GiB = 1024 * 1024 * KiB;

// Zero gives 0. The cases on either side of bit 32 check that both halves of the 64-bit value are
// scanned.
TEST(HighestPowerOfTwo64, GivesTheLargestPowerOfTwoNotAbove) {
  struct Case {
    uint64_t Value;
    uint64_t Expected;
  };
  const Case Cases[] = {
      {0, 0},
      {1, 1},
      {3 * GiB, 2 * GiB},
      {4 * GiB, 4 * GiB},
      {4 * GiB + 1, 4 * GiB},
      {15 * GiB, 8 * GiB},
      {0xFFFFFFFF, 0x80000000},                      // highest bit of the low half
      {0x1'0000'0000, 0x1'0000'0000},                // lowest bit of the high half
      {0xFFFF'FFFF'FFFF'FFFF, 0x8000'0000'0000'0000},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(HighestPowerOfTwo64(C.Value), C.Expected) << "value 0x" << std::hex << C.Value;
  }
}

using CachingSwitch = SimulatedCpuTest;

// The flush is skipped only when CD and NW are both already set. Otherwise both bits are ORed into
// what was read and the other bits are kept, so 0x40000011 becomes 0x60000011.
TEST_F(CachingSwitch, DisableFlushesBeforeSettingCdAndNwUnlessBothAreSet) {
  struct Case {
    const char *Name;
    uint64_t Cr0;
    Trace Expected;
  };
  const Case Cases[] = {
      {"caching on", 0x10, {ReadCr0(0x10), Wbinvd(), WriteCr0(0x60000010)}},
      {"only CD set", 0x40000011, {ReadCr0(0x40000011), Wbinvd(), WriteCr0(0x60000011)}},
      {"CD and NW set", 0x60000010, {ReadCr0(0x60000010)}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Cpu.SetCr0(C.Cr0);
    Cpu.ClearTrace();
    DisableCaching();
    EXPECT_TRUE(TracesMatch(Cpu.Trace(), C.Expected));
    EXPECT_EQ(Cpu.Cr0(), C.Cr0 | 0x60000000);
  }
}

// The flush comes before the read even when caching was already on (0x10). Only CD and NW are
// cleared.
TEST_F(CachingSwitch, EnableAlwaysFlushesFirstThenClearsCdAndNw) {
  for (const uint64_t Cr0 : {0x60000011ull, 0x10ull}) {
    SCOPED_TRACE(Cr0);
    Cpu.SetCr0(Cr0);
    Cpu.ClearTrace();
    EnableCaching();
    EXPECT_TRUE(TracesMatch(Cpu.Trace(), {Wbinvd(), ReadCr0(Cr0), WriteCr0(Cr0 & ~0x60000000ull)}));
  }
}

using MtrrChangeBracket = SimulatedCpuTest;

// Begin reads the default type, turns caching off, then clears E and FE (0x806 becomes 0x006). End
// reads the register again, sets both enables (0xC06), flushes, and turns caching back on.
TEST_F(MtrrChangeBracket, SwitchesRangesOffThenOnWithCachingAroundThem) {
  Cpu.SetCr0(0x10);
  Cpu.SetMsr(IA32_MTRR_DEF_TYPE, 0x806);
  BeginMtrrChange();
  EndMtrrChange();
  EXPECT_TRUE(TracesMatch(Cpu.Trace(), {Rdmsr(0x2FF, 0x806), ReadCr0(0x10), Wbinvd(), WriteCr0(0x60000010),
                                        Wrmsr(0x2FF, 0x006),
                                        // End reads the register afresh.
                                        Rdmsr(0x2FF, 0x006), Wrmsr(0x2FF, 0xC06), Wbinvd(), ReadCr0(0x60000010),
                                        WriteCr0(0x10)}));
}

// Whatever E and FE were beforehand, End leaves both set. The type byte stays as it was, as in
// 0x400, then 0x000, then 0xC00.
TEST_F(MtrrChangeBracket, LeavesBothEnablesSetAndTheDefaultTypeAsItWas) {
  struct Case {
    uint64_t Before;
    uint64_t Inside;
    uint64_t After;
  };
  const Case Cases[] = {
      {0x006, 0x006, 0xC06},  // nothing enabled before
      {0x806, 0x006, 0xC06},  // fixed ranges were off
      {0x400, 0x000, 0xC00},  // only FE set, default UC
      {0xC05, 0x005, 0xC05},  // already both on
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Before);
    Cpu.SetMsr(IA32_MTRR_DEF_TYPE, C.Before);
    BeginMtrrChange();
    EXPECT_EQ(Cpu.Msr(IA32_MTRR_DEF_TYPE), C.Inside);
    EXPECT_EQ(Cpu.Cr0() & 0x60000000, 0x60000000u);
    EndMtrrChange();
    EXPECT_EQ(Cpu.Msr(IA32_MTRR_DEF_TYPE), C.After);
    EXPECT_EQ(Cpu.Cr0() & 0x60000000, 0u);
  }
}

// End ORs the enables into the current value instead of restoring the value Begin read. A default
// type changed inside the bracket to 0x000 therefore ends as 0xC00, not 0xC06.
TEST_F(MtrrChangeBracket, EndKeepsWhatTheBracketWroteToTheDefaultType) {
  Cpu.SetMsr(IA32_MTRR_DEF_TYPE, 0xC06);
  BeginMtrrChange();
  Cpu.SetMsr(IA32_MTRR_DEF_TYPE, 0x000);
  EndMtrrChange();
  EXPECT_EQ(Cpu.Msr(IA32_MTRR_DEF_TYPE), 0xC00u);
}

using Cpuid = SimulatedCpuTest;

// With a null result pointer, CPUID still executes and is traced, and its results are dropped.
TEST_F(Cpuid, ReturnsLeafOneOrDropsTheResults) {
  Cpu.SetCpuidSignature(sim::kFamily0FSignature);
  CPUID_REGISTERS Registers{};
  ExecuteCpuid(1, &Registers);
  EXPECT_EQ(Registers.Eax, sim::kFamily0FSignature);
  ExecuteCpuid(1, nullptr);
  EXPECT_TRUE(TracesMatch(Cpu.Trace(), {sim::Cpuid(1, sim::kFamily0FSignature), sim::Cpuid(1, sim::kFamily0FSignature)}));
}

}  // namespace
