// The processor backend of host builds: every instruction goes to the active simulated processor.
#include <cstdio>
#include <cstdlib>

#include "CpuBackend.h"
#include "SimulatedCpu.h"

namespace {

// Every exported instruction passes through here. With no SimulatedCpu alive there is nothing to
// execute or trace, so the run stops and names the instruction instead of returning an invented
// value.
sim::SimulatedCpu &Cpu(const char *Instruction) {
  sim::SimulatedCpu *Active = sim::SimulatedCpu::Active();
  if (Active == nullptr) {
    std::fprintf(stderr, "simulated processor: %s executed with no processor active\n", Instruction);
    std::abort();
  }
  return *Active;
}

}  // namespace

extern "C" {

UINT64 CpuReadMsr(UINT32 Msr) { return Cpu("RDMSR").ExecuteRdmsr(Msr); }

void CpuWriteMsr(UINT64 Value, UINT32 Msr) { Cpu("WRMSR").ExecuteWrmsr(Msr, Value); }

// ExecuteCpuid fills a plain four-word array, which is then copied in order into the caller's
// structure once the call has returned.
void CpuCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  uint32_t Result[4];
  Cpu("CPUID").ExecuteCpuid(Leaf, Result);
  *Registers = {Result[0], Result[1], Result[2], Result[3]};
}

UINTN CpuReadCr0(void) { return static_cast<UINTN>(Cpu("MOV from CR0").ExecuteReadCr0()); }

void CpuWriteCr0(UINTN Value) { Cpu("MOV to CR0").ExecuteWriteCr0(Value); }

void CpuWriteBackInvalidateCaches(void) { Cpu("WBINVD").ExecuteWbinvd(); }

}  // extern "C"
