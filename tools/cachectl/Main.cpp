// cachectl: runs cache-setting scenarios through the cache-control module and shows what they did
// to the processor, and decodes MTRR dumps into an effective memory map.
//
//   cachectl run [SCENARIO.json] [--op OPERATION]... [--on simulator|qemu|kvm] [--cpu family6|family0f] [--json]
//   cachectl decode DUMP.json [--json]
//
// Exit status: 0 when the run completed (or the dump decoded), 1 when a run did not complete,
// 2 for bad arguments or input.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "RunReport.h"
#include "ScenarioFile.h"

#ifndef CACHECTL_DEFAULT_ROM
#define CACHECTL_DEFAULT_ROM "build/firmware/platform/rom/cachectl.rom"
#endif

namespace {

struct RunOptions {
  std::string ScenarioPath;
  std::vector<std::string> Operations;
  std::string On = "simulator";
  std::string Cpu = "family6";
  bool CpuGiven = false;
  std::string BootMode;
  std::string Record;
  romrunner::QemuOptions Qemu;
  bool Json = false;
};

romrunner::Scenario BuildScenario(const RunOptions &Options) {
  romrunner::Scenario Scenario;
  if (!Options.ScenarioPath.empty()) Scenario = cachectl::LoadScenario(Options.ScenarioPath);
  for (const std::string &Text : Options.Operations) {
    try {
      Scenario.Operations.push_back(cachectl::ParseOperation(Text));
    } catch (const cachectl::InputError &Error) {
      throw cachectl::InputError(fmt::format("--op {}: {}", Text, Error.what()));
    }
  }
  if (!Options.BootMode.empty()) {
    try {
      Scenario.BootMode = cachectl::ParseBootMode(Options.BootMode);
    } catch (const cachectl::InputError &Error) {
      throw cachectl::InputError(fmt::format("--boot-mode: {}", Error.what()));
    }
  }
  if (!Options.Record.empty()) {
    try {
      Scenario.SelfTestRecord = cachectl::ParseHexBytes(Options.Record);
    } catch (const cachectl::InputError &Error) {
      throw cachectl::InputError(fmt::format("--record: {}", Error.what()));
    }
  }
  return Scenario;
}

// Where the run happens, as the report names it.
std::string Engine(const RunOptions &Options, romrunner::CpuModel Model) {
  if (Options.On == "kvm") return "the firmware image under KVM, on this machine's processor";
  return fmt::format("{}, {}", Options.On == "qemu" ? "the firmware image under QEMU" : "the simulated processor",
                     romrunner::CpuModelName(Model));
}

int Run(RunOptions Options) {
  const romrunner::Scenario Scenario = BuildScenario(Options);
  const romrunner::CpuModel Model =
      Options.Cpu == "family6" ? romrunner::CpuModel::Family6 : romrunner::CpuModel::Family0F;
  const bool OnImage = Options.On != "simulator";
  Options.Qemu.Kvm = Options.On == "kvm";
  if (OnImage && !std::filesystem::exists(Options.Qemu.RomPath)) {
    throw cachectl::InputError(fmt::format(
        "no firmware image at {}: build it with 'cmake --preset firmware && cmake --build --preset firmware', "
        "or name one with --rom",
        Options.Qemu.RomPath));
  }
  if (Options.Qemu.Kvm) {
    if (Options.CpuGiven) throw cachectl::InputError("--cpu does not apply to --on kvm, which runs on this machine's processor");
    const std::string Why = romrunner::WhyKvmIsNotUsable(Options.Qemu);
    if (!Why.empty()) throw cachectl::InputError("KVM is not usable here: " + Why);
  }
  const std::string Where = fmt::format("{} ({})", Options.ScenarioPath.empty() ? "command line" : Options.ScenarioPath,
                                        Engine(Options, Model));
  if (OnImage && !Options.Json) std::cerr << "booting the firmware image under " << (Options.Qemu.Kvm ? "KVM" : "QEMU") << "...\n";
  const romrunner::RunResult Result =
      OnImage ? romrunner::RunOnQemu(Scenario, Model, Options.Qemu) : romrunner::RunOnSimulator(Scenario, Model);
  if (Options.Json) {
    std::cout << cachectl::RunToJson(Scenario, Result, Where).dump(2) << "\n";
  } else {
    std::cout << cachectl::FormatRun(Scenario, Result, Where);
  }
  return Result.Outcome == romrunner::RunOutcome::Completed ? 0 : 1;
}

int Decode(const std::string &Path, bool Json) {
  std::ifstream In(Path);
  if (!In) throw cachectl::InputError(fmt::format("{}: cannot open", Path));
  nlohmann::json Dump;
  try {
    Dump = nlohmann::json::parse(In);
  } catch (const nlohmann::json::parse_error &Error) {
    throw cachectl::InputError(fmt::format("{}: not valid JSON (byte {})", Path, Error.byte));
  }
  mtrrmap::MtrrState State;
  try {
    State = cachectl::ParseRegisterDump(Dump);
  } catch (const cachectl::InputError &Error) {
    throw cachectl::InputError(fmt::format("{}: {}", Path, Error.what()));
  }
  if (Json) {
    std::cout << cachectl::StateToJson(State).dump(2) << "\n";
  } else {
    std::cout << cachectl::FormatState(State);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Run cache-setting scenarios through the PEI cache-control module and decode MTRRs"};
  App.require_subcommand(1);

  RunOptions Options;
  Options.Qemu.RomPath = CACHECTL_DEFAULT_ROM;
  CLI::App *RunCommand = App.add_subcommand(
      "run", "Boot once with the module, make the scenario's calls, and show each status, the MTRRs and the "
             "effective memory map");
  RunCommand->add_option("scenario", Options.ScenarioPath, "scenario file (JSON); see examples/")
      ->check(CLI::ExistingFile);
  RunCommand->add_option("--op", Options.Operations,
                         "an operation after the file's: reset | set:BASE:LENGTH:TYPE | msr:NUMBER:VALUE "
                         "(sizes like 0x1000, 64K, 3G; types UC WC WT WP WB or a number)");
  RunCommand->add_option("--on", Options.On,
                         "where to run: the simulated processor, the firmware image under QEMU's software processor, "
                         "or the image under KVM on this machine's processor (needs a usable /dev/kvm)")
      ->check(CLI::IsMember({"simulator", "qemu", "kvm"}))
      ->capture_default_str();
  CLI::Option *CpuOption = RunCommand->add_option("--cpu", Options.Cpu, "processor model: family 6 or family 0Fh (not for kvm)")
      ->check(CLI::IsMember({"family6", "family0f"}))
      ->capture_default_str();
  RunCommand->add_option("--boot-mode", Options.BootMode, "boot mode: a number, or s3 for an S3 resume (default 0)");
  RunCommand->add_option("--record", Options.Record, "self-test record SEC hands over, hex bytes (default: the BIST result)");
  RunCommand->add_option("--rom", Options.Qemu.RomPath, "firmware image for --on qemu and kvm")->capture_default_str();
  RunCommand->add_option("--timeout", Options.Qemu.TimeoutMilliseconds, "QEMU time limit in milliseconds")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  RunCommand->add_flag("--json", Options.Json, "print JSON instead of text");

  std::string DumpPath;
  bool DecodeJson = false;
  CLI::App *DecodeCommand =
      App.add_subcommand("decode", "Decode an MTRR dump ({\"msrs\": {\"0x2ff\": \"0xc06\", ...}, \"cr0\": ...}, as "
                                   "'run --json' writes it) into an effective memory map");
  DecodeCommand->add_option("dump", DumpPath, "register dump (JSON)")->required()->check(CLI::ExistingFile);
  DecodeCommand->add_flag("--json", DecodeJson, "print JSON instead of text");

  CLI11_PARSE(App, argc, argv);
  try {
    Options.CpuGiven = CpuOption->count() > 0;
    if (RunCommand->parsed()) return Run(Options);
    return Decode(DumpPath, DecodeJson);
  } catch (const cachectl::InputError &Error) {
    std::cerr << "cachectl: " << Error.what() << "\n";
    return 2;
  }
}
