// cachectl's input handling and its round trip from a run to a register dump and back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ExpectRefused.h"
#include "JsonReport.h"
#include "ProcMtrr.h"
#include "RegisterDump.h"
#include "RunReport.h"
#include "ScenarioFile.h"
#include "StateText.h"

namespace {

using cachectl::InputError;
using nlohmann::json;

// A size is plain decimal or 0x hex, then an optional K, M or G with an optional iB, in any case.
// A leading 0 still means decimal (0640K is 640 KiB), and a unit multiplies hex too (0x10K is
// 0x4000). The full 64-bit range is accepted.
TEST(ParseSize, ReadsNumbersWithBinaryUnits) {
  const std::pair<const char *, uint64_t> Cases[] = {
      {"4096", 4096}, {"0x1000", 0x1000}, {"4K", 4096}, {"4KiB", 4096}, {"64k", 0x10000},
      {"3G", 3ull << 30}, {"0xC0000", 0xC0000}, {"1M", 0x100000}, {"0", 0},
      {"0640K", 640 << 10}, {"010", 10}, {"0x10K", 0x4000}, {"0XaBc", 0xABC}, {"0x1gib", 1ull << 30},
      {"18446744073709551615", UINT64_MAX}, {"0xffffffffffffffff", UINT64_MAX},
  };
  for (const auto &[Text, Expected] : Cases) EXPECT_EQ(cachectl::ParseSize(Text), Expected) << Text;
}

// Refused: empty text, a leading space, signs, fractions, exponents, 0b and stray suffixes.
// Anything over 2^64 - 1 is also refused, whether the digits overflow (18446744073709551616 is
// 2^64) or the unit does (99999999999G).
TEST(ParseSize, RejectsWhatIsNotAWholeNumber) {
  for (const char *Text : {"", "3X", "-1", "0x", "1G5", "G", "99999999999G", "1.5G", " 1", "0x1.0", "08x",
                           "18446744073709551616", "0x10000000000000000", "0b101", "1e3"}) {
    EXPECT_THROW(cachectl::ParseSize(Text), InputError) << Text;
  }
}

TEST(ParseOperation, ReadsEachFormAndNamesTheBadField) {
  // set takes a base, a length and a type. The type may be named in any case: wb is 6.
  const romrunner::Operation Set = cachectl::ParseOperation("set:1M:2G:wb");
  EXPECT_EQ(Set.What, romrunner::Operation::Kind::Set);
  EXPECT_EQ(Set.Base, 0x100000u);
  EXPECT_EQ(Set.Length, 2ull << 30);
  EXPECT_EQ(Set.CacheType, 6);
  EXPECT_EQ(cachectl::ParseOperation("set:0:4K:-1").CacheType, -1) << "invalid types pass through, for the module to reject";
  EXPECT_EQ(cachectl::ParseOperation("set:0:4K:010").CacheType, 10) << "decimal, not octal";
  EXPECT_EQ(cachectl::ParseOperation("set:0:4K:0x7").CacheType, 7);
  EXPECT_EQ(cachectl::ParseOperation("reset").What, romrunner::Operation::Kind::Reset);
  // msr takes an index and a value, both read as numbers.
  const romrunner::Operation Msr = cachectl::ParseOperation("msr:0x2ff:0x806");
  EXPECT_EQ(Msr.Msr, 0x2FFu);
  EXPECT_EQ(Msr.Value, 0x806u);

  // Each message names the field that failed. A type takes no unit (1K), and an msr index above 32
  // bits is refused.
  const std::pair<const char *, const char *> Errors[] = {
      {"set:0:3X:WB", "length"}, {"set:0x:4K:WB", "base"}, {"set:0:4K:XX", "type"},
      {"set:0:4K", "not an operation"}, {"flush", "not an operation"}, {"msr:0x1ffffffff:0", "msr"},
      {"set:0:4K:0x80000000", "type"}, {"set:0:4K:1K", "type"},
  };
  ExpectRefused(Errors, [](const std::string &Text) { cachectl::ParseOperation(Text); });
}

TEST(ParseScenario, ReadsBothOperationFormsAndTheBootParameters) {
  // Both operation forms appear: plain strings, and objects keyed by the operation name. Sizes
  // inside objects follow ParseSize, and a JSON number such as 2054 is 0x806.
  const romrunner::Scenario Scenario = cachectl::ParseScenario(json::parse(R"({
    "boot_mode": "s3", "self_test_record": "de ad be ef",
    "operations": ["reset", {"set": {"base": 0, "length": "3G", "type": "WB"}},
                   {"write_msr": {"msr": "0x2ff", "value": 2054}}, {"reset": {}}]})"));
  EXPECT_EQ(Scenario.BootMode, 0x11u);
  // The record is hex byte pairs, with spaces allowed between them.
  EXPECT_EQ(Scenario.SelfTestRecord, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  ASSERT_EQ(Scenario.Operations.size(), 4u);
  EXPECT_EQ(Scenario.Operations[1].Length, 3ull << 30);
  EXPECT_EQ(Scenario.Operations[2].Value, 0x806u);
}

TEST(ParseScenario, SaysWhereTheDocumentIsWrong) {
  // Each error carries a path into the document, such as operations[1].set.length, down to the
  // faulty value.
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
      {R"({"boot_mode": [[["deep"]]], "operations": []})", "boot_mode: expected a number or a string, got an array"},
  };
  ExpectRefused(Cases, [](const std::string &Text) { cachectl::ParseScenario(json::parse(Text)); });
}

TEST(RegisterDump, ARunsJsonDecodesToTheSameState) {
  romrunner::Scenario Scenario;
  // The run is a reset, then WB over [0, 3 GiB), then type 5 over [0xC0000, 0x100000).
  Scenario.Operations = {romrunner::Reset(), romrunner::Set(0, 3ull << 30, 6), romrunner::Set(0xC0000, 0x40000, 5)};
  cachectl::RunReport Run;
  Run.Scenario = Scenario;
  Run.Result = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  const romrunner::RunResult &Result = Run.Result;
  // A run that did not complete has no final state worth comparing.
  ASSERT_EQ(Result.Outcome, romrunner::RunOutcome::Completed) << Result.Error;

  // The JSON report must carry enough to rebuild the register state: what ParseRegisterDump reads
  // from it must equal StateOf applied to the run directly.
  const json Report = cachectl::RunToJson(Run);
  const mtrrmap::MtrrState Decoded = cachectl::ParseRegisterDump(Report);
  const mtrrmap::MtrrState Direct = cachectl::StateOf(Result);
  EXPECT_EQ(Decoded.DefType, Direct.DefType);
  EXPECT_EQ(Decoded.Fixed, Direct.Fixed);
  EXPECT_EQ(Decoded.PhysBase, Direct.PhysBase);
  EXPECT_EQ(Decoded.PhysMask, Direct.PhysMask);
  EXPECT_EQ(Decoded.Cr0, Direct.Cr0);
  EXPECT_EQ(Report["operations"][1]["status_name"], "EFI_SUCCESS");
  // The first interval of the effective map, [0, 0xC0000), is UC. It is reported with both its
  // type number and its name.
  EXPECT_EQ(Report["effective_map"][0], (json{{"kind", "plain"}, {"begin", 0}, {"end", 0xc0000}, {"type", 0}, {"type_name", "UC"}}));
}

TEST(RegisterDump, RejectsWhatIsNotARegisterAndNamesWhatIsMissing) {
  // 0x529 asks for 0x29 = 41 pairs, one more than fit between 0x200 and the fixed-range MSR at
  // 0x250. 0x508 gives 8 pairs, so pair 8's base 0x210 is refused.
  const std::pair<const char *, const char *> Errors[] = {
      {R"({"msrs": {"0x1b": "0"}})", "msrs.0x1b: MSR 0x1b is not a register a dump holds"},
      {R"({"msrs": {"0x2ff": "zz"}})", "msrs.0x2ff: not a number"},
      {R"({"msrs": []})", "a register dump is an object"},
      {R"({"cr0": 0})", "a register dump is an object"},
      {R"({"msrs": {"0x2ff": -1}})", "msrs.0x2ff: expected a number or a string, got -1"},
      {R"({"msrs": {}, "CR0": 0})", "unknown key \"CR0\""},
      {R"({"msrs": {"0xfe": "0x508", "0x210": 0}})", "MSR 0x210: IA32_MTRRCAP 0x508 gives only 8 pairs"},
      {R"({"msrs": {"0xfe": "0x529"}})", "41 pairs"},
      {R"({"msrs": {}, "phys_bits": 64})", "expected 32 to 52"},
  };
  ExpectRefused(Errors, [](const std::string &Text) { cachectl::ParseJsonDump(json::parse(Text), std::nullopt); });
  // 0xFE = 0x109 gives nine pairs, 0x200 to 0x211. Every listed register is present except 0x203.
  const cachectl::RegisterDump Dump =
      cachectl::ParseJsonDump(json::parse(R"({"msrs": {"0xfe": "0x109", "0x2ff": "0xc06", "0x250": 0, "0x258": 0,
        "0x259": 0, "0x268": 0, "0x269": 0, "0x26a": 0, "0x26b": 0, "0x26c": 0, "0x26d": 0, "0x26e": 0,
        "0x26f": 0, "0x200": 0, "0x201": 0, "0x202": 6, "0x204": 0, "0x205": 0, "0x206": 0, "0x207": 0,
        "0x208": 0, "0x209": 0, "0x20a": 0, "0x20b": 0, "0x20c": 0, "0x20d": 0, "0x20e": 0, "0x20f": 0,
        "0x210": "0x1000000006", "0x211": "0xff000000800"}, "phys_bits": 44})"),
                              std::nullopt);
  EXPECT_EQ(Dump.Missing, (std::vector<uint32_t>{0x203})) << "nine pairs from IA32_MTRRCAP, one register left out";
  EXPECT_EQ(Dump.State.PhysBase.size(), 9u);
  // Pair 8's base 0x10'0000'0006 is 64 GiB, WB. Its mask 0xFF0'0000'0800, under 44 address bits,
  // keeps bits 36 to 43, which makes a 64 GiB range.
  EXPECT_EQ(mtrrmap::TypeAt(Dump.State, 64ull << 30), mtrrmap::MemoryType::WriteBack) << "pair 8 at 64 GiB, 44 bits";
  EXPECT_FALSE(Dump.HasCr0);
  const cachectl::RegisterDump Again = cachectl::ParseJsonDump(cachectl::DumpToJson(Dump), std::nullopt);
  EXPECT_EQ(Again.State.PhysBase, Dump.State.PhysBase) << "decode's JSON reads back";
  EXPECT_EQ(Again.State.AddressBits, 44u);
}

