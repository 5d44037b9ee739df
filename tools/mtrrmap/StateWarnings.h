// What is wrong or doubtful in a register state, as data: MTRRs switched off, reserved bits set, types the processor
// does not define, ranges whose overlap has no defined type, bases that are not multiples of
// their size, masks with holes, and features used that IA32_MTRRCAP says are absent.
#ifndef MTRRMAP_STATE_WARNINGS_H_
#define MTRRMAP_STATE_WARNINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "MtrrMap.h"

namespace mtrrmap {

struct StateWarning {
  enum class Kind {
    MtrrsDisabled, ReservedBits, InvalidType, UndefinedOverlap, BaseNotMultipleOfSize, MaskWithHoles, Unsupported
  };
  Kind What;
  std::vector<uint32_t> Msrs;  // the registers concerned, e.g. both pairs' PhysBase of an overlap
  std::string Message;         // one line, self-contained
};

// "mtrrs-disabled", "reserved-bits", "invalid-type", "undefined-overlap", "base-not-multiple-of-size",
// "mask-with-holes", "unsupported".
const char *WarningKindName(StateWarning::Kind Kind);

// Every warning for State, in register order.
std::vector<StateWarning> CheckState(const MtrrState &State);

}  // namespace mtrrmap

#endif  // MTRRMAP_STATE_WARNINGS_H_
