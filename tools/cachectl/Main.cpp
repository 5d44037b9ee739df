// cachectl: runs cache-setting scenarios through the cache-control module and shows what they did
// to the processor, and decodes MTRR dumps into an effective memory map.
//
//   cachectl run [SCENARIO.json] [--op OPERATION]... [--on simulator|qemu] [--cpu family6|family0f] [--json]
//   cachectl decode DUMP.json [--json]
//   cachectl diff A.json B.json [--json]
//
// Exit status: 0 when the run completed (or the dump decoded), 1 when a run did not complete,
// 2 for bad arguments or input.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "Diff.h"
#include "JsonReport.h"
#include "RequestWarnings.h"
#include "RunReport.h"
#include "ScenarioFile.h"
#include "Svg.h"

#ifndef CACHECTL_DEFAULT_ROM
#define CACHECTL_DEFAULT_ROM "build/firmware/platform/rom/cachectl.rom"
#endif

namespace {

struct RunOptions {
  std::string ScenarioPath;
  std::vector<std::string> Operations;
  std::string On = "simulator";
  std::string Cpu = "family6";
  std::string BootMode;
  std::string Record;
  romrunner::QemuOptions Qemu;
  bool Json = false;
  bool Strict = false;
  bool Trace = false;
  std::string SvgPath;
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

// 0 when the run completed (1 with --strict and a warning), 1 when it did not.
int ExitStatus(bool Completed, bool Strict, const std::vector<cachectl::Warning> &Warnings) {
  if (!Completed) return 1;
  return Strict && !Warnings.empty() ? 1 : 0;
}

int Run(const RunOptions &Options) {
  cachectl::RunReport Report;
  Report.Scenario = BuildScenario(Options);
  Report.Source = Options.ScenarioPath.empty() ? "command line" : Options.ScenarioPath;
  Report.Model = Options.Cpu == "family6" ? romrunner::CpuModel::Family6 : romrunner::CpuModel::Family0F;
  Report.OnQemu = Options.On == "qemu";
  Report.ShowTrace = Options.Trace;
  if (Report.OnQemu && Options.Trace) {
    throw cachectl::InputError("--trace needs --on simulator: under QEMU the firmware image reports no register trace");
  }
  if (Report.OnQemu && !std::filesystem::exists(Options.Qemu.RomPath)) {
    throw cachectl::InputError(fmt::format(
        "no firmware image at {}: build it with 'cmake --preset firmware && cmake --build --preset firmware', "
        "or name one with --rom",
        Options.Qemu.RomPath));
  }
  if (Report.OnQemu && !Options.Json) std::cerr << "booting the firmware image under QEMU...\n";
  Report.Result = Report.OnQemu ? romrunner::RunOnQemu(Report.Scenario, Report.Model, Options.Qemu)
                                : romrunner::RunOnSimulator(Report.Scenario, Report.Model);
  // Under QEMU only the final registers come back; the simulator replays the calls to explain them.
  const romrunner::RunResult Replay =
      Report.OnQemu ? romrunner::RunOnSimulator(Report.Scenario, Report.Model) : romrunner::RunResult{};
  Report.Warnings = cachectl::RunRequestWarnings(Report.Scenario, Report.Result, Report.OnQemu ? &Replay : nullptr);
  if (Report.Result.Outcome == romrunner::RunOutcome::Completed) {
    for (cachectl::Warning &Item : cachectl::DecodedStateWarnings(cachectl::StateOf(Report.Result))) {
      Report.Warnings.push_back(std::move(Item));
    }
  }
  std::cout << (Options.Json ? cachectl::RunToJson(Report).dump(2) + "\n" : cachectl::FormatRun(Report));
  if (!Options.SvgPath.empty()) {
    if (Report.Result.Outcome == romrunner::RunOutcome::Completed) {
      cachectl::WriteSvgFile(Options.SvgPath,
                             cachectl::RenderSvg(cachectl::Where(Report), cachectl::StateOf(Report.Result), Report.Warnings));
    } else {
      std::cerr << "cachectl: no picture written to " << Options.SvgPath << ": the run did not complete\n";
    }
  }
  return ExitStatus(Report.Result.Outcome == romrunner::RunOutcome::Completed, Options.Strict, Report.Warnings);
}

int Decode(const std::string &Path, bool Json, bool Strict, const std::string &SvgPath) {
  const mtrrmap::MtrrState State = cachectl::LoadRegisterDump(Path);
  const std::vector<cachectl::Warning> Warnings = cachectl::DecodedStateWarnings(State);
  if (Json) {
    std::cout << cachectl::DecodeToJson(Path, State, Warnings).dump(2) << "\n";
  } else {
    std::cout << cachectl::FormatState(State) << cachectl::FormatWarnings(Warnings);
  }
  if (!SvgPath.empty()) cachectl::WriteSvgFile(SvgPath, cachectl::RenderSvg(Path, State, Warnings));
  return ExitStatus(true, Strict, Warnings);
}

// 0 when the two states are the same, 1 when they differ.
int Diff(const std::string &PathA, const std::string &PathB, bool Json) {
  const cachectl::StateDifference Difference =
      cachectl::CompareStates(cachectl::LoadRegisterDump(PathA), cachectl::LoadRegisterDump(PathB));
  std::cout << (Json ? cachectl::DifferenceToJson(PathA, PathB, Difference).dump(2) + "\n"
                     : cachectl::FormatDifference(PathA, PathB, Difference));
  return Difference.Same() ? 0 : 1;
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
  RunCommand->add_option("--on", Options.On, "where to run: the simulated processor, or the firmware image under QEMU")
      ->check(CLI::IsMember({"simulator", "qemu"}))
      ->capture_default_str();
  RunCommand->add_option("--cpu", Options.Cpu, "processor model: family 6 or family 0Fh")
      ->check(CLI::IsMember({"family6", "family0f"}))
      ->capture_default_str();
  RunCommand->add_option("--boot-mode", Options.BootMode, "boot mode: a number, or s3 for an S3 resume (default 0)");
  RunCommand->add_option("--record", Options.Record, "self-test record SEC hands over, hex bytes (default: the BIST result)");
  RunCommand->add_option("--rom", Options.Qemu.RomPath, "firmware image for --on qemu")->capture_default_str();
  RunCommand->add_option("--timeout", Options.Qemu.TimeoutMilliseconds, "QEMU time limit in milliseconds")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  RunCommand->add_flag("--json", Options.Json, "print JSON instead of text (docs/cachectl-json.md)");
  RunCommand->add_flag("--strict", Options.Strict, "exit 1 when there is any warning");
  RunCommand->add_option("--svg", Options.SvgPath, "also draw the memory map, with the warnings marked, into this SVG file");
  RunCommand->add_flag("--trace", Options.Trace,
                       "show each call's register trace (RDMSR, WRMSR, WBINVD, CR0), change brackets as blocks; "
                       "simulator only");

  std::string DumpPath;
  bool DecodeJson = false;
  CLI::App *DecodeCommand =
      App.add_subcommand("decode", "Decode an MTRR dump ({\"msrs\": {\"0x2ff\": \"0xc06\", ...}, \"cr0\": ...}, as "
                                   "'run --json' writes it) into an effective memory map");
  DecodeCommand->add_option("dump", DumpPath, "register dump (JSON)")->required()->check(CLI::ExistingFile);
  DecodeCommand->add_flag("--json", DecodeJson, "print JSON instead of text (docs/cachectl-json.md)");
  bool DecodeStrict = false;
  DecodeCommand->add_flag("--strict", DecodeStrict, "exit 1 when there is any warning");
  std::string DecodeSvg;
  DecodeCommand->add_option("--svg", DecodeSvg, "also draw the memory map, with the warnings marked, into this SVG file");

  std::string DiffA, DiffB;
  bool DiffJson = false;
  CLI::App *DiffCommand = App.add_subcommand(
      "diff", "Compare two MTRR states (dumps, or the JSON of runs): the registers that differ and the memory whose "
              "effective type differs. Exit status 0 when they are the same, 1 when they differ");
  DiffCommand->add_option("a", DiffA, "first state (JSON)")->required()->check(CLI::ExistingFile);
  DiffCommand->add_option("b", DiffB, "second state (JSON)")->required()->check(CLI::ExistingFile);
  DiffCommand->add_flag("--json", DiffJson, "print JSON instead of text (docs/cachectl-json.md)");

  CLI11_PARSE(App, argc, argv);
  try {
    if (RunCommand->parsed()) return Run(Options);
    if (DiffCommand->parsed()) return Diff(DiffA, DiffB, DiffJson);
    return Decode(DumpPath, DecodeJson, DecodeStrict, DecodeSvg);
  } catch (const cachectl::InputError &Error) {
    std::cerr << "cachectl: " << Error.what() << "\n";
    return 2;
  }
}
