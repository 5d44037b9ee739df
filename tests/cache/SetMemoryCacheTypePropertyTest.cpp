// Randomized requests judged by the request oracle (tests/support/RequestOracle.h), which reads
// the registers before and after through the effective-memory-type decoder: from any register
// state, a request that succeeds leaves the addresses of the request with the type the
// architecture's rules give, changes nothing else but a subtractive remainder and never creates an
// undefined type; a refused request writes nothing; every trace follows the change protocol.
// Seeded and deterministic; a failure names the seed and the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MtrrTestSupport.h"
#include "RequestOracle.h"

namespace {

using oracle::CacheRequest;

constexpr uint64_t kLimit = mtrrmap::kAddressLimit;
constexpr MEMORY_CACHE_TYPE kTypes[] = {0, 1, 4, 5, 6};

std::string Describe(uint64_t Seed, int Index, const CacheRequest &R) {
  std::ostringstream Out;
  Out << "seed " << Seed << ", request " << Index << ": SetMemoryCacheType(base 0x" << std::hex << R.Base
      << ", length 0x" << R.Length << ", type " << std::dec << R.Type << ")";
  return Out.str();
}

uint64_t HighestBit(uint64_t Value) { return Value == 0 ? 0 : 1ull << (63 - __builtin_clzll(Value)); }

// The size of the fixed-range sub-range that holds Address (below 1 MiB), from the IA-32 layout.
uint64_t SubRangeSizeAt(uint64_t Address) { return Address < 0x80000 ? 0x10000 : Address < 0xC0000 ? 0x4000 : 0x1000; }

// A length of whole pages below 2^36 whose set bits are sparse or dense at random.
uint64_t RandomLength(std::mt19937_64 &Random) {
  const unsigned Top = 12 + Random() % 24;
  uint64_t Length = 1ull << Top;
  const unsigned Density = Random() % 4;  // 0: a power of two ... 3: about every other bit
  for (unsigned Bit = 12; Bit < Top; ++Bit) {
    if (Density != 0 && Random() % (8 / Density + 1) == 0) Length |= 1ull << Bit;
  }
  return Length;
}

// The valid pairs of Cpu, as (PhysBase, PhysMask).
std::vector<std::pair<uint64_t, uint64_t>> ValidPairs(const sim::SimulatedCpu &Cpu) {
  std::vector<std::pair<uint64_t, uint64_t>> Pairs;
  for (uint32_t Pair = 0x200; Pair < 0x210; Pair += 2) {
    if ((Cpu.Msr(Pair + 1) & 0x800) != 0) Pairs.emplace_back(Cpu.Msr(Pair), Cpu.Msr(Pair + 1));
  }
  return Pairs;
}

CacheRequest RandomRequest(std::mt19937_64 &Random, const sim::SimulatedCpu &Cpu) {
  CacheRequest R{};
  R.Type = kTypes[Random() % 5];
  const auto Pairs = ValidPairs(Cpu);
  switch (Random() % 8) {
    case 0: {  // below 1 MiB, often on sub-range boundaries
      R.Base = (Random() % 256) * 4 * KiB;
      uint64_t End = R.Base + (Random() % ((1 * MiB - R.Base) / (4 * KiB) + 1)) * 4 * KiB;
      if (Random() % 2 == 0) R.Base &= ~(SubRangeSizeAt(R.Base) - 1);
      if (Random() % 2 == 0 && End < 1 * MiB && End > R.Base) End &= ~(SubRangeSizeAt(End - 1) - 1);
      R.Length = End > R.Base ? End - R.Base : 0;
      break;
    }
    case 1:
    case 2: {  // a base on a multiple of any covering range the layout could use
      R.Length = RandomLength(Random);
      const uint64_t Align = std::min(4 * HighestBit(R.Length), kLimit);
      R.Base = (Random() % (kLimit / Align)) * Align;
      if (Random() % 8 == 0) R.Base = kLimit - HighestBit(R.Length);  // aligned, and often past 2^36
      break;
    }
    case 3:  // at 1 MiB, widened to 0
      R.Base = 1 * MiB;
      R.Length = RandomLength(Random);
      if (R.Length + R.Base > kLimit + 1 * MiB) R.Length = kLimit - 4 * KiB;
      break;
    case 4:  // exactly a valid pair, if there is one with a contiguous mask
    case 5: {  // aligned around a valid pair, so that it overlaps
      R.Length = RandomLength(Random);
      R.Base = (Random() % (kLimit / (4 * KiB))) * 4 * KiB;
      if (Pairs.empty()) break;
      const auto &[PhysBase, PhysMask] = Pairs[Random() % Pairs.size()];
      const uint64_t Size = (~PhysMask & 0xF'FFFF'F000) + 0x1000;
      if (Random() % 2 == 0 && (Size & (Size - 1)) == 0) {
        R.Base = PhysBase & 0xF'FFFF'F000;
        R.Length = Size;
        break;
      }
      // Just above the pair, or on a multiple of the largest range that holds it.
      const uint64_t Align = std::min((Random() % 2 == 0 ? 4 : 1) * HighestBit(R.Length), kLimit);
      R.Base = (PhysBase & 0xF'FFFF'F000) / Align * Align + (Random() % 2) * Align;
      if (R.Base >= kLimit) R.Base -= Align;
      break;
    }
    default:  // anywhere
      R.Base = (Random() % (kLimit / (4 * KiB))) * 4 * KiB;
      R.Length = RandomLength(Random);
      break;
  }
  return R;
}

class SetMemoryCacheTypeProperty : public SimulatedCpuTest {
 protected:
  // How often each outcome came up, so that a generator that stopped reaching one shows.
  std::map<std::string, int> Outcomes;

