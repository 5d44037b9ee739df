// Two MTRR states side by side: the registers that differ and the memory whose effective type differs.
#ifndef CACHECTL_DIFF_H_
#define CACHECTL_DIFF_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "MtrrMap.h"

namespace cachectl {

struct RegisterDifference {
  std::string Name;  // "IA32_MTRR_PHYSBASE0", "CR0", ...
  uint32_t Msr = 0;  // 0 for CR0
  uint64_t A = 0;
  uint64_t B = 0;
};

struct StateDifference {
  std::vector<RegisterDifference> Registers;
  // Old is A's type, New is B's. Not compared when the address widths differ or a map does not
  // expand into a bounded number of intervals (a mask with holes).
  bool RangesCompared = true;
  std::vector<mtrrmap::TypeChange> Ranges;
  bool Same() const { return Registers.empty() && Ranges.empty() && RangesCompared; }
};

StateDifference CompareStates(const mtrrmap::MtrrState &A, const mtrrmap::MtrrState &B);

std::string FormatDifference(const std::string &NameA, const std::string &NameB, const StateDifference &Difference);
nlohmann::json DifferenceToJson(const std::string &NameA, const std::string &NameB, const StateDifference &Difference);

}  // namespace cachectl

#endif  // CACHECTL_DIFF_H_
