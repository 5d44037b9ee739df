/*
 * Renders a finished run as the text cachectl prints. The order is: where the run happened and how
 * it ended, the boot's PPI statuses and which files were dispatched, one line per module call with
 * its status and stack use, notes on MSRs, the MTRR state through FormatState, the self-test HOB,
 * an optional trace, and the warnings. StateOf turns the run's MSR map into an mtrrmap::MtrrState,
 * reading absent registers as 0; the header exposes it for other callers. Calls drops the WriteMsr
 * steps, and FormatRun pairs the Nth remaining operation with the Nth entry of Result.Statuses.
 */
#include "RunReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "ScenarioFile.h"
#include "StateText.h"
#include "Trace.h"

namespace cachectl {
namespace {

// Only the low byte is used, so 0x106 names the same type as 6; DescribeOperation calls this only
// for values IsMemoryType accepts.
std::string TypeName(uint64_t Type) {
  return mtrrmap::ShortName(static_cast<mtrrmap::MemoryType>(static_cast<int>(Type & 0xFF)));
}

// Two lowercase hex digits per byte, with single spaces between bytes and none at the ends; {0xde,
// 0x0a} gives "de 0a", and no bytes give an empty string.
std::string HobBytes(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (uint8_t Byte : Bytes) Text += fmt::format("{}{:02x}", Text.empty() ? "" : " ", Byte);
  return Text;
}

std::string CallLabel(const romrunner::Operation &Op) {
  // Every kind other than Reset is labelled as a set; Calls passes only Reset and Set here.
  return Op.What == romrunner::Operation::Kind::Reset ? "ResetMemoryCacheTypes" : "SetMemoryCacheType";
}

// The module calls in scenario order, without the WriteMsr steps. The pointers refer into
// Scenario.Operations and stay valid only while that vector is neither changed nor destroyed.
std::vector<const romrunner::Operation *> Calls(const romrunner::Scenario &Scenario) {
  std::vector<const romrunner::Operation *> List;
  for (const romrunner::Operation &Op : Scenario.Operations) {
    if (Op.What != romrunner::Operation::Kind::WriteMsr) List.push_back(&Op);
  }
  return List;
}

}  // namespace

std::string StatusName(uint32_t Status) {
  static const std::map<uint32_t, const char *> Names = {
      {0x00000000, "EFI_SUCCESS"},           {0x80000001, "EFI_LOAD_ERROR"},
      {0x80000002, "EFI_INVALID_PARAMETER"}, {0x80000003, "EFI_UNSUPPORTED"},
      {0x80000005, "EFI_BUFFER_TOO_SMALL"},  {0x80000007, "EFI_DEVICE_ERROR"},
      {0x80000009, "EFI_OUT_OF_RESOURCES"},  {0x8000000E, "EFI_NOT_FOUND"},
      {0x8000000F, "EFI_ACCESS_DENIED"},
  };
  // A value not in the table prints as ten-character lowercase hex, e.g. 0x8000000C prints as
  // "0x8000000c".
  auto It = Names.find(Status);
  return It != Names.end() ? It->second : fmt::format("{:#010x}", Status);
}

std::string DescribeOperation(const romrunner::Operation &Op) {
  switch (Op.What) {
    case romrunner::Operation::Kind::Reset:
      return "reset";
    case romrunner::Operation::Kind::Set: {
      // A number outside UC, WC, WT, WP and WB prints as itself, e.g. "type 2" or "type -1".
      const bool Named = IsMemoryType(Op.CacheType);
      const std::string Type =
          Named ? TypeName(static_cast<uint64_t>(Op.CacheType)) : fmt::format("type {}", Op.CacheType);
      // Base + Length would wrap past 2^64, including an end of exactly 2^64, so the length is
      // shown as a size instead of a computed end; e.g. base 0xFFFFFFFF00000000 with length 8 GiB
      // exceeds the 4 GiB - 1 left.
      if (Op.Length > UINT64_MAX - Op.Base) {
        return fmt::format("set [{:#011x}, beyond 2^64) {} {}", Op.Base, mtrrmap::HumanSize(Op.Length), Type);
      }
      return fmt::format("set {} {}", mtrrmap::FormatRange(Op.Base, Op.Base + Op.Length), Type);
    }
    case romrunner::Operation::Kind::WriteMsr:
      return fmt::format("write MSR {:#x} = {:#x}", Op.Msr, Op.Value);
  }
  // Reached only when Op.What holds a value outside the three kinds.
  return "?";
}

// These are the architectural encodings UC 0, WC 1, WT 4, WP 5 and WB 6; 2, 3, 7 and above, and
// negatives, are not accepted.
bool IsMemoryType(int64_t Type) { return Type == 0 || Type == 1 || (Type >= 4 && Type <= 6); }

std::string RangesText(const std::vector<mtrrmap::Interval> &Ranges) {
  std::string Text;
  for (const mtrrmap::Interval &Range : Ranges) {
    Text += fmt::format("{}{} {}", Text.empty() ? "" : ", ", mtrrmap::FormatRange(Range.Begin, Range.End),
                        mtrrmap::ShortName(Range.Type));
  }
  return Text;
}

mtrrmap::MtrrState StateOf(const std::map<uint32_t, uint64_t> &Msrs, uint64_t Cr0, unsigned AddressBits) {
  // A register missing from the map reads as 0.
  auto Read = [&](uint32_t Msr) {
    auto It = Msrs.find(Msr);
    return It == Msrs.end() ? 0 : It->second;
  };
  mtrrmap::MtrrState State = mtrrmap::ReadMtrrState(Read, Cr0);
  State.AddressBits = AddressBits;
  // The pairs IA32_MTRRCAP counts, when the run reports it: the module uses every one of them.
  auto Cap = Msrs.find(mtrrmap::kMtrrCapMsr);
  if (Cap != Msrs.end()) {
    State.Cap = Cap->second;
    // When IA32_MTRRCAP is present, the pair list is rebuilt with exactly the count it reports,
    // capped at kMaxPairs; e.g. a count of 10 gives pairs 0 to 9.
    const size_t Pairs = std::min<size_t>(Cap->second & mtrrmap::kCapPairCount, mtrrmap::kMaxPairs);
    State.PhysBase.assign(Pairs, 0);
    State.PhysMask.assign(Pairs, 0);
    for (size_t Pair = 0; Pair < Pairs; ++Pair) {
      // Each pair takes two consecutive MSRs: the base at kPhysBase0Msr + 2n and the mask right
      // after it.
      State.PhysBase[Pair] = Read(static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair));
      State.PhysMask[Pair] = Read(static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair + 1));
    }
  }
  return State;
}

