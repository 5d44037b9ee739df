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
      {"write of an absent MSR", [] { CpuWriteMsr(0x210, 0); }},
      {"reserved default-type bits", [] { CpuWriteMsr(0x2FF, 0x1006); }},
      {"reserved default type", [] { CpuWriteMsr(0x2FF, 0xC02); }},
      {"PhysBase above 36 bits", [] { CpuWriteMsr(0x200, 0x10'0000'0006); }},
      {"PhysBase reserved type", [] { CpuWriteMsr(0x202, 0x7); }},
      {"PhysMask low bits", [] { CpuWriteMsr(0x201, 0xF'8000'0801); }},
      {"fixed-range field with type 3", [] { CpuWriteMsr(0x26F, 0x0006'0000'0000'0300); }},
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
  CpuWriteMsr(0x2FF, 0xC06);
  CpuWriteMsr(0x20E, 0xF'FFFF'F006);
  CpuWriteMsr(0x20F, 0xF'FFFF'F800);
  CpuWriteMsr(0x250, 0x0605'0400'0106'0504);
  CpuWriteMsr(0x2E0, 0xFFFF'FFFF'FFFF'FFFF);
  CpuWriteMsr(0x1A0, 0x1);
  CpuWriteCr0(0x60000010);
  EXPECT_TRUE(Cpu.Faults().empty());
  EXPECT_EQ(Cpu.Msr(0x20F), 0xF'FFFF'F800u);
  EXPECT_EQ(Cpu.Trace().size(), 7u);
}

}  // namespace
