// The comparison of a run of the firmware image with the simulator's run of the same scenario.
#include <set>
#include <sstream>

#include "RomRunner.h"

namespace romrunner {
namespace {

// The register the comparison leaves out everywhere it would otherwise count: in the lacking list,
// the refused accesses and the register values.
constexpr uint32_t kNoEvictionMode = 0x2E0;

// Lower-case hexadecimal with a 0x prefix and no padding, so 0x2E0 prints as 0x2e0 and zero as
// 0x0.
std::string Hex(uint64_t Value) {
  std::ostringstream Out;
  Out << "0x" << std::hex << Value;
  return Out.str();
}

}  // namespace

std::string DifferencesFromSimulator(const RunResult &Image, const RunResult &Simulator, const std::string &Engine) {
  std::ostringstream Differences;
  // Writes a line only when the two values differ, naming Engine for the image's side.
  auto Compare = [&](const std::string &What, uint64_t OnImage, uint64_t OnSimulator) {
    if (OnImage != OnSimulator) {
      Differences << What << ": " << Engine << " " << Hex(OnImage) << ", simulator " << Hex(OnSimulator) << "\n";
    }
  };
  // Register values mean something only on a completed run, so when either side did not complete
  // only the outcomes are compared, and two runs that ended the same way report nothing.
  if (Image.Outcome != RunOutcome::Completed || Simulator.Outcome != RunOutcome::Completed) {
    if (Image.Outcome != Simulator.Outcome) {
      Differences << "outcome: " << Engine << " " << RunOutcomeName(Image.Outcome) << ", simulator "
                  << RunOutcomeName(Simulator.Outcome) << "\n";
    }
    return Differences.str();
  }
  Compare("CPUID signature", Image.CpuidSignature, Simulator.CpuidSignature);
  Compare("physical address width", PhysBitsOf(Image), PhysBitsOf(Simulator));
  Compare("variable pairs", VariablePairsOf(Image), VariablePairsOf(Simulator));
  Compare("entry status", Image.EntryStatus, Simulator.EntryStatus);
  Compare("SEC PPI status", Image.SecPpiStatus, Simulator.SecPpiStatus);
  Compare("Master Boot Mode PPI status", Image.BootModePpiStatus, Simulator.BootModePpiStatus);
  Compare("locate status", Image.LocateStatus, Simulator.LocateStatus);
  if (Image.Dispatched != Simulator.Dispatched) Differences << "the PEIMs dispatched differ\n";
  // Only the image's skipped and never-dispatched files are checked here; any number of them gives
  // this one line.
  if (!Image.SkippedFiles.empty() || !Image.NotDispatched.empty()) Differences << Engine << " skipped files\n";
  Compare("calls made", Image.Statuses.size(), Simulator.Statuses.size());
  // Walks the shorter of the two lists; a difference in length was already reported just above.
  for (size_t I = 0; I < Image.Statuses.size() && I < Simulator.Statuses.size(); ++I) {
    Compare("status of call " + std::to_string(I), Image.Statuses[I], Simulator.Statuses[I]);
  }
  std::vector<uint32_t> Lacking = Image.AbsentMsrs;
  Lacking.insert(Lacking.end(), Image.UnmodelledMsrs.begin(), Image.UnmodelledMsrs.end());
  // The line is written unless the registers lacking, absent and unmodelled together, are exactly
  // 0x2E0, once.
  if (Lacking != std::vector<uint32_t>{kNoEvictionMode}) Differences << Engine << " lacks other registers than 0x2E0\n";
  for (const SkippedAccess &Access : Image.Skipped) {
    if (Access.Msr == kNoEvictionMode) continue;
    Differences << Engine << " refused " << (Access.Write ? "WRMSR" : "RDMSR") << " of MSR " << Hex(Access.Msr) << "\n";
  }
  // Every register either side reports: a register only one side has is a difference too.
  std::set<uint32_t> Registers(Lacking.begin(), Lacking.end());
  for (const RunResult *Run : {&Image, &Simulator}) {
    for (const auto &[Msr, Value] : Run->Msrs) Registers.insert(Msr);
  }
  for (uint32_t Msr : Registers) {
    if (Msr == kNoEvictionMode) continue;
    const bool OnImage = Image.Msrs.count(Msr) != 0, OnSimulator = Simulator.Msrs.count(Msr) != 0;
    // A register on one side only gets its own line and is not compared, so both at() calls below
    // find their key.
    if (!OnImage || !OnSimulator) {
      Differences << "MSR " << Hex(Msr) << (OnImage ? "" : " missing on " + Engine)
                  << (OnSimulator ? "" : " missing on the simulator") << "\n";
      continue;
    }
    Compare("MSR " + Hex(Msr), Image.Msrs.at(Msr), Simulator.Msrs.at(Msr));
  }
  Compare("CR0", Image.Cr0, Simulator.Cr0);
  if (Image.SelfTestHob != Simulator.SelfTestHob) Differences << "self-test HOBs differ\n";
  return Differences.str();
}

}  // namespace romrunner
