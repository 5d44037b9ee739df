// Randomized requests judged by the request oracle (tests/support/RequestOracle.h), which reads
// the registers before and after through the effective-memory-type decoder: from any register
// state, a request that succeeds leaves the addresses of the request with the type the
// architecture's rules give, changes nothing else but a subtractive remainder and never creates an
// undefined type; a refused request writes nothing; every trace follows the change protocol.
// Seeded and deterministic; a failure names the seed and the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MtrrTestSupport.h"
#include "RequestOracle.h"

namespace {

using oracle::CacheRequest;

constexpr MEMORY_CACHE_TYPE kTypes[] = {0, 1, 4, 5, 6};

// A processor drawn at random: half the time the default one (36 bits, eight pairs, fixed ranges
// and WC), otherwise a width among the ones processors report (or no leaf 0x80000008), 1 to 40
// pairs, and now and then no fixed ranges or no WC.
sim::CpuModel RandomModel(std::mt19937_64 &Random) {
  sim::CpuModel Model;
  if (Random() % 2 == 0) return Model;
  constexpr uint32_t kWidths[] = {32, 36, 39, 40, 42, 44, 45, 46, 48, 52};
  Model.PhysBits = kWidths[Random() % std::size(kWidths)];
  if (Random() % 8 == 0) {
    Model.PhysBits = 36;
    Model.MaxExtendedLeaf = 0x80000004;  // the width is not reported: 36 bits
  }
  constexpr uint32_t kPairs[] = {1, 2, 4, 6, 8, 10, 10, 16, 40};
  Model.VariablePairs = kPairs[Random() % std::size(kPairs)];
  Model.FixedRanges = Random() % 8 != 0;
  Model.WriteCombining = Random() % 8 != 0;
  return Model;
}

// The end of what requests on Model can name, 2^min(W, 44), and the address field of its pairs.
uint64_t LimitOf(const sim::CpuModel &Model) { return 1ull << std::min(Model.PhysBits, 44u); }
uint64_t FieldOf(const sim::CpuModel &Model) { return ((1ull << Model.PhysBits) - 1) & ~0xFFFull; }

std::string Describe(uint64_t Seed, int Index, const CacheRequest &R) {
  std::ostringstream Out;
  Out << "seed " << Seed << ", request " << Index << ": SetMemoryCacheType(base 0x" << std::hex << R.Base
      << ", length 0x" << R.Length << ", type " << std::dec << R.Type << ")";
  return Out.str();
}

std::string ModelName(const sim::CpuModel &Model) {
  std::ostringstream Out;
  Out << " on a processor of " << Model.PhysBits << " bits"
      << (Model.MaxExtendedLeaf < 0x80000008 ? " (not reported)" : "") << ", " << Model.VariablePairs << " pairs"
      << (Model.FixedRanges ? "" : ", no fixed ranges") << (Model.WriteCombining ? "" : ", no WC");
  return Out.str();
}

uint64_t HighestBit(uint64_t Value) { return Value == 0 ? 0 : 1ull << (63 - __builtin_clzll(Value)); }

// The size of the fixed-range sub-range that holds Address (below 1 MiB), from the IA-32 layout.
uint64_t SubRangeSizeAt(uint64_t Address) { return Address < 0x80000 ? 0x10000 : Address < 0xC0000 ? 0x4000 : 0x1000; }

// A length of whole pages below Limit whose set bits are sparse or dense at random.
uint64_t RandomLength(std::mt19937_64 &Random, uint64_t Limit) {
  const unsigned Top = 12 + Random() % (63 - __builtin_clzll(Limit) - 12);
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
  for (uint32_t Pair = 0x200; Pair < 0x200 + 2 * Cpu.Model().VariablePairs; Pair += 2) {
    if ((Cpu.Msr(Pair + 1) & 0x800) != 0) Pairs.emplace_back(Cpu.Msr(Pair), Cpu.Msr(Pair + 1));
  }
  return Pairs;
}

CacheRequest RandomRequest(std::mt19937_64 &Random, const sim::SimulatedCpu &Cpu) {
  const uint64_t kLimit = LimitOf(Cpu.Model());
  const uint64_t kField = FieldOf(Cpu.Model());
  auto RandomLength = [&](std::mt19937_64 &R) { return ::RandomLength(R, kLimit); };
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
      const uint64_t Size = (~PhysMask & kField) + 0x1000;
      if (Random() % 2 == 0 && (Size & (Size - 1)) == 0) {
        R.Base = PhysBase & kField;
        R.Length = Size;
        break;
      }
      // Just above the pair, or on a multiple of the largest range that holds it.
      const uint64_t Align = std::min((Random() % 2 == 0 ? 4 : 1) * HighestBit(R.Length), kLimit);
      R.Base = (PhysBase & kField) / Align * Align + (Random() % 2) * Align;
      if (R.Base >= kLimit) R.Base -= Align;
      break;
    }
    case 6:  // from any page: a base off the alignment of the layout's first range
      R.Length = RandomLength(Random);
      R.Base = (Random() % (kLimit / (4 * KiB))) * 4 * KiB;
      R.Base &= ~((1ull << (12 + Random() % 12)) - 1);  // but often on a multiple of a smaller block
      break;
    default:  // anywhere
      R.Base = (Random() % (kLimit / (4 * KiB))) * 4 * KiB;
      R.Length = RandomLength(Random);
      break;
  }
  return R;
}

