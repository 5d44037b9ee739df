// cachectl diff under any pair of dumps: a verdict that does not depend on the order, a state the
// same as itself, every difference listed true of the two states, and reports that print.
// The input is dump A, a NUL byte, then dump B (each in any format decode reads).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "Diff.h"
#include "InputText.h"
#include "JsonReport.h"
#include "RegisterDump.h"

namespace {

[[noreturn]] void Breach(const char *Rule) {
  std::fprintf(stderr, "BREACH: %s\n", Rule);
  std::abort();
}

std::optional<mtrrmap::MtrrState> Parse(const std::string &Text) {
  try {
    return cachectl::ParseDump(Text, cachectl::DumpFormat::Auto, std::nullopt).State;
  } catch (const cachectl::InputError &) {
    return std::nullopt;
  }
}

// B against A is A against B with the sides swapped.
bool Mirrored(const cachectl::StateDifference &AB, const cachectl::StateDifference &BA) {
  if (AB.RangesCompared != BA.RangesCompared || AB.Registers.size() != BA.Registers.size() ||
      AB.Ranges.size() != BA.Ranges.size()) {
    return false;
  }
  for (size_t I = 0; I < AB.Registers.size(); ++I) {
    const cachectl::RegisterDifference &X = AB.Registers[I], &Y = BA.Registers[I];
    if (X.Msr != Y.Msr || X.Name != Y.Name || X.A != Y.B || X.B != Y.A) return false;
  }
  for (size_t I = 0; I < AB.Ranges.size(); ++I) {
    const mtrrmap::TypeChange &X = AB.Ranges[I], &Y = BA.Ranges[I];
    if (X.Begin != Y.Begin || X.End != Y.End || X.Old != Y.New || X.New != Y.Old) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string Input(reinterpret_cast<const char *>(Data), Size);
  const size_t Split = Input.find('\0');
  if (Split == std::string::npos) return 0;
  const auto A = Parse(Input.substr(0, Split));
  const auto B = Parse(Input.substr(Split + 1));
  if (!A || !B) return 0;

  const cachectl::StateDifference AB = cachectl::CompareStates(*A, *B);
  const cachectl::StateDifference BA = cachectl::CompareStates(*B, *A);
  if (!Mirrored(AB, BA)) Breach("diff B A is not diff A B with the sides swapped");
  if (!cachectl::CompareStates(*A, *A).Same()) Breach("a state differs from itself");
  // Each difference holds at its first and last address.
  for (const mtrrmap::TypeChange &Change : AB.Ranges) {
    for (const uint64_t Address : {Change.Begin, Change.End - 1}) {
      if (mtrrmap::TypeAt(*A, Address) != Change.Old || mtrrmap::TypeAt(*B, Address) != Change.New) {
        Breach("a listed difference is not what the states give");
      }
    }
  }
  if (AB.Same() != (AB.Registers.empty() && AB.Ranges.empty() && AB.RangesCompared)) Breach("verdict");
  const std::string Names(Input.substr(0, std::min<size_t>(Split, 16)));  // any bytes, as a file name can be
  cachectl::FormatDifference(Names, "b", AB);
  const std::string Json = cachectl::JsonText(cachectl::DifferenceToJson(Names, "b", AB));
  if (!nlohmann::json::accept(Json)) Breach("the JSON report does not parse");
  return 0;
}
