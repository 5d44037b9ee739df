// Grouping a call's register trace into change-protocol brackets.
#include <gtest/gtest.h>

#include "ScenarioFile.h"
#include "Trace.h"

namespace {

using sim::CpuEvent;

std::vector<romrunner::CallRecord> RecordsOf(const std::vector<std::string> &Operations) {
  romrunner::Scenario Scenario;
  for (const std::string &Text : Operations) Scenario.Operations.push_back(cachectl::ParseOperation(Text));
  return romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6).CallRecords;
}

// Each block as its kind and size: "plain 9", "bracket 12".
std::vector<std::string> Shape(const std::vector<cachectl::TraceBlock> &Blocks) {
  std::vector<std::string> Out;
  for (const cachectl::TraceBlock &Block : Blocks) {
    Out.push_back(std::string(Block.Bracket ? (Block.Closed ? "bracket " : "open bracket ") : "plain ") +
                  std::to_string(Block.Events.size()));
  }
  return Out;
}

TEST(GroupTrace, GathersEachBracketFromItsDefaultTypeReadToCachingOn) {
  const auto Records = RecordsOf({"reset", "set:4G:4G:WB", "set:8G:3G:WT", "set:4G:4G:UC"});
  ASSERT_EQ(Records.size(), 4u);
  // The lookup for a free pair, then one bracket per range written.
  EXPECT_EQ(Shape(cachectl::GroupTrace(Records[1].Trace)), (std::vector<std::string>{"plain 9", "bracket 12"}));
  // Two ranges, each in its own bracket, the second after a check that its pair is free.
  const auto Additive = cachectl::GroupTrace(Records[2].Trace);
  EXPECT_EQ(Shape(Additive), (std::vector<std::string>{"plain 11", "bracket 12", "plain 1", "bracket 12"}));
  EXPECT_EQ(Additive[1].Events.front(), sim::Rdmsr(0x2FF, 0xC00));
  EXPECT_EQ(Additive[1].Events.back(), sim::WriteCr0(0x11));
  // Clearing an exactly matching pair for the default type: two plain writes, no bracket.
  const auto Clear = cachectl::GroupTrace(Records[3].Trace);
  ASSERT_EQ(Clear.size(), 1u);
  EXPECT_FALSE(Clear[0].Bracket);
  EXPECT_EQ(Clear[0].Events.back(), sim::Wrmsr(0x201, 0));
}

TEST(GroupTrace, MarksABracketThatIsNeverClosed) {
  const std::vector<CpuEvent> Trace = {sim::Rdmsr(0x201, 0), sim::Rdmsr(0x2FF, 0xC06), sim::ReadCr0(0x11),
                                       sim::Wbinvd(), sim::WriteCr0(0x60000011), sim::Wrmsr(0x2FF, 0x6),
                                       sim::Wrmsr(0x200, 6)};
  EXPECT_EQ(Shape(cachectl::GroupTrace(Trace)), (std::vector<std::string>{"plain 1", "open bracket 6"}));
  const nlohmann::json Json = cachectl::TraceToJson(Trace);
  ASSERT_EQ(Json.size(), 2u);
  EXPECT_EQ(Json[0], (nlohmann::json{{"op", "rdmsr"}, {"msr", 0x201}, {"value", 0}}));
  EXPECT_EQ(Json[1]["closed"], false);
  EXPECT_EQ(Json[1]["bracket"][2], (nlohmann::json{{"op", "wbinvd"}}));
}

}  // namespace
