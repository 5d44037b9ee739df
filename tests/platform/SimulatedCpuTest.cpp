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
    sim::SimulatedCpu Cpu;
    Cpu.SetMsr(0x2FF, 0xC06);
    C.Run();
    EXPECT_EQ(Cpu.Faults().size(), 1u);
    EXPECT_EQ(Cpu.Msr(0x2FF), 0xC06u) << "a faulting write changes nothing";
    EXPECT_EQ(Cpu.Cr0(), sim::kResetCr0);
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
  EXPECT_EQ(Cpu.Trace().size(), 7u);
}

}  // namespace
