// A warning of cachectl: something the user should know although nothing failed.
#ifndef CACHECTL_WARNING_H_
#define CACHECTL_WARNING_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MtrrMap.h"

namespace cachectl {

struct Warning {
  std::string Kind;                       // a stable key, e.g. "fixed-ranges-govern"
  std::optional<size_t> Call;             // the call it concerns, counted from 1
  std::string Message;                    // one line, for people
  std::vector<mtrrmap::Interval> Ranges;  // the memory concerned, with the type it has
  std::vector<uint32_t> Msrs;             // the registers concerned
};

}  // namespace cachectl

#endif  // CACHECTL_WARNING_H_
