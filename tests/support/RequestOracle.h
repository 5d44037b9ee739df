// An oracle for SetMemoryCacheType, for randomized and fuzz tests: from the MTRRs before a request,
// the request, the status it returned and the MTRRs after it, whether the outcome is one the
// cache-control rules allow, and if not, why. Memory types are judged through the independent
// decoder (tools/mtrrmap), with the ranges enabled as every write leaves them.
//
// What it holds a request to, from 1 MiB up (below it the fixed ranges decide):
// - a refusal writes nothing, and its status is the first that applies: a rejected argument; on
//   the variable path a layout off its alignment or past 2^36, then a valid pair of a type that
//   cannot combine with the request's governing part of it (EFI_ACCESS_DENIED), then too few free
//   pairs;
// - a success leaves every address of the request with the type that the architecture's rules give
//   for the request's ranges together with the valid pairs already there (an exact pair is reused
//   in place instead), changes nothing else but the uncacheable remainder of a subtractive layout,
//   overwrites no other valid pair, and creates no undefined address.
#ifndef REQUEST_ORACLE_H_
#define REQUEST_ORACLE_H_

#include <cstdint>
#include <string>

#include "EfiTypes.h"
#include "MtrrMap.h"

namespace oracle {

struct CacheRequest {
  uint64_t Base;
  uint64_t Length;
  int32_t Type;
};

struct Verdict {
  std::string Outcome;  // which case the request fell in, e.g. "variable, undefined overlap"
  std::string Fault;    // empty when the outcome is allowed, else why it is not
  bool Allowed() const { return Fault.empty(); }
};

Verdict JudgeRequest(const mtrrmap::MtrrState &Before, const CacheRequest &Request, EFI_STATUS Status,
                     const mtrrmap::MtrrState &After);

// The name of a status the module returns ("EFI_ACCESS_DENIED"), or its value in hex.
std::string StatusName(EFI_STATUS Status);

}  // namespace oracle

#endif  // REQUEST_ORACLE_H_
