/*
 * Command-line front end of cachectl, built on CLI11, with three subcommands: run, decode and
 * diff. CommandMain fills three option structs from the command line, then records which options
 * were given explicitly and dispatches to Run, Decode or Diff. Run builds a scenario and checks
 * the engine and processor options against each other. It then runs on the simulator or boots the
 * firmware image under QEMU or KVM, gathers warnings, prints the report and may draw an SVG.
 * Decode and Diff read register dumps through ReadDump. Any InputError thrown during dispatch
 * becomes exit status 2, and ExitStatus maps completion and warnings to 0 or 1.
 */
#include "Command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "Diff.h"
#include "JsonReport.h"
#include "ProcMtrr.h"
#include "RegisterDump.h"
#include "RequestWarnings.h"
#include "RunReport.h"
#include "ScenarioFile.h"
#include "StateText.h"
#include "Svg.h"

#ifndef CACHECTL_DEFAULT_ROM
// The build can define CACHECTL_DEFAULT_ROM to point the default --rom elsewhere.
#define CACHECTL_DEFAULT_ROM "build/firmware/platform/rom/cachectl.rom"
#endif

namespace {

// Also the status diff returns when the two states differ.
constexpr int kExitIncomplete = 1;
// Returned for both command-line parse errors and InputError.
constexpr int kExitBadInput = 2;

// Decode's help footer; it describes the dump formats and register rules that ParseDump applies.
const char *const kDecodeFormats = R"TEXT(Dump formats (--from; auto picks JSON for text starting with '{', a boot log for text with
Linux's "MTRR default type:" or "MTRR variable ranges" lines, /proc/mtrr for text with "regNN:"
lines, rdmsr output otherwise):
  json   {"msrs": {"0x2ff": "0xc06", "0x200": 6, ...}, "cr0": "0x11", "phys_bits": 36}, or the
         whole JSON of 'cachectl run --json'. Numbers are decimal, or hex after 0x.
  rdmsr  the output of rdmsr from msr-tools: one value a line in hex, as rdmsr prints it by default
         or with -x, -X, -0 or -c (not -d, -u or -f). Name each register either by a header line
         "# MSR" before its value, or on the value's line as "MSR: VALUE"; MSR is decimal, or hex
         after 0x, and text after the number on a header line is ignored. Several values after
         one header (rdmsr -a) must be equal; a header without a value (rdmsr failed) leaves the
         register out. Empty lines and '#' lines without a number are comments. For example:
           for m in 0xfe 0x2ff 0x250 0x258 0x259 0x268 0x269 0x26a 0x26b 0x26c 0x26d 0x26e 0x26f \
                    0x200 0x201 0x202 0x203 0x204 0x205 0x206 0x207 0x208 0x209 0x20a 0x20b \
                    0x20c 0x20d 0x20e 0x20f; do echo "$m: $(rdmsr -0 $m)"; done
  mtrr   Linux's /proc/mtrr, in today's layout or the older one ("size= 256MB: write-back,
         count=1"); other lines (a shell prompt) are skipped and named. /proc/mtrr shows neither
         the default type nor the fixed ranges: the MTRRs are taken as on, the fixed ranges as
         off, and the default as WB when no listed range is WB (firmware that sets default WB
         lists only the exceptions), else UC, with a warning naming the memory that decides.
  log    a Linux boot log (dmesg, journalctl -k, kern.log, quoted in a mail): the tables after
         "MTRR default type:", "MTRR fixed ranges enabled:", "MTRR variable ranges enabled:", and
         AMD's "TOM2:" line; timestamps, syslog prefixes and "> " quoting are skipped.
Registers: IA32_MTRRCAP 0xfe (when given, its count of pairs, up to 40, decides how many pairs
from 0x200 the dump holds, and its FIX bit whether the fixed ranges exist; without it, 8 pairs or
as many as the dump names), IA32_MTRR_DEF_TYPE 0x2ff, the fixed ranges 0x250, 0x258, 0x259 and
0x268-0x26f, the SMRR pair 0x1f2/0x1f3, AMD's SYSCFG 0xc0010010 and TOP_MEM2 0xc001001d (with
SYSCFG's MtrrTom2En, bit 21, [4 GiB, TOP_MEM2) is WB where no variable range matches); 0x1a0 and
0x2e0, which runs report, are read and ignored.
Any other register is an error, and so is one named twice ("0x200" and "512"); registers the
dump lacks are named in a warning and read as 0 (the fixed ranges only when they are in effect).
Without --phys-bits or the dump's phys_bits, the width is the narrowest (from 36 bits) that holds
the dump's ranges, said in a note. A UTF-8 byte-order mark is skipped; a NUL byte, a JSON key
given twice, or a dump with no register at all is an error.)TEXT";