TEST(RdmsrDump, ReadsHeadersAndColonFormsInEveryHexStyle) {
  // A '# 0x...' header names the register for the value lines that follow, and repeated lines (one
  // per CPU) must agree. Values are hex, with or without 0x. The MSR before a colon may be hex or
  // decimal: 513 is 0x201.
  const cachectl::RegisterDump Dump = cachectl::ParseRdmsrDump(
      "# cachectl test\n"
      "# 0x2ff IA32_MTRR_DEF_TYPE\nc06\nc06\n"  // rdmsr -a: one line per CPU
      "0x200: 0000000000000006\n"                // rdmsr -0
      "513: 0xF80000800\r\n"                     // decimal MSR, rdmsr -c -X, CRLF
      "\n# 0x1f2\n# 0x1f3\n800\n",              // a header whose rdmsr failed, then SMRR's mask
      std::nullopt);
  EXPECT_EQ(Dump.State.DefType, 0xC06u);
  EXPECT_EQ(Dump.State.PhysBase[0], 6u);
  EXPECT_EQ(Dump.State.PhysMask[0], 0xF80000800u);
  ASSERT_TRUE(Dump.State.Smrr.has_value());
  EXPECT_EQ(Dump.State.Smrr->PhysMask, 0x800u);
  // 0x1F2 has a header but no value, and 0x250 never appears. Both are listed as missing rather
  // than refused.
  EXPECT_NE(std::find(Dump.Missing.begin(), Dump.Missing.end(), 0x1F2u), Dump.Missing.end());
  EXPECT_NE(std::find(Dump.Missing.begin(), Dump.Missing.end(), 0x250u), Dump.Missing.end());

  // In "0x2ff: 3070" followed by "0x2ff: 3071", the same register gets two values, so the second
  // line is refused.
  const std::pair<const char *, const char *> Errors[] = {
      {"c06\n", "line 1: a value with no register"},
      {"# 0x2ff\nc06\n806\n", "line 3: MSR 0x2ff is 0x806 here but 0xc06 on line 2: the CPUs disagree"},
      {"0x2ff: 3070\n0x2ff: 3071\n", "line 2"},
      {"# 0x2fg\n", "line 1: not a number"},
      {"0x10: 0\n", "line 1: MSR 0x10 is not a register"},
      {"0x2ff: zz\n", "line 1: not a hexadecimal number"},
      {"0x2ff: 1ffffffffffffffff\n", "line 1: not a hexadecimal number of at most 64 bits"},
  };
  ExpectRefused(Errors, [](const std::string &Text) { cachectl::ParseRdmsrDump(Text, std::nullopt); });
}

