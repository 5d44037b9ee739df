// Randomized requests judged by the effective-memory-type decoder: on a reset processor the
// requested range ends with the requested type wherever the layout can be exact, the subtractive
// remainder is UC, and no other address changes; every trace follows the change protocol.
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

namespace {

using mtrrmap::Interval;
using mtrrmap::MemoryType;

constexpr uint64_t kLimit = mtrrmap::kAddressLimit;
constexpr MEMORY_CACHE_TYPE kTypes[] = {0, 1, 4, 5, 6};

struct Request {
  uint64_t Base;
  uint64_t Length;
  MEMORY_CACHE_TYPE Type;
};

std::string Describe(uint64_t Seed, int Index, const Request &R) {
  std::ostringstream Out;
  Out << "seed " << Seed << ", request " << Index << ": SetMemoryCacheType(base 0x" << std::hex << R.Base
      << ", length 0x" << R.Length << ", type " << std::dec << R.Type << ")";
  return Out.str();
}

uint64_t HighestBit(uint64_t Value) { return Value == 0 ? 0 : 1ull << (63 - __builtin_clzll(Value)); }
int SetBits(uint64_t Value) { return __builtin_popcountll(Value); }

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

Request RandomRequest(std::mt19937_64 &Random) {
  Request R{};
  R.Type = kTypes[Random() % 5];
  switch (Random() % 5) {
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
      break;
    }
    case 3:  // at 1 MiB, widened to 0
      R.Base = 1 * MiB;
      R.Length = RandomLength(Random);
      if (R.Length + R.Base > kLimit + 1 * MiB) R.Length = kLimit - 4 * KiB;
      break;
    default:  // anywhere
      R.Base = (Random() % (kLimit / (4 * KiB))) * 4 * KiB;
      R.Length = RandomLength(Random);
      break;
  }
  return R;
}

// Walks two maps of [0, 2^36) together: Visit(Begin, End, Before, After) for every stretch on
// which neither changes.
template <typename Visitor>
void Overlay(const std::vector<Interval> &Before, const std::vector<Interval> &After, Visitor Visit) {
  size_t I = 0;
  size_t J = 0;
  uint64_t At = 0;
  while (At < kLimit) {
    const uint64_t End = std::min(Before[I].End, After[J].End);
    Visit(At, End, Before[I].Type, After[J].Type);
    At = End;
    if (Before[I].End == End) ++I;
    if (After[J].End == End) ++J;
  }
}

bool WroteAnything(const Trace &Events) {
  return std::any_of(Events.begin(), Events.end(), [](const sim::CpuEvent &E) { return E.Op == sim::CpuOp::WriteMsr; });
}

class SetMemoryCacheTypeProperty : public SimulatedCpuTest {
 protected:
  // How often each outcome came up, so that a generator that stopped reaching one shows.
  std::map<std::string, int> Outcomes;

  // A reset processor with a random default type and random fixed-range contents.
  void Prepare(std::mt19937_64 &Random) {
    ResetProcessor(Cpu, static_cast<uint64_t>(kTypes[Random() % 5]));
    for (uint32_t Msr : kFixedRangeMsrs) {
      uint64_t Value = 0;
      for (int Field = 0; Field < 8; ++Field) Value |= static_cast<uint64_t>(kTypes[Random() % 5]) << (8 * Field);
      Cpu.SetMsr(Msr, Value);
    }
  }