  // A random default type and fixed-range contents, and ranges set by someone else: up to eight
  // valid pairs of random types, mostly aligned, some off their alignment or with a hole in the mask.
  void Prepare(std::mt19937_64 &Random) {
    ResetProcessor(Cpu, static_cast<uint64_t>(kTypes[Random() % 5]));
    for (uint32_t Msr : kFixedRangeMsrs) {
      uint64_t Value = 0;
      for (int Field = 0; Field < 8; ++Field) Value |= static_cast<uint64_t>(kTypes[Random() % 5]) << (8 * Field);
      Cpu.SetMsr(Msr, Value);
    }
    const unsigned Valid = Random() % 9;
    for (uint32_t Pair = 0x200; Pair < 0x210; Pair += 2) {
      if (Random() % 8 >= Valid) continue;
      const unsigned Log2Size = 20 + Random() % 16;
      const uint64_t Size = 1ull << Log2Size;
      uint64_t Mask = ~(Size - 1) & 0xF'FFFF'F000;
      uint64_t Base = (Random() % (kLimit / Size)) * Size;
      const unsigned Kind = Random() % 8;
      if (Kind == 0) Base += (Random() % (Size / (4 * KiB))) * 4 * KiB;  // off its alignment
      if (Kind == 1 && Log2Size < 35) Mask &= ~(1ull << (Log2Size + 1 + Random() % (35 - Log2Size)));  // a hole
      Cpu.SetMsr(Pair, (Base & 0xF'FFFF'F000) | static_cast<uint64_t>(kTypes[Random() % 5]));
      Cpu.SetMsr(Pair + 1, Mask | 0x800);
    }
    Cpu.ClearTrace();
  }

  // Makes request R on the processor as it stands and judges the outcome.
  void Judge(const CacheRequest &R) {
    const mtrrmap::MtrrState Before = StateOf(Cpu);
    Cpu.ClearTrace();
    const EFI_STATUS Status = SetMemoryCacheType(nullptr, nullptr, R.Base, R.Length, R.Type);
    ASSERT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
    const oracle::Verdict Verdict = oracle::JudgeRequest(Before, R, Status, StateOf(Cpu));
    ++Outcomes[Verdict.Outcome];
    ASSERT_TRUE(Verdict.Allowed()) << Verdict.Outcome << " (" << oracle::StatusName(Status) << "): " << Verdict.Fault;
  }

  void ExpectEveryOutcome(std::initializer_list<const char *> Expected, int AtLeast) {
    for (const char *Outcome : Expected) EXPECT_GE(Outcomes[Outcome], AtLeast) << Outcome;
  }
};

TEST_F(SetMemoryCacheTypeProperty, RandomRequestsFromAnyState) {
  const uint64_t Seed = 20261214;
  std::mt19937_64 Random(Seed);
  for (int Index = 0; Index < 10000; ++Index) {
    Prepare(Random);
    const CacheRequest R = RandomRequest(Random, Cpu);
    SCOPED_TRACE(Describe(Seed, Index, R));
    Judge(R);
    if (HasFatalFailure() || HasNonfatalFailure()) return;  // the first failing request is enough
  }
  ExpectEveryOutcome({"fixed, set", "fixed, refused", "fixed, partly set", "variable, single", "variable, additive",
                      "variable, subtractive", "variable, misaligned", "variable, beyond 2^36",
                      "variable, undefined overlap", "variable, out of pairs", "exact, same type", "exact, cleared",
                      "exact, reprogrammed", "exact, undefined overlap"},
                     10);
}

// Sequences on one processor, drawn from a small pool so that requests repeat: exact matches
// are reused, reprogrammed or cleared, and layouts pile up over each other. Besides the oracle's
// judgement, a valid pair is written only when it is the exact match.
TEST_F(SetMemoryCacheTypeProperty, RandomSequencesReuseOnlyTheExactPair) {
  const uint64_t Seed = 0xC0FFEE;
  std::mt19937_64 Random(Seed);
  for (int Sequence = 0; Sequence < 300; ++Sequence) {
    Prepare(Random);
    std::vector<CacheRequest> Pool;
    for (int I = 0; I < 4; ++I) {
      CacheRequest R = RandomRequest(Random, Cpu);
      if (R.Base + R.Length <= 1 * MiB) R.Base += 1 * GiB;
      Pool.push_back(R);
    }
    for (int Step = 0; Step < 10; ++Step) {
      CacheRequest R = Pool[Random() % Pool.size()];
      R.Type = kTypes[Random() % 5];
      SCOPED_TRACE(Describe(Seed, Sequence * 100 + Step, R));
      std::set<uint32_t> ValidBefore;
      for (uint32_t Pair = 0x200; Pair < 0x210; Pair += 2) {
        if ((Cpu.Msr(Pair + 1) & 0x800) != 0) ValidBefore.insert(Pair);
      }
      Judge(R);
      if (HasFatalFailure()) return;
      std::set<uint32_t> Written;
      for (const sim::CpuEvent &Event : RangeWrites(Cpu.Trace())) Written.insert(Event.Index & ~1u);
      const size_t Reused = std::count_if(Written.begin(), Written.end(), [&](uint32_t P) { return ValidBefore.count(P) != 0; });
      if (Reused != 0) {
        ASSERT_EQ(Written.size(), 1u) << "a valid pair was overwritten by a layout";
      }
    }
  }
  ExpectEveryOutcome({"variable, undefined overlap", "exact, cleared", "exact, reprogrammed"}, 10);
}

}  // namespace
