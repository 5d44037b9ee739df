// The dumps people paste: Linux boot logs, both layouts of /proc/mtrr with text around them, AMD's
// SYSCFG and TOP_MEM2, dumps that do not state their width, and input that could be read more
// than one way. Each case carries its own few lines of the format.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "BootLog.h"
#include "ExpectRefused.h"
#include "JsonReport.h"
#include "ProcMtrr.h"
#include "RegisterDump.h"
#include "StateText.h"

namespace {

using cachectl::DumpFormat;
using cachectl::InputError;
using cachectl::ParseDump;
using mtrrmap::MemoryType;

constexpr uint64_t GiB = 1ull << 30;

// Substring test, so the expected note or message only has to appear somewhere in the text.
bool Mentions(const std::string &Text, const std::string &Words) { return Text.find(Words) != std::string::npos; }

// Joining the notes one per line lets a single phrase be searched across all of them.
std::string AllNotes(const cachectl::RegisterDump &Dump) {
  std::string Text;
  for (const std::string &Note : Dump.Notes) Text += Note + "\n";
  return Text;
}

// A boot log's table with Prefix before each line, and lines of the log around it.
std::string BootLog(const std::string &Prefix) {
  std::string Text;
  for (const char *Line : {"BIOS-e820: [mem 0x0000000100000000-0x000000023fffffff] usable",
                           "MTRR default type: uncachable", "MTRR fixed ranges enabled:", "  00000-9FFFF write-back",
                           "  A0000-BFFFF uncachable", "  C0000-FFFFF write-protect", "MTRR variable ranges enabled:",
                           "  0 base 000000000000 mask FFFF80000000 write-back",
                           "  1 base 000080000000 mask FFFFC0000000 write-back", "  2 disabled",
                           "TOM2: 0000000240000000 aka 9216M", "x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WP  UC- WT"}) {
    Text += Prefix + Line + "\n";
  }
  return Text;
}

TEST(BootLog, ReadsTheTablesThroughWhatPastingPutsAroundThem) {
  const std::pair<const char *, const char *> Prefixes[] = {
      {"dmesg", "[    0.000000] "},
      {"dmesg -T", "[Tue Dec 15 01:00:00 2026] "},
      {"a log level", "<6>[    0.000000] "},
      {"syslog", "Dec 15 01:00:00 host kernel: [    0.000000] "},
      {"journalctl -k", "Dec 15 01:00:00 host kernel: "},
      {"mail quoting", "> > [    0.000000] "},
      {"none", ""},
  };
  for (const auto &[Name, Prefix] : Prefixes) {
    cachectl::RegisterDump Dump;
    // An InputError is recorded as a failure naming the prefix, and that prefix's checks are
    // skipped.
    try {
      Dump = ParseDump(BootLog(Prefix), DumpFormat::Auto, std::nullopt);
    } catch (const InputError &Error) {
      ADD_FAILURE() << Name << ": " << Error.what();
      continue;
    }
    const mtrrmap::MtrrState &State = Dump.State;
    // 0xC00 means E and FE set with a UC default. Fixed[0] is 00000-7FFFF WB, Fixed[2] is
    // FIX16K_A0000 UC, and Fixed[10] is F8000-FFFFF write-protect, type 5.
    EXPECT_EQ(State.DefType, 0xC00u) << Name;
    EXPECT_EQ(State.Fixed[0], 0x0606060606060606u) << Name;
    EXPECT_EQ(State.Fixed[2], 0u) << Name;
    EXPECT_EQ(State.Fixed[10], 0x0505050505050505u) << Name;
    ASSERT_EQ(State.PhysBase.size(), 3u) << Name << ": every pair the table lists, the disabled one too";
    EXPECT_EQ(State.PhysBase[1], 0x80000006u) << Name;
    EXPECT_EQ(State.PhysMask[1], 0xFFFFC0000800u) << Name;
    EXPECT_EQ(State.PhysMask[2], 0u) << Name;
    // The top set bit of mask FFFF80000000 is bit 47, which gives a width of 48.
    EXPECT_EQ(State.AddressBits, 48u) << Name << ": a mask's top bit is the width less one";
    EXPECT_TRUE(Dump.Missing.empty()) << Name;
    EXPECT_TRUE(Dump.PairCountKnown) << Name;
    EXPECT_EQ(State.Tom2, 0x240000000u) << Name;
    // The pairs cover [0, 2 GiB) and [2 GiB, 3 GiB), so 3 GiB falls to the UC default. TOM2 makes
    // [4 GiB, 9 GiB) WB and stops at 9 GiB.
    EXPECT_EQ(mtrrmap::TypeAt(State, 3 * GiB), MemoryType::Uncacheable) << Name;
    EXPECT_EQ(mtrrmap::TypeAt(State, 9 * GiB - 1), MemoryType::WriteBack) << Name << ": TOM2";
    EXPECT_EQ(mtrrmap::TypeAt(State, 9 * GiB), MemoryType::Uncacheable) << Name;
    EXPECT_TRUE(Mentions(AllNotes(Dump), "read Linux's MTRR tables on lines 2-11; skipped 2 other lines")) << AllNotes(Dump);
  }
  const std::string Shown = cachectl::FormatDump(ParseDump(BootLog(""), DumpFormat::BootLog, std::nullopt));
  EXPECT_TRUE(Mentions(Shown, "TOP_MEM2 0x240000000 (TOM2 line): [0x100000000, 0x240000000) 5 GiB is WB where no "
                              "variable range matches\n"))
      << Shown;
  // The range from TOM2 up to 2^48, 256 TiB, stays at the UC default.
  EXPECT_TRUE(Mentions(Shown, "[0x240000000, 0x1000000000000) 256 TiB - 9 GiB UC\n")) << Shown;
}

TEST(BootLog, FixedRangesOffNeedNoFixedLinesAndAllPairsInUseIsSaid) {
  const cachectl::RegisterDump Dump = ParseDump(
      "MTRR default type: write-back\nMTRR fixed ranges disabled:\nMTRR variable ranges enabled:\n"
      "  0 base 0C0000000 mask FC0000000 uncachable\n  1 base 0B0000000 mask FF0000000 uncachable\n",
      DumpFormat::Auto, std::nullopt);
  // 0x806 sets E and clears FE, with default type 6 (WB).
  EXPECT_EQ(Dump.State.DefType, 0x806u);
  EXPECT_TRUE(Dump.Missing.empty()) << "fixed ranges that are off do not matter";
  // Mask FC0000000 has bit 35 as its top bit, which gives a width of 36.
  EXPECT_EQ(Dump.State.AddressBits, 36u);
  EXPECT_TRUE(Mentions(cachectl::FormatDump(Dump), "variable ranges: all 2 pairs in use, none left for the OS"));
}

TEST(BootLog, RefusesTablesItCannotReadOneWay) {
  // Head's first line is 30 characters, so Head.substr(30) leaves only the variable-ranges header.
  // That lets a fixed table be placed ahead of it.
  const std::string Head = "MTRR default type: uncachable\nMTRR variable ranges enabled:\n";
  const std::pair<std::string, const char *> Errors[] = {
      {Head + "  0 disabled\n" + Head, "line 4: a second MTRR table (the first begins on line 1)"},
      {Head + "  0 disabled\n  2 disabled\n", "line 4: pair 2 where pair 1 comes next"},
      {Head + "  0 base 000000001 mask F80000000 write-back\n", "line 3: pair 0: base"},
      {Head + "  0 base 000000000 mask F80000000 write-bock\n", "line 3: unknown memory type \"write-bock\""},
      {"MTRR variable ranges enabled:\n  0 disabled\n", "no \"MTRR default type:\" line"},
      {"MTRR default type: uncachable\nMTRR fixed ranges enabled:\n  00000-9FFFE write-back\n" + Head.substr(30),
       "fixed range 00000-9FFFE: does not end on a sub-range's edge"},
      {"MTRR default type: uncachable\nMTRR fixed ranges enabled:\n  00000-9FFFF write-back\n" + Head.substr(30),
       "fixed ranges end at A0000: they must cover the first MiB"},
      {"MTRR default type: uncachable\nMTRR fixed ranges enabled:\n  00000-9FFFF write-back\n  C0000-FFFFF uncachable\n" +
           Head.substr(30),
       "fixed ranges: C0000-FFFFF follows A0000"},
  };
  // ParseBootLog is called directly, so no other format can absorb these tables.
  ExpectRefused(Errors, [](const std::string &Text) { cachectl::ParseBootLog(Text, std::nullopt); });
}

TEST(ProcMtrr, ReadsBothLayoutsAndNamesTheLinesItSkips) {
  const std::string Today =
      "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back\n"
      "reg01: base=0x07f800000 ( 2040MB), size=    8MB, count=1: uncachable\n"
      "reg02: base=0x0d0000000 ( 3328MB), size=  256MB, count=1: write-combining\n";
  const std::string Older =  // Linux before about 2.6.3x: type before count, base in 8 digits
      "reg00: base=0x00000000 (   0MB), size=2048MB: write-back, count=1\n"
      "reg01: base=0x7f800000 (2040MB), size=   8MB: uncachable, count=1\n"
      "reg02: base=0xd0000000 (3328MB), size= 256MB: write-combining, count=2\n";
  const std::string Pasted = "user@host:~$ cat /proc/mtrr\n  reg00: base=0x00000000 (   0MB), size=2048MB: write-back, "
                             "count=1\n> reg01: base=0x7f800000 (2040MB), size=   8MB: uncachable, count=1\n"
                             "\treg02: base=0xd0000000 (3328MB), size= 256MB: write-combining, count=2\nuser@host:~$\n";
  // Today's layout is the reference. The older layout and the pasted text, with prompts, indents,
  // quoting and tabs, must give the same pairs.
  const cachectl::RegisterDump Expected = ParseDump(Today, DumpFormat::Auto, std::nullopt);
  for (const std::string &Text : {Older, Pasted}) {
    const cachectl::RegisterDump Dump = ParseDump(Text, DumpFormat::Auto, std::nullopt);
    EXPECT_EQ(Dump.State.PhysBase, Expected.State.PhysBase) << Text;
    EXPECT_EQ(Dump.State.PhysMask, Expected.State.PhysMask) << Text;
  }
  EXPECT_TRUE(Mentions(AllNotes(ParseDump(Pasted, DumpFormat::Auto, std::nullopt)),
                       "skipped 2 lines that are not /proc/mtrr lines: line 1 \"user@host:~$ cat /proc/mtrr\", line 5 "
                       "\"user@host:~$\""));
  // Formatting the state must reproduce today's text exactly, byte for byte.
  EXPECT_EQ(cachectl::FormatProcMtrr(Expected.State), Today) << "read back as printed";
  // Byte 0xE9 on its own is not UTF-8, and the note must show it escaped as \xe9. nlohmann::json's
  // dump throws on invalid UTF-8 by default, so the next check proves the note was escaped before
  // it reached the report.
  const cachectl::RegisterDump Latin1 = ParseDump("caf\xe9 $ cat /proc/mtrr\n" + Today, DumpFormat::Auto, std::nullopt);
  EXPECT_TRUE(Mentions(AllNotes(Latin1), "line 1 \"caf\\xe9 $ cat /proc/mtrr\"")) << AllNotes(Latin1);
  EXPECT_NO_THROW(cachectl::DumpToJson(Latin1).dump()) << "a skipped line that is not UTF-8 still makes a JSON report";

  const std::pair<const char *, const char *> Errors[] = {
      {"reg00: base=0x00000000 (   0MB), size=2048MB: write-back\n", "expected \",\""},
      {"reg00: base=0x00000000 (   0MB), size=2048MB: write-back, count=1 more\n", "text after the count"},
      {"reg00: base=0x00000000 (   0MB), size=3072MB: write-back, count=1\n", "size 3072MB: expected a power of two"},
      {"$ cat /proc/mtrr\nreg0x: base\n", "line 2"},
  };
  ExpectRefused(Errors, [](const std::string &Text) { ParseDump(Text, DumpFormat::ProcMtrr, std::nullopt); });
}

// /proc/mtrr shows no default type: what is assumed, why, and which memory the assumption decides.
TEST(ProcMtrr, SaysTheDefaultTypeIsUnknownAndWhatItDecides) {
  struct Case {
    const char *Name;
    const char *Text;
    uint64_t DefType;
    const char *Says;
    std::vector<mtrrmap::Interval> Governed;
  };
  // Governed intervals are the memory no listed range covers, up to 64 GiB (the 36-bit width). In
  // the first case the UC ranges cover [2816 MiB, 4 GiB), leaving [0, 2816 MiB) and [4 GiB, 64
  // GiB). In the second case [2 GiB, 64 GiB) is left.
  const Case Cases[] = {
      {"only UC holes: default WB, almost certainly",
       "reg00: base=0x0c0000000 ( 3072MB), size= 1024MB, count=1: uncachable\n"
       "reg01: base=0x0b0000000 ( 2816MB), size=  256MB, count=1: uncachable\n",
       0x806, "decoded as WB: almost certainly right, since no listed range is WB",
       {{0, 2816ull << 20, MemoryType::WriteBack}, {4 * GiB, 64 * GiB, MemoryType::WriteBack}}},
      {"WB ranges listed: default UC, most likely",
       "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back\n", 0x800,
       "decoded as UC: a listed range is WB, so the default is most likely UC",
       {{2 * GiB, 64 * GiB, MemoryType::Uncacheable}}},
  };
  for (const Case &C : Cases) {
    const cachectl::RegisterDump Dump = ParseDump(C.Text, DumpFormat::Auto, std::nullopt);
    EXPECT_EQ(Dump.State.DefType, C.DefType) << C.Name;
    // Exactly one warning is expected. It names its kind and the intervals whose type rests on the
    // assumed default.
    ASSERT_EQ(Dump.Warnings.size(), 1u) << C.Name;
    EXPECT_EQ(Dump.Warnings[0].Kind, "default-type-unknown") << C.Name;
    EXPECT_TRUE(Mentions(Dump.Warnings[0].Message, C.Says)) << C.Name << ": " << Dump.Warnings[0].Message;
    EXPECT_EQ(Dump.Warnings[0].Ranges, C.Governed) << C.Name;
    EXPECT_TRUE(Mentions(cachectl::FormatDump(Dump), "IA32_MTRR_DEF_TYPE not in /proc/mtrr: taken as")) << C.Name;
  }
}

// Without --phys-bits or phys_bits: the narrowest width that holds the ranges, said in a note.
TEST(DumpWidth, IsTheNarrowestTheRangesNeedUnlessGiven) {
  struct Case {
    const char *Name;
    const char *Text;
    std::optional<unsigned> Given;
    unsigned Expected;
  };
  const char *const Above36 = "reg01: base=0x2000000000 (131072MB), size=131072MB, count=1: write-back\n";
  // Above36 runs from 2^37 to 2^38, which needs 38 bits. Mask 0x7f80000000 has top bit 38, which
  // needs 39. The mask at 0x203 lacks valid bit 0x800, so its bits are ignored. TOP_MEM2 at 2^40
  // needs 41. Ranges below that still get 36.
  const Case Cases[] = {
      {"/proc/mtrr within 36 bits", "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back\n", {}, 36},
      {"/proc/mtrr, 128 GiB at 128 GiB", Above36, {}, 38},
      {"/proc/mtrr, --phys-bits wider", Above36, 46, 46},
      {"rdmsr, a 39-bit mask", "0x200: 0x6\n0x201: 0x7f80000800\n", {}, 39},
      {"rdmsr, an invalid pair's junk does not count", "0x200: 0x6\n0x201: 0xf80000800\n0x203: 0xff000000000000\n", {}, 36},
      {"JSON that states its width", R"({"msrs": {"0x201": "0x800"}, "phys_bits": 40})", {}, 40},
      {"AMD TOP_MEM2 at 2^40", "0xc0010010: 0x200000\n0xc001001d: 0x10000000000\n", {}, 41},
  };
  for (const Case &C : Cases) {
    cachectl::RegisterDump Dump;
    try {
      Dump = ParseDump(C.Text, DumpFormat::Auto, C.Given);
    } catch (const InputError &Error) {
      ADD_FAILURE() << C.Name << ": " << Error.what();
      continue;
    }
    EXPECT_EQ(Dump.State.AddressBits, C.Expected) << C.Name;
    // A width note is expected only when the width was neither passed in nor stated as phys_bits
    // in JSON.
    const bool Inferred = !C.Given && !Mentions(C.Text, "phys_bits");
    EXPECT_EQ(Mentions(AllNotes(Dump), fmt::format("physical address width: {} bits, the narrowest", C.Expected)),
              Inferred)
        << C.Name << ": " << AllNotes(Dump);
  }
  try {
    // With 36 bits given, a range ending at 2^38 must be refused, and the error must name its line
    // and bounds.
    ParseDump(Above36, DumpFormat::Auto, 36);
    ADD_FAILURE() << "a range above --phys-bits was accepted";
  } catch (const InputError &Error) {
    EXPECT_TRUE(Mentions(Error.what(), "line 1: [0x2000000000, 0x4000000000) lies above the 36-bit physical address "
                                       "width"))
        << Error.what();
  }
}

// AMD: TOP_MEM2 governs [4 GiB, TOP_MEM2) only with SYSCFG's MtrrTom2En; MtrrVarDramEn sets no type.
TEST(AmdTom2, AppliesWithMtrrTom2EnOnly) {
  // DEF_TYPE 0x800 sets E, clears FE and gives a UC default. Pair 0 makes [0, 2 GiB) WB, so 5 GiB
  // can only become WB through TOP_MEM2.
  const std::string Pairs = "0x2ff: 0x800\n0x200: 0x6\n0x201: 0xf80000800\n";
  struct Case {
    const char *Name;
    std::string Amd;
    MemoryType At5GiB;
    std::vector<uint32_t> Missing;
  };
  // SYSCFG 0x200000 is bit 21 (MtrrTom2En) and 0x100000 is bit 20 (MtrrVarDramEn), as the
  // formatted dump below names them. When one of the two AMD registers is missing, it is the only
  // one named.
  const Case Cases[] = {
      {"MtrrTom2En set", "0xc0010010: 0x200000\n0xc001001d: 0x240000000\n", MemoryType::WriteBack, {}},
      {"MtrrVarDramEn alone", "0xc0010010: 0x100000\n0xc001001d: 0x240000000\n", MemoryType::Uncacheable, {}},
      {"TOP_MEM2 without SYSCFG", "0xc001001d: 0x240000000\n", MemoryType::Uncacheable, {0xC0010010}},
      {"MtrrTom2En without TOP_MEM2", "0xc0010010: 0x200000\n", MemoryType::Uncacheable, {0xC001001D}},
  };
  for (const Case &C : Cases) {
    const cachectl::RegisterDump Dump = ParseDump(Pairs + C.Amd, DumpFormat::Rdmsr, std::nullopt);
    EXPECT_EQ(mtrrmap::TypeAt(Dump.State, 5 * GiB), C.At5GiB) << C.Name;
    std::vector<uint32_t> Amd;
    // Only MSR numbers above 0xFFFF are kept, which drops the architectural MTRRs that Missing
    // also lists.
    std::copy_if(Dump.Missing.begin(), Dump.Missing.end(), std::back_inserter(Amd), [](uint32_t Msr) { return Msr > 0xFFFF; });
    EXPECT_EQ(Amd, C.Missing) << C.Name;
    // Decode's JSON must carry the same TOM2 decision when read back, in the cases where TOM2
    // applies and where it does not.
    const cachectl::RegisterDump Back = cachectl::ParseJsonDump(cachectl::DumpToJson(Dump), std::nullopt);
    EXPECT_EQ(mtrrmap::TypeAt(Back.State, 5 * GiB), C.At5GiB) << C.Name << ": read back from decode's JSON";
  }
  const std::string Shown = cachectl::FormatDump(ParseDump(Pairs + Cases[0].Amd, DumpFormat::Rdmsr, std::nullopt));
  EXPECT_TRUE(Mentions(Shown, "SYSCFG 0x200000: MtrrTom2En set, MtrrVarDramEn clear")) << Shown;
  EXPECT_TRUE(Mentions(Shown, "TOP_MEM2 0x240000000: [0x100000000, 0x240000000) 5 GiB is WB where no variable range "
                              "matches"))
      << Shown;
}

// Input that a reader could take more than one way, or that holds nothing, is refused naming the
// place; a byte-order mark, which cannot be part of any dump, is skipped.
TEST(RegisterDump, RefusesAmbiguousOrEmptyInput) {
  struct Case {
    const char *Name;
    std::string Text;
    const char *Says;
  };
  const Case Cases[] = {
      {"a JSON key twice", R"({"msrs": {"0x2ff": "0xc06"}, "msrs": {}})", "the key \"msrs\" appears twice in the document"},
      {"a register key twice", R"({"msrs": {"0x200": 6, "0x200": 0}})", "the key \"0x200\" appears twice in \"msrs\""},
      {"one register spelt two ways", R"({"msrs": {"0x200": 6, "512": 0}})",
       "msrs.512: MSR 0x200 is also given as \"0x200\""},
      {"and a third way", R"({"msrs": {"0x0200": 6, "0x200": 0}})", "is also given as \"0x0200\""},
      {"bytes after a NUL", std::string("0x2ff: c06\n0x200: 6\0\n0x200: 0\n", 27), "line 2, column 9: a NUL byte"},
      {"a NUL in JSON", std::string("{\"msrs\": {}}\0{}", 15), "line 1, column 13: a NUL byte"},
      {"an empty dump", "", "empty: the dump holds no registers"},
      {"only blanks", " \n\t\r\n", "only blanks: the dump holds no registers"},
      {"only comments", "# rdmsr output\n# 0x2ff\n", "no register"},
      {"JSON without registers", R"({"msrs": {}})", "msrs: no registers"},
  };
  for (const Case &C : Cases) {
    try {
      ParseDump(C.Text, DumpFormat::Auto, std::nullopt);
      ADD_FAILURE() << C.Name << " was accepted";
    } catch (const InputError &Error) {
      EXPECT_TRUE(Mentions(Error.what(), C.Says)) << C.Name << ": " << Error.what();
    }
  }
  const std::pair<const char *, std::string> ReadOneWay[] = {
      {"rdmsr after a byte-order mark", "\xEF\xBB\xBF" "0x2ff: c06\n"},
      {"JSON after a byte-order mark", "\xEF\xBB\xBF" R"({"msrs": {"0x2ff": "0xc06"}})"},
  };
  for (const auto &[Name, Text] : ReadOneWay) {
    // Both inputs must decode DEF_TYPE 0xC06 once the mark is skipped.
    EXPECT_EQ(ParseDump(Text, DumpFormat::Auto, std::nullopt).State.DefType, 0xC06u) << Name;
  }
}

// Registers that cannot change the map are not asked for: the fixed ranges with FE or E clear,
// the pairs with E clear.
TEST(RegisterDump, NamesMissingRegistersOnlyWhereTheyMatter) {
  struct Case {
    const char *Text;
    bool FixedNamed, PairsNamed;
  };
  // 0xc06 sets E and FE, so both FIX64K_00000 (0x250) and PHYSMASK7 (0x20F) are named. 0x806
  // clears FE, so only the pairs are named. 0x406 clears E (bit 11), so neither is named. Without
  // DEF_TYPE the pairs are named but the fixed ranges are not.
  const Case Cases[] = {{"0x2ff: 0xc06\n", true, true},
                        {"0x2ff: 0x806\n", false, true},
                        {"0x2ff: 0x406\n", false, false},
                        {"0x200: 0x6\n", false, true}};
  for (const Case &C : Cases) {
    const std::vector<uint32_t> Missing = ParseDump(C.Text, DumpFormat::Rdmsr, std::nullopt).Missing;
    EXPECT_EQ(std::count(Missing.begin(), Missing.end(), 0x250u), C.FixedNamed ? 1 : 0) << C.Text;
    EXPECT_EQ(std::count(Missing.begin(), Missing.end(), 0x20Fu), C.PairsNamed ? 1 : 0) << C.Text;
  }
}

}  // namespace
