// Grouping a call's register trace into change-protocol brackets.
#include <gtest/gtest.h>

#include <algorithm>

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

// The closed brackets of a grouping.
size_t Brackets(const std::vector<cachectl::TraceBlock> &Blocks) {
  size_t Count = 0;
  for (const cachectl::TraceBlock &Block : Blocks) Count += Block.Bracket && Block.Closed ? 1 : 0;
  return Count;
}

// The register writes outside any bracket.
std::vector<CpuEvent> WritesOutsideBrackets(const std::vector<cachectl::TraceBlock> &Blocks) {
  std::vector<CpuEvent> Writes;
  for (const cachectl::TraceBlock &Block : Blocks) {
    if (Block.Bracket) continue;
    for (const CpuEvent &Event : Block.Events) {
      if (Event.Op == sim::CpuOp::WriteMsr || Event.Op == sim::CpuOp::WriteCr0) Writes.push_back(Event);
    }
  }
  return Writes;
}

TEST(GroupTrace, GathersEachBracketFromItsDefaultTypeReadToCachingOn) {
  const auto Records = RecordsOf({"reset", "set:4G:4G:WB", "set:8G:3G:WT", "set:4G:4G:UC"});
  ASSERT_EQ(Records.size(), 4u);
  // One range: the reads that find its pair, then one bracket holding both of its writes.
  const auto Single = cachectl::GroupTrace(Records[1].Trace);
  ASSERT_EQ(Brackets(Single), 1u);
  EXPECT_TRUE(WritesOutsideBrackets(Single).empty());
  const cachectl::TraceBlock &Bracket = Single.back();
  EXPECT_EQ(Bracket.Events.front(), sim::Rdmsr(0x2FF, 0xC00));
  EXPECT_EQ(Bracket.Events.back(), sim::WriteCr0(0x11));
  EXPECT_NE(std::find(Bracket.Events.begin(), Bracket.Events.end(), sim::Wrmsr(0x201, 0xF00000800)),
            Bracket.Events.end());
  // Two ranges, each in its own bracket.
  EXPECT_EQ(Brackets(cachectl::GroupTrace(Records[2].Trace)), 2u);
  // Clearing an exactly matching pair for the default type: two plain writes, no bracket.
  const auto Clear = cachectl::GroupTrace(Records[3].Trace);
  EXPECT_EQ(Brackets(Clear), 0u);
  std::vector<CpuEvent> Writes = WritesOutsideBrackets(Clear);
  std::sort(Writes.begin(), Writes.end(), [](const CpuEvent &A, const CpuEvent &B) { return A.Index < B.Index; });
  EXPECT_EQ(Writes, (std::vector<CpuEvent>{sim::Wrmsr(0x200, 0), sim::Wrmsr(0x201, 0)}));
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
