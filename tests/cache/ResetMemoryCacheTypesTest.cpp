// ResetMemoryCacheTypes: its exact register sequence and the state it leaves.
#include <gtest/gtest.h>

#include "CacheControlPpi.h"
#include "MtrrRegisters.h"
#include "SimulatedCpuTest.h"

using sim::Rdmsr;
using sim::Wrmsr;

namespace {

class ResetMemoryCacheTypesTest : public SimulatedCpuTest {
 protected:
  // Both pointer arguments are passed as null, as in every call here; the tests judge the result
  // only by the simulated registers and the trace.
  EFI_STATUS Reset() { return ResetMemoryCacheTypes(nullptr, nullptr); }
};

TEST_F(ResetMemoryCacheTypesTest, WritesEveryRangeRegisterInOneBracket) {
  Cpu.SetCr0(0x60000010);  // caching off, as at reset: no flush on the way in
  Cpu.SetMsr(IA32_MTRR_DEF_TYPE, 0x006);
  Cpu.SetMsr(NO_EVICT_MODE, 0x3);

  EXPECT_EQ(Reset(), EFI_SUCCESS);

  // IA32_MTRRCAP first: eight pairs, fixed ranges, WC.
  Trace Expected = Concat({{Rdmsr(0xFE, 0x508)}, BeginMtrrChangeEvents(0x006, 0x60000010)});
  // Every fixed-range register is zeroed, in kFixedRangeMsrs order, before NO_EVICT_MODE and the
  // variable pairs are touched.
  for (uint32_t Msr : kFixedRangeMsrs) Expected.push_back(Wrmsr(Msr, 0));
  // NO_EVICT_MODE is read once and cleared in two writes, bit 1 before bit 0: 0x3 becomes 0x1,
  // then 0x0.
  Expected.insert(Expected.end(), {Rdmsr(0x2E0, 0x3), Wrmsr(0x2E0, 0x1), Wrmsr(0x2E0, 0x0)});
  // Eight pairs make sixteen registers, 0x200 to 0x20F, each written with 0 whether or not it was
  // valid.
  for (uint32_t Msr = 0x200; Msr <= 0x20F; ++Msr) Expected.push_back(Wrmsr(Msr, 0));
  // The bracket closes by restoring the default type 0x006 and CR0 0x60000010, and CPUID leaf 1
  // comes last of all.
  Expected = Concat({Expected, EndMtrrChangeEvents(0x006, 0x60000010), {sim::Cpuid(1, sim::kFamily6Signature)}});
  EXPECT_TRUE(TracesMatch(Cpu.Trace(), Expected));
}

TEST_F(ResetMemoryCacheTypesTest, LeavesNoEvictModeRunBitFirstFromOneRead) {
  struct Case {
    uint64_t Before;
    uint64_t First;
    uint64_t Second;
  };
  // The second write comes from the one read, not from a new one: 0x103 goes to 0x101, then 0x100,
  // keeping the other bits. A register already 0 is still written twice.
  const Case Cases[] = {{0x3, 0x1, 0x0}, {0x103, 0x101, 0x100}, {0x0, 0x0, 0x0}, {0x2, 0x0, 0x0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Before);
    Cpu.SetMsr(NO_EVICT_MODE, C.Before);
    // Clearing after SetMsr keeps the setup write out of the trace, so only the reset's own
    // accesses to 0x2E0 are compared.
    Cpu.ClearTrace();
    Reset();
    Trace Touches;
    for (const sim::CpuEvent &Event : Cpu.Trace()) {
      if (Event.Index == NO_EVICT_MODE && Event.Op != sim::CpuOp::Cpuid) Touches.push_back(Event);
    }
    EXPECT_TRUE(TracesMatch(Touches, {Rdmsr(0x2E0, C.Before), Wrmsr(0x2E0, C.First), Wrmsr(0x2E0, C.Second)}));
  }
}

TEST_F(ResetMemoryCacheTypesTest, EnablesFastStringsOnBaseFamily0FOnlyAfterCachingIsBack) {
  struct Case {
    const char *Name;
    uint32_t Signature;
    bool Family0F;
  };
  // The check must use all four bits of the base family field (bits 8 to 11) and ignore the
  // extended family. 0x00100F00 still counts, while 7, 0Eh and 0x00F006A7 do not.
  const Case Cases[] = {
      {"family 0Fh", 0x00000F29, true},
      {"family 0Fh with an extended family", 0x00100F00, true},
      {"family 6", 0x000206A7, false},
      {"family 7: the low three bits of 0Fh's field", 0x00000700, false},
      {"family 0Eh: the high three bits of 0Fh's field", 0x00000E00, false},
      {"family 6 with extended bits that are not the family", 0x00F006A7, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Cpu.SetCpuidSignature(C.Signature);
    // Starting from 0x80 shows that only bit 0 is set on family 0Fh, giving 0x81, and that other
    // bits survive the read-modify-write.
    Cpu.SetMsr(IA32_MISC_ENABLE, 0x80);
    Cpu.ClearTrace();
    Reset();
    const Trace &Events = Cpu.Trace();
    // The end of the bracket, then CPUID, then (family 0Fh only) the read-modify-write.
    Trace Tail = {sim::WriteCr0(Cpu.Cr0()), sim::Cpuid(1, C.Signature)};
    if (C.Family0F) Tail.insert(Tail.end(), {Rdmsr(0x1A0, 0x80), Wrmsr(0x1A0, 0x81)});
    // This stops the case if the trace is shorter than Tail, so that Events.end() - Tail.size()
    // stays inside the trace.
    ASSERT_GE(Events.size(), Tail.size());
    EXPECT_TRUE(TracesMatch(Trace(Events.end() - Tail.size(), Events.end()), Tail));
    EXPECT_EQ(Cpu.Msr(IA32_MISC_ENABLE), C.Family0F ? 0x81u : 0x80u);
  }
}

TEST_F(ResetMemoryCacheTypesTest, LeavesEveryRangeClearAndIsIdempotent) {
  // Every fixed-range byte starts as type 6, and every pair starts valid (bit 0x800 in the mask),
  // so a skipped register would show as non-zero.
  for (uint32_t Msr : kFixedRangeMsrs) Cpu.SetMsr(Msr, 0x0606060606060606);
  for (uint32_t Pair = 0x200; Pair <= 0x20E; Pair += 2) {
    Cpu.SetMsr(Pair, 0x80000006);
    Cpu.SetMsr(Pair + 1, 0xFF8000800);
  }
  Cpu.SetMsr(IA32_MTRR_DEF_TYPE, 0x805);
  Cpu.SetMsr(NO_EVICT_MODE, 0x3);
  Cpu.SetCr0(0x10);

  for (int Round = 1; Round <= 2; ++Round) {
    SCOPED_TRACE(Round);
    EXPECT_EQ(Reset(), EFI_SUCCESS);
    for (uint32_t Msr : kFixedRangeMsrs) EXPECT_EQ(Cpu.Msr(Msr), 0u) << std::hex << Msr;
    for (uint32_t Msr = 0x200; Msr <= 0x20F; ++Msr) EXPECT_EQ(Cpu.Msr(Msr), 0u) << std::hex << Msr;
    // 0x805 becomes 0xC05: bit 10 is set next to the already set bit 11, and default type 5 is
    // kept.
    EXPECT_EQ(Cpu.Msr(IA32_MTRR_DEF_TYPE), 0xC05u);
    EXPECT_EQ(Cpu.Msr(NO_EVICT_MODE), 0u);
    // CR0 0x10 has caching enabled. The reset must leave it as it found it, not as the bracket set
    // it.
    EXPECT_EQ(Cpu.Cr0(), 0x10u);
  }
}

// The reset clears exactly the registers IA32_MTRRCAP says the processor has: every pair it
// counts, the fixed ranges only where they exist, and writes nothing beyond (the simulated
// processor faults on an absent MSR; a fault fails the test).
TEST(ResetMemoryCacheTypesModels, ClearsEveryPairAndFixedRangeTheProcessorHas) {
  struct Case {
    const char *Name;
    uint32_t Pairs;
    bool FixedRanges;
  };
  // Forty pairs fill 0x200 to 0x24F, which ends just below the first fixed-range register at
  // 0x250.
  const Case Cases[] = {
      {"eight pairs with fixed ranges", 8, true},  {"ten pairs", 10, true},
      {"two pairs", 2, true},                      {"forty pairs, all that fit below 0x250", 40, true},
      {"no fixed ranges", 8, false},               {"no variable pairs", 0, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::CpuModel Model;
    Model.VariablePairs = C.Pairs;
    Model.FixedRanges = C.FixedRanges;
    sim::SimulatedCpu Cpu(Model);
    for (uint32_t Pair = 0; Pair < C.Pairs; ++Pair) {
      Cpu.SetMsr(0x200 + 2 * Pair, 0x80000006);
      Cpu.SetMsr(0x201 + 2 * Pair, 0xFF8000800);
    }
    if (C.FixedRanges) {
      for (uint32_t Msr : kFixedRangeMsrs) Cpu.SetMsr(Msr, 0x0606060606060606);
    }
    EXPECT_EQ(ResetMemoryCacheTypes(nullptr, nullptr), EFI_SUCCESS);
    ExpectNoFaults(Cpu);
    for (uint32_t Msr : Cpu.WritableMsrs()) {
      if (Msr >= 0x200 && Msr < 0x2FF) {
        EXPECT_EQ(Cpu.Msr(Msr), 0u) << std::hex << Msr;
      }
    }
    size_t FixedWrites = 0;
    for (const sim::CpuEvent &Event : Cpu.Trace()) {
      // The eleven fixed-range registers all lie in 0x250 to 0x26F. The count must be exactly
      // eleven when they exist and zero when they do not.
      FixedWrites += Event.Op == sim::CpuOp::WriteMsr && Event.Index >= 0x250 && Event.Index <= 0x26F;
    }
    EXPECT_EQ(FixedWrites, C.FixedRanges ? 11u : 0u);
  }
}

}  // namespace