// The *Given flags are not options themselves: CommandMain sets them after parsing from each
// option's count, so an explicit value can be told from a default.
struct RunOptions {
  std::string ScenarioPath;
  std::vector<std::string> Operations;
  std::string On = "simulator";
  std::string Cpu = "family6";
  bool CpuGiven = false;
  bool OnGiven = false;
  bool RomGiven = false;
  std::optional<unsigned> PhysBits;  // default 36; under KVM, the host's
  std::optional<unsigned> Pairs;     // default 8; QEMU and KVM have 8
  std::string BootMode;
  std::string Record;
  romrunner::QemuOptions Qemu;
  std::string Format = "text";
  bool Strict = false;
  bool Trace = false;
  std::string SvgPath;
  bool SvgGiven = false;
};

// AddressBits left empty lets the dump's own width, or the narrowest one its ranges need, decide.
struct DecodeOptions {
  std::string Path;
  std::string From = "auto";
  std::optional<unsigned> AddressBits;
  std::string Format = "text";
  bool Strict = false;
  std::string SvgPath;
  bool SvgGiven = false;
};

struct DiffOptions {
  std::string PathA, PathB;
  std::optional<unsigned> AddressBits;
  bool Json = false;
};

// The file's operations come first and each --op is appended after them. Errors from each option
// are prefixed with its name. The limit check runs last, on the finished scenario, and an empty
// message means it fits.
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
  const std::string TooLarge = romrunner::ScenarioLimitError(Scenario);
  if (!TooLarge.empty()) throw cachectl::InputError(TooLarge);
  return Scenario;
}

// 0 when the work completed (1 with --strict and a warning), 1 when it did not.
int ExitStatus(bool Completed, bool Strict, bool Warned) {
  // For example, a completed run with --strict and one warning gives 1; without --strict it gives
  // 0.
  if (!Completed) return kExitIncomplete;
  return Strict && Warned ? kExitIncomplete : 0;
}

// The request warnings and the decoded state's warnings of a run.
std::vector<cachectl::Warning> RunWarnings(const cachectl::RunReport &Report) {
  // A run that did not complete, or never entered the module, has no calls to warn about.
  if (Report.Result.Outcome != romrunner::RunOutcome::Completed) return {};
  if (!cachectl::WhyTheModuleDidNotRun(Report.Result).empty()) return {};  // no call to explain
  // From the firmware image only the final registers come back; the simulator replays the calls to
  // explain them.
  const bool OnImage = Report.Engine != "simulator";
  // The simulator is given the processor the image ran on, so the replayed calls match the
  // hardware's width and pair count. A simulator run passes no replay, since its own result
  // already holds the calls.
  const romrunner::RunResult Replay = OnImage ? romrunner::RunOnSimulator(Report.Scenario, romrunner::ProcessorOf(Report.Result))
                                              : romrunner::RunResult{};
  std::vector<cachectl::Warning> Warnings =
      cachectl::RunRequestWarnings(Report.Scenario, Report.Result, OnImage ? &Replay : nullptr);
  for (cachectl::Warning &Item : cachectl::DecodedStateWarnings(cachectl::StateOf(Report.Result))) {
    Warnings.push_back(std::move(Item));
  }
  return Warnings;
}

