// romrun: boots one scenario under QEMU (or on the host simulator) and prints what came back.
//   romrun [--rom IMAGE] [--cpu family6|family0f] [--simulator] [--boot-mode N] [--record HEX]
//          [--timeout MS] OPERATION...
//   OPERATION: reset | set:BASE:LENGTH:TYPE | msr:NUMBER:VALUE   (numbers in C notation, 0x... for hex)
// Exit status 0 when the run completed, 1 otherwise, 2 for a usage error.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "RomRunner.h"

namespace {

// Base 0 lets stoull read 0x as hex, a leading 0 as octal and anything else as decimal. The whole
// text must be used, so "12z" fails, and no digits or an out-of-range value throws, which also
// gives false.
bool ParseNumber(const std::string &Text, uint64_t *Value) {
  try {
    size_t Used = 0;
    *Value = std::stoull(Text, &Used, 0);
    return Used == Text.size();
  } catch (const std::exception &) {
    return false;
  }
}

bool ParseOperation(const std::string &Text, romrunner::Operation *Op) {
  std::vector<std::string> Parts;
  std::istringstream In(Text);
  // Empty pieces between colons are kept, but a trailing colon adds none, so "set:1:2:" has three
  // parts and is refused.
  for (std::string Part; std::getline(In, Part, ':');) Parts.push_back(Part);
  uint64_t A = 0, B = 0, C = 0;
  if (Parts.size() == 1 && Parts[0] == "reset") {
    *Op = romrunner::Reset();
  } else if (Parts.size() == 4 && Parts[0] == "set" && ParseNumber(Parts[1], &A) && ParseNumber(Parts[2], &B)) {
    // The cache type goes through stoll, so it may be negative, and it is then narrowed to
    // int32_t.
    long long Type = 0;
    try {
      Type = std::stoll(Parts[3], nullptr, 0);
    } catch (const std::exception &) {
      return false;
    }
    *Op = romrunner::Set(A, B, static_cast<int32_t>(Type));
  } else if (Parts.size() == 3 && Parts[0] == "msr" && ParseNumber(Parts[1], &A) && ParseNumber(Parts[2], &C)) {
    *Op = romrunner::WriteMsr(static_cast<uint32_t>(A), C);
  } else {
    return false;
  }
  return true;
}

// Each two hex digits become one byte, read as "0x" plus the pair. An empty string gives an empty
// record and succeeds.
bool ParseRecord(const std::string &Hex, std::vector<uint8_t> *Record) {
  if (Hex.size() % 2 != 0) return false;
  for (size_t I = 0; I < Hex.size(); I += 2) {
    uint64_t Byte;
    if (!ParseNumber("0x" + Hex.substr(I, 2), &Byte)) return false;
    Record->push_back(static_cast<uint8_t>(Byte));
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Boot one cache-control scenario in the firmware image under QEMU, or on the simulator"};
  romrunner::QemuOptions Options;
  // A path relative to the working directory, used unless --rom is given.
  Options.RomPath = "build/firmware/platform/rom/cachectl.rom";
  std::string Cpu = "family6", Record;
  bool OnSimulator = false;
  uint32_t BootMode = 0;
  std::vector<std::string> Operations;
  App.add_option("--rom", Options.RomPath, "the firmware image")->capture_default_str();
  App.add_option("--cpu", Cpu, "processor model")->check(CLI::IsMember({"family6", "family0f"}))->capture_default_str();
  App.add_flag("--simulator", OnSimulator, "run on the host simulator instead of QEMU");
  App.add_option("--boot-mode", BootMode, "boot mode (0x11: S3 resume)");
  App.add_option("--record", Record, "self-test record SEC hands over, in hex (default: the BIST result)");
  App.add_option("--timeout", Options.TimeoutMilliseconds, "QEMU time limit in milliseconds")->capture_default_str();
  App.add_option("operations", Operations, "reset | set:BASE:LENGTH:TYPE | msr:NUMBER:VALUE");
  // Returns from main on a parse error or --help, with CLI11's exit code.
  CLI11_PARSE(App, argc, argv);

  romrunner::Scenario Scenario;
  Scenario.BootMode = BootMode;
  // Presence, not content, decides: --record with an empty value gives an empty record, while
  // leaving it out lets SEC hand over the BIST result.
  if (App.count("--record") != 0) {
    Scenario.SelfTestRecord.emplace();
    if (!ParseRecord(Record, &*Scenario.SelfTestRecord)) {
      std::cerr << "romrun: --record wants an even number of hex digits\n";
      return 2;
    }
  }
  for (const std::string &Text : Operations) {
    romrunner::Operation Op;
    if (!ParseOperation(Text, &Op)) {
      std::cerr << "romrun: not an operation: " << Text << "\n";
      return 2;
    }
    Scenario.Operations.push_back(Op);
  }
  // Only the two models that the --cpu check admits can be chosen here.
  const romrunner::CpuModel Model = Cpu == "family6" ? romrunner::CpuModel::Family6 : romrunner::CpuModel::Family0F;
  // The simulator run takes no QemuOptions, so --rom and --timeout affect only QEMU runs.
  const romrunner::RunResult Result =
      OnSimulator ? romrunner::RunOnSimulator(Scenario, Model) : romrunner::RunOnQemu(Scenario, Model, Options);
  std::cout << romrunner::Describe(Result);
  // Usage errors have already returned 2 above, before any run.
  return Result.Outcome == romrunner::RunOutcome::Completed ? 0 : 1;
}
