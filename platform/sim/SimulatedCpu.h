// A simulated IA-32 processor for host builds: the MSRs the module touches, CPUID leaf 1, CR0,
// and an ordered trace of every backend call. It stands behind the same backend functions as
// the real processor (CpuBackend.h), so host tests run the module code unchanged.
//
// What it models: which MSRs exist (any other raises a fault, as #GP would), reserved bits and
// memory-type encodings of the MTRRs (a write that sets one faults and changes nothing).
// What it does not model: caches (WBINVD is only recorded), other processors, or any effect of
// CR0 and the MTRRs on memory accesses.
#ifndef SIMULATED_CPU_H_
#define SIMULATED_CPU_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

enum class CpuOp { ReadMsr, WriteMsr, Cpuid, ReadCr0, WriteCr0, Wbinvd };

// One backend call. Index is the MSR or CPUID leaf (0 otherwise); Value is what was read or
// written (for CPUID, the EAX result).
struct CpuEvent {
  CpuOp Op;
  uint32_t Index;
  uint64_t Value;
  bool operator==(const CpuEvent &Other) const {
    return Op == Other.Op && Index == Other.Index && Value == Other.Value;
  }
  bool operator!=(const CpuEvent &Other) const { return !(*this == Other); }
};

// Readable one-line forms, e.g. "WRMSR 0x2ff <- 0xc06"; also used by GoogleTest to print events.
std::string ToString(const CpuEvent &Event);
std::ostream &operator<<(std::ostream &Out, const CpuEvent &Event);
void PrintTo(const CpuEvent &Event, std::ostream *Out);

// Shorthands for building expected traces.
inline CpuEvent Rdmsr(uint32_t Msr, uint64_t Value) { return {CpuOp::ReadMsr, Msr, Value}; }
inline CpuEvent Wrmsr(uint32_t Msr, uint64_t Value) { return {CpuOp::WriteMsr, Msr, Value}; }
inline CpuEvent Cpuid(uint32_t Leaf, uint32_t Eax) { return {CpuOp::Cpuid, Leaf, Eax}; }
inline CpuEvent ReadCr0(uint64_t Value) { return {CpuOp::ReadCr0, 0, Value}; }
inline CpuEvent WriteCr0(uint64_t Value) { return {CpuOp::WriteCr0, 0, Value}; }
inline CpuEvent Wbinvd() { return {CpuOp::Wbinvd, 0, 0}; }

// CPUID leaf 1 EAX signatures (stepping, model, family).
constexpr uint32_t kFamily6Signature = 0x000206A7;
constexpr uint32_t kFamily0FSignature = 0x00000F29;

// CR0 after reset: CD, NW and ET set.
constexpr uint64_t kResetCr0 = 0x60000010;

class SimulatedCpu {
 public:
  // A processor in its reset state (every MSR 0, CR0 = kResetCr0, family 6). It becomes the
  // processor behind the backend until it is destroyed; only one may exist at a time.
  SimulatedCpu();
  ~SimulatedCpu();
  SimulatedCpu(const SimulatedCpu &) = delete;
  SimulatedCpu &operator=(const SimulatedCpu &) = delete;

  // The processor the backend calls reach, or null.
  static SimulatedCpu *Active();

  // The MSRs this processor has: the variable pairs, the fixed-range registers,
  // IA32_MTRR_DEF_TYPE, the no-eviction mode control and IA32_MISC_ENABLE.
  static bool HasMsr(uint32_t Msr);
  static const std::vector<uint32_t> &Msrs();

  // Direct state access for setting up and inspecting a test; not traced, never faults.
  // Msr() and SetMsr() abort on an MSR the processor does not have: that is a test's own bug.
  uint64_t Msr(uint32_t Msr) const;
  void SetMsr(uint32_t Msr, uint64_t Value);
  uint64_t Cr0() const { return Cr0_; }
  void SetCr0(uint64_t Value) { Cr0_ = Value; }
  uint32_t CpuidSignature() const { return Signature_; }
  void SetCpuidSignature(uint32_t Eax) { Signature_ = Eax; }

  const std::vector<CpuEvent> &Trace() const { return Trace_; }
  void ClearTrace() { Trace_.clear(); }

  // What a real processor would have refused with #GP, one readable line each.
  const std::vector<std::string> &Faults() const { return Faults_; }

  // The instructions, as the backend executes them: traced, and checked like the hardware would.
  uint64_t ExecuteRdmsr(uint32_t Msr);
  void ExecuteWrmsr(uint32_t Msr, uint64_t Value);
  void ExecuteCpuid(uint32_t Leaf, uint32_t Registers[4]);
  uint64_t ExecuteReadCr0();
  void ExecuteWriteCr0(uint64_t Value);
  void ExecuteWbinvd();

 private:
  // Why a write of Value to Msr would raise #GP, or empty if it would not.
  static std::string WriteFault(uint32_t Msr, uint64_t Value);

  std::map<uint32_t, uint64_t> Msrs_;
  uint64_t Cr0_ = kResetCr0;
  uint32_t Signature_ = kFamily6Signature;
  std::vector<CpuEvent> Trace_;
  std::vector<std::string> Faults_;
};

}  // namespace sim

#endif  // SIMULATED_CPU_H_
