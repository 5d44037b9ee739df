// What cachectl shows of a run: each call with its status, the MTRRs as the processor holds them,
// the effective memory map decoded from them, the trace if asked for, and the warnings. The JSON
// form is in JsonReport.h.
#ifndef CACHECTL_RUN_REPORT_H_
#define CACHECTL_RUN_REPORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MtrrMap.h"
#include "RegisterDump.h"
#include "RomRunner.h"
#include "StateText.h"
#include "Warning.h"

namespace cachectl {

// "EFI_SUCCESS", "EFI_LOAD_ERROR", ... for the IA-32 status values; hex otherwise.
std::string StatusName(uint32_t Status);

// Whether Type is one of the memory types UC, WC, WT, WP, WB (a request may carry any number).
bool IsMemoryType(int64_t Type);

// "[0x000000000, 0x0000a0000) 640 KiB UC, [0x0000a0000, 0x0000c0000) 128 KiB WC".
std::string RangesText(const std::vector<mtrrmap::Interval> &Ranges);

// One operation as a person would say it: "reset", "set [0x000000000, 0x0c0000000) 3 GiB WB",
// "write MSR 0x2ff = 0x806".
std::string DescribeOperation(const romrunner::Operation &Op);

// The MTRR state a completed run left, at the width and with the pairs the module read; or the
// state in registers read by number (the pairs IA32_MTRRCAP counts when they include it, else 8).
mtrrmap::MtrrState StateOf(const romrunner::RunResult &Result);
mtrrmap::MtrrState StateOf(const std::map<uint32_t, uint64_t> &Msrs, uint64_t Cr0,
                           unsigned AddressBits = mtrrmap::kDefaultAddressBits);

// A run as cachectl shows it.
struct RunReport {
  romrunner::Scenario Scenario;
  romrunner::RunResult Result;
  std::string Source;  // the scenario file, or "command line"
  std::string Engine = "simulator";  // "simulator", "qemu" or "kvm"
  romrunner::CpuModel Model = romrunner::CpuModel::Family6;
  std::vector<Warning> Warnings;
  bool ShowTrace = false;  // each call's register trace (simulator runs only)
};

// "examples/x.json (the simulated processor, family6)".
std::string Where(const RunReport &Report);

// Why the boot ended without the module having run (its file skipped, or never dispatched), so
// that none of the scenario's calls was made; empty when the module ran.
std::string WhyTheModuleDidNotRun(const romrunner::RunResult &Result);

// A run: where it ran, how it ended, each call's status, then the state and the self-test HOB,
// the trace if asked for, and the warnings.
std::string FormatRun(const RunReport &Report);

// "warnings:" and one line each; empty when there are none.
std::string FormatWarnings(const std::vector<Warning> &Warnings);

}  // namespace cachectl

#endif  // CACHECTL_RUN_REPORT_H_
