/*
 * Models the processor the cache-control module runs against on the host: an MSR table built from
 * a CpuModel, CR0, CPUID answers and WBINVD. Every Execute method appends a CpuEvent to Trace_. A
 * write the model refuses leaves the register unchanged and appends a #GP message to Faults_
 * rather than stopping. Test-side accessors (Msr, SetMsr) abort on MSRs the model lacks instead.
 * Only one instance may exist at a time, and Active() hands it to code holding no reference.
 */
#include "SimulatedCpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace sim {
namespace {

// Set by the constructor and cleared by the destructor; a second constructor call while this is
// set aborts.
SimulatedCpu *ActiveCpu = nullptr;

constexpr uint32_t kDefType = 0x2FF;
constexpr uint32_t kPhysBase0 = 0x200;
constexpr uint32_t kMiscEnable = 0x1A0;
constexpr uint32_t kNoEvictMode = 0x2E0;
// Eleven fixed-range MSRs, present only when the model has fixed ranges.
constexpr uint32_t kFixedRangeMsrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

bool IsFixedRangeMsr(uint32_t Msr) {
  return std::find(std::begin(kFixedRangeMsrs), std::end(kFixedRangeMsrs), Msr) != std::end(kFixedRangeMsrs);
}

// Lowercase digits, e.g. 767 becomes 0x2ff.
std::string Hex(uint64_t Value) {
  std::ostringstream Out;
  Out << "0x" << std::hex << Value;
  return Out.str();
}

// Aborting is kept for misuse of the simulator by a test, as opposed to faults raised by the
// module's own instructions.
[[noreturn]] void Die(const std::string &Why) {
  std::fprintf(stderr, "simulated processor: %s\n", Why.c_str());
  std::abort();
}

}  // namespace

std::string ToString(const CpuEvent &Event) {
  switch (Event.Op) {
    case CpuOp::ReadMsr:
      return "RDMSR " + Hex(Event.Index) + " -> " + Hex(Event.Value);
    case CpuOp::WriteMsr:
      return "WRMSR " + Hex(Event.Index) + " <- " + Hex(Event.Value);
    case CpuOp::Cpuid:
      return "CPUID " + Hex(Event.Index) + " -> eax " + Hex(Event.Value);
    case CpuOp::ReadCr0:
      return "READ CR0 -> " + Hex(Event.Value);
    case CpuOp::WriteCr0:
      return "WRITE CR0 <- " + Hex(Event.Value);
    case CpuOp::Wbinvd:
      return "WBINVD";
  }
  // Reached only for an Op value outside the enumerators.
  return "?";
}

std::ostream &operator<<(std::ostream &Out, const CpuEvent &Event) { return Out << ToString(Event); }
void PrintTo(const CpuEvent &Event, std::ostream *Out) { *Out << ToString(Event); }

SimulatedCpu::SimulatedCpu(const CpuModel &Model) : Model_(Model) {
  if (ActiveCpu != nullptr) Die("a second processor was created while one is active");
  // The variable MSRs would otherwise run into the fixed-range ones, which the map would then hold
  // twice.
  if (Model_.VariablePairs > kMaxVariablePairs) Die("more variable pairs than fit below the fixed-range MSRs");
  if (Model_.PhysBits < 32 || Model_.PhysBits > 52) Die("a physical address width outside 32-52 bits");
  Msrs_[kMiscEnable] = 0;
  // Each pair is two consecutive MSRs: 8 pairs create 0x200 through 0x20F.
  for (uint32_t Msr = kPhysBase0; Msr < kPhysBase0 + 2 * Model_.VariablePairs; ++Msr) Msrs_[Msr] = 0;
  if (Model_.FixedRanges) {
    for (uint32_t Msr : kFixedRangeMsrs) Msrs_[Msr] = 0;
  }
  Msrs_[kNoEvictMode] = 0;
  Msrs_[kDefType] = 0;
  // The pair count occupies the low bits, and the feature bits are ORed above it.
  const uint64_t Cap = Model_.VariablePairs | (Model_.FixedRanges ? kMtrrCapFixedRanges : 0) |
                       (Model_.WriteCombining ? kMtrrCapWriteCombining : 0);
  // A model may give the capability value outright, even one that disagrees with its own fields.
  Msrs_[kMtrrCap] = Model_.MtrrCap.value_or(Cap);
  ActiveCpu = this;
}

std::vector<uint32_t> SimulatedCpu::Msrs() const {
  std::vector<uint32_t> All;
  for (const auto &[Msr, Value] : Msrs_) All.push_back(Msr);
  return All;
}

// Only the capability MSR is left out; WriteFault may still refuse particular values for the
// others.
std::vector<uint32_t> SimulatedCpu::WritableMsrs() const {
  std::vector<uint32_t> Writable;
  for (const auto &[Msr, Value] : Msrs_) {
    if (Msr != kMtrrCap) Writable.push_back(Msr);
  }
  return Writable;
}

// Bits 12 up to PhysBits - 1: PhysBits 36 gives 0xFFFFFF000.
uint64_t SimulatedCpu::AddressBits() const { return ((1ull << Model_.PhysBits) - 1) & ~0xFFFull; }

bool SimulatedCpu::IsMemoryType(uint64_t Type) const {
  // Type 1 is accepted only when the model has write combining; 2, 3 and 7 and up never are.
  return Type == 0 || (Type == 1 && Model_.WriteCombining) || Type == 4 || Type == 5 || Type == 6;
}

