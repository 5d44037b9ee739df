// cachectl's input handling and its round trip from a run to a register dump and back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "JsonReport.h"
#include "RunReport.h"
#include "ScenarioFile.h"

namespace {

using cachectl::InputError;
using nlohmann::json;

TEST(ParseSize, ReadsNumbersWithBinaryUnits) {
  const std::pair<const char *, uint64_t> Cases[] = {
      {"4096", 4096}, {"0x1000", 0x1000}, {"4K", 4096}, {"4KiB", 4096}, {"64k", 0x10000},
      {"3G", 3ull << 30}, {"0xC0000", 0xC0000}, {"1M", 0x100000}, {"0", 0},
  };
  for (const auto &[Text, Expected] : Cases) EXPECT_EQ(cachectl::ParseSize(Text), Expected) << Text;
}

TEST(ParseSize, RejectsWhatIsNotAWholeNumber) {
  for (const char *Text : {"", "3X", "-1", "0x", "1G5", "G", "99999999999G", "1.5G", " 1"}) {
    EXPECT_THROW(cachectl::ParseSize(Text), InputError) << Text;
  }
}

TEST(ParseOperation, ReadsEachFormAndNamesTheBadField) {
  const romrunner::Operation Set = cachectl::ParseOperation("set:1M:2G:wb");
  EXPECT_EQ(Set.What, romrunner::Operation::Kind::Set);
  EXPECT_EQ(Set.Base, 0x100000u);
  EXPECT_EQ(Set.Length, 2ull << 30);
  EXPECT_EQ(Set.CacheType, 6);
  EXPECT_EQ(cachectl::ParseOperation("set:0:4K:-1").CacheType, -1) << "invalid types pass through, for the module to reject";
  EXPECT_EQ(cachectl::ParseOperation("reset").What, romrunner::Operation::Kind::Reset);
  const romrunner::Operation Msr = cachectl::ParseOperation("msr:0x2ff:0x806");
  EXPECT_EQ(Msr.Msr, 0x2FFu);
  EXPECT_EQ(Msr.Value, 0x806u);

  const std::pair<const char *, const char *> Errors[] = {
      {"set:0:3X:WB", "length"}, {"set:0x:4K:WB", "base"}, {"set:0:4K:XX", "type"},
      {"set:0:4K", "not an operation"}, {"flush", "not an operation"}, {"msr:0x1ffffffff:0", "msr"},
  };
  for (const auto &[Text, Mentions] : Errors) {
    try {
      cachectl::ParseOperation(Text);
      ADD_FAILURE() << Text << " was accepted";
    } catch (const InputError &Error) {
      EXPECT_NE(std::string(Error.what()).find(Mentions), std::string::npos) << Text << ": " << Error.what();
    }
  }
}

TEST(ParseScenario, ReadsBothOperationFormsAndTheBootParameters) {
  const romrunner::Scenario Scenario = cachectl::ParseScenario(json::parse(R"({
    "boot_mode": "s3", "self_test_record": "de ad be ef",
    "operations": ["reset", {"set": {"base": 0, "length": "3G", "type": "WB"}},
                   {"write_msr": {"msr": "0x2ff", "value": 2054}}, {"reset": {}}]})"));
  EXPECT_EQ(Scenario.BootMode, 0x11u);
  EXPECT_EQ(Scenario.SelfTestRecord, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  ASSERT_EQ(Scenario.Operations.size(), 4u);
  EXPECT_EQ(Scenario.Operations[1].Length, 3ull << 30);
  EXPECT_EQ(Scenario.Operations[2].Value, 0x806u);
}

TEST(ParseScenario, SaysWhereTheDocumentIsWrong) {
  const std::pair<const char *, const char *> Cases[] = {
      {R"({"operations": ["reset", {"set": {"base": 0, "length": "3X", "type": "WB"}}]})",
       "operations[1].set.length: not a number"},
      {R"({"operations": [{"set": {"base": 0, "length": "4K"}}]})", "operations[0].set: missing \"type\""},
      {R"({"operations": [{"set": {"base": 0, "length": "4K", "type": "WB", "size": 1}}]})", "unknown key \"size\""},
      {R"({"operations": [{"flush": {}}]})", "unknown operation \"flush\""},
      {R"({"operations": [7]})", "operations[0]: expected a string or an object"},
      {R"({"operation": []})", "unknown key \"operation\""},
      {R"({"boot_mode": 0})", "missing \"operations\""},
      {R"({"self_test_record": "abc", "operations": []})", "self_test_record: an odd number of hex digits"},
      {R"([])", "a scenario is a JSON object"},
  };
  for (const auto &[Text, Expected] : Cases) {
    try {
      cachectl::ParseScenario(json::parse(Text));
      ADD_FAILURE() << Text << " was accepted";
    } catch (const InputError &Error) {
      EXPECT_NE(std::string(Error.what()).find(Expected), std::string::npos) << Error.what();
    }
  }
}

TEST(RegisterDump, ARunsJsonDecodesToTheSameState) {
  romrunner::Scenario Scenario;
  Scenario.Operations = {romrunner::Reset(), romrunner::Set(0, 3ull << 30, 6), romrunner::Set(0xC0000, 0x40000, 5)};
  cachectl::RunReport Run;
  Run.Scenario = Scenario;
  Run.Result = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  const romrunner::RunResult &Result = Run.Result;
  ASSERT_EQ(Result.Outcome, romrunner::RunOutcome::Completed) << Result.Error;

  const json Report = cachectl::RunToJson(Run);
  const mtrrmap::MtrrState Decoded = cachectl::ParseRegisterDump(Report);
  const mtrrmap::MtrrState Direct = cachectl::StateOf(Result);
  EXPECT_EQ(Decoded.DefType, Direct.DefType);
  EXPECT_EQ(Decoded.Fixed, Direct.Fixed);
  EXPECT_EQ(Decoded.PhysBase, Direct.PhysBase);
  EXPECT_EQ(Decoded.PhysMask, Direct.PhysMask);
  EXPECT_EQ(Decoded.Cr0, Direct.Cr0);
  EXPECT_EQ(Report["operations"][1]["status_name"], "EFI_SUCCESS");
  EXPECT_EQ(Report["effective_map"][0], (json{{"kind", "plain"}, {"begin", 0}, {"end", 0xc0000}, {"type", 0}, {"type_name", "UC"}}));
}

TEST(RegisterDump, RejectsRegistersItDoesNotHold) {
  for (const char *Text : {R"({"msrs": {"0x1b": "0"}})", R"({"msrs": {"0x2ff": "zz"}})", R"({"msrs": []})",
                           R"({"cr0": 0})", R"({"msrs": {"0x2ff": -1}})"}) {
    EXPECT_THROW(cachectl::ParseRegisterDump(json::parse(Text)), InputError) << Text;
  }
}

}  // namespace