// Any name other than the two tested gives Family0F; --cpu's check allows only family6, family0f
// and x86-64.
romrunner::CpuModel ModelNamed(const std::string &Name) {
  if (Name == "x86-64") return romrunner::CpuModel::X86_64;
  return Name == "family6" ? romrunner::CpuModel::Family6 : romrunner::CpuModel::Family0F;
}

// What --phys-bits and --pairs can mean where the run goes: any width and count on the simulator;
// QEMU's and KVM's processors have eight pairs, and only qemu-system-x86_64 takes a width.
void CheckProcessorOptions(RunOptions &Options, romrunner::CpuModel Model) {
  // Run must call this after it settles Options.On, because --rom can turn the default simulator
  // into qemu. Model has the default family6 even when --cpu was not given, so CpuGiven is what
  // keeps the default from being rejected under KVM.
  const bool Kvm = Options.On == "kvm";
  if (Kvm && Options.CpuGiven && Model != romrunner::CpuModel::X86_64) {
    throw cachectl::InputError("--cpu does not apply to --on kvm, which runs on this machine's processor "
                               "(--cpu x86-64 runs it through qemu-system-x86_64)");
  }
  // The simulator takes any width and pair count, so no further checks apply.
  if (Options.On == "simulator") return;
  if (Options.Pairs && *Options.Pairs != 8) {
    throw cachectl::InputError(fmt::format("--pairs {}: QEMU's and KVM's processors have 8 variable pairs; other "
                                           "counts run on the simulator",
                                           *Options.Pairs));
  }
  // Under KVM an unset width stays unset, so QEMU reports the host's width; plain QEMU gets 36
  // bits by default.
  if (Model == romrunner::CpuModel::X86_64) {
    // The same default as the simulator's: 36 bits, unless KVM shows the host's width.
    Options.Qemu.PhysBits = Kvm ? Options.PhysBits : Options.PhysBits.value_or(mtrrmap::kDefaultAddressBits);
  } else if (Options.PhysBits && (Kvm || *Options.PhysBits != mtrrmap::kDefaultAddressBits)) {
    throw cachectl::InputError(fmt::format(
        "--phys-bits {}: {} shows the module 36 bits (no CPUID leaf 0x80000008); --cpu x86-64 runs the image on "
        "qemu-system-x86_64, which takes a width",
        *Options.PhysBits, Kvm ? "qemu-system-i386 under KVM" : "the qemu32 model"));
  }
}