mtrrmap::MtrrState StateOf(const romrunner::RunResult &Result) {
  // The address width comes from the run itself, not from the default.
  return StateOf(Result.Msrs, Result.Cr0, romrunner::PhysBitsOf(Result));
}

std::string Where(const RunReport &Report) {
  // Under kvm the model is described only by whether qemu-system-x86_64 was used. Any engine other
  // than kvm or qemu is described as the simulated processor.
  if (Report.Engine == "kvm") {
    return fmt::format("{} (the firmware image under KVM{}, on this machine's processor)", Report.Source,
                       Report.Model == romrunner::CpuModel::X86_64 ? " through qemu-system-x86_64" : "");
  }
  return fmt::format("{} ({}, {})", Report.Source,
                     Report.Engine == "qemu" ? "the firmware image under QEMU" : "the simulated processor",
                     romrunner::CpuModelName(Report.Model));
}

std::string WhyTheModuleDidNotRun(const romrunner::RunResult &Result) {
  const std::string Module = "CacheControlPei";
  // Names are compared through BootFileLabel. A dispatched match wins over a skip record; with
  // neither, the module counts as never dispatched.
  for (const romrunner::DispatchedPeim &Peim : Result.Dispatched) {
    if (romrunner::BootFileLabel(Peim.Name) == Module) return "";
  }
  for (const romrunner::SkippedFile &File : Result.SkippedFiles) {
    if (romrunner::BootFileLabel(File.Name) == Module) {
      return fmt::format("the PEI core skipped the module's file ({}): no call was made",
                         romrunner::FileProblemName(File.Problem));
    }
  }
  return "the PEI core never dispatched the module: no call was made";
}

std::string FormatWarnings(const std::vector<Warning> &Warnings) {
  if (Warnings.empty()) return "";
  std::string Out = "warnings:\n";
  for (const Warning &Item : Warnings) Out += fmt::format("  {}\n", Item.Message);
  return Out;
}

