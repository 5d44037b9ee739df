// The simulated processor refuses what the real one would refuse, so that host tests catch it.
#include "SimulatedCpu.h"

#include <gtest/gtest.h>

#include "CpuBackend.h"

namespace {

TEST(SimulatedCpu, FaultsWhereARealProcessorRaisesGeneralProtection) {
  struct Case {
    const char *Name;
    void (*Run)();
  };
  // CpuWriteMsr takes the value first and the MSR index second; each row's lambda reaches the
  // processor only through these free functions.
  const Case Cases[] = {
      {"read of an absent MSR", [] { CpuReadMsr(0x1B); }},
      {"write of an absent MSR", [] { CpuWriteMsr(0, 0x210); }},
      {"reserved default-type bits", [] { CpuWriteMsr(0x1006, 0x2FF); }},
      {"reserved default type", [] { CpuWriteMsr(0xC02, 0x2FF); }},
      {"PhysBase above 36 bits", [] { CpuWriteMsr(0x10'0000'0006, 0x200); }},
      {"PhysBase reserved type", [] { CpuWriteMsr(0x7, 0x202); }},
      {"PhysMask low bits", [] { CpuWriteMsr(0xF'8000'0801, 0x201); }},
      {"fixed-range field with type 3", [] { CpuWriteMsr(0x0006'0000'0000'0300, 0x26F); }},
      {"NW without CD", [] { CpuWriteCr0(0x20000010); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh processor for each row, so one row's fault or write cannot carry into the next; the
    // faults of the free calls are expected on this Cpu.
    sim::SimulatedCpu Cpu;
    // 0xC06 is a value the refused writes to 0x2FF (0x1006 sets a reserved bit, 0xC02 a reserved
    // type) would overwrite, so the check below tells a dropped write from one applied before
    // faulting.
    Cpu.SetMsr(0x2FF, 0xC06);
    C.Run();
    // Exactly one fault per row: the refused access is recorded once.
    EXPECT_EQ(Cpu.Faults().size(), 1u);
    EXPECT_EQ(Cpu.Msr(0x2FF), 0xC06u) << "a faulting write changes nothing";
    EXPECT_EQ(Cpu.Cr0(), sim::kResetCr0);
  }
}

// What differs between processors: which registers exist, which address bits and memory types
// the variable pairs take, and what IA32_MTRRCAP and CPUID report.
TEST(SimulatedCpu, ModelsTheProcessorItIsGiven) {
  struct Case {
    const char *Name;
    sim::CpuModel Model;
    uint32_t Msr;
    uint64_t Value;
    bool Faults;
  };
  sim::CpuModel Narrow;
  Narrow.PhysBits = 32;
  sim::CpuModel Wide;
  Wide.PhysBits = 46;
  sim::CpuModel TenPairs;
  TenPairs.VariablePairs = 10;
  sim::CpuModel NoFixed;
  NoFixed.FixedRanges = false;
  sim::CpuModel NoWc;
  NoWc.WriteCombining = false;
  // At 32 bits, 0x1'8000'0800 sets mask bit 32 and faults while 0x8000'0800 stays within bit 31;
  // at 46 bits base bit 45 is taken and bit 46 refused; ten pairs move the last existing index
  // from 0x20F to 0x213.
  const Case Cases[] = {
      {"32 bits: mask bit 32 is reserved", Narrow, 0x201, 0x1'8000'0800, true},
      {"32 bits: a 2 GiB mask", Narrow, 0x201, 0x8000'0800, false},
      {"46 bits: base bit 45", Wide, 0x200, 0x2000'0000'0006, false},
      {"46 bits: base bit 46 is reserved", Wide, 0x200, 0x4000'0000'0006, true},
      {"eight pairs: 0x210 does not exist", sim::CpuModel(), 0x210, 0, true},
      {"ten pairs: the tenth pair's mask", TenPairs, 0x213, 0xF'8000'0800, false},
      {"ten pairs: 0x214 does not exist", TenPairs, 0x214, 0, true},
      {"no fixed ranges: 0x250 does not exist", NoFixed, 0x250, 0, true},
      {"no write-combining: WC in a pair", NoWc, 0x200, 0x1, true},
      {"no write-combining: WC as the default type", NoWc, 0x2FF, 0xC01, true},
      {"IA32_MTRRCAP is read-only", sim::CpuModel(), 0xFE, 0x508, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::SimulatedCpu Cpu(C.Model);
    CpuWriteMsr(C.Value, C.Msr);
    // An accepted write must leave no fault, so a model that refuses too much fails as surely as
    // one that refuses too little.
    EXPECT_EQ(Cpu.Faults().size(), C.Faults ? 1u : 0u);
  }
}

TEST(SimulatedCpu, ReportsItsModelThroughMtrrCapAndCpuid) {
  sim::CpuModel Model;
  Model.PhysBits = 39;
  Model.VariablePairs = 10;
  Model.WriteCombining = false;
  {
    sim::SimulatedCpu Cpu(Model);
    // 0x10A: low byte 0x0A for ten pairs, bit 8 for fixed ranges, bit 10 (0x400) clear for no
    // write-combining.
    EXPECT_EQ(CpuReadMsr(0xFE), 0x10Au) << "ten pairs, fixed ranges, no WC";
    CPUID_REGISTERS Registers;
    CpuCpuid(0x80000000, &Registers);
    EXPECT_EQ(Registers.Eax, 0x80000008u);
    CpuCpuid(0x80000008, &Registers);
    // Leaf 0x80000008 gives the address width in the low byte of EAX, here the model's 39.
    EXPECT_EQ(Registers.Eax & 0xFF, 39u);
  }
  // Lowering the highest extended leaf to 0x80000004 leaves leaf 0x80000008 unanswered, with EAX
  // 0.
  Model.MaxExtendedLeaf = 0x80000004;
  {
    sim::SimulatedCpu Cpu(Model);
    CPUID_REGISTERS Registers;
    CpuCpuid(0x80000008, &Registers);
    EXPECT_EQ(Registers.Eax, 0u) << "a leaf above the highest is not answered";
  }
}

TEST(SimulatedCpu, AcceptsEveryWriteTheModuleIsMeantToMake) {
  sim::SimulatedCpu Cpu;
  CpuWriteMsr(0xC06, 0x2FF);
  CpuWriteMsr(0xF'FFFF'F006, 0x20E);
  CpuWriteMsr(0xF'FFFF'F800, 0x20F);
  CpuWriteMsr(0x0605'0400'0106'0504, 0x250);
  CpuWriteMsr(0xFFFF'FFFF'FFFF'FFFF, 0x2E0);
  CpuWriteMsr(0x1, 0x1A0);
  CpuWriteCr0(0x60000010);
  EXPECT_TRUE(Cpu.Faults().empty());
  EXPECT_EQ(Cpu.Msr(0x20F), 0xF'FFFF'F800u);
  // Seven entries, one for each write above: six MSRs, and CR0 with CD and NW both set.
  EXPECT_EQ(Cpu.Trace().size(), 7u);
}

}  // namespace
