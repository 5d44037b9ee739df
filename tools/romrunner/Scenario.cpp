// The scenario encoding, the processor models and the simulator side of a run.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "HostBoot.h"
#include "RomRunner.h"
#include "Scenario.h"
#include "SimulatedCpu.h"

namespace romrunner {
namespace {

// Appends the low Count bytes of Value, least significant first, and drops any higher bits; for
// example, Value 0x1234 with Count 4 appends 34 12 00 00.
void PutLittleEndian(std::vector<uint8_t> &Bytes, uint64_t Value, int Count) {
  for (int I = 0; I < Count; ++I) Bytes.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

// CR0 as SEC hands it on: the reset value (CD, NW, ET) with PE set by the switch to protected mode.
constexpr uint64_t kCr0AtHandOff = 0x60000011;
// QEMU's reset value of IA32_MISC_ENABLE: fast strings enabled.
constexpr uint64_t kMiscEnableAtReset = 0x1;
// This is the index of IA32_MISC_ENABLE. Each simulated run sets it before the boot starts.
constexpr uint32_t kMiscEnable = 0x1A0;

// Copies every MSR that the simulated processor lists, plus the low 32 bits of CR0. RecordBefore,
// RecordAfter and the final state of a run all use this same view.
RegisterSnapshot Snapshot(const sim::SimulatedCpu &Cpu) {
  RegisterSnapshot Registers;
  for (uint32_t Msr : Cpu.Msrs()) Registers.Msrs[Msr] = Cpu.Msr(Msr);
  Registers.Cr0 = static_cast<uint32_t>(Cpu.Cr0());
  return Registers;
}

// Records each call's registers and trace through the boot's hooks.
struct CallRecorder {
  // Points at the RunResult of the run in progress. The recorder lives only on RunOnSimulator's
  // stack, so the hooks are valid only during RunScenarioBoot.
  RunResult *Result;
  const sim::SimulatedCpu *Cpu;
  // Holds the length of the processor trace when the current call began, so that RecordAfter keeps
  // only the events of that call.
  size_t TraceStart = 0;
};

// Opens a new CallRecord with the registers before the call and an empty after-snapshot and trace.
// RecordAfter fills in the last record, so the two hooks must run in pairs, one call at a time.
void EFIAPI RecordBefore(VOID *Context) {
  auto *Self = static_cast<CallRecorder *>(Context);
  Self->Result->CallRecords.push_back({Snapshot(*Self->Cpu), {}, {}});
  Self->TraceStart = Self->Cpu->Trace().size();
}

// Completes the record that RecordBefore opened. It takes the trace events from TraceStart to the
// end, which are the events this call added.
void EFIAPI RecordAfter(VOID *Context, UINT32) {
  auto *Self = static_cast<CallRecorder *>(Context);
  CallRecord &Record = Self->Result->CallRecords.back();
  Record.After = Snapshot(*Self->Cpu);
  const std::vector<sim::CpuEvent> &Trace = Self->Cpu->Trace();
  Record.Trace.assign(Trace.begin() + static_cast<std::ptrdiff_t>(Self->TraceStart), Trace.end());
}

// Appends one converted status for each finished call. Statuses is kept separately from
// CallRecords, and Describe prints it by index.
void EFIAPI RecordStatus(VOID *Context, UINT32, EFI_STATUS Status) {
  static_cast<CallRecorder *>(Context)->Result->Statuses.push_back(Ia32Status(Status));
}

// The image's words for a scenario it refuses: "malformed scenario: WHY at byte OFFSET" (hex).
std::string MalformedScenarioError(const scenario::SCENARIO_RUN &Run) {
  // A null error text prints as "?". The offset prints in hex, so byte 26 appears as "at byte 1a".
  std::ostringstream Out;
  Out << "malformed scenario: " << (Run.ScenarioError != nullptr ? Run.ScenarioError : "?") << " at byte " << std::hex
      << Run.ScenarioErrorOffset;
  return Out.str();
}

constexpr uint32_t kHighestExtendedLeaf = 0x80000000, kAddressSizesLeaf = 0x80000008;
// This width is used whenever leaf 0x80000008 is missing or reports a width outside 32–52.
constexpr unsigned kDefaultPhysBits = 36;

// What SEC reads of the processor for its report, read the same way.
void ReadAddressSizes(sim::SimulatedCpu &Cpu, RunResult *Result) {
  // Queries leaf 0x80000000 first, as SEC does. Leaf 0x80000008 is queried only when that highest
  // leaf reaches it; otherwise AddressSizes is left untouched, and PhysBitsOf falls back to 36
  // bits.
  uint32_t Registers[4];
  Cpu.ExecuteCpuid(kHighestExtendedLeaf, Registers);
  Result->MaxExtendedLeaf = Registers[0];
  if (Result->MaxExtendedLeaf < kAddressSizesLeaf) return;
  Cpu.ExecuteCpuid(kAddressSizesLeaf, Registers);
  Result->AddressSizes = Registers[0];
}

}  // namespace

// Returns an empty string when the encoding fits; the limit itself is allowed. Callers test the
// result with empty().
std::string EncodedSizeError(size_t Size) {
  if (Size <= scenario::kMaxScenarioSize) return "";
  return "the scenario takes " + std::to_string(Size) + " bytes encoded; the firmware image takes at most " +
         std::to_string(scenario::kMaxScenarioSize) + " (about 3,000 set operations)";
}

// Encodes, in order: the magic, the boot mode (opcode plus 4 bytes), an optional self-test record
// (opcode, 4-byte length, raw bytes), each operation, and an end byte. A Set takes 1+8+8+4 = 21
// bytes, a WriteMsr takes 1+4+8 = 13, and a Reset takes 1.
std::vector<uint8_t> EncodeScenario(const Scenario &Scenario) {
  std::vector<uint8_t> Bytes(std::begin(scenario::kScenarioMagic), std::end(scenario::kScenarioMagic));
  Bytes.push_back(scenario::SCENARIO_OP_BOOT_MODE);
  PutLittleEndian(Bytes, Scenario.BootMode, 4);
  if (Scenario.SelfTestRecord) {
    Bytes.push_back(scenario::SCENARIO_OP_SELF_TEST);
    PutLittleEndian(Bytes, Scenario.SelfTestRecord->size(), 4);
    Bytes.insert(Bytes.end(), Scenario.SelfTestRecord->begin(), Scenario.SelfTestRecord->end());
  }
  for (const Operation &Op : Scenario.Operations) {
    switch (Op.What) {
      case Operation::Kind::Reset:
        Bytes.push_back(scenario::SCENARIO_OP_RESET);
        break;
      case Operation::Kind::Set:
        Bytes.push_back(scenario::SCENARIO_OP_SET);
        PutLittleEndian(Bytes, Op.Base, 8);
        PutLittleEndian(Bytes, Op.Length, 8);
        PutLittleEndian(Bytes, static_cast<uint32_t>(Op.CacheType), 4);
        break;
      case Operation::Kind::WriteMsr:
        Bytes.push_back(scenario::SCENARIO_OP_WRITE_MSR);
        PutLittleEndian(Bytes, Op.Msr, 4);
        PutLittleEndian(Bytes, Op.Value, 8);
        break;
    }
  }
  Bytes.push_back(scenario::SCENARIO_OP_END);
  return Bytes;
}

// The self-test limit is checked first, so an oversized record is reported by itself rather than
// as an oversized encoding.
std::string ScenarioLimitError(const Scenario &Scenario) {
  if (Scenario.SelfTestRecord && Scenario.SelfTestRecord->size() > scenario::kMaxSelfTestRecord) {
    return "the self-test record has " + std::to_string(Scenario.SelfTestRecord->size()) +
           " bytes; the firmware image takes at most " + std::to_string(scenario::kMaxSelfTestRecord);
  }
  return EncodedSizeError(EncodeScenario(Scenario).size());
}

const char *CpuModelName(CpuModel Model) {
  switch (Model) {
    case CpuModel::Family6: return "family6";
    case CpuModel::Family0F: return "family0f";
    case CpuModel::X86_64: return "x86-64";
  }
  return "?";
}

// QEMU's software processor emulates the MTRRs whatever its model, but reports them (CPUID 1 EDX
// bit 12) and answers IA32_MTRRCAP with their count and features (0x508) only with +mtrr; without
// it IA32_MTRRCAP reads 0: no pairs, no fixed ranges, no write-combining.
std::string QemuCpuOption(CpuModel Model) {
  switch (Model) {
    case CpuModel::Family6: return "qemu32,+mtrr";
    case CpuModel::Family0F: return "qemu32,family=15,+mtrr";
    case CpuModel::X86_64: return "qemu64,+mtrr";
  }
  return "?";
}

// Each value is laid out as CPUID leaf 1 EAX. For example, 0x663 is family 6, model 6, stepping 3,
// and 0xF63 is family 0Fh, model 6, stepping 3.
uint32_t CpuidSignature(CpuModel Model) {
  switch (Model) {
    case CpuModel::Family6: return 0x663;
    case CpuModel::Family0F: return 0xF63;
    case CpuModel::X86_64: return 0x60FB1;  // family 0Fh, model 6Bh, stepping 1
  }
  return 0;
}

// Only the x86-64 model needs the 64-bit emulator; both 32-bit models share the i386 one.
const char *QemuEmulator(CpuModel Model) {
  return Model == CpuModel::X86_64 ? "qemu-system-x86_64" : "qemu-system-i386";
}

const char *RunOutcomeName(RunOutcome Outcome) {
  switch (Outcome) {
    case RunOutcome::Completed: return "completed";
    case RunOutcome::BadScenario: return "bad scenario";
    case RunOutcome::BadVolume: return "bad volume";
    case RunOutcome::Faulted: return "faulted";
    case RunOutcome::Rebooted: return "rebooted (triple fault)";
    case RunOutcome::Hung: return "hung";
    case RunOutcome::Garbage: return "garbage";
    case RunOutcome::LaunchFailed: return "launch failed";
    case RunOutcome::Signalled: return "ended by a signal";
  }
  return "?";
}

// Takes the low byte of leaf 0x80000008 EAX. For example, EAX 0x3028 gives 0x28, which is 40 bits.
// A value such as 60 falls outside 32–52, so the result is 36.
unsigned PhysBitsOf(const RunResult &Result) {
  if (!Result.AddressSizes || Result.MaxExtendedLeaf < kAddressSizesLeaf) return kDefaultPhysBits;
  const unsigned Width = *Result.AddressSizes & 0xFF;
  return Width >= 32 && Width <= 52 ? Width : kDefaultPhysBits;
}

// Returns 8 when no IA32_MTRRCAP value was recorded. Otherwise it returns the count field, capped
// at sim::kMaxVariablePairs. Without +mtrr the register reads 0, so this gives 0 pairs.
unsigned VariablePairsOf(const RunResult &Result) {
  auto Cap = Result.Msrs.find(sim::kMtrrCap);
  if (Cap == Result.Msrs.end()) return 8;
  return std::min<unsigned>(static_cast<unsigned>(Cap->second & sim::kMtrrCapVariableCountMask), sim::kMaxVariablePairs);
}

// Rebuilds a simulator model from what a run observed, so the simulator can replay with the same
// processor. Without IA32_MTRRCAP, the fixed-range, write-combining and MtrrCap fields keep their
// defaults.
sim::CpuModel ProcessorOf(const RunResult &Result) {
  sim::CpuModel Processor;
  Processor.Signature = Result.CpuidSignature;
  Processor.PhysBits = PhysBitsOf(Result);
  Processor.MaxExtendedLeaf = Result.MaxExtendedLeaf;
  Processor.AddressSizes = Result.AddressSizes;
  Processor.VariablePairs = VariablePairsOf(Result);
  auto Cap = Result.Msrs.find(sim::kMtrrCap);
  if (Cap != Result.Msrs.end()) {
    Processor.FixedRanges = (Cap->second & sim::kMtrrCapFixedRanges) != 0;
    Processor.WriteCombining = (Cap->second & sim::kMtrrCapWriteCombining) != 0;
    Processor.MtrrCap = Cap->second;
  }
  return Processor;
}

// Sets only the signature, the physical width and the pair count; every other field keeps the
// sim::CpuModel default.
sim::CpuModel SimulatedProcessor(CpuModel Model, unsigned PhysBits, unsigned VariablePairs) {
  sim::CpuModel Processor;
  Processor.Signature = CpuidSignature(Model);
  Processor.PhysBits = PhysBits;
  Processor.VariablePairs = VariablePairs;
  return Processor;
}

// The parenthesis says where the width came from: the leaf was missing, the leaf's value was
// rejected, or the leaf was used as reported. A mismatch between PhysBitsOf and the raw low byte
// means the 36-bit fallback replaced a value outside the range.
std::string DescribeProcessor(const RunResult &Result) {
  std::ostringstream Out;
  Out << PhysBitsOf(Result) << "-bit physical addresses (";
  if (!Result.AddressSizes) {
    Out << "no CPUID leaf 0x80000008: the highest extended leaf is 0x" << std::hex << Result.MaxExtendedLeaf << std::dec;
  } else if (PhysBitsOf(Result) != (*Result.AddressSizes & 0xFF)) {
    Out << "CPUID 0x80000008 reports " << (*Result.AddressSizes & 0xFF) << ", outside 32-52";
  } else {
    Out << "CPUID 0x80000008";
  }
  Out << "), " << VariablePairsOf(Result) << " variable pairs";
  auto Cap = Result.Msrs.find(sim::kMtrrCap);
  if (Cap == Result.Msrs.end()) return Out.str() + " (no IA32_MTRRCAP)";
  Out << ", fixed ranges " << ((Cap->second & sim::kMtrrCapFixedRanges) != 0 ? "yes" : "no") << ", write-combining "
      << ((Cap->second & sim::kMtrrCapWriteCombining) != 0 ? "yes" : "no") << " (IA32_MTRRCAP 0x" << std::hex
      << Cap->second << ")";
  return Out.str();
}

RunResult RunOnSimulator(const Scenario &Scenario, CpuModel Model) {
  // Both shorter overloads end up in the sim::CpuModel overload, with only the signature set.
  return RunOnSimulator(Scenario, CpuidSignature(Model));
}

RunResult RunOnSimulator(const Scenario &Scenario, uint32_t CpuidSignature) {
  sim::CpuModel Processor;
  Processor.Signature = CpuidSignature;
  return RunOnSimulator(Scenario, Processor);
}

RunResult RunOnSimulator(const Scenario &Scenario, const sim::CpuModel &Processor) {
  sim::SimulatedCpu Cpu(Processor);
  // CR0 and IA32_MISC_ENABLE start in the state SEC hands on, because the boot reads them before
  // changing them.
  Cpu.SetCr0(kCr0AtHandOff);
  Cpu.SetMsr(kMiscEnable, kMiscEnableAtReset);

  RunResult Result;
  const std::vector<uint8_t> Encoded = EncodeScenario(Scenario);
  // The image cannot even load a larger scenario, so the simulator does not run one either.
  if (const std::string TooLarge = EncodedSizeError(Encoded.size()); !TooLarge.empty()) {
    Result.Outcome = RunOutcome::BadScenario;
    Result.Error = TooLarge;
    return Result;
  }
  // The Foundation's region, 8-byte aligned and zeroed like the emulated machine's RAM.
  std::vector<uint64_t> PeiMemory(0x40000 / sizeof(uint64_t), 0);
  // The hooks carry a pointer to this stack recorder. They must not be kept after RunScenarioBoot
  // returns.
  CallRecorder Recorder{&Result, &Cpu};
  scenario::SCENARIO_HOOKS Hooks{};
  Hooks.Context = &Recorder;
  Hooks.BeforeCall = RecordBefore;
  Hooks.AfterCall = RecordAfter;
  Hooks.CallDone = RecordStatus;
  scenario::SCENARIO_RUN Run;
  // The boot receives a BIST value of 0.
  const uint32_t Bist = 0;
  if (!RunScenarioBoot(Encoded.data(), static_cast<UINT32>(Encoded.size()), PeiMemory.data(),
                       PeiMemory.size() * sizeof(uint64_t), Bist, &Hooks, &Run)) {
    Result.Outcome = RunOutcome::BadScenario;
    // ScenarioValid separates a scenario that parsed but never reached the PEI Foundation from one
    // the parser rejected.
    Result.Error = Run.ScenarioValid ? "the PEI Foundation did not start" : MalformedScenarioError(Run);
    return Result;
  }
  // Processor faults end the run before any state is read. Each fault becomes one line of Error.
  if (!Cpu.Faults().empty()) {
    Result.Outcome = RunOutcome::Faulted;
    for (const std::string &Fault : Cpu.Faults()) Result.Error += Fault + "\n";
    return Result;
  }
  Result.Outcome = RunOutcome::Completed;
  // The signature and address sizes are read from the simulated processor after the boot, the way
  // SEC reads them for its report.
  Result.CpuidSignature = Cpu.CpuidSignature();
  ReadAddressSizes(Cpu, &Result);
  Result.EntryStatus = Ia32Status(Run.EntryStatus);
  Result.SecPpiStatus = Ia32Status(Run.SecPpiStatus);
  Result.BootModePpiStatus = Ia32Status(Run.BootModePpiStatus);
  Result.LocateStatus = Ia32Status(Run.LocateStatus);
  TakeDispatch(Run, &Result);
  // The final snapshot is taken after dispatch, so it holds every MSR that the operations and
  // PEIMs left behind.
  const RegisterSnapshot Final = Snapshot(Cpu);
  Result.Msrs = Final.Msrs;
  Result.Cr0 = Final.Cr0;
  // Copies the self-test bytes so that the result owns them. A null pointer leaves SelfTestHob
  // empty, and Describe then prints "none".
  if (Run.SelfTestData != nullptr) {
    Result.SelfTestHob = std::vector<uint8_t>(Run.SelfTestData, Run.SelfTestData + Run.SelfTestSize);
  }
  return Result;
}

// Numbers print in hex by default; call indices and byte counts switch briefly to decimal. A run
// that did not complete stops after the error line.
std::string Describe(const RunResult &Result) {
  std::ostringstream Out;
  Out << std::hex << "outcome: " << RunOutcomeName(Result.Outcome) << "\n";
  if (!Result.Error.empty()) Out << "error: " << Result.Error << "\n";
  if (Result.Outcome != RunOutcome::Completed) return Out.str();
  Out << "cpuid: 0x" << Result.CpuidSignature << "\n";
  Out << "processor: " << DescribeProcessor(Result) << "\n";
  Out << "boot: entry 0x" << Result.EntryStatus << ", sec ppi 0x" << Result.SecPpiStatus << ", boot mode ppi 0x"
      << Result.BootModePpiStatus << ", locate 0x" << Result.LocateStatus << "\n";
  for (size_t I = 0; I < Result.Statuses.size(); ++I) {
    Out << "call " << std::dec << I << std::hex << ": 0x" << Result.Statuses[I];
    // Only calls that have a recorded stack size print one, so CallStackBytes may be shorter than
    // Statuses.
    if (I < Result.CallStackBytes.size()) Out << " (stack " << std::dec << Result.CallStackBytes[I] << std::hex << " bytes)";
    Out << "\n";
  }
  for (const DispatchedPeim &Peim : Result.Dispatched) Out << "peim " << Peim.Name << ": 0x" << Peim.Status << "\n";
  for (const SkippedFile &File : Result.SkippedFiles) {
    Out << "file skipped at 0x" << File.Offset << " (" << File.Name << "): problem " << File.Problem << "\n";
  }
  for (const std::string &Name : Result.NotDispatched) Out << "peim " << Name << ": dependencies never held\n";
  for (const auto &[Msr, Value] : Result.Msrs) Out << "msr 0x" << Msr << " = 0x" << Value << "\n";
  for (uint32_t Msr : Result.AbsentMsrs) Out << "msr 0x" << Msr << " absent\n";
  for (uint32_t Msr : Result.UnmodelledMsrs) Out << "msr 0x" << Msr << " not modelled\n";
  for (const SkippedAccess &Access : Result.Skipped) {
    Out << "skipped " << (Access.Write ? "wrmsr" : "rdmsr") << " 0x" << Access.Msr << "\n";
  }
  Out << "cr0 = 0x" << Result.Cr0 << "\n";
  if (Result.SelfTestHob) {
    Out << "self-test hob:";
    // The stream is still in hex mode, so each byte prints in hex without a 0x prefix.
    for (uint8_t Byte : *Result.SelfTestHob) Out << " " << static_cast<unsigned>(Byte);
    Out << "\n";
  } else {
    Out << "self-test hob: none\n";
  }
  // The stack size prints only when it was measured, and in decimal.
  if (Result.StackBytes) Out << "stack: " << std::dec << *Result.StackBytes << " bytes\n";
  return Out.str();
}

}  // namespace romrunner