std::string FormatRun(const RunReport &Report) {
  const romrunner::Scenario &Scenario = Report.Scenario;
  const romrunner::RunResult &Result = Report.Result;
  // A boot that completed without entering the module made none of the calls: the run did not
  // complete, which the first line says as the exit status does.
  const std::string ModuleMissing =
      Result.Outcome == romrunner::RunOutcome::Completed ? WhyTheModuleDidNotRun(Result) : "";
  // A Completed boot without the module still prints the full report below, because only the first
  // line changes; the early return tests Outcome, not ModuleMissing.
  std::string Out = ModuleMissing.empty()
                        ? fmt::format("{}: {}\n", Where(Report), romrunner::RunOutcomeName(Result.Outcome))
                        : fmt::format("{}: the run did not complete: {}\n", Where(Report), ModuleMissing);
  if (!Result.Error.empty()) Out += fmt::format("error: {}\n", Result.Error);
  // A run that did not complete shows only its first line, any error, and the warnings.
  if (Result.Outcome != romrunner::RunOutcome::Completed) return Out + FormatWarnings(Report.Warnings);
  Out += fmt::format("CPUID signature {:#010x}, boot mode {:#x}\n", Result.CpuidSignature, Scenario.BootMode);
  Out += fmt::format("processor: {}\n", romrunner::DescribeProcessor(Result));
  Out += fmt::format("boot: entry {}, SEC platform information {}, master boot mode {}, locate {}\n",
                     StatusName(Result.EntryStatus), StatusName(Result.SecPpiStatus),
                     StatusName(Result.BootModePpiStatus), StatusName(Result.LocateStatus));
  Out += "dispatched from the boot firmware volume:";
  for (const romrunner::DispatchedPeim &Peim : Result.Dispatched) {
    // The comma is left off the last entry by comparing its address with that of back().
    Out += fmt::format(" {} {}{}", romrunner::BootFileLabel(Peim.Name), StatusName(Peim.Status),
                       &Peim == &Result.Dispatched.back() ? "" : ",");
  }
  Out += Result.Dispatched.empty() ? " nothing\n" : "\n";
  for (const romrunner::SkippedFile &File : Result.SkippedFiles) {
    Out += fmt::format("note: file {} at volume offset {:#x} skipped: {}\n", romrunner::BootFileLabel(File.Name),
                       File.Offset, romrunner::FileProblemName(File.Problem));
  }
  for (const std::string &Name : Result.NotDispatched) {
    Out += fmt::format("note: PEIM {} not dispatched: its dependencies never held\n", romrunner::BootFileLabel(Name));
  }
  Out += "calls:\n";
  const auto CallList = Calls(Scenario);
  // The description column is padded to the widest description, so the statuses line up.
  size_t Width = 0;
  for (const romrunner::Operation *Op : CallList) Width = std::max(Width, DescribeOperation(*Op).size());
  for (size_t I = 0; I < CallList.size(); ++I) {
    // A call past the end of Statuses was never reached.
    const std::string Status = I < Result.Statuses.size() ? StatusName(Result.Statuses[I]) : "(not made)";
    Out += fmt::format("  {:>2} {:<22} {:<{}} {}", I + 1, CallLabel(*CallList[I]), DescribeOperation(*CallList[I]),
                       Width, Status);
    // Stack use is shown only for calls that have a recorded figure.
    if (I < Result.CallStackBytes.size()) Out += fmt::format("  (stack {} bytes)", Result.CallStackBytes[I]);
    Out += "\n";
  }
  if (CallList.empty()) Out += "  (none)\n";
  for (uint32_t Msr : Result.AbsentMsrs) {
    Out += fmt::format("note: MSR {:#x} is refused here (reading it raised #GP: not modelled)\n", Msr);
  }
  for (uint32_t Msr : Result.UnmodelledMsrs) {
    Out += fmt::format("note: MSR {:#x} does not keep what is written to it here (not modelled)\n", Msr);
  }
  for (const romrunner::SkippedAccess &Access : Result.Skipped) {
    Out += fmt::format("note: the processor refused {} of MSR {:#x}; the image skipped it\n",
                       Access.Write ? "a write" : "a read", Access.Msr);
  }
  Out += FormatState(StateOf(Result));
  // IA32_MISC_ENABLE; only bit 0, fast strings, is reported.
  auto MiscEnable = Result.Msrs.find(0x1A0);
  if (MiscEnable != Result.Msrs.end()) {
    Out += fmt::format("IA32_MISC_ENABLE {:#x}: fast strings {}\n", MiscEnable->second,
                       (MiscEnable->second & 1) ? "on" : "off");
  }
  Out += Result.SelfTestHob ? fmt::format("self-test HOB data ({} bytes, the HOB list rounds to 8): {}\n",
                                          Result.SelfTestHob->size(),
                                          HobBytes(*Result.SelfTestHob))
                            : "self-test HOB: none\n";
  if (Result.StackBytes) Out += fmt::format("deepest stack use of the boot: {} bytes\n", *Result.StackBytes);
  // The trace comes before the warnings, which always end the text.
  if (Report.ShowTrace) Out += FormatTrace(Scenario, Result);
  return Out + FormatWarnings(Report.Warnings);
}

}  // namespace cachectl