// Options is taken by value because Run changes On and the QEMU settings. The scenario is built
// first, so errors in the scenario or --op are reported before any engine check.
int Run(RunOptions Options) {
  cachectl::RunReport Report;
  Report.Scenario = BuildScenario(Options);
  Report.Source = Options.ScenarioPath.empty() ? "command line" : Options.ScenarioPath;
  Report.Model = ModelNamed(Options.Cpu);
  Report.ShowTrace = Options.Trace;
  // Naming an image means booting it: under QEMU unless --on says KVM.
  if (Options.RomGiven && !Options.OnGiven) Options.On = "qemu";
  if (Options.RomGiven && Options.On == "simulator") {
    throw cachectl::InputError("--rom names a firmware image to boot, which --on simulator does not");
  }
  // Recorded after the --rom adjustment, so the report names the engine actually used.
  Report.Engine = Options.On;
  const bool OnImage = Options.On != "simulator";
  Options.Qemu.Kvm = Options.On == "kvm";
  CheckProcessorOptions(Options, Report.Model);
  if (OnImage && Options.Trace) {
    throw cachectl::InputError("--trace needs --on simulator: the firmware image reports no register trace");
  }
  if (Options.Trace && Options.Format == "mtrr") {
    throw cachectl::InputError("--trace shows in the text or JSON report; --format mtrr has only the variable ranges");
  }
  // Both the missing-image check and the QEMU and KVM usability checks run before booting, so
  // these problems are reported as bad input (status 2) rather than as a failed run.
  if (OnImage && !std::filesystem::exists(Options.Qemu.RomPath)) {
    throw cachectl::InputError(fmt::format(
        "no firmware image at {}: build it with 'cmake --preset firmware && cmake --build --preset firmware', "
        "or name one with --rom",
        Options.Qemu.RomPath));
  }
  if (OnImage) {
    const std::string Why = romrunner::WhyQemuIsNotUsable(Options.Qemu, Report.Model, false);
    if (!Why.empty()) throw cachectl::InputError(Why);
  }
  if (Options.Qemu.Kvm) {
    const std::string Why = romrunner::WhyKvmIsNotUsable(Options.Qemu, Report.Model);
    if (!Why.empty()) throw cachectl::InputError("KVM is not usable here: " + Why);
  }
  // The SVG path is checked before the run, so a bad path fails without booting first.
  if (Options.SvgGiven) cachectl::CheckSvgPath(Options.SvgPath);
  if (OnImage && Options.Format == "text") {
    // The progress message appears only with text output, and goes to standard error.
    std::cerr << "booting the firmware image under " << (Options.Qemu.Kvm ? "KVM" : "QEMU") << "...\n";
  }
  // The simulator defaults to 36 address bits and 8 pairs, matching QEMU's processors.
  Report.Result = OnImage ? romrunner::RunOnQemu(Report.Scenario, Report.Model, Options.Qemu)
                          : romrunner::RunOnSimulator(Report.Scenario, romrunner::SimulatedProcessor(
                                                                          Report.Model,
                                                                          Options.PhysBits.value_or(mtrrmap::kDefaultAddressBits),
                                                                          Options.Pairs.value_or(8)));
  Report.Warnings = RunWarnings(Report);
  const bool Booted = Report.Result.Outcome == romrunner::RunOutcome::Completed;
  // A boot that never entered the module ran none of the calls: the run did not complete.
  const std::string ModuleMissing = Booted ? cachectl::WhyTheModuleDidNotRun(Report.Result) : "";
  const bool Completed = Booted && ModuleMissing.empty();
  if (Options.Format == "json") {
    std::cout << cachectl::JsonText(cachectl::RunToJson(Report));
  } else if (Options.Format == "mtrr") {
    // With --format mtrr, a failed boot prints its outcome and error on standard error, leaving
    // standard output empty.
    if (Booted) {
      std::cout << cachectl::FormatProcMtrr(cachectl::StateOf(Report.Result));
      std::cerr << cachectl::FormatWarnings(Report.Warnings);
    } else {
      std::cerr << "cachectl: " << cachectl::Where(Report) << ": " << romrunner::RunOutcomeName(Report.Result.Outcome)
                << ": " << Report.Result.Error << "\n";
    }
  } else {
    std::cout << cachectl::FormatRun(Report);
  }
  // The text report says so on its first line.
  if (!ModuleMissing.empty() && Options.Format != "text") {
    std::cerr << "cachectl: " << cachectl::Where(Report) << ": the run did not complete: " << ModuleMissing << "\n";
  }
  if (Options.SvgGiven) {
    // No picture is drawn for an incomplete run; a notice goes to standard error instead.
    if (Completed) {
      cachectl::WriteSvgFile(Options.SvgPath, cachectl::RenderSvg(cachectl::Where(Report),
                                                                  cachectl::StateOf(Report.Result), Report.Warnings));
    } else {
      std::cerr << "cachectl: no picture written to " << Options.SvgPath << ": the run did not complete\n";
    }
  }
  // Any warning, including one from the decoded state, counts for --strict.
  return ExitStatus(Completed, Options.Strict, !Report.Warnings.empty());
}

// From is either "auto" or a name already checked by --from, so the result of DumpFormatNamed is
// dereferenced directly. Parse errors are prefixed with the path so the failing file is named.
cachectl::RegisterDump ReadDump(const std::string &Path, const std::string &From, std::optional<unsigned> AddressBits) {
  const std::string Text = cachectl::ReadInputFile(Path);
  try {
    return cachectl::ParseDump(Text, *cachectl::DumpFormatNamed(From), AddressBits);
  } catch (const cachectl::InputError &Error) {
    throw cachectl::InputError(fmt::format("{}: {}", Path, Error.what()));
  }
}

