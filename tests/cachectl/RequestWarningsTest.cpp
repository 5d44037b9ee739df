// The warnings for requests that succeeded without giving the asked type, on scenarios run through
// the module on the simulated processor.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "RequestWarnings.h"
#include "ScenarioFile.h"

namespace {

using mtrrmap::Interval;
using mtrrmap::MemoryType;

// Operations keep the order of the texts, and warnings number calls from 1 with "reset" as call 1,
// so {"reset", "set:0:3G:WB"} reports its set as call 2.
romrunner::Scenario ScenarioOf(const std::vector<std::string> &Operations) {
  romrunner::Scenario Scenario;
  for (const std::string &Text : Operations) Scenario.Operations.push_back(cachectl::ParseOperation(Text));
  return Scenario;
}

// Runs the scenario on the Family6 simulator and judges it without a replay to compare against.
// The completion check is a non-fatal expectation, so the warnings are still returned and compared
// after a run that did not complete.
std::vector<cachectl::Warning> WarningsOf(const std::vector<std::string> &Operations) {
  const romrunner::Scenario Scenario = ScenarioOf(Operations);
  const romrunner::RunResult Result = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  EXPECT_EQ(Result.Outcome, romrunner::RunOutcome::Completed) << Result.Error;
  return cachectl::RunRequestWarnings(Scenario, Result, nullptr);
}

using KindAndCall = std::pair<std::string, size_t>;

// Expected holds each warning as its kind and call number. Both order and count matter, so a
// request overridden twice appears twice.
struct Case {
  const char *Name;
  std::vector<std::string> Operations;
  std::vector<KindAndCall> Expected;  // in report order
};

TEST(RequestWarnings, NameTheReasonForEachRequestThatMissedItsType) {
  const Case Cases[] = {
      {"a power of two above 1 MiB gets its type", {"reset", "set:4G:4G:WB"}, {}},
      {"failed and zero-length requests are not judged", {"reset", "set:0:4K:7", "set:4G:0:WB", "set:4G:6K:WB"}, {}},
      {"below 1 MiB the fixed ranges govern", {"reset", "set:0:3G:WB"}, {{"fixed-ranges-govern", 2}}},
      {"the subtractive remainder turns covered memory UC",
       {"reset", "set:4G:4G:WB", "set:4G:60K:WT"},
       {{"overridden-later", 2}, {"subtractive-remainder", 3}}},
      {"an exact pair reused over an earlier layout's UC pieces",
       {"reset", "set:4G:60K:WT", "set:4G:128K:WB"},
       {{"overridden-later", 2}, {"exact-match-leftover", 3}}},
      {"a request inside an earlier UC remainder",
       {"reset", "set:4G:60K:WT", "set:0x100010000:4K:WB"},
       {{"other-ranges", 3}}},
      {"a platform write after the last call", {"reset", "set:4G:4G:WB", "msr:0x201:0"}, {{"overridden-later", 2}}},
      {"a call that turns the MTRRs back on",
       {"reset", "set:4G:4G:WB", "msr:0x2ff:0x6", "set:16G:4K:UC"},
       {{"mtrrs-enabled", 3}}},
      {"two later calls override one request, each its part",
       {"reset", "set:4G:4G:WB", "set:4G:1G:UC", "set:5G:1G:UC"},
       {{"overridden-later", 2}, {"overridden-later", 2}}},
      {"one later call overrides two requests for the same memory",
       {"reset", "set:4G:4G:WB", "set:4G:4G:WB", "set:6G:1G:UC"},
       {{"overridden-later", 2}, {"overridden-later", 3}}},
      {"a request overridden and then restored is not reported",
       {"reset", "set:4G:4G:WB", "msr:0x2ff:0x0", "set:16G:4K:UC"},
       {{"mtrrs-enabled", 3}}},
  };
  // A case passes only when the whole list matches. Extra, missing or reordered warnings each fail
  // it, and the collected messages are printed with the case name.
  for (const Case &Item : Cases) {
    std::vector<KindAndCall> Got;
    std::string Messages;
    for (const cachectl::Warning &Warning : WarningsOf(Item.Operations)) {
      // A warning without a call number becomes call 0, which no expected pair uses, so such a
      // warning always fails its case.
      Got.emplace_back(Warning.Kind, Warning.Call.value_or(0));
      Messages += Warning.Message + "\n";
    }
    EXPECT_EQ(Got, Item.Expected) << Item.Name << "\n" << Messages;
  }
}

TEST(RequestWarnings, CarryTheRangesAndPairsConcerned) {
  // The request starts at 0, so its first MiB, [0, 0x100000), stays with the fixed ranges, which
  // the reset leaves UC.
  const auto Fixed = WarningsOf({"reset", "set:0:3G:WB"});
  ASSERT_EQ(Fixed.size(), 1u);
  EXPECT_EQ(Fixed[0].Ranges, (std::vector<Interval>{{0, 0x100000, MemoryType::Uncacheable}}));
  // The call is quoted with a 9-digit hex base and end, so 3 GiB shows as 0x0c0000000.
  EXPECT_NE(Fixed[0].Message.find("call 2 (set [0x000000000, 0x0c0000000) 3 GiB WB)"), std::string::npos) << Fixed[0].Message;

  // WT covers [4 GiB, 4 GiB + 0xF000); the second warning names the UC span from there to 4 GiB +
  // 0x20000.
  const auto Remainder = WarningsOf({"reset", "set:4G:4G:WB", "set:4G:60K:WT"});
  ASSERT_EQ(Remainder.size(), 2u);
  EXPECT_EQ(Remainder[1].Ranges, (std::vector<Interval>{{0x10000F000, 0x100020000, MemoryType::Uncacheable}}));

  // Writing 0 to MSR 0x201 clears pair 0's mask after the last call, so the warning names no later
  // call.
  const auto Platform = WarningsOf({"reset", "set:4G:4G:WB", "msr:0x201:0"});
  ASSERT_EQ(Platform.size(), 1u);
  EXPECT_NE(Platform[0].Message.find("a platform MSR write after the last call"), std::string::npos);

  // Each later UC call is credited only with its own GiB of the request: [4 GiB, 5 GiB), then [5
  // GiB, 6 GiB).
  const auto InTurn = WarningsOf({"reset", "set:4G:4G:WB", "set:4G:1G:UC", "set:5G:1G:UC"});
  ASSERT_EQ(InTurn.size(), 2u);
  EXPECT_EQ(InTurn[0].Ranges, (std::vector<Interval>{{0x100000000, 0x140000000, MemoryType::Uncacheable}}));
  EXPECT_EQ(InTurn[1].Ranges, (std::vector<Interval>{{0x140000000, 0x180000000, MemoryType::Uncacheable}}));
}

// The module may refuse a request that would overlap another range undefinedly; the check still
// names such an overlap in a state where a request's memory ended up undefined.
TEST(RequestWarnings, NameThePairsOfAnUndefinedOverlap) {
  // DefType 0xC00 turns on the MTRRs and fixed ranges with UC as the default type. Bit 0x800 of
  // each mask marks its pair valid.
  mtrrmap::MtrrState Before;
  Before.DefType = 0xC00;
  Before.PhysBase[0] = 0x200000001;  // [8 GiB, 10 GiB) WC
  Before.PhysMask[0] = 0xF80000800;
  mtrrmap::MtrrState After = Before;
  // Pair 1 lies inside pair 0 with a different type, so [8 GiB, 9 GiB) gets WC and WT at once.
  After.PhysBase[1] = 0x200000004;  // [8 GiB, 9 GiB) WT
  After.PhysMask[1] = 0xFC0000800;
  const std::vector<cachectl::CallState> Calls = {{romrunner::Set(8ull << 30, 1ull << 30, 4), 0, Before, After}};

  // RequestWarnings is called on hand-built call states and the final state, with no simulator
  // run.
  const auto Warnings = cachectl::RequestWarnings(Calls, After);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Kind, "undefined-overlap");
  EXPECT_EQ(Warnings[0].Ranges, (std::vector<Interval>{{8ull << 30, 9ull << 30, MemoryType::Undefined}}));
  // Both pairs are named by their base and mask MSRs: 0x200 and 0x201 for pair 0, 0x202 and 0x203
  // for pair 1.
  EXPECT_EQ(Warnings[0].Msrs, (std::vector<uint32_t>{0x200, 0x201, 0x202, 0x203}));
  for (const char *Pair : {"pair 0 [0x200000000, 0x280000000) 2 GiB WC", "pair 1 [0x200000000, 0x240000000) 1 GiB WT"}) {
    EXPECT_NE(Warnings[0].Message.find(Pair), std::string::npos) << Warnings[0].Message;
  }
  // The decoder's warning on the state itself carries the same memory, for the picture to mark.
  const auto OnState = cachectl::DecodedStateWarnings(After);
  ASSERT_EQ(OnState.size(), 1u);
  EXPECT_EQ(OnState[0].Kind, "undefined-overlap");
  EXPECT_EQ(OnState[0].Ranges, Warnings[0].Ranges);
}

TEST(RequestWarnings, AReplayThatEndsElsewhereChecksNothing) {
  // Result and Same run the same scenario; Other asks for 2 GiB instead of 3 GiB, so its registers
  // end differently.
  const romrunner::Scenario Scenario = ScenarioOf({"reset", "set:0:3G:WB"});
  const romrunner::RunResult Result = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  const romrunner::RunResult Same = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  const romrunner::RunResult Other =
      romrunner::RunOnSimulator(ScenarioOf({"reset", "set:0:2G:WB"}), romrunner::CpuModel::Family6);

  EXPECT_EQ(cachectl::RunRequestWarnings(Scenario, Result, &Same).at(0).Kind, "fixed-ranges-govern");
  // When the replay ends in another state, the single not-checked warning takes the place of every
  // judgement.
  const auto Unchecked = cachectl::RunRequestWarnings(Scenario, Result, &Other);
  ASSERT_EQ(Unchecked.size(), 1u);
  EXPECT_EQ(Unchecked[0].Kind, "not-checked");
}

}  // namespace
