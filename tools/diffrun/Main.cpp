// diffrun: random differential runs. Seeded scenarios (an initial MTRR state, then resets and
// requests) run on the firmware image under qemu-system-i386's two processor models, under
// qemu-system-x86_64 at a physical address width drawn for each scenario, and under KVM through
// either emulator, each compared register by register and status by status with the simulator
// given the same CPUID signature, width and pair count. Any difference is shrunk while it persists
// and printed as a cachectl command.
//
//   diffrun [--seed N] [--first I] [--count N] [--jobs N]
//           [--engines qemu-family6,qemu-family0f,qemu-x86-64,kvm,kvm-x86-64] [--widest N]
//
// Exit status: 0 every engine agreed on every scenario, 1 a difference, 2 bad arguments,
// 77 no engine can run here (QEMU or the image missing, KVM not usable; the reason is printed).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "RomRunner.h"
#include "ScenarioGenerator.h"

#ifndef CACHECTL_DEFAULT_ROM
// The image used when neither CACHECTL_ROM_IMAGE nor --rom gives one.
#define CACHECTL_DEFAULT_ROM "build/firmware/platform/rom/cachectl.rom"
#endif

namespace {

// The exit status for "nothing could run", kept apart from 0 (agreed) and 1 (a difference).
constexpr int kExitSkipped = 77;

struct Engine {
  std::string Name;
  // Model and Kvm choose the emulator binary, processor model and accelerator in RunOnQemu and in
  // the usability checks.
  romrunner::CpuModel Model = romrunner::CpuModel::Family6;
  bool Kvm = false;
};

// qemu32 reports no width, and qemu-system-i386 under KVM shows the guest 36 bits: those engines
// run at 36 bits; qemu-system-x86_64 runs at the width drawn for the scenario.
const std::vector<Engine> kEngines = {{"qemu-family6", romrunner::CpuModel::Family6, false},
                                      {"qemu-family0f", romrunner::CpuModel::Family0F, false},
                                      {"qemu-x86-64", romrunner::CpuModel::X86_64, false},
                                      {"kvm", romrunner::CpuModel::Family6, true},
                                      {"kvm-x86-64", romrunner::CpuModel::X86_64, true}};

// The host's physical address width: KVM's guest can have no more.
unsigned HostPhysBits() {
  unsigned Eax = 0, Ebx, Ecx, Edx;
  // CPUID leaf 0x80000008 gives the physical address width in EAX bits 7:0; where the leaf is
  // missing, 36 is assumed.
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000008 || !__get_cpuid(0x80000008, &Eax, &Ebx, &Ecx, &Edx)) return 36;
  return Eax & 0xFF;
}

// The width an engine runs scenario Index at, drawn up to Widest bits.
unsigned WidthFor(const Engine &On, uint64_t Seed, uint64_t Index, unsigned Widest) {
  // PrintReproducer calls this again to recover a scenario's width, so the result must depend only
  // on the arguments. For KVM the ceiling drops to the host's width.
  if (On.Model != romrunner::CpuModel::X86_64) return 36;
  return diffrun::DrawPhysBits(Seed, Index, On.Kvm ? std::min(Widest, HostPhysBits()) : Widest);
}

struct Tally {
  // Per engine: scenarios run, how many agreed, and simulator calls (the count of statuses).
  uint64_t Scenarios = 0, Agreed = 0, Calls = 0;
};

struct Difference {
  uint64_t Index;
  // Points into kEngines, which lives for the whole program.
  const Engine *Where;
  std::string What;
};

// The simulated processor is one per process: its runs take turns.
std::mutex SimulatorLock;