TEST(ProcMtrr, PrintsAsLinuxAndReadsItBack) {
  mtrrmap::MtrrState State;
  // With 39 address bits the masks carry bits up to 38, so 0x7F80000800 is a 2 GiB range. Pair 1
  // stays zero, which is invalid, and gets no line.
  State.AddressBits = 39;
  State.DefType = 0xC00;
  State.PhysBase[0] = 0x6;
  State.PhysMask[0] = 0x7F80000800;  // 2 GiB
  State.PhysBase[2] = 0x80000006;
  State.PhysMask[2] = 0x7FFFFF0800;  // 64 KiB
  State.PhysBase[3] = 0x2000000001;
  State.PhysMask[3] = 0x7000000800;  // 64 GiB at 128 GiB, WC
  const std::string Lines = cachectl::FormatProcMtrr(State);
  EXPECT_EQ(Lines,
            "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back\n"
            "reg02: base=0x080000000 ( 2048MB), size=   64KB, count=1: write-back\n"
            "reg03: base=0x2000000000 (131072MB), size=65536MB, count=1: write-combining\n");
  // The text is read back with the same 39-bit width the masks were built for.
  const cachectl::RegisterDump Back = cachectl::ParseProcMtrr(Lines, 39);
  EXPECT_EQ(Back.State.PhysBase, State.PhysBase);
  EXPECT_EQ(Back.State.PhysMask, State.PhysMask);
  EXPECT_EQ(Back.State.DefType, 0x800u) << "the default type is not in /proc/mtrr";
  // The default type had to be assumed, and that shows up in Notes.
  EXPECT_FALSE(Back.Notes.empty());

  // These are read with 36 bits. Sizes must be powers of two, bases must fit the width, and the MB
  // in parentheses must agree with the base (0x100000 is 1 MB). Syntax errors give the line and
  // the column.
  const std::pair<const char *, const char *> Errors[] = {
      {"reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back\nreg00: base=0x000000000 (    0MB), "
       "size= 2048MB, count=1: write-back\n",
       "line 2: reg00 appears twice"},
      {"reg01: base=0x000000000 (    0MB), size= 3072MB, count=1: write-back\n", "size 3072MB"},
      {"reg01: base=0x2000000000 (131072MB), size= 2048MB, count=1: write-back\n", "above the 36-bit"},
      {"reg01: base=0x000100000 (    0MB), size=    4KB, count=1: write-back\n", "is 1 MB, not 0"},
      {"reg01: base=0x000000000 (    0MB), size=    4KB, count=1: write-bock\n", "unknown memory type"},
      {"reg01 base=0x000000000\n", "line 1: column 6: expected \":\""},
  };
  ExpectRefused(Errors, [](const std::string &Text) { cachectl::ParseProcMtrr(Text, 36); });
}

