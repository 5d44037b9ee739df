// Two MTRR states side by side: the registers that differ and the memory whose effective type differs.
#ifndef CACHECTL_DIFF_H_
#define CACHECTL_DIFF_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MtrrMap.h"

namespace cachectl {

struct RegisterDifference {
  std::string Name;  // "IA32_MTRR_PHYSBASE0", "CR0", ...
  uint32_t Msr = 0;  // 0 for CR0
  // Nullopt where the state has no such register: a pair beyond its processor's count, which
  // governs no memory (as a pair with its valid bit clear).
  std::optional<uint64_t> A;
  std::optional<uint64_t> B;
};

struct StateDifference {
  std::vector<RegisterDifference> Registers;
  // Old is A's type, New is B's, compared by the type of each address, whatever ranges give it.
  // Not compared when the address widths differ, or when masks with holes make the maps differ
  // in too many places (or too finely) to list.
  bool RangesCompared = true;
  std::vector<mtrrmap::TypeChange> Ranges;
  bool Same() const { return Registers.empty() && Ranges.empty() && RangesCompared; }
};

// Symmetric: swapping A and B swaps the sides of every difference and nothing else.
StateDifference CompareStates(const mtrrmap::MtrrState &A, const mtrrmap::MtrrState &B);

std::string FormatDifference(const std::string &NameA, const std::string &NameB, const StateDifference &Difference);
nlohmann::json DifferenceToJson(const std::string &NameA, const std::string &NameB, const StateDifference &Difference);

}  // namespace cachectl

#endif  // CACHECTL_DIFF_H_