  void CheckFixedPath(const Request &R, EFI_STATUS Status, const std::vector<Interval> &Before,
                      const std::vector<Interval> &After) {
    // What whole sub-ranges from the base can take, one after the other.
    uint64_t SetEnd = R.Base;
    if ((R.Base & (SubRangeSizeAt(R.Base) - 1)) == 0) {
      while (SetEnd < R.Base + R.Length && SetEnd + SubRangeSizeAt(SetEnd) <= R.Base + R.Length) {
        SetEnd += SubRangeSizeAt(SetEnd);
      }
    }
    EXPECT_EQ(Status, SetEnd == R.Base + R.Length ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    ++Outcomes[Status == EFI_SUCCESS ? "fixed, set" : SetEnd == R.Base ? "fixed, refused" : "fixed, partly set"];
    const auto Requested = static_cast<MemoryType>(R.Type);
    // A stretch may reach across the ends of what was set: each part is judged.
    Overlay(Before, After, [&](uint64_t Begin, uint64_t End, MemoryType Old, MemoryType New) {
      if (std::max(Begin, R.Base) < std::min(End, SetEnd)) {
        ASSERT_EQ(New, Requested) << std::hex << "set at 0x" << Begin;
      }
      if (Begin < R.Base || End > SetEnd) {
        ASSERT_EQ(New, Old) << std::hex << "changed at 0x" << Begin;
      }
    });
    for (uint32_t Msr = 0x200; Msr <= 0x20F; ++Msr) ASSERT_EQ(Cpu.Msr(Msr), 0u);
  }

  void CheckVariablePath(const Request &R, EFI_STATUS Status, const std::vector<Interval> &Before,
                         const std::vector<Interval> &After) {
    const uint64_t Base = R.Base == 1 * MiB ? 0 : R.Base;  // below 1 MiB the fixed ranges decide anyway
    const uint64_t Length = R.Length + (R.Base - Base);
    const uint64_t Cover = std::min(4 * HighestBit(Length), kLimit);
    const bool Aligned = Base % Cover == 0;
    ++Outcomes[Status == EFI_LOAD_ERROR          ? "variable, out of pairs"
               : Status == EFI_INVALID_PARAMETER ? "variable, beyond 2^36"
               : Aligned                         ? "variable, aligned"
                                                 : "variable, unaligned"];
    if (Status == EFI_LOAD_ERROR) {
      EXPECT_GT(SetBits(Length), 8) << "a reset processor has eight free pairs";
    }
    if (Status == EFI_INVALID_PARAMETER) {
      EXPECT_TRUE(!Aligned || Base + Length > kLimit) << "only a range beyond 2^36 is refused";
    }
    if (Status != EFI_SUCCESS) {
      EXPECT_TRUE(Status == EFI_LOAD_ERROR || Status == EFI_INVALID_PARAMETER) << Status;
      EXPECT_FALSE(WroteAnything(Cpu.Trace()));
      return;
    }
    const uint64_t RequestEnd = R.Base + R.Length;
    // A stretch may reach across the ends of the request: each part is judged.
    Overlay(Before, After, [&](uint64_t Begin, uint64_t End, MemoryType Old, MemoryType New) {
      if (Begin < 1 * MiB) {
        ASSERT_EQ(New, Old) << std::hex << "the fixed ranges decide at 0x" << Begin;
      }
      if (!Aligned) return;  // ranges off their natural alignment govern other addresses than asked
      if (std::max({Begin, R.Base, 1 * MiB}) < std::min(End, RequestEnd)) {
        ASSERT_EQ(New, static_cast<MemoryType>(R.Type)) << std::hex << "requested at 0x" << Begin;
      }
      if (Begin < R.Base) {
        ASSERT_EQ(New, Old) << std::hex << "changed below the request at 0x" << Begin;
      }
      if (End > RequestEnd && New != Old) {
        // Only the subtractive remainder may change, and only to UC.
        ASSERT_EQ(New, MemoryType::Uncacheable) << std::hex << "changed above the request at 0x" << Begin;
        ASSERT_LE(End, Base + Cover) << std::hex << "changed beyond the remainder at 0x" << Begin;
      }
    });
  }
};

TEST_F(SetMemoryCacheTypeProperty, RandomRequestsOnAResetProcessor) {
  const uint64_t Seed = 20261214;
  std::mt19937_64 Random(Seed);
  for (int Index = 0; Index < 4000; ++Index) {
    const Request R = RandomRequest(Random);
    Prepare(Random);
    SCOPED_TRACE(Describe(Seed, Index, R));
    const uint64_t DefTypeBefore = Cpu.Msr(0x2FF);
    const std::vector<Interval> Before = mtrrmap::EffectiveMap(StateOf(Cpu));
    const EFI_STATUS Status = SetMemoryCacheType(nullptr, nullptr, R.Base, R.Length, R.Type);
    const std::vector<Interval> After = mtrrmap::EffectiveMap(StateOf(Cpu));

    ASSERT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
    ASSERT_EQ(Cpu.Msr(0x2FF), DefTypeBefore);
    if (R.Length == 0) {
      ASSERT_EQ(Status, EFI_SUCCESS);
      ASSERT_TRUE(Cpu.Trace().empty());
    } else if (R.Base + R.Length <= 1 * MiB) {
      CheckFixedPath(R, Status, Before, After);
    } else {
      CheckVariablePath(R, Status, Before, After);
    }
    if (HasFatalFailure() || HasNonfatalFailure()) return;  // the first failing request is enough
  }
  for (const char *Outcome : {"fixed, set", "fixed, refused", "fixed, partly set", "variable, out of pairs",
                              "variable, beyond 2^36", "variable, aligned", "variable, unaligned"}) {
    EXPECT_GE(Outcomes[Outcome], 20) << Outcome;
  }
}

// Sequences on one processor, drawn from a small pool so that requests repeat: exact matches
// are reused, reprogrammed or cleared. A valid pair is written only when it is the exact match.
TEST_F(SetMemoryCacheTypeProperty, RandomSequencesReuseOnlyTheExactPair) {
  const uint64_t Seed = 0xC0FFEE;
  std::mt19937_64 Random(Seed);
  for (int Sequence = 0; Sequence < 300; ++Sequence) {
    Prepare(Random);
    std::vector<Request> Pool;
    for (int I = 0; I < 4; ++I) {
      Request R = RandomRequest(Random);
      if (R.Base + R.Length <= 1 * MiB) R.Base += 1 * GiB;
      Pool.push_back(R);
    }
    for (int Step = 0; Step < 10; ++Step) {
      Request R = Pool[Random() % Pool.size()];
      R.Type = kTypes[Random() % 5];
      SCOPED_TRACE(Describe(Seed, Sequence * 100 + Step, R));
      std::set<uint32_t> ValidBefore;
      for (uint32_t Pair = 0x200; Pair < 0x210; Pair += 2) {
        if ((Cpu.Msr(Pair + 1) & 0x800) != 0) ValidBefore.insert(Pair);
      }
      Cpu.ClearTrace();
      const EFI_STATUS Status = SetMemoryCacheType(nullptr, nullptr, R.Base, R.Length, R.Type);
      ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_LOAD_ERROR || Status == EFI_INVALID_PARAMETER) << Status;
      ASSERT_TRUE(FollowsChangeProtocol(Cpu.Trace(), Cpu.Cr0()));
      std::set<uint32_t> Written;
      for (const sim::CpuEvent &Event : RangeWrites(Cpu.Trace())) Written.insert(Event.Index & ~1u);
      if (Status != EFI_SUCCESS) {
        ASSERT_TRUE(Written.empty());
      }
      const size_t Reused = std::count_if(Written.begin(), Written.end(), [&](uint32_t P) { return ValidBefore.count(P) != 0; });
      if (Reused != 0) {
        ASSERT_EQ(Written.size(), 1u) << "a valid pair was overwritten by a layout";
      }
    }
  }
}

}  // namespace
