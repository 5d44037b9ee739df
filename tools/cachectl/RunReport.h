// What cachectl shows of a run or a register dump: each call with its status, the MTRRs as the
// processor holds them, and the effective memory map decoded from them; as text or as JSON.
#ifndef CACHECTL_RUN_REPORT_H_
#define CACHECTL_RUN_REPORT_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "MtrrMap.h"
#include "RegisterDump.h"
#include "RomRunner.h"
#include "StateText.h"

namespace cachectl {

// "EFI_SUCCESS", "EFI_LOAD_ERROR", ... for the IA-32 status values; hex otherwise.
std::string StatusName(uint32_t Status);

// One operation as a person would say it: "reset", "set [0x000000000, 0x0c0000000) 3 GiB WB",
// "write MSR 0x2ff = 0x806".
std::string DescribeOperation(const romrunner::Operation &Op);

// The MTRR state a completed run left.
mtrrmap::MtrrState StateOf(const romrunner::RunResult &Result);

// The registers and their effective memory map (the text form is FormatState in StateText.h).
nlohmann::json StateToJson(const mtrrmap::MtrrState &State);
// A decoded dump: its state, "missing_registers" (MSR numbers in hex) and "notes"; without CR0
// in the dump, neither "cr0" nor "caching_enabled".
nlohmann::json DumpToJson(const RegisterDump &Dump);

// A run: where it ran, how it ended, each call's status, then the state and the self-test HOB.
std::string FormatRun(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result, const std::string &Where);
nlohmann::json RunToJson(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result,
                         const std::string &Where);

}  // namespace cachectl

#endif  // CACHECTL_RUN_REPORT_H_
