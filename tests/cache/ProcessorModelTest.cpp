// SetMemoryCacheType on processors other than the 36-bit, eight-pair one: the width CPUID reports,
// the pair count and flags of IA32_MTRRCAP, the layout from any base, and the memory maps real
// platforms set, judged by the decoder at the processor's width through the request oracle.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "MtrrTestSupport.h"
#include "RequestOracle.h"

namespace {

constexpr uint64_t TiB = 1024 * GiB;

sim::CpuModel Model(uint32_t PhysBits, uint32_t Pairs = 8) {
  sim::CpuModel M;
  M.PhysBits = PhysBits;
  M.VariablePairs = Pairs;
  return M;
}

// A processor of Model after a reset with the given default type, its trace cleared.
struct Processor {
  explicit Processor(const sim::CpuModel &M, uint64_t DefaultType = 0) : Cpu(M) { ResetProcessor(Cpu, DefaultType); }
  ~Processor() { ExpectNoFaults(Cpu); }
  EFI_STATUS Set(uint64_t Base, uint64_t Length, MEMORY_CACHE_TYPE Type) {
    return SetMemoryCacheType(nullptr, nullptr, Base, Length, Type);
  }
  // Sets the request and has the oracle judge it; the verdict's outcome, or the fault.
  std::string Judged(uint64_t Base, uint64_t Length, MEMORY_CACHE_TYPE Type, EFI_STATUS *Status = nullptr) {
    const mtrrmap::MtrrState Before = StateOf(Cpu);
    Cpu.ClearTrace();
    const EFI_STATUS Result = Set(Base, Length, Type);
    if (Status != nullptr) *Status = Result;
    EXPECT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
    const oracle::Verdict Verdict = oracle::JudgeRequest(Before, {Base, Length, Type}, Result, StateOf(Cpu));
    EXPECT_TRUE(Verdict.Allowed()) << Verdict.Outcome << ": " << Verdict.Fault;
    return Verdict.Outcome;
  }
  // The valid pairs, as [base, base + size) with their types, in pair order.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> Out;
    const mtrrmap::MtrrState State = StateOf(Cpu);
    for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
      if (!mtrrmap::PairValid(State, Pair)) continue;
      const uint64_t Base = State.PhysBase[Pair] & mtrrmap::AddressField(State);
      const auto Size = mtrrmap::ContiguousSize(State, State.PhysMask[Pair]);
      Out.push_back(mtrrmap::FormatRange(Base, Base + Size.value_or(0)) + " " +
                    mtrrmap::ShortName(mtrrmap::FromEncoding(State.PhysBase[Pair] & 0xFF)));
    }
    return Out;
  }
  sim::SimulatedCpu Cpu;
};

std::string Join(const std::vector<std::string> &Lines) {
  std::string All;
  for (const std::string &Line : Lines) All += Line + "\n";
  return All;
}