// The differences between the engine's run of the scenario, on a processor of Width bits, and the
// simulator's; empty if none.
std::string Compare(const Engine &On, unsigned Width, const romrunner::Scenario &Scenario,
                    romrunner::QemuOptions Options, uint64_t *Calls = nullptr) {
  // Options is taken by value, so these per-engine settings do not reach the caller's copy.
  Options.Kvm = On.Kvm;
  if (On.Model == romrunner::CpuModel::X86_64) Options.PhysBits = Width;
  const romrunner::RunResult Image = romrunner::RunOnQemu(Scenario, On.Model, Options);
  // KVM's signature is the host's; its pair count is KVM's own.
  sim::CpuModel Processor = romrunner::SimulatedProcessor(On.Model, Width, 8);
  if (On.Kvm) Processor.Signature = Image.CpuidSignature;
  romrunner::RunResult Simulator;
  {
    const std::lock_guard<std::mutex> Guard(SimulatorLock);
    Simulator = romrunner::RunOnSimulator(Scenario, Processor);
  }
  // The call count is taken from the simulator's statuses.
  if (Calls != nullptr) *Calls = Simulator.Statuses.size();
  const std::string Differences = romrunner::DifferencesFromSimulator(Image, Simulator, On.Name);
  if (Differences.empty()) return "";
  // A difference carries both full runs after the list of differences, so one report is enough to
  // read it.
  return Differences + On.Name + " run:\n" + romrunner::Describe(Image) + "simulator run:\n" +
         romrunner::Describe(Simulator);
}

// Walks kEngines rather than Names, so engines come in a fixed order and a repeated name is chosen
// once. KVM is checked only once QEMU is usable, so each skipped engine gets one reason.
std::vector<const Engine *> ChooseEngines(const std::vector<std::string> &Names, const romrunner::QemuOptions &Options,
                                          std::string *Skipped) {
  std::vector<const Engine *> Chosen;
  for (const Engine &Candidate : kEngines) {
    if (std::find(Names.begin(), Names.end(), Candidate.Name) == Names.end()) continue;
    const std::string WhyNoQemu = romrunner::WhyQemuIsNotUsable(Options, Candidate.Model);
    const std::string Why = !WhyNoQemu.empty() ? WhyNoQemu
                            : Candidate.Kvm   ? romrunner::WhyKvmIsNotUsable(Options, Candidate.Model)
                                              : "";
    if (Why.empty()) {
      Chosen.push_back(&Candidate);
    } else {
      *Skipped += fmt::format("{} skipped: {}\n", Candidate.Name, Why);
    }
  }
  return Chosen;
}

class Progress {
 public:
  // Thread_ is the last member declared and so the last initialised; the reporting thread starts
  // only after the counters, clock, lock and flag are ready.
  Progress(uint64_t Total, const std::atomic<uint64_t> &Done, const std::atomic<uint64_t> &Differing)
      : Total_(Total), Done_(Done), Differing_(Differing), Start_(std::chrono::steady_clock::now()),
        Thread_([this] { Report(); }) {}
  // The flag is set under the lock that Report waits with, so the thread cannot miss it between
  // its check and its wait; join ends reporting before the counters go out of scope.
  ~Progress() {
    {
      const std::lock_guard<std::mutex> Guard(Lock_);
      Finished_ = true;
    }
    Wake_.notify_all();
    Thread_.join();
  }

 private:
  void Report() {
    std::unique_lock<std::mutex> Guard(Lock_);
    // Prints every 5 seconds until Finished_ is set, so a run shorter than that prints no progress
    // line.
    while (!Wake_.wait_for(Guard, std::chrono::seconds(5), [this] { return Finished_; })) {
      const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start_).count();
      std::cerr << fmt::format("  {}/{} scenarios, {:.1f}/s, {} differing\n", Done_.load(), Total_,
                               Done_.load() / Seconds, Differing_.load());
    }
  }

  uint64_t Total_;
  const std::atomic<uint64_t> &Done_, &Differing_;
  std::chrono::steady_clock::time_point Start_;
  std::mutex Lock_;
  std::condition_variable Wake_;
  bool Finished_ = false;
  std::thread Thread_;
};