int Decode(const DecodeOptions &Options) {
  // The SVG path is checked before the dump is read, so a bad path fails first.
  if (Options.SvgGiven) cachectl::CheckSvgPath(Options.SvgPath);
  const cachectl::RegisterDump Dump = ReadDump(Options.Path, Options.From, Options.AddressBits);
  // The dump's own warnings come first, then those about the decoded state.
  std::vector<cachectl::Warning> Warnings = Dump.Warnings;
  for (cachectl::Warning &Item : cachectl::DecodedStateWarnings(Dump.State)) Warnings.push_back(std::move(Item));
  if (Options.Format == "json") {
    std::cout << cachectl::JsonText(cachectl::DumpToJson(Dump, Options.Path, Warnings));
  } else if (Options.Format == "mtrr") {
    // Notes and warnings go to standard error so standard output holds only the /proc/mtrr lines.
    std::cerr << cachectl::FormatDumpNotes(Dump) << cachectl::FormatWarnings(Warnings);
    std::cout << cachectl::FormatProcMtrr(Dump.State);
  } else {
    std::cout << cachectl::FormatDump(Dump) << cachectl::FormatWarnings(Warnings);
  }
  if (Options.SvgGiven) {
    cachectl::WriteSvgFile(Options.SvgPath, cachectl::RenderSvg(Options.Path, Dump.State, Warnings));
  }
  // Decode always counts as completed; with --strict, registers missing from the dump also give 1.
  return ExitStatus(true, Options.Strict, !Warnings.empty() || !Dump.Missing.empty());
}

// 0 when the two states are the same, 1 when they differ.
// Standard input can be read once, so at most one of the two is '-'.
int Diff(const DiffOptions &Options) {
  if (Options.PathA == "-" && Options.PathB == "-") {
    throw cachectl::InputError("diff: A and B are both - (standard input), which can be read only once");
  }
  // A before B: an error in both names A's, and A is what standard input gives when it is '-'.
  mtrrmap::MtrrState A = ReadDump(Options.PathA, "auto", Options.AddressBits).State;
  mtrrmap::MtrrState B = ReadDump(Options.PathB, "auto", Options.AddressBits).State;
  // Without --phys-bits, each dump gets the narrowest width it needs, which can differ. For
  // example, if A needs 36 bits and B needs 40, both are read again at 40 so equal ranges compare
  // equal.
  if (!Options.AddressBits && A.AddressBits != B.AddressBits) {
    // Dumps that do not state their width get the narrowest each needs: compare both at the wider.
    const unsigned Wider = std::max(A.AddressBits, B.AddressBits);
    try {
      A = ReadDump(Options.PathA, "auto", Wider).State;
      B = ReadDump(Options.PathB, "auto", Wider).State;
    } catch (const cachectl::InputError &) {  // a dump that states another width: compared as it is
    }
  }
  const cachectl::StateDifference Difference = cachectl::CompareStates(A, B);
  std::cout << (Options.Json ? cachectl::JsonText(cachectl::DifferenceToJson(Options.PathA, Options.PathB, Difference))
                             : cachectl::FormatDifference(Options.PathA, Options.PathB, Difference));
  return Difference.Same() ? 0 : 1;
}

// Parses the command line; on an error prints what CLI11 says (and the help if no subcommand
// was given) and returns the exit status, else nullopt.
std::optional<int> ParseCommandLine(CLI::App &App, int argc, char **argv) {
  // Returns nullopt only when parsing succeeded and the caller should go on to dispatch.
  try {
    App.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::Success &Done) {  // --help
    // App.exit prints the help and returns CLI11's status for success.
    return App.exit(Done);
  } catch (const CLI::ParseError &Error) {
    // require_subcommand(1) raises RequiredError when no subcommand is named; the full help is
    // printed then, instead of CLI11's one-line error.
    if (App.get_subcommands().empty() && Error.get_name() == "RequiredError") {
      std::cerr << App.help() << "cachectl: name a subcommand: run, decode or diff\n";
    } else {
      App.exit(Error);
    }
    return kExitBadInput;
  }
}

