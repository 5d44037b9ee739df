// The random scenarios of the differential runs: what they start from must be a state a processor
// accepts, they must reach the module's paths, the shrinker must keep what a failure needs, and a
// reproducer must read back as the same operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "RomRunner.h"
#include "ScenarioFile.h"
#include "ScenarioGenerator.h"

namespace {

using romrunner::Operation;

constexpr uint32_t kSuccess = 0, kLoadError = 0x80000001, kInvalidParameter = 0x80000002, kDeviceError = 0x80000007,
                   kAccessDenied = 0x8000000F;

// The simulated processor faults, as #GP would, on a reserved bit or an invalid memory type, in the
// platform's initial writes as in the module's: no scenario may fault, and together they reach
// every status the operations return.
TEST(ScenarioGeneratorTest, InitialStatesAreValidAndRequestsReachEveryStatus) {
  std::set<uint32_t> Statuses;
  size_t WithInitialState = 0;
  for (uint64_t Index = 0; Index < 2000; ++Index) {
    const romrunner::Scenario Scenario = diffrun::GenerateScenario(7, Index);
    const romrunner::RunResult Run = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
    ASSERT_EQ(Run.Outcome, romrunner::RunOutcome::Completed)
        << "scenario " << Index << ": " << diffrun::CachectlOperations(Scenario) << "\n" << Run.Error;
    Statuses.insert(Run.Statuses.begin(), Run.Statuses.end());
    WithInitialState += Scenario.Operations.front().What == Operation::Kind::WriteMsr;
  }
  EXPECT_EQ(Statuses, (std::set<uint32_t>{kSuccess, kLoadError, kInvalidParameter, kDeviceError, kAccessDenied}));
  EXPECT_GT(WithInitialState, 1000u);
  EXPECT_LT(WithInitialState, 2000u);
}

// At every width a processor may have, the platform's initial writes are ones it accepts: the
// writes alone (no call into the module) run on a simulated processor of that width without a
// fault, and the widths drawn cover 32 to 52 bits.
TEST(ScenarioGeneratorTest, InitialStatesFitEveryWidth) {
  std::set<unsigned> Drawn;
  for (unsigned Width = 32; Width <= 52; ++Width) {
    for (uint64_t Index = 0; Index < 100; ++Index) {
      Drawn.insert(diffrun::DrawPhysBits(5, Width * 100 + Index));
      romrunner::Scenario Writes = diffrun::GenerateScenario(5, Index, Width);
      Writes.Operations.erase(std::remove_if(Writes.Operations.begin(), Writes.Operations.end(),
                                             [](const Operation &Op) { return Op.What != Operation::Kind::WriteMsr; }),
                              Writes.Operations.end());
      const romrunner::RunResult Run = romrunner::RunOnSimulator(
          Writes, romrunner::SimulatedProcessor(romrunner::CpuModel::X86_64, Width, 8));
      ASSERT_EQ(Run.Outcome, romrunner::RunOutcome::Completed)
          << Width << " bits, scenario " << Index << ": " << diffrun::CachectlOperations(Writes) << "\n" << Run.Error;
    }
  }
  EXPECT_EQ(Drawn.size(), 21u);
  EXPECT_EQ(*Drawn.begin(), 32u);
  EXPECT_EQ(*Drawn.rbegin(), 52u);
  EXPECT_EQ(diffrun::DrawPhysBits(5, 7, 32), 32u);
}

TEST(ScenarioGeneratorTest, SeedAndIndexGiveOneScenario) {
  const std::string First = diffrun::CachectlOperations(diffrun::GenerateScenario(3, 41));
  EXPECT_EQ(diffrun::CachectlOperations(diffrun::GenerateScenario(3, 41)), First);
  EXPECT_NE(diffrun::CachectlOperations(diffrun::GenerateScenario(3, 42)), First);
  EXPECT_NE(diffrun::CachectlOperations(diffrun::GenerateScenario(4, 41)), First);
}

// A failure that needs one platform write (whatever its value) and one request keeps exactly those.
TEST(ScenarioGeneratorTest, ShrinkingKeepsOnlyWhatTheFailureNeeds) {
  romrunner::Scenario Failing;
  Failing.Operations = {romrunner::WriteMsr(0x200, 0x6),    romrunner::WriteMsr(0x2FF, 0xC06),
                        romrunner::Reset(),                 romrunner::Set(0, 1 << 20, 6),
                        romrunner::Set(1ull << 32, 4096, 7), romrunner::Reset()};
  auto Needs = [](const romrunner::Scenario &S) {
    bool Write = false, Request = false;
    for (const Operation &Op : S.Operations) {
      Write |= Op.What == Operation::Kind::WriteMsr && Op.Msr == 0x2FF;
      Request |= Op.What == Operation::Kind::Set && Op.CacheType == 7;
    }
    return Write && Request;
  };
  const romrunner::Scenario Minimal = diffrun::ShrinkScenario(Failing, Needs);
  EXPECT_EQ(diffrun::CachectlOperations(Minimal), "--op msr:0x2ff:0x0 --op set:0x100000000:0x1000:7");
}

// The printed reproducer, read back as cachectl reads --op, gives the scenario's operations.
TEST(ScenarioGeneratorTest, ReproducerReadsBackAsTheSameOperations) {
  for (uint64_t Index = 0; Index < 200; ++Index) {
    const romrunner::Scenario Scenario = diffrun::GenerateScenario(11, Index);
    std::string Options = diffrun::CachectlOperations(Scenario) + " ";
    size_t Op = 0;
    for (size_t At = 0; (At = Options.find("--op ", At)) != std::string::npos; ++Op) {
      const size_t End = Options.find(' ', At + 5);
      const Operation Parsed = cachectl::ParseOperation(Options.substr(At + 5, End - At - 5));
      ASSERT_LT(Op, Scenario.Operations.size());
      const Operation &Expected = Scenario.Operations[Op];
      EXPECT_EQ(Parsed.What, Expected.What);
      EXPECT_EQ(Parsed.Base, Expected.Base);
      EXPECT_EQ(Parsed.Length, Expected.Length);
      EXPECT_EQ(Parsed.CacheType, Expected.CacheType);
      EXPECT_EQ(Parsed.Msr, Expected.Msr);
      EXPECT_EQ(Parsed.Value, Expected.Value);
      At = End;
    }
    EXPECT_EQ(Op, Scenario.Operations.size());
  }
}

}  // namespace
