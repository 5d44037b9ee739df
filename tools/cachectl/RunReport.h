// What cachectl shows of a run or a register dump: each call with its status, the MTRRs as the
// processor holds them, and the effective memory map decoded from them; as text or as JSON.
#ifndef CACHECTL_RUN_REPORT_H_
#define CACHECTL_RUN_REPORT_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "MtrrMap.h"
#include "RomRunner.h"

namespace cachectl {

// "EFI_SUCCESS", "EFI_LOAD_ERROR", ... for the IA-32 status values; hex otherwise.
std::string StatusName(uint32_t Status);

// A size in the largest binary unit that divides it: "3 GiB", "60 KiB", "0x800 bytes".
std::string HumanSize(uint64_t Bytes);

// One operation as a person would say it: "reset", "set [0x0, +3 GiB) WB", "write MSR 0x2ff = 0x806".
std::string DescribeOperation(const romrunner::Operation &Op);

// The MTRR state a completed run left.
mtrrmap::MtrrState StateOf(const romrunner::RunResult &Result);

// The registers and their effective memory map.
std::string FormatState(const mtrrmap::MtrrState &State);
nlohmann::json StateToJson(const mtrrmap::MtrrState &State);

// A run: where it ran, how it ended, each call's status, then the state and the self-test HOB.
std::string FormatRun(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result, const std::string &Where);
nlohmann::json RunToJson(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result,
                         const std::string &Where);

// A register dump: {"msrs": {"0x2ff": "0xc06", ...}, "cr0": "0x11"}, the form RunToJson writes.
// Registers it does not name read as 0; a register the state does not hold is an error.
mtrrmap::MtrrState ParseRegisterDump(const nlohmann::json &Dump);

}  // namespace cachectl

#endif  // CACHECTL_RUN_REPORT_H_
