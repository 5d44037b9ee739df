// What cachectl shows of a run or a register dump: each call with its status, the MTRRs as the
// processor holds them, and the effective memory map decoded from them; as text or as JSON.
#ifndef CACHECTL_RUN_REPORT_H_
#define CACHECTL_RUN_REPORT_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MtrrMap.h"
#include "RomRunner.h"
#include "Warning.h"

namespace cachectl {

// "EFI_SUCCESS", "EFI_LOAD_ERROR", ... for the IA-32 status values; hex otherwise.
std::string StatusName(uint32_t Status);

// A size in the largest binary unit that divides it: "3 GiB", "60 KiB", "0x800 bytes".
std::string HumanSize(uint64_t Bytes);

// The architectural name of an MTRR-related MSR ("IA32_MTRR_PHYSBASE0", "IA32_MTRR_FIX4K_C0000"),
// or "MSR 0x..." for others.
std::string RegisterName(uint32_t Msr);

// "[0x0, 0xa0000) 640 KiB UC, [0xa0000, 0xc0000) 128 KiB WC".
std::string RangesText(const std::vector<mtrrmap::Interval> &Ranges);

// One operation as a person would say it: "reset", "set [0x0, +3 GiB) WB", "write MSR 0x2ff = 0x806".
std::string DescribeOperation(const romrunner::Operation &Op);

// The MTRR state a completed run left, or the state in registers read by number.
mtrrmap::MtrrState StateOf(const romrunner::RunResult &Result);
mtrrmap::MtrrState StateOf(const std::map<uint32_t, uint64_t> &Msrs, uint64_t Cr0);

// A run as cachectl shows it.
struct RunReport {
  romrunner::Scenario Scenario;
  romrunner::RunResult Result;
  std::string Source;  // the scenario file, or "command line"
  bool OnQemu = false;
  romrunner::CpuModel Model = romrunner::CpuModel::Family6;
  std::vector<Warning> Warnings;
  bool ShowTrace = false;  // each call's register trace (simulator runs only)
};

// "examples/x.json (the simulated processor, family6)".
std::string Where(const RunReport &Report);

// The registers and their effective memory map.
std::string FormatState(const mtrrmap::MtrrState &State);

// A run: where it ran, how it ended, each call's status, then the state and the self-test HOB,
// the trace if asked for, and the warnings.
std::string FormatRun(const RunReport &Report);

// "warnings:" and one line each; empty when there are none.
std::string FormatWarnings(const std::vector<Warning> &Warnings);

// A register dump: {"msrs": {"0x2ff": "0xc06", ...}, "cr0": "0x11"}, the form RunToJson writes.
// Registers it does not name read as 0; a register the state does not hold is an error.
mtrrmap::MtrrState ParseRegisterDump(const nlohmann::json &Dump);

// Reads and parses a register dump file; errors begin with the file's path.
mtrrmap::MtrrState LoadRegisterDump(const std::string &Path);

}  // namespace cachectl

#endif  // CACHECTL_RUN_REPORT_H_