class SetMemoryCacheTypeProperty : public ::testing::Test {
 protected:
  void TearDown() override {
    if (Processor) ExpectNoFaults(*Processor);
  }

  // How often each outcome came up, so that a generator that stopped reaching one shows.
  std::map<std::string, int> Outcomes;
  std::optional<sim::SimulatedCpu> Processor;

  // A processor of a random model, a random default type and fixed-range contents, and ranges set
  // by someone else: valid pairs of random types anywhere below 2^W, mostly aligned, some off
  // their alignment or with a hole in the mask.
  void Prepare(std::mt19937_64 &Random) {
    if (Processor) ExpectNoFaults(*Processor);
    Processor.reset();
    const sim::CpuModel Model = RandomModel(Random);
    sim::SimulatedCpu &Cpu = Processor.emplace(Model);
    const auto RandomType = [&] {  // WC only where the processor has it
      const MEMORY_CACHE_TYPE Type = kTypes[Random() % 5];
      return static_cast<uint64_t>(Type == 1 && !Model.WriteCombining ? 0 : Type);
    };
    ResetProcessor(Cpu, RandomType());
    if (Model.FixedRanges) {
      for (uint32_t Msr : kFixedRangeMsrs) {
        uint64_t Value = 0;
        for (int Field = 0; Field < 8; ++Field) Value |= RandomType() << (8 * Field);
        Cpu.SetMsr(Msr, Value);
      }
    }
    const uint64_t Field = FieldOf(Model);
    const unsigned Top = Model.PhysBits;
    const unsigned Valid = Random() % 9;
    for (uint32_t Pair = 0x200; Pair < 0x200 + 2 * Model.VariablePairs; Pair += 2) {
      if (Random() % 8 >= Valid) continue;
      // Mostly below 2^min(W, 44) where requests go, now and then anywhere the field reaches.
      const unsigned Reach = Random() % 8 == 0 ? Top : std::min(Top, 44u);
      const unsigned Log2Size = 20 + Random() % (Reach - 20);
      const uint64_t Size = 1ull << Log2Size;
      uint64_t Mask = ~(Size - 1) & Field;
      uint64_t Base = (Random() % ((1ull << Reach) / Size)) * Size;
      const unsigned Kind = Random() % 8;
      if (Kind == 0) Base += (Random() % (Size / (4 * KiB))) * 4 * KiB;  // off its alignment
      if (Kind == 1 && Log2Size + 1 < Top) Mask &= ~(1ull << (Log2Size + 1 + Random() % (Top - 1 - Log2Size)));  // a hole
      Cpu.SetMsr(Pair, (Base & Field) | RandomType());
      Cpu.SetMsr(Pair + 1, Mask | 0x800);
    }
    Cpu.ClearTrace();
  }

  // Makes request R on the processor as it stands and judges the outcome.
  void Judge(const CacheRequest &R) {
    sim::SimulatedCpu &Cpu = *Processor;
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
    const CacheRequest R = RandomRequest(Random, *Processor);
    SCOPED_TRACE(Describe(Seed, Index, R) + ModelName(Processor->Model()));
    Judge(R);
    if (HasFatalFailure() || HasNonfatalFailure()) return;  // the first failing request is enough
  }
  ExpectEveryOutcome({"fixed, set", "fixed, refused", "fixed, partly set", "variable, single", "variable, additive",
                      "variable, subtractive", "variable, from any base", "variable, beyond the address limit",
                      "unsupported by the processor",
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
      CacheRequest R = RandomRequest(Random, *Processor);
      if (R.Base + R.Length <= 1 * MiB) R.Base += 1 * GiB;
      Pool.push_back(R);
    }
    for (int Step = 0; Step < 10; ++Step) {
      CacheRequest R = Pool[Random() % Pool.size()];
      R.Type = kTypes[Random() % 5];
      SCOPED_TRACE(Describe(Seed, Sequence * 100 + Step, R) + ModelName(Processor->Model()));
      const sim::SimulatedCpu &Cpu = *Processor;
      std::set<uint32_t> ValidBefore;
      for (uint32_t Pair = 0x200; Pair < 0x200 + 2 * Cpu.Model().VariablePairs; Pair += 2) {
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
