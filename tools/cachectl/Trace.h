// The register trace of each call on the simulated processor, with every change-protocol bracket
// (MTRRs and caching off, the writes, both on again) gathered into one block.
#ifndef CACHECTL_TRACE_H_
#define CACHECTL_TRACE_H_

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "RomRunner.h"
#include "SimulatedCpu.h"

namespace cachectl {

// A stretch of a call's trace: either accesses outside any bracket, or one whole bracket, from the
// read of IA32_MTRR_DEF_TYPE that opens it to the CR0 write that turns caching on again.
struct TraceBlock {
  bool Bracket = false;
  bool Closed = true;  // false: a bracket the call left open
  std::vector<sim::CpuEvent> Events;
};

std::vector<TraceBlock> GroupTrace(const std::vector<sim::CpuEvent> &Trace);

// Every call's trace, numbered as the calls are, with the platform's MSR writes between them.
std::string FormatTrace(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result);

// One call's trace: [{"op": "rdmsr", "msr": 767, "value": 3078}, {"bracket": [...], "closed": true}, ...].
nlohmann::json TraceToJson(const std::vector<sim::CpuEvent> &Trace);

}  // namespace cachectl

#endif  // CACHECTL_TRACE_H_