// --format, and --json as its short form.
void AddFormatOptions(CLI::App *Command, std::string &Format) {
  // The --json lambda captures Format by reference, so the string must outlive parsing; both
  // callers pass a member of a struct that lives in CommandMain. The two options exclude each
  // other, so they cannot disagree.
  CLI::Option *Choice = Command->add_option("--format", Format,
                                            "text, json, or mtrr: the variable ranges as lines of Linux's /proc/mtrr")
                            ->check(CLI::IsMember({"text", "json", "mtrr"}))
                            ->capture_default_str();
  Command->add_flag_callback("--json", [&Format] { Format = "json"; }, "the same as --format json")->excludes(Choice);
}

}  // namespace

namespace cachectl {

// Option values are bound to locals that CLI11 writes during parsing, which is why Run, Decode and
// Diff are called only after ParseCommandLine.
int CommandMain(int argc, char **argv) {
  CLI::App App{"Run cache-setting scenarios through the PEI cache-control module and decode MTRRs"};
  // Exactly one subcommand is required, so when run and diff were not parsed, decode was.
  App.require_subcommand(1);
  App.footer("Exit status: 0 done, 1 a run that did not complete (fault, hang, a module the PEI core skipped, ...) or, with --strict, a warning, "
             "2 bad arguments or input; diff: 0 the same, 1 different, 2 bad input.\n"
             "A scenario must fit the firmware image: a self-test record of at most 1024 bytes, and 64 KiB "
             "encoded (about 3,000 set operations), on every engine.");

  RunOptions Options;
  // Set before the option is added, so capture_default_str shows this path as the --rom default in
  // the help.
  Options.Qemu.RomPath = CACHECTL_DEFAULT_ROM;
  CLI::App *RunCommand = App.add_subcommand(
      "run", "Boot once with the module, make the scenario's calls, and show each status, the MTRRs and the "
             "effective memory map");
  RunCommand->add_option("scenario", Options.ScenarioPath, "scenario file (JSON), or - for standard input; see examples/");
  RunCommand->add_option("--op", Options.Operations,
                         "an operation after the file's: reset | set:BASE:LENGTH:TYPE | msr:NUMBER:VALUE "
                         "(numbers decimal, or hex after 0x, sizes with K, M or G: 4096, 0x1000, 64K, 0x10K, 3G; "
                         "types UC WC WT WP WB or a number)");
  CLI::Option *OnOption = RunCommand->add_option("--on", Options.On,
                         "where to run: the simulated processor, the firmware image under QEMU's software processor, "
                         "or the image under KVM on this machine's processor (needs a usable /dev/kvm)")
      ->check(CLI::IsMember({"simulator", "qemu", "kvm"}))
      ->capture_default_str();
  CLI::Option *CpuOption =
      RunCommand
          ->add_option("--cpu", Options.Cpu,
                       "processor model: family 6 or family 0Fh (qemu-system-i386's qemu32, which reports no address "
                       "width: the module takes 36 bits), or x86-64 (qemu-system-x86_64's qemu64, which reports "
                       "--phys-bits; under KVM, the host's processor through qemu-system-x86_64)")
          ->check(CLI::IsMember({"family6", "family0f", "x86-64"}))
          ->capture_default_str();
  RunCommand
      ->add_option("--phys-bits", Options.PhysBits,
                   "the processor's physical address width, reported through CPUID 0x80000008 (default 36; "
                   "on QEMU needs --cpu x86-64; under KVM --cpu x86-64 defaults to the host's)")
      ->check(CLI::Range(mtrrmap::kMinAddressBits, mtrrmap::kMaxAddressBits));
  RunCommand
      ->add_option("--pairs", Options.Pairs,
                   "the processor's variable MTRR pairs, reported through IA32_MTRRCAP (default 8; other counts on "
                   "the simulator only)")
      ->check(CLI::Range(0u, static_cast<unsigned>(mtrrmap::kMaxPairs)));
  RunCommand->add_option("--boot-mode", Options.BootMode, "boot mode: a number, or s3 for an S3 resume (default 0)");
  RunCommand->add_option("--record", Options.Record,
                         "self-test record SEC hands over, hex bytes, at most 1024 (default: the BIST result)");
  CLI::Option *RomOption =
      RunCommand->add_option("--rom", Options.Qemu.RomPath, "firmware image to boot, under QEMU unless --on kvm")
          ->capture_default_str();
  RunCommand->add_option("--timeout", Options.Qemu.TimeoutMilliseconds, "QEMU time limit in milliseconds")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  AddFormatOptions(RunCommand, Options.Format);
  RunCommand->add_flag("--trace", Options.Trace,
                       "show each call's register trace (RDMSR, WRMSR, WBINVD, CR0), each change bracket as a block; "
                       "simulator only");
  CLI::Option *RunSvg = RunCommand->add_option(
      "--svg", Options.SvgPath,
      "also draw the memory map, with the warnings marked, into this SVG file (checked before the run)");
  RunCommand->add_flag("--strict", Options.Strict, "exit 1 when there is any warning");

  DecodeOptions Decoding;
  CLI::App *DecodeCommand = App.add_subcommand(
      "decode", "Decode an MTRR dump (cachectl's JSON, rdmsr output, /proc/mtrr or a Linux boot log) into an "
                "effective memory map");
  DecodeCommand->add_option("dump", Decoding.Path, "register dump, or - for standard input")->required();
  DecodeCommand->add_option("--from", Decoding.From, "the dump's format")
      ->check(CLI::IsMember({"auto", "json", "rdmsr", "mtrr", "log"}))
      ->capture_default_str();
  DecodeCommand->add_option("--phys-bits", Decoding.AddressBits,
                            "the processor's physical address width (Linux: 'address sizes' in /proc/cpuinfo); "
                            "default: the dump's phys_bits, else the narrowest its ranges need")
      ->check(CLI::Range(mtrrmap::kMinAddressBits, mtrrmap::kMaxAddressBits));
  AddFormatOptions(DecodeCommand, Decoding.Format);
  CLI::Option *DecodeSvg = DecodeCommand->add_option(
      "--svg", Decoding.SvgPath, "also draw the memory map, with the warnings marked, into this SVG file");
  DecodeCommand->add_flag("--strict", Decoding.Strict, "exit 1 when there is any warning (missing registers too)");
  DecodeCommand->footer(kDecodeFormats);

  DiffOptions Comparing;
  CLI::App *DiffCommand = App.add_subcommand(
      "diff", "Compare two MTRR states (dumps in any format decode reads, or the JSON of runs): the registers that "
              "differ and the memory whose effective type differs. Exit status 0 when they are the same, 1 when "
              "they differ");
  DiffCommand->add_option("a", Comparing.PathA, "first state, or - for standard input")->required();
  DiffCommand->add_option("b", Comparing.PathB, "second state, or - for standard input (not both)")->required();
  DiffCommand->add_option("--phys-bits", Comparing.AddressBits, "the physical address width of both (default as decode)")
      ->check(CLI::Range(mtrrmap::kMinAddressBits, mtrrmap::kMaxAddressBits));
  DiffCommand->add_flag("--json", Comparing.Json, "print JSON (docs/cachectl-json.md)");

  if (const std::optional<int> Status = ParseCommandLine(App, argc, argv)) return *Status;
  try {
    // The count is greater than 0 only when the option appeared on the command line, which
    // separates an explicit value from the default already in the field.
    Options.CpuGiven = CpuOption->count() > 0;
    Options.OnGiven = OnOption->count() > 0;
    Options.RomGiven = RomOption->count() > 0;
    Options.SvgGiven = RunSvg->count() > 0;
    Decoding.SvgGiven = DecodeSvg->count() > 0;
    if (RunCommand->parsed()) return Run(Options);
    if (DiffCommand->parsed()) return Diff(Comparing);
    return Decode(Decoding);
  } catch (const cachectl::InputError &Error) {
    std::cerr << "cachectl: " << Error.what() << "\n";
    return kExitBadInput;
  }
}

}  // namespace cachectl
