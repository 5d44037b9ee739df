// Why a request that succeeded did not give the memory the type it asked for. The module answers
// EFI_SUCCESS in several such cases (fixed ranges below 1 MiB, a subtractive remainder, an exact
// pair reused over an earlier layout's pieces, a later request, overlapping ranges); these checks
// compare the registers before and after each call with what the call asked for.
#ifndef CACHECTL_REQUEST_WARNINGS_H_
#define CACHECTL_REQUEST_WARNINGS_H_

#include <cstdint>
#include <vector>

#include "MtrrMap.h"
#include "RomRunner.h"
#include "Warning.h"

namespace cachectl {

// One call into the module with the registers around it.
struct CallState {
  romrunner::Operation Op;
  uint32_t Status = 0;
  mtrrmap::MtrrState Before;
  mtrrmap::MtrrState After;
};

// The calls of a completed run, from its per-call records (a simulator run).
std::vector<CallState> CallStates(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result);

// A warning for every successful set whose memory does not end up with the asked type, naming the
// reason, and for memory outside the request whose type the call changed. Final is the state the
// run ended in, for requests that a later call or platform write overrode.
std::vector<Warning> RequestWarnings(const std::vector<CallState> &Calls, const mtrrmap::MtrrState &Final);

// The decoder's warnings about a register state (reserved bits, undefined types and overlaps,
// misaligned bases, masks with holes), as cachectl warnings.
std::vector<Warning> DecodedStateWarnings(const mtrrmap::MtrrState &State);

// The request warnings of a completed run. A simulator run carries its own per-call records; a run
// under QEMU is explained by Replay, the same scenario on the simulator, when that ends in the
// same MTRRs (else a warning says the calls could not be checked).
std::vector<Warning> RunRequestWarnings(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result,
                                        const romrunner::RunResult *Replay);

}  // namespace cachectl

#endif  // CACHECTL_REQUEST_WARNINGS_H_
