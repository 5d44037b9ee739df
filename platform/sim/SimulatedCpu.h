// A simulated IA-32 processor for host builds: the MSRs the module touches, CPUID leaves 1,
// 0x80000000 and 0x80000008, CR0, and an ordered trace of every backend call. It stands behind the same backend functions as
// the real processor (CpuBackend.h), so host tests run the module code unchanged.
//
// What it models: which MSRs exist (any other raises a fault, as #GP would), reserved bits and
// memory-type encodings of the MTRRs (a write that sets one faults and changes nothing), and what
// differs between processors with MTRRs (CpuModel): the physical address width, the number of
// variable pairs, and whether fixed ranges and write-combining exist.
// What it does not model: caches (WBINVD is only recorded), other processors, or any effect of
// CR0 and the MTRRs on memory accesses.
#ifndef SIMULATED_CPU_H_
#define SIMULATED_CPU_H_

#include <cstdint>
#include <map>
#include <optional>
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

// IA32_MTRRCAP (read-only): the variable pair count and what else the processor's MTRRs support.
constexpr uint32_t kMtrrCap = 0xFE;
constexpr uint64_t kMtrrCapVariableCountMask = 0xFF;
constexpr uint64_t kMtrrCapFixedRanges = 1u << 8;
constexpr uint64_t kMtrrCapWriteCombining = 1u << 10;
// The variable pairs start at 0x200; the fixed-range registers at 0x250 bound how many can exist.
constexpr uint32_t kMaxVariablePairs = (0x250 - 0x200) / 2;

// What kind of processor it is. The defaults are the processor the module was first written for:
// family 6, 36 physical address bits reported through CPUID 0x80000008, eight variable pairs,
// fixed ranges and write-combining.
struct CpuModel {
  uint32_t Signature = kFamily6Signature;  // CPUID 1 EAX
  // Bits 12 to PhysBits - 1 of PhysBase and PhysMask exist; the bits above are reserved.
  uint32_t PhysBits = 36;
  // CPUID 0x80000000 EAX, the highest extended leaf; below 0x80000008 the width is not reported.
  uint32_t MaxExtendedLeaf = 0x80000008;
  // What CPUID 0x80000008 EAX reports, when it should differ from PhysBits (a processor that
  // reports nonsense); bits 15:8 report 48 linear address bits otherwise.
  std::optional<uint32_t> AddressSizes;
  uint32_t VariablePairs = 8;  // at most kMaxVariablePairs
  bool FixedRanges = true;     // the eleven fixed-range registers exist
  bool WriteCombining = true;  // WC (1) is a valid memory type in the MTRRs
  // What IA32_MTRRCAP reads, when it should differ from the fields above (a count beyond the
  // pairs that exist, say).
  std::optional<uint64_t> MtrrCap;
};

class SimulatedCpu {
 public:
  // A processor of the given model in its reset state (every writable MSR 0, CR0 = kResetCr0).
  // It becomes the processor behind the backend until it is destroyed; only one may exist at a
  // time.
  explicit SimulatedCpu(const CpuModel &Model = CpuModel());
  ~SimulatedCpu();
  SimulatedCpu(const SimulatedCpu &) = delete;
  SimulatedCpu &operator=(const SimulatedCpu &) = delete;

  // The processor the backend calls reach, or null.
  static SimulatedCpu *Active();

  const CpuModel &Model() const { return Model_; }

  // The MSRs this processor has: IA32_MTRRCAP, its variable pairs, its fixed-range registers,
  // IA32_MTRR_DEF_TYPE, the no-eviction mode control and IA32_MISC_ENABLE.
  bool HasMsr(uint32_t Msr) const { return Msrs_.count(Msr) != 0; }
  std::vector<uint32_t> Msrs() const;
  // The writable ones, in increasing order: those a test sets up and a run reports.
  std::vector<uint32_t> WritableMsrs() const;
  // Bits 12 to PhysBits - 1: the address bits of PhysBase and PhysMask.
  uint64_t AddressBits() const;

  // Direct state access for setting up and inspecting a test; not traced, never faults.
  // Msr() and SetMsr() abort on an MSR the processor does not have: that is a test's own bug.
  uint64_t Msr(uint32_t Msr) const;
  void SetMsr(uint32_t Msr, uint64_t Value);
  uint64_t Cr0() const { return Cr0_; }
  void SetCr0(uint64_t Value) { Cr0_ = Value; }
  uint32_t CpuidSignature() const { return Model_.Signature; }
  void SetCpuidSignature(uint32_t Eax) { Model_.Signature = Eax; }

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
  std::string WriteFault(uint32_t Msr, uint64_t Value) const;
  bool IsMemoryType(uint64_t Type) const;
  bool IsVariableMsr(uint32_t Msr) const;

  CpuModel Model_;
  std::map<uint32_t, uint64_t> Msrs_;
  uint64_t Cr0_ = kResetCr0;
  std::vector<CpuEvent> Trace_;
  std::vector<std::string> Faults_;
};

}  // namespace sim

#endif  // SIMULATED_CPU_H_