void PrintReproducer(const Difference &Found, uint64_t Seed, unsigned Widest, const romrunner::QemuOptions &Options) {
  const unsigned Width = WidthFor(*Found.Where, Seed, Found.Index, Widest);
  // The scenario is regenerated from seed, index and width instead of being stored with the
  // difference.
  const romrunner::Scenario Original = diffrun::GenerateScenario(Seed, Found.Index, Width);
  // Shrinking keeps a candidate only while the engine still disagrees with the simulator on it.
  const romrunner::Scenario Minimal = diffrun::ShrinkScenario(Original, [&](const romrunner::Scenario &Candidate) {
    return !Compare(*Found.Where, Width, Candidate, Options).empty();
  });
  const std::string Differences = Compare(*Found.Where, Width, Minimal, Options);
  std::cout << fmt::format("\nDIFFERENCE on {}, scenario {} of seed {} ({} operations, {} after shrinking):\n",
                           Found.Where->Name, Found.Index, Seed, Original.Operations.size(), Minimal.Operations.size());
  // If the shrunk scenario no longer differs when compared again here, the difference first
  // recorded is printed instead.
  std::cout << (Differences.empty() ? Found.What : Differences);
  const bool X86_64 = Found.Where->Model == romrunner::CpuModel::X86_64;
  const std::string Model = romrunner::CpuModelName(Found.Where->Model);
  const std::string Processor = X86_64 ? fmt::format("--cpu x86-64 --phys-bits {}", Width) : "--cpu " + Model;
  // The first command runs on the engine itself. The second gives the same operations with no
  // --on; for the i386 KVM engine it uses --cpu family6, the model that engine runs.
  const std::string On = Found.Where->Kvm ? (X86_64 ? "--on kvm " + Processor : "--on kvm") : "--on qemu " + Processor;
  const std::string Operations = diffrun::CachectlOperations(Minimal);
  std::cout << fmt::format("reproduce: cachectl run {} {}\n   and:     cachectl run {} {}\n", On, Operations,
                           X86_64 || !Found.Where->Kvm ? Processor : "--cpu family6", Operations);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Random differential runs: seeded scenarios on the firmware image under QEMU and KVM against the "
               "simulator"};
  uint64_t Seed = 1, First = 0, Count = 100;
  // hardware_concurrency may return 0, and the max keeps at least one job.
  unsigned Jobs = std::max(1u, std::thread::hardware_concurrency());
  unsigned MaxReproducers = 3;
  unsigned Widest = 52;
  std::vector<std::string> EngineNames = {"qemu-family6", "qemu-family0f", "qemu-x86-64", "kvm", "kvm-x86-64"};
  romrunner::QemuOptions Options;
  const char *RomFromEnvironment = std::getenv("CACHECTL_ROM_IMAGE");  // as the QEMU tests take it
  // The environment overrides the built-in path, and --rom, parsed later, overrides both.
  Options.RomPath = RomFromEnvironment != nullptr ? RomFromEnvironment : CACHECTL_DEFAULT_ROM;
  App.add_option("--seed", Seed, "seed of the run")->capture_default_str();
  App.add_option("--first", First, "number of the first scenario (to rerun one: --first I --count 1)")
      ->capture_default_str();
  // Count is at least 1, so First + Count - 1 in the banner never wraps below First.
  App.add_option("--count", Count, "scenarios to run")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
      ->capture_default_str();
  App.add_option("--engines", EngineNames, "engines compared with the simulator (kvm is left out, saying why, where "
                                           "it is not usable)")
      ->delimiter(',')
      ->check(CLI::IsMember({"qemu-family6", "qemu-family0f", "qemu-x86-64", "kvm", "kvm-x86-64"}))
      ->capture_default_str();
  App.add_option("--widest", Widest, "the widest physical address width drawn for the x86-64 engines (from 32 bits; "
                                     "52 is the widest QEMU's software processor takes; KVM's is the host's)")
      ->check(CLI::Range(32u, 52u))
      ->capture_default_str();
  App.add_option("--jobs,-j", Jobs, "scenarios run at once")->check(CLI::Range(1u, 256u))->capture_default_str();
  App.add_option("--reproducers", MaxReproducers, "differences to shrink and print")->capture_default_str();
  App.add_option("--rom", Options.RomPath, "firmware image")->capture_default_str();
  App.add_option("--timeout", Options.TimeoutMilliseconds, "time limit of one boot in milliseconds")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  CLI11_PARSE(App, argc, argv);

  std::string Skipped;
  const std::vector<const Engine *> Engines = ChooseEngines(EngineNames, Options, &Skipped);
  std::cout << Skipped;
  if (Engines.empty()) {
    std::cout << "no engine can run here: nothing compared\n";
    return kExitSkipped;
  }
  std::string Names;
  for (const Engine *On : Engines) Names += (Names.empty() ? "" : ", ") + On->Name;
  std::cout << fmt::format("seed {}, scenarios {} to {}, on {} against the simulator, {} jobs\n", Seed, First,
                           First + Count - 1, Names, Jobs);

  std::vector<Tally> Tallies(Engines.size());
  std::vector<Difference> Differences;
  std::mutex ResultsLock;
  // Next hands out scenario numbers to the workers; Done and Differing are also read by the
  // progress thread.
  std::atomic<uint64_t> Next{0}, Done{0}, Differing{0};
  const auto Start = std::chrono::steady_clock::now();
  {
    // Scoped so that the reporter's destructor runs after the workers are joined and before the
    // summary is printed.
    Progress Reporter(Count, Done, Differing);
    auto Work = [&] {
      // The atomic increment gives each scenario number to exactly one worker.
      for (uint64_t I; (I = Next++) < Count;) {
        bool Agreed = true;
        for (size_t E = 0; E < Engines.size(); ++E) {
          // Width, and so the scenario, is drawn per engine, because the x86-64 engines draw their
          // own width.
          const unsigned Width = WidthFor(*Engines[E], Seed, First + I, Widest);
          const romrunner::Scenario Scenario = diffrun::GenerateScenario(Seed, First + I, Width);
          uint64_t Calls = 0;
          std::string What = Compare(*Engines[E], Width, Scenario, Options, &Calls);
          // The lock is taken only after the run, so engine runs on different workers overlap and
          // only the bookkeeping is serialised.
          const std::lock_guard<std::mutex> Guard(ResultsLock);
          ++Tallies[E].Scenarios;
          Tallies[E].Calls += Calls;
          if (What.empty()) {
            ++Tallies[E].Agreed;
          } else {
            Agreed = false;
            Differences.push_back({First + I, Engines[E], std::move(What)});
          }
        }
        // Counts scenarios with any differing engine, not individual engine differences.
        if (!Agreed) ++Differing;
        ++Done;
      }
    };
    std::vector<std::thread> Workers;
    for (unsigned J = 0; J < Jobs; ++J) Workers.emplace_back(Work);
    for (std::thread &Worker : Workers) Worker.join();
  }
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

  const char *Row = "{:<15} {:>10} {:>10} {:>10} {:>10}\n";
  // fmt::runtime, because Row is a plain pointer and not a compile-time format string.
  std::cout << fmt::format(fmt::runtime(Row), "engine", "scenarios", "agreed", "differed", "calls");
  for (size_t E = 0; E < Engines.size(); ++E) {
    const Tally &T = Tallies[E];
    std::cout << fmt::format(fmt::runtime(Row), Engines[E]->Name, T.Scenarios, T.Agreed, T.Scenarios - T.Agreed,
                             T.Calls);
  }
  std::cout << fmt::format("{} scenarios in {:.1f} s: {:.1f} scenarios/s ({:.1f} boots/s)\n", Count, Seconds,
                           Count / Seconds, Count * Engines.size() / Seconds);
  // Workers finish out of order; sorting by index makes the lowest-numbered scenarios the ones
  // reproduced. Entries for different engines on the same index keep no fixed order.
  std::sort(Differences.begin(), Differences.end(),
            [](const Difference &A, const Difference &B) { return A.Index < B.Index; });
  // At most MaxReproducers differences are shrunk; 0 prints none.
  for (size_t D = 0; D < Differences.size() && D < MaxReproducers; ++D) {
    PrintReproducer(Differences[D], Seed, Widest, Options);
  }
  std::cout << fmt::format("{} passed, {} failed\n", Count - Differing.load(), Differing.load());
  // Exit 1 if any engine differed on any scenario.
  return Differences.empty() ? 0 : 1;
}
