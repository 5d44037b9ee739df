#include "SimulatedCpu.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

SimulatedCpu *ActiveCpu = nullptr;

constexpr uint32_t kDefType = 0x2FF;
constexpr uint32_t kPhysBase0 = 0x200;
constexpr uint32_t kPhysMask7 = 0x20F;
constexpr uint64_t kAddressBits = 0xFFFFFF000ull;  // bits 12-35 of a 36-bit address

// The MTRR memory types: UC, WC, WT, WP, WB. 2, 3 and 7 and above are reserved.
bool IsMemoryType(uint64_t Type) { return Type == 0 || Type == 1 || Type == 4 || Type == 5 || Type == 6; }

bool IsFixedRangeMsr(uint32_t Msr) {
  return Msr == 0x250 || Msr == 0x258 || Msr == 0x259 || (Msr >= 0x268 && Msr <= 0x26F);
}

std::string Hex(uint64_t Value) {
  std::ostringstream Out;
  Out << "0x" << std::hex << Value;
  return Out.str();
}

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
  return "?";
}

std::ostream &operator<<(std::ostream &Out, const CpuEvent &Event) { return Out << ToString(Event); }
void PrintTo(const CpuEvent &Event, std::ostream *Out) { *Out << ToString(Event); }

const std::vector<uint32_t> &SimulatedCpu::Msrs() {
  static const std::vector<uint32_t> All = [] {
    std::vector<uint32_t> List{0x1A0};
    for (uint32_t Msr = kPhysBase0; Msr <= kPhysMask7; ++Msr) List.push_back(Msr);
    for (uint32_t Msr : {0x250u, 0x258u, 0x259u}) List.push_back(Msr);
    for (uint32_t Msr = 0x268; Msr <= 0x26F; ++Msr) List.push_back(Msr);
    List.push_back(0x2E0);
    List.push_back(kDefType);
    return List;
  }();
  return All;
}

bool SimulatedCpu::HasMsr(uint32_t Msr) {
  return Msr == 0x1A0 || Msr == 0x2E0 || Msr == kDefType || (Msr >= kPhysBase0 && Msr <= kPhysMask7) ||
         IsFixedRangeMsr(Msr);
}

SimulatedCpu::SimulatedCpu() {
  if (ActiveCpu != nullptr) Die("a second processor was created while one is active");
  for (uint32_t Msr : Msrs()) Msrs_[Msr] = 0;
  ActiveCpu = this;
}

SimulatedCpu::~SimulatedCpu() { ActiveCpu = nullptr; }

SimulatedCpu *SimulatedCpu::Active() { return ActiveCpu; }

uint64_t SimulatedCpu::Msr(uint32_t Msr) const {
  auto It = Msrs_.find(Msr);
  if (It == Msrs_.end()) Die("test read MSR " + Hex(Msr) + ", which this processor does not have");
  return It->second;
}

void SimulatedCpu::SetMsr(uint32_t Msr, uint64_t Value) {
  auto It = Msrs_.find(Msr);
  if (It == Msrs_.end()) Die("test set MSR " + Hex(Msr) + ", which this processor does not have");
  It->second = Value;
}

std::string SimulatedCpu::WriteFault(uint32_t Msr, uint64_t Value) {
  if (Msr == kDefType) {
    if ((Value & ~0xCFFull) != 0) return "reserved bits set";
    if (!IsMemoryType(Value & 0xFF)) return "invalid default memory type";
  } else if (Msr >= kPhysBase0 && Msr <= kPhysMask7 && (Msr & 1) == 0) {
    if ((Value & ~(kAddressBits | 0xFF)) != 0) return "reserved bits set";
    if (!IsMemoryType(Value & 0xFF)) return "invalid memory type";
  } else if (Msr >= kPhysBase0 && Msr <= kPhysMask7) {
    if ((Value & ~(kAddressBits | 0x800)) != 0) return "reserved bits set";
  } else if (IsFixedRangeMsr(Msr)) {
    for (int Field = 0; Field < 8; ++Field) {
      if (!IsMemoryType((Value >> (8 * Field)) & 0xFF)) return "invalid memory type in field " + std::to_string(Field);
    }
  }
  return "";
}

uint64_t SimulatedCpu::ExecuteRdmsr(uint32_t Msr) {
  auto It = Msrs_.find(Msr);
  const uint64_t Value = It == Msrs_.end() ? 0 : It->second;
  Trace_.push_back(Rdmsr(Msr, Value));
  if (It == Msrs_.end()) Faults_.push_back("#GP: RDMSR " + Hex(Msr) + ": no such MSR");
  return Value;
}

void SimulatedCpu::ExecuteWrmsr(uint32_t Msr, uint64_t Value) {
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
  It->second = Value;
}

void SimulatedCpu::ExecuteCpuid(uint32_t Leaf, uint32_t Registers[4]) {
  // Leaf 1 answers the signature and nothing else; other leaves answer zeros.
  Registers[0] = Leaf == 1 ? Signature_ : 0;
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
    Faults_.push_back("#GP: CR0 <- " + Hex(Value) + ": NW set without CD");
    return;
  }
  Cr0_ = Value;
}

void SimulatedCpu::ExecuteWbinvd() { Trace_.push_back(Wbinvd()); }

}  // namespace sim