// The width comes from CPUID 0x80000008 EAX[7:0] where the leaf exists; without it, or when the
// width is outside 32-52, it is 36. The mask of a 2 GiB range shows the width the module used.
TEST(ProcessorWidth, MasksCoverTheReportedWidth) {
  struct Case {
    const char *Name;
    sim::CpuModel Model;
    uint64_t Mask;  // PhysMask of [0, 2 GiB)
  };
  const auto WithLeaf = [](uint32_t PhysBits, uint32_t MaxLeaf, std::optional<uint32_t> Reported) {
    sim::CpuModel M = Model(PhysBits);
    M.MaxExtendedLeaf = MaxLeaf;
    M.AddressSizes = Reported;
    return M;
  };
  const Case Cases[] = {
      {"36 bits", Model(36), 0xF'8000'0800},
      {"32 bits", Model(32), 0x8000'0800},
      {"39 bits", Model(39), 0x7F'8000'0800},
      {"46 bits", Model(46), 0x3FFF'8000'0800},
      {"52 bits", Model(52), 0xF'FFFF'8000'0800},
      {"no leaf 0x80000008: 36", WithLeaf(36, 0x80000004, std::nullopt), 0xF'8000'0800},
      {"no extended leaves at all: 36", WithLeaf(36, 0x0000000D, std::nullopt), 0xF'8000'0800},
      {"leaf reports 0: 36", WithLeaf(36, 0x80000008, 0x3000), 0xF'8000'0800},
      {"leaf reports 31: 36", WithLeaf(36, 0x80000008, 0x301F), 0xF'8000'0800},
      {"leaf reports 53: 36", WithLeaf(36, 0x80000008, 0x3035), 0xF'8000'0800},
      {"only EAX[7:0] is the width (40, linear bits 48 above)", WithLeaf(40, 0x80000008, 0x3028), 0xFF'8000'0800},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Processor P(C.Model);
    EXPECT_EQ(P.Set(0, 2 * GiB, CacheWriteBack), EFI_SUCCESS);
    EXPECT_EQ(P.Cpu.Msr(0x200), 0x6u);
    EXPECT_EQ(P.Cpu.Msr(0x201), C.Mask);
  }
}

// Requests are accepted below 2^min(W, 44); what lies beyond is refused with nothing written.
TEST(ProcessorWidth, AcceptsRequestsBelowTheWidthUpTo16TiB) {
  struct Case {
    const char *Name;
    uint32_t PhysBits;
    uint64_t Base;
    uint64_t Length;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"32 bits: the last page below 4 GiB", 32, 4 * GiB - 4 * KiB, 4 * KiB, EFI_SUCCESS},
      {"32 bits: 4 GiB", 32, 4 * GiB, 4 * KiB, EFI_INVALID_PARAMETER},
      {"32 bits: a range ending at 4 GiB", 32, 3 * GiB, 1 * GiB, EFI_SUCCESS},
      {"32 bits: a range past 4 GiB", 32, 3 * GiB, 2 * GiB, EFI_INVALID_PARAMETER},
      {"36 bits: 64 GiB", 36, 64 * GiB, 4 * KiB, EFI_INVALID_PARAMETER},
      {"39 bits: the last page below 512 GiB", 39, 512 * GiB - 4 * KiB, 4 * KiB, EFI_SUCCESS},
      {"39 bits: 512 GiB", 39, 512 * GiB, 4 * KiB, EFI_INVALID_PARAMETER},
      {"46 bits: the last page below 16 TiB", 46, 16 * TiB - 4 * KiB, 4 * KiB, EFI_SUCCESS},
      {"46 bits: 16 TiB, past every request", 46, 16 * TiB, 4 * KiB, EFI_INVALID_PARAMETER},
      {"46 bits: 8 TiB ending at 16 TiB", 46, 8 * TiB, 8 * TiB, EFI_SUCCESS},
      {"46 bits: a layout past 16 TiB", 46, 12 * TiB, 8 * TiB, EFI_INVALID_PARAMETER},
      {"52 bits: a length of 16 TiB", 52, 0, 16 * TiB, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Processor P(Model(C.PhysBits));
    EFI_STATUS Status;
    P.Judged(C.Base, C.Length, CacheWriteBack, &Status);
    EXPECT_EQ(Status, C.Status) << oracle::StatusName(Status);
  }
}

// A pair above 2^36 is never taken for one below it: the survey compares the whole field.
TEST(ProcessorWidth, APairAbove64GiBIsNotTheExactMatchOfOneBelow) {
  Processor P(Model(46), 0);
  P.Cpu.SetMsr(0x200, 64 * GiB | 6);               // [64 GiB, 65 GiB) WB
  P.Cpu.SetMsr(0x201, 0x3FFF'C000'0800);
  EXPECT_EQ(P.Judged(0, 1 * GiB, CacheWriteBack), "variable, single");
  EXPECT_EQ(P.Cpu.Msr(0x202), 0x6u);
  EXPECT_EQ(P.Cpu.Msr(0x203), 0x3FFF'C000'0800u);
}

// The pair count comes from IA32_MTRRCAP, at most 40; every pair counted is surveyed and used.
TEST(ProcessorPairs, UsesEveryPairTheProcessorCounts) {
  struct Case {
    const char *Name;
    uint32_t Pairs;
    std::optional<uint64_t> Cap;
    uint32_t Occupied;  // pairs from 0 up holding unrelated WB ranges
    EFI_STATUS Status;
    uint32_t FirstWritten;  // PhysBase MSR of the first range written
  };
  const Case Cases[] = {
      {"ten pairs: the ninth and tenth are used", 10, std::nullopt, 8, EFI_SUCCESS, 0x210},
      {"ten pairs, all taken", 10, std::nullopt, 10, EFI_LOAD_ERROR, 0},
      {"forty pairs: the last two below 0x250", 40, std::nullopt, 38, EFI_SUCCESS, 0x24C},
      {"a count of 255 is taken as the 40 that fit", 40, 0x5FF, 39, EFI_LOAD_ERROR, 0},
      {"one pair", 1, std::nullopt, 0, EFI_LOAD_ERROR, 0},
      {"no pairs", 0, std::nullopt, 0, EFI_LOAD_ERROR, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::CpuModel M = Model(36, C.Pairs);
    M.MtrrCap = C.Cap;
    Processor P(M, 0);
    for (uint32_t Pair = 0; Pair < C.Occupied; ++Pair) {
      P.Cpu.SetMsr(0x200 + 2 * Pair, (32 * GiB + Pair * 1 * GiB) | 6);
      P.Cpu.SetMsr(0x201 + 2 * Pair, 0xF'C000'0800);
    }
    EFI_STATUS Status;
    P.Judged(0, 3 * GiB, CacheWriteBack, &Status);  // two ranges
    EXPECT_EQ(Status, C.Status) << oracle::StatusName(Status);
    const Trace Writes = RangeWrites(P.Cpu.Trace());
    if (C.FirstWritten != 0) {
      ASSERT_FALSE(Writes.empty());
      EXPECT_EQ(Writes.front().Index, C.FirstWritten);
    } else {
      EXPECT_TRUE(Writes.empty());
    }
  }
}

// Where IA32_MTRRCAP has no fixed ranges or no WC, what would fault is refused with
// EFI_UNSUPPORTED and nothing written; an empty request still succeeds.
TEST(ProcessorFeatures, RefusesWhatTheProcessorLacks) {
  struct Case {
    const char *Name;
    bool FixedRanges;
    bool WriteCombining;
    uint64_t Base;
    uint64_t Length;
    MEMORY_CACHE_TYPE Type;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"no fixed ranges: a request below 1 MiB", false, true, 0, 640 * KiB, CacheWriteBack, EFI_UNSUPPORTED},
      {"no fixed ranges: a variable request", false, true, 0, 2 * GiB, CacheWriteBack, EFI_SUCCESS},
      {"no fixed ranges: across 1 MiB goes to the pairs", false, true, 0x80000, 768 * KiB, CacheWriteBack,
       EFI_SUCCESS},
      {"no WC: a WC range", true, false, 3 * GiB, 256 * MiB, CacheWriteCombining, EFI_UNSUPPORTED},
      {"no WC: WC below 1 MiB", true, false, 0xA0000, 128 * KiB, CacheWriteCombining, EFI_UNSUPPORTED},
      {"no WC: a UC range", true, false, 3 * GiB, 256 * MiB, CacheUncacheable, EFI_SUCCESS},
      {"no WC: an empty WC request", true, false, 3 * GiB, 0, CacheWriteCombining, EFI_SUCCESS},
      {"no WC: an argument error comes first", true, false, 3 * GiB + 1, 4 * KiB, CacheWriteCombining,
       EFI_INVALID_PARAMETER},
      {"neither: WB below 1 MiB", false, false, 0xC0000, 256 * KiB, CacheWriteBack, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::CpuModel M = Model(36);
    M.FixedRanges = C.FixedRanges;
    M.WriteCombining = C.WriteCombining;
    Processor P(M, 0);
    EFI_STATUS Status;
    P.Judged(C.Base, C.Length, C.Type, &Status);
    EXPECT_EQ(Status, C.Status) << oracle::StatusName(Status);
    if (EFI_ERROR(Status)) {
      EXPECT_TRUE(RangeWrites(P.Cpu.Trace()).empty());
    }
  }
}

// Where the first range of a layout would not start on a multiple of its size, the request is
// tiled with the fewest naturally aligned blocks, each as large as the remaining length and the
// alignment of its base allow, in increasing address order.
TEST(AnyBaseLayout, TilesWithTheFewestAlignedBlocks) {
  struct Case {
    const char *Name;
    uint32_t PhysBits;
    uint64_t Base;
    uint64_t Length;
    EFI_STATUS Status;
    std::vector<std::string> Ranges;
  };
  const Case Cases[] = {
      {"16 GiB of RAM above a 2 GiB hole: 4 GiB + 14 GiB", 36, 4 * GiB, 14 * GiB, EFI_SUCCESS,
       {"[0x100000000, 0x200000000) 4 GiB WB", "[0x200000000, 0x400000000) 8 GiB WB",
        "[0x400000000, 0x480000000) 2 GiB WB"}},
      {"1 GiB + 3 GiB", 36, 1 * GiB, 3 * GiB, EFI_SUCCESS,
       {"[0x040000000, 0x080000000) 1 GiB WB", "[0x080000000, 0x100000000) 2 GiB WB"}},
      {"60 GiB + 8 GiB at 37 bits", 37, 60 * GiB, 8 * GiB, EFI_SUCCESS,
       {"[0xf00000000, 0x1000000000) 4 GiB WB", "[0x1000000000, 0x1100000000) 4 GiB WB"}},
      {"60 GiB + 8 GiB at 36 bits ends past 2^36", 36, 60 * GiB, 8 * GiB, EFI_INVALID_PARAMETER, {}},
      {"an odd page count at an odd page: 3 pages at 1 GiB + 4 KiB", 36, 1 * GiB + 4 * KiB, 12 * KiB, EFI_SUCCESS,
       {"[0x040001000, 0x040002000) 4 KiB WB", "[0x040002000, 0x040004000) 8 KiB WB"}},
      {"more blocks than pairs: 1 GiB - 4 KiB at 4 KiB past 3 GiB", 36, 3 * GiB + 4 * KiB, 1 * GiB - 8 * KiB,
       EFI_LOAD_ERROR, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Processor P(Model(C.PhysBits), 0);
    EFI_STATUS Status;
    P.Judged(C.Base, C.Length, CacheWriteBack, &Status);
    EXPECT_EQ(Status, C.Status) << oracle::StatusName(Status);
    EXPECT_EQ(Join(P.Ranges()), Join(C.Ranges));
  }
}

// Real platforms' memory maps, set as their firmware would call the PPI after a reset (default
// type UC): RAM below 4 GiB, RAM above it, a WC frame buffer and a WP flash window in the MMIO
// space, and a UC hole for a device inside the RAM below 4 GiB. Every call is judged by the oracle
// through the decoder at the processor's width: the types asked, in the pairs the layout rules
// give, or a refusal with nothing written.
TEST(RealPlatformMaps, EachCallGivesTheTypesAskedOrARefusalWithNothingWritten) {
  struct Platform {
    const char *Name;
    uint64_t RamBelow4GiB;  // RAM [0, this)
    uint64_t RamAbove4GiB;  // RAM [4 GiB, 4 GiB + this)
    uint64_t FrameBuffer;   // 256 MiB WC
  };
  const Platform Platforms[] = {
      {"2 GiB below 4 GiB, 2 GiB above", 2 * GiB, 2 * GiB, 2 * GiB},
      {"3 GiB below, 12 GiB above", 3 * GiB, 12 * GiB, 3 * GiB + 256 * MiB},
      {"3.5 GiB - 64 MiB below, 60 GiB above", 3 * GiB + 512 * MiB - 64 * MiB, 60 * GiB, 3 * GiB + 512 * MiB},
      {"3 GiB below, 252 GiB above", 3 * GiB, 252 * GiB, 3 * GiB + 256 * MiB},
      {"2 GiB below, no RAM above", 2 * GiB, 0, 3 * GiB},
  };
  struct Processor_ {
    const char *Name;
    uint32_t PhysBits;
    uint32_t Pairs;
  };
  const Processor_ Processors[] = {{"36/8", 36, 8}, {"39/10", 39, 10}, {"46/10", 46, 10}, {"52/10", 52, 10},
                                   {"32/8", 32, 8}};
  for (const Processor_ &Cpu : Processors) {
    for (const Platform &Map : Platforms) {
      SCOPED_TRACE(std::string(Cpu.Name) + ": " + Map.Name);
      Processor P(Model(Cpu.PhysBits, Cpu.Pairs), 0);
      struct Call {
        const char *What;
        uint64_t Base;
        uint64_t Length;
        MEMORY_CACHE_TYPE Type;
      };
      const Call Calls[] = {
          {"RAM below 4 GiB", 0, Map.RamBelow4GiB, CacheWriteBack},
          {"RAM above 4 GiB", 4 * GiB, Map.RamAbove4GiB, CacheWriteBack},
          {"UC hole", 1 * GiB, 16 * MiB, CacheUncacheable},
          {"WC frame buffer", Map.FrameBuffer, 256 * MiB, CacheWriteCombining},
          {"WP flash", 4 * GiB - 16 * MiB, 16 * MiB, CacheWriteProtected},
      };
      std::ostringstream Line;
      Line << Cpu.Name << " " << Map.Name << ":";
      size_t ValidBefore = P.Ranges().size();
      for (const Call &C : Calls) {
        if (C.Length == 0) continue;
        EFI_STATUS Status;
        P.Judged(C.Base, C.Length, C.Type, &Status);
        const size_t ValidAfter = P.Ranges().size();
        Line << " " << C.What << " " << (EFI_ERROR(Status) ? oracle::StatusName(Status) : std::to_string(ValidAfter - ValidBefore) + " pairs") << ";";
        ValidBefore = ValidAfter;
      }
      std::cout << Line.str() << "\n";
    }
  }
}

}  // namespace
