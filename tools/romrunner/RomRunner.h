// Runs a cache-control scenario on either side of the differential comparison: the firmware image
// under qemu-system-i386, or the same boot on the host over the simulated processor. Both return a
// RunResult of plain register values, so that callers compare or decode them (e.g. with mtrrmap).
#ifndef ROM_RUNNER_H_
#define ROM_RUNNER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SimulatedCpu.h"

namespace romrunner {

// One step of the platform driver, in order.
struct Operation {
  enum class Kind { Reset, Set, WriteMsr };
  Kind What = Kind::Reset;
  uint64_t Base = 0;    // Set
  uint64_t Length = 0;  // Set
  int32_t CacheType = 0;  // Set
  uint32_t Msr = 0;     // WriteMsr: the platform writes a register before the next call
  uint64_t Value = 0;   // WriteMsr
};

inline Operation Reset() { return {}; }
inline Operation Set(uint64_t Base, uint64_t Length, int32_t CacheType) {
  return {Operation::Kind::Set, Base, Length, CacheType, 0, 0};
}
inline Operation WriteMsr(uint32_t Msr, uint64_t Value) { return {Operation::Kind::WriteMsr, 0, 0, 0, Msr, Value}; }

// One boot: the boot mode known when the Master Boot Mode PPI is installed, the record SEC hands
// over (none: the BIST result, as four bytes), and the calls.
struct Scenario {
  uint32_t BootMode = 0;
  std::optional<std::vector<uint8_t>> SelfTestRecord;
  std::vector<Operation> Operations;
};

// The encoding the firmware image reads from fw_cfg (platform/scenario/Scenario.h).
std::vector<uint8_t> EncodeScenario(const Scenario &Scenario);

// Why the firmware image cannot take Scenario (a self-test record or an encoding over the image's
// limits, both named), or empty if it can. Both engines refuse such a scenario as BadScenario.
std::string ScenarioLimitError(const Scenario &Scenario);
// The part of that for an encoding of Size bytes.
std::string EncodedSizeError(size_t Size);

// The processor models compared: qemu-system-i386's qemu32 as family 6 and as family 0Fh (no
// CPUID leaf 0x80000008: the module takes 36 bits), and qemu-system-x86_64's qemu64, whose width
// QemuOptions::PhysBits sets.
enum class CpuModel { Family6, Family0F, X86_64 };
const char *CpuModelName(CpuModel Model);          // "family6", "family0f", "x86-64"
std::string QemuCpuOption(CpuModel Model);         // the -cpu argument
uint32_t CpuidSignature(CpuModel Model);           // CPUID leaf 1 EAX, as QEMU reports it
const char *QemuEmulator(CpuModel Model);          // "qemu-system-i386" or "qemu-system-x86_64"

// What a run ended in. Only Completed carries the register values.
enum class RunOutcome {
  Completed,     // the report ended with END
  BadScenario,   // the image rejected the scenario (ERROR line)
  BadVolume,     // the image found no sound boot firmware volume or no PEI core in it (BADVOLUME line)
  Faulted,       // an exception other than a skipped MSR access (FAULT line), or a simulator fault
  Rebooted,      // QEMU shut down without a report: a triple fault, with -no-reboot
  Hung,          // no exit within the time limit
  Garbage,       // the report does not parse, or the exit code does not match it
  LaunchFailed,  // QEMU could not be started, or the image is missing
  Signalled,     // QEMU ended by a signal (killed, or a SIGTERM it caught) before the report ended
};
const char *RunOutcomeName(RunOutcome Outcome);

// An MSR access the processor refused with #GP and the firmware image skipped.
struct SkippedAccess {
  bool Write = false;
  uint32_t Msr = 0;
  bool operator==(const SkippedAccess &Other) const { return Write == Other.Write && Msr == Other.Msr; }
};

// The registers the run reports (see RunResult::Msrs) and CR0 at one moment.
struct RegisterSnapshot {
  std::map<uint32_t, uint64_t> Msrs;
  uint32_t Cr0 = 0;
};

// What one call into the module did, as the simulated processor saw it: the registers before the
// call (after any platform write that precedes it) and after it, and every backend access in order.
struct CallRecord {
  RegisterSnapshot Before;
  RegisterSnapshot After;
  std::vector<sim::CpuEvent> Trace;
};

// What the PEI core did with a file of the boot firmware volume; names are GUIDs in registry
// format, upper case.
struct DispatchedPeim {
  std::string Name;
  uint32_t Status = 0;  // the entry point's
  bool operator==(const DispatchedPeim &Other) const { return Name == Other.Name && Status == Other.Status; }
};
struct SkippedFile {
  uint32_t Offset = 0;  // in the volume
  std::string Name;
  uint32_t Problem = 0;  // PEI_FILE_PROBLEM (platform/pei/PeiVolume.h)
  bool operator==(const SkippedFile &Other) const {
    return Offset == Other.Offset && Name == Other.Name && Problem == Other.Problem;
  }
};

struct RunResult {
  RunOutcome Outcome = RunOutcome::LaunchFailed;
  std::string Error;  // why, when not Completed
  uint32_t CpuidSignature = 0;
  // CPUID leaf 0x80000000 EAX, the highest extended leaf, and leaf 0x80000008 EAX (the address
  // sizes) where the processor has it. IA32_MTRRCAP is in Msrs (0xFE).
  uint32_t MaxExtendedLeaf = 0;
  std::optional<uint32_t> AddressSizes;
  // The boot steps: CacheControlModuleEntry, installing the SEC Platform Information PPI and the
  // Master Boot Mode PPI, locating CACHE_CONTROL_PPI.
  uint32_t EntryStatus = 0, SecPpiStatus = 0, BootModePpiStatus = 0, LocateStatus = 0;
  std::vector<uint32_t> Statuses;  // one per Reset or Set, in order
  // The dispatch: PEIMs run in order, files skipped, PEIMs whose dependencies never held.
  std::vector<DispatchedPeim> Dispatched;
  std::vector<SkippedFile> SkippedFiles;
  std::vector<std::string> NotDispatched;
  // IA32_MTRRCAP, every variable pair it counts, the fixed MTRRs where it has them,
  // IA32_MTRR_DEF_TYPE, IA32_MISC_ENABLE and MSR 0x2E0, by number.
  // Missing here, on QEMU: an MSR the processor refused to read (AbsentMsrs), and MSR 0x2E0 when
  // it does not keep what is written to it (UnmodelledMsrs; QEMU 7.2 reads it as 0).
  std::map<uint32_t, uint64_t> Msrs;
  std::vector<uint32_t> AbsentMsrs;
  std::vector<uint32_t> UnmodelledMsrs;
  std::vector<SkippedAccess> Skipped;  // QEMU only
  uint32_t Cr0 = 0;
  // The self-test HOB's data as the HOB list holds it (its length rounded up to 8 bytes), if any.
  std::optional<std::vector<uint8_t>> SelfTestHob;
  // QEMU only: the deepest stack use of the whole boot, and of each call below the driver's frame.
  std::optional<uint32_t> StackBytes;
  std::vector<uint32_t> CallStackBytes;
  // Simulator only: one record per call made, in order.
  std::vector<CallRecord> CallRecords;
};

// What a file of the boot firmware volume is: "CacheControlPei", "platform driver", "PEI core",
// or else its name as given.
std::string BootFileLabel(const std::string &Name);
// Why a file was skipped, in words ("bad data checksum", ...).
std::string FileProblemName(uint32_t Problem);

// What the module reads of the processor a run was on: the physical address width (CPUID
// 0x80000008 EAX[7:0] where the leaf exists and the value is 32 to 52, else 36), and the pair count
// (IA32_MTRRCAP bits 7:0, at most as many as fit below the fixed-range registers; 8 without it).
unsigned PhysBitsOf(const RunResult &Result);
unsigned VariablePairsOf(const RunResult &Result);
// The simulated processor that reports what the run's processor reported (signature, extended
// leaves, IA32_MTRRCAP), for a replay or a comparison on "the same" processor.
sim::CpuModel ProcessorOf(const RunResult &Result);
// The simulated processor of a model with a physical address width and a pair count (fixed ranges
// and write-combining present).
sim::CpuModel SimulatedProcessor(CpuModel Model, unsigned PhysBits = 36, unsigned VariablePairs = 8);
// "39-bit physical addresses (CPUID 0x80000008), 8 variable pairs, fixed ranges, write-combining
// (IA32_MTRRCAP 0x508)".
std::string DescribeProcessor(const RunResult &Result);

// The same boot as the firmware image's, on the host: the PEI Foundation, the module and the
// simulated processor in the reset state that QEMU gives the model (CR0 with PE set as SEC leaves
// it, IA32_MISC_ENABLE fast strings on, BIST 0).
RunResult RunOnSimulator(const Scenario &Scenario, CpuModel Model);
// The same, with the simulated processor reporting CpuidSignature (to compare with a run on KVM,
// whose signature is the host processor's).
RunResult RunOnSimulator(const Scenario &Scenario, uint32_t CpuidSignature);
// The same on a simulated processor of any kind (ProcessorOf, SimulatedProcessor).
RunResult RunOnSimulator(const Scenario &Scenario, const sim::CpuModel &Processor);

struct QemuOptions {
  std::string RomPath;
  // The emulator; empty for the one the CpuModel needs (QemuEmulator).
  std::string QemuBinary;
  int TimeoutMilliseconds = 10000;
  // Under KVM on the host's processor (-enable-kvm -cpu host); the CpuModel then only chooses the
  // emulator: X86_64 for qemu-system-x86_64, any other for qemu-system-i386.
  bool Kvm = false;
  // The processor's physical address width (phys-bits=N), for qemu-system-x86_64; QEMU's own
  // default (40 bits for qemu64, the host's under KVM) when not given.
  std::optional<unsigned> PhysBits;
};

// The emulator a run of Model uses with Options.
std::string QemuBinaryFor(const QemuOptions &Options, CpuModel Model);

// Boots the image under QEMU with the scenario in fw_cfg and parses its COM1 report.
RunResult RunOnQemu(const Scenario &Scenario, CpuModel Model, const QemuOptions &Options);

// Empty when QEMU (the emulator Model needs) is on PATH and (with NeedImage) the image exists;
// otherwise why not.
std::string WhyQemuIsNotUsable(const QemuOptions &Options, bool NeedImage = true);
std::string WhyQemuIsNotUsable(const QemuOptions &Options, CpuModel Model, bool NeedImage = true);

// Empty when the image can be launched under KVM here (through the emulator Model chooses);
// otherwise why not: /dev/kvm missing or not openable, an unexpected KVM API, no virtual machine,
// or QEMU not starting with -enable-kvm (a trial boot; its hanging or faulting is not a reason).
// The answer is kept for the process, one per emulator.
std::string WhyKvmIsNotUsable(const QemuOptions &Options, CpuModel Model = CpuModel::Family6);

// Every difference between a run of the image (on Engine, e.g. "QEMU") and the simulator's run of
// the same scenario, one line each; empty when they agree. MSR 0x2E0 is left out: QEMU does not
// model it and KVM refuses it (#GP), so the image may report it absent or unmodelled, and only it.
std::string DifferencesFromSimulator(const RunResult &Image, const RunResult &Simulator, const std::string &Engine);

// Reads a COM1 report together with QEMU's exit status (as waitpid gives it, already decoded into
// an exit code, or -1 when QEMU was killed by a signal).
RunResult ParseReport(const std::string &Report, int ExitCode);

// A readable multi-line account of a result, for test failures and the command line.
std::string Describe(const RunResult &Result);

}  // namespace romrunner

#endif  // ROM_RUNNER_H_