TEST(StateText, FollowsOneConvention) {
  mtrrmap::MtrrState State;
  // FE (bit 10) is set but E (bit 11) is clear, so nothing is in effect, whatever the type byte
  // says.
  State.DefType = 0x406;  // FE without E
  // Fixed[2] is IA32_MTRR_FIX16K_A0000, with one byte per 16 KiB block from 0xA0000, lowest byte
  // first. Four 0 bytes make [0xA0000, 0xB0000) UC, and four 5 bytes make [0xB0000, 0xC0000) WP.
  State.Fixed[2] = 0x0505050500000000;
  const std::string Off = cachectl::FormatState(State);
  EXPECT_NE(Off.find("MTRRs disabled: all memory is UC"), std::string::npos) << Off;
  EXPECT_EQ(Off.find("fixed ranges enabled"), std::string::npos) << Off;
  EXPECT_NE(Off.find("fixed ranges (not in effect: MTRRs disabled)"), std::string::npos) << Off;
  EXPECT_NE(Off.find("IA32_MTRR_FIX16K_A0000 0x0505050500000000  [0x0000a0000, 0x0000b0000) 64 KiB UC, "
                     "[0x0000b0000, 0x0000c0000) 64 KiB WP"),
            std::string::npos)
      << Off;
  EXPECT_NE(Off.find("  [0x000000000, 0x1000000000) 64 GiB UC\n"), std::string::npos) << Off;

  // A mask with holes: one repeating pattern, not millions of lines.
  State.DefType = 0xC00;
  // Mask 0x1800 compares only address bit 12, and base 0x1006 wants that bit set, so every second
  // 4 KiB page is WB over the UC default.
  State.PhysBase[0] = 0x1006;
  State.PhysMask[0] = 0x1800;
  const std::string Holes = cachectl::FormatState(State);
  // The pattern runs from 1 MiB, where the fixed ranges stop, to 64 GiB, at 8 KiB per period: (64
  // GiB - 1 MiB) / 8 KiB = 8388608 - 128 = 8388480 repeats.
  EXPECT_NE(Holes.find("[0x000100000, 0x1000000000) 64 GiB - 1 MiB: every 8 KiB (8388480 times):\n"
                       "      [+0x0, +0x1000) 4 KiB UC\n      [+0x1000, +0x2000) 4 KiB WB\n"),
            std::string::npos)
      << Holes;
  // The JSON form keeps the repeating pattern too, so it stays under 4000 bytes.
  EXPECT_LT(cachectl::StateToJson(State).dump().size(), 4000u);
}

// The first five inputs refused above are also refused through ParseRegisterDump, each with
// InputError.
TEST(RegisterDump, RejectsRegistersItDoesNotHold) {
  for (const char *Text : {R"({"msrs": {"0x1b": "0"}})", R"({"msrs": {"0x2ff": "zz"}})", R"({"msrs": []})",
                           R"({"cr0": 0})", R"({"msrs": {"0x2ff": -1}})"}) {
    EXPECT_THROW(cachectl::ParseRegisterDump(json::parse(Text)), InputError) << Text;
  }
}

}  // namespace