bool SimulatedCpu::IsVariableMsr(uint32_t Msr) const {
  return Msr >= kPhysBase0 && Msr < kPhysBase0 + 2 * Model_.VariablePairs;
}

SimulatedCpu::~SimulatedCpu() { ActiveCpu = nullptr; }

SimulatedCpu *SimulatedCpu::Active() { return ActiveCpu; }

uint64_t SimulatedCpu::Msr(uint32_t Msr) const {
  auto It = Msrs_.find(Msr);
  // Unlike ExecuteRdmsr, which records a fault and goes on, a test asking for an absent MSR is
  // fatal.
  if (It == Msrs_.end()) Die("test read MSR " + Hex(Msr) + ", which this processor does not have");
  return It->second;
}

void SimulatedCpu::SetMsr(uint32_t Msr, uint64_t Value) {
  auto It = Msrs_.find(Msr);
  if (It == Msrs_.end()) Die("test set MSR " + Hex(Msr) + ", which this processor does not have");
  It->second = Value;
}

std::string SimulatedCpu::WriteFault(uint32_t Msr, uint64_t Value) const {
  if (Msr == kMtrrCap) return "IA32_MTRRCAP is read-only";
  if (Msr == kDefType) {
    // Only bits 0-7, 10 and 11 may be set: 0x806 passes, while 0x100 is refused.
    if ((Value & ~0xCFFull) != 0) return "reserved bits set";
    if (!IsMemoryType(Value & 0xFF)) return "invalid default memory type";
  } else if (IsVariableMsr(Msr) && (Msr & 1) == 0) {
    // Even-numbered variable MSRs take address bits plus a memory type in the low byte: with
    // PhysBits 36, 0xFFFFFF006 passes.
    if ((Value & ~(AddressBits() | 0xFF)) != 0) return "reserved bits set";
    if (!IsMemoryType(Value & 0xFF)) return "invalid memory type";
  } else if (IsVariableMsr(Msr)) {
    // Odd-numbered ones take address bits and bit 11 only.
    if ((Value & ~(AddressBits() | 0x800)) != 0) return "reserved bits set";
  } else if (IsFixedRangeMsr(Msr)) {
    for (int Field = 0; Field < 8; ++Field) {
      // All eight byte fields are checked, and the first bad one is named by its index from 0.
      if (!IsMemoryType((Value >> (8 * Field)) & 0xFF)) return "invalid memory type in field " + std::to_string(Field);
    }
  }
  // The empty string means the write is accepted.
  return "";
}

uint64_t SimulatedCpu::ExecuteRdmsr(uint32_t Msr) {
  auto It = Msrs_.find(Msr);
  // An absent MSR reads as 0, is still traced, and adds a fault, so execution continues.
  const uint64_t Value = It == Msrs_.end() ? 0 : It->second;
  Trace_.push_back(Rdmsr(Msr, Value));
  if (It == Msrs_.end()) Faults_.push_back("#GP: RDMSR " + Hex(Msr) + ": no such MSR");
  return Value;
}

void SimulatedCpu::ExecuteWrmsr(uint32_t Msr, uint64_t Value) {
  // Tracing before the checks makes refused writes appear in Trace_ too.
  Trace_.push_back(Wrmsr(Msr, Value));
  auto It = Msrs_.find(Msr);
  if (It == Msrs_.end()) {
    Faults_.push_back("#GP: WRMSR " + Hex(Msr) + " <- " + Hex(Value) + ": no such MSR");
    return;
  }
  const std::string Why = WriteFault(Msr, Value);
  if (!Why.empty()) {
    Faults_.push_back("#GP: WRMSR " + Hex(Msr) + " <- " + Hex(Value) + ": " + Why);
    return;
  }
  // Reached only by accepted writes; a fault leaves the old value.
  It->second = Value;
}

void SimulatedCpu::ExecuteCpuid(uint32_t Leaf, uint32_t Registers[4]) {
  // Only EAX of the leaves the module reads is modelled; other leaves and registers answer zeros.
  Registers[0] = 0;
  if (Leaf == 1) {
    Registers[0] = Model_.Signature;
  } else if (Leaf == 0x80000000) {
    Registers[0] = Model_.MaxExtendedLeaf;
  } else if (Leaf == 0x80000008 && Model_.MaxExtendedLeaf >= 0x80000008) {
    // The default puts PhysBits in the low byte and 48 in bits 8-15: PhysBits 39 gives 0x3027.
    Registers[0] = Model_.AddressSizes.value_or(Model_.PhysBits | (48u << 8));
  }
  Registers[1] = Registers[2] = Registers[3] = 0;
  Trace_.push_back(Cpuid(Leaf, Registers[0]));
}

uint64_t SimulatedCpu::ExecuteReadCr0() {
  Trace_.push_back(ReadCr0(Cr0_));
  return Cr0_;
}

void SimulatedCpu::ExecuteWriteCr0(uint64_t Value) {
  Trace_.push_back(WriteCr0(Value));
  // NW set with CD clear is an invalid combination.
  if ((Value & (1u << 29)) != 0 && (Value & (1u << 30)) == 0) {
    // CR0 keeps its old value.
    Faults_.push_back("#GP: CR0 <- " + Hex(Value) + ": NW set without CD");
    return;
  }
  Cr0_ = Value;
}

// Only traced; no cache state is modelled.
void SimulatedCpu::ExecuteWbinvd() { Trace_.push_back(Wbinvd()); }

}  // namespace sim
