#include "Diff.h"

#include <fmt/format.h>

#include <algorithm>

#include "JsonReport.h"
#include "RegisterDump.h"

namespace cachectl {
namespace {

using nlohmann::json;

void Compare(std::vector<RegisterDifference> &Out, uint32_t Msr, uint64_t A, uint64_t B) {
  if (A != B) Out.push_back({MsrName(Msr), Msr, A, B});
}

}  // namespace

StateDifference CompareStates(const mtrrmap::MtrrState &A, const mtrrmap::MtrrState &B) {
  StateDifference Difference;
  std::vector<RegisterDifference> &Registers = Difference.Registers;
  for (size_t Pair = 0; Pair < A.PhysBase.size(); ++Pair) {
    Compare(Registers, mtrrmap::kPhysBase0Msr + 2 * Pair, A.PhysBase[Pair], B.PhysBase[Pair]);
    Compare(Registers, mtrrmap::kPhysBase0Msr + 2 * Pair + 1, A.PhysMask[Pair], B.PhysMask[Pair]);
  }
  for (size_t Row = 0; Row < A.Fixed.size(); ++Row) Compare(Registers, mtrrmap::kFixedMsrs[Row], A.Fixed[Row], B.Fixed[Row]);
  Compare(Registers, mtrrmap::kDefTypeMsr, A.DefType, B.DefType);
  if (A.Cr0 != B.Cr0) Registers.push_back({"CR0", 0, A.Cr0, B.Cr0});
  const auto MapA = mtrrmap::Expand(mtrrmap::CompactMap(A), mtrrmap::kCompactMapLimit);
  const auto MapB = mtrrmap::Expand(mtrrmap::CompactMap(B), mtrrmap::kCompactMapLimit);
  Difference.RangesCompared = MapA && MapB && A.AddressBits == B.AddressBits;
  if (Difference.RangesCompared) Difference.Ranges = mtrrmap::CompareMaps(*MapA, *MapB);
  return Difference;
}

std::string FormatDifference(const std::string &NameA, const std::string &NameB, const StateDifference &Difference) {
  std::string Out = fmt::format("A: {}\nB: {}\n", NameA, NameB);
  if (Difference.Same()) return Out + "same registers, same effective memory map\n";
  Out += "registers that differ:\n";
  if (Difference.Registers.empty()) Out += "  (none)\n";
  for (const RegisterDifference &Register : Difference.Registers) {
    const std::string Label = Register.Msr != 0 ? fmt::format("{:#x} {}", Register.Msr, Register.Name) : Register.Name;
    Out += fmt::format("  {:<28} A {:#018x}  B {:#018x}\n", Label, Register.A, Register.B);
  }
  Out += "memory whose effective type differs:\n";
  if (!Difference.RangesCompared) {
    Out += "  (not compared: the address widths differ, or a mask with holes makes a map too fragmented)\n";
  } else if (Difference.Ranges.empty()) {
    Out += "  (none)\n";
  }
  size_t Width = 0;
  for (const mtrrmap::TypeChange &Change : Difference.Ranges) Width = std::max(Width, mtrrmap::FormatRange(Change.Begin, Change.End).size());
  for (const mtrrmap::TypeChange &Change : Difference.Ranges) {
    Out += fmt::format("  {:<{}}  A {:<9} B {}\n", mtrrmap::FormatRange(Change.Begin, Change.End), Width,
                       mtrrmap::ShortName(Change.Old), mtrrmap::ShortName(Change.New));
  }
  return Out;
}

json DifferenceToJson(const std::string &NameA, const std::string &NameB, const StateDifference &Difference) {
  json Registers = json::array();
  for (const RegisterDifference &Register : Difference.Registers) {
    Registers.push_back({{"name", Register.Name},
                         {"msr", Register.Msr != 0 ? json(Register.Msr) : json(nullptr)},
                         {"a", Register.A},
                         {"b", Register.B}});
  }
  json Ranges = json::array();
  for (const mtrrmap::TypeChange &Change : Difference.Ranges) {
    Ranges.push_back({{"begin", Change.Begin},
                      {"end", Change.End},
                      {"a", TypeToJson(Change.Old)},
                      {"b", TypeToJson(Change.New)}});
  }
  json Out = ReportHeader("diff");
  Out.update({{"a", NameA}, {"b", NameB}, {"same", Difference.Same()}, {"registers", Registers},
              {"ranges_compared", Difference.RangesCompared}, {"ranges", Ranges}});
  return Out;
}

}  // namespace cachectl
