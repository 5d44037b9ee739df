#include "ScenarioGenerator.h"

#include <cstdio>
#include <random>

namespace diffrun {
namespace {

using romrunner::Operation;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint32_t kDefType = 0x2FF, kPhysBase0 = 0x200;
constexpr uint32_t kFixedRangeMsrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr int32_t kMemoryTypes[] = {0, 1, 4, 5, 6};
constexpr int32_t kInvalidTypes[] = {2, 3, 7, 8, 0xFF, -1, 0x106};

// SplitMix64: a seed per scenario from the run's seed and the scenario's number.
uint64_t Mix(uint64_t Value) {
  Value += 0x9E3779B97F4A7C15ull;
  Value = (Value ^ (Value >> 30)) * 0xBF58476D1CE4E5B9ull;
  Value = (Value ^ (Value >> 27)) * 0x94D049BB133111EBull;
  return Value ^ (Value >> 31);
}

// Draws for a processor of Width physical address bits: its addresses lie below AddressLimit, and
// PhysBase and PhysMask hold them in bits 12 to Width - 1 (PageFrameBits).
class Random {
 public:
  Random(uint64_t Seed, unsigned Width)
      : Width(Width), AddressLimit(1ull << Width), PageFrameBits(AddressLimit - 4 * KiB), Engine_(Seed) {}
  const unsigned Width;
  const uint64_t AddressLimit;
  const uint64_t PageFrameBits;

  uint64_t Below(uint64_t Limit) { return std::uniform_int_distribution<uint64_t>(0, Limit - 1)(Engine_); }
  bool Chance(unsigned Percent) { return Below(100) < Percent; }
  template <typename T, size_t N>
  T Pick(const T (&Items)[N]) {
    return Items[Below(N)];
  }
  int32_t MemoryType() { return Pick(kMemoryTypes); }
  // 2^k for k in [Low, High].
  uint64_t PowerOfTwo(unsigned Low, unsigned High) { return 1ull << (Low + Below(High - Low + 1)); }

 private:
  std::mt19937_64 Engine_;
};

uint64_t PairMask(const Random &R, uint64_t Size) { return (~(Size - 1) & R.PageFrameBits) | 0x800; }

// A pair as firmware before the module may have left it: valid with a naturally aligned range, an
// odd (unaligned base or non-contiguous) mask, or invalid with leftovers.
void WriteVariablePair(Random &R, uint32_t Pair, romrunner::Scenario &S) {
  uint64_t Base = 0, Mask = 0;
  const unsigned Kind = static_cast<unsigned>(R.Below(10));
  if (Kind < 5) {
    const uint64_t Size = R.PowerOfTwo(12, R.Width - 1);
    Base = R.Below(R.AddressLimit / Size) * Size | static_cast<uint64_t>(R.MemoryType());
    Mask = PairMask(R, Size);
  } else if (Kind < 6) {
    Base = (R.Below(R.AddressLimit) & R.PageFrameBits) | static_cast<uint64_t>(R.MemoryType());
    Mask = (R.Below(R.AddressLimit) & R.PageFrameBits) | 0x800;
  } else if (Kind < 8) {
    Base = (R.Below(R.AddressLimit) & R.PageFrameBits) | static_cast<uint64_t>(R.MemoryType());
    Mask = R.Below(R.AddressLimit) & R.PageFrameBits;  // valid bit clear
  } else {
    return;  // left as reset made it: zero
  }
  S.Operations.push_back(romrunner::WriteMsr(kPhysBase0 + 2 * Pair, Base));
  S.Operations.push_back(romrunner::WriteMsr(kPhysBase0 + 2 * Pair + 1, Mask));
}

void WriteFixedRange(Random &R, uint32_t Msr, romrunner::Scenario &S) {
  if (R.Chance(60)) return;
  const bool Uniform = R.Chance(50);
  const uint64_t First = static_cast<uint64_t>(R.MemoryType());
  uint64_t Value = 0;
  for (int Byte = 0; Byte < 8; ++Byte) {
    Value |= (Uniform ? First : static_cast<uint64_t>(R.MemoryType())) << (8 * Byte);
  }
  S.Operations.push_back(romrunner::WriteMsr(Msr, Value));
}

// The initial state: pairs and fixed ranges, then IA32_MTRR_DEF_TYPE (any type, E and FE either).
void WriteInitialState(Random &R, romrunner::Scenario &S) {
  for (uint32_t Pair = 0; Pair < 8; ++Pair) WriteVariablePair(R, Pair, S);
  for (uint32_t Msr : kFixedRangeMsrs) WriteFixedRange(R, Msr, S);
  const uint64_t Enable = R.Below(4);  // bit 10 FE, bit 11 E
  S.Operations.push_back(romrunner::WriteMsr(kDefType, static_cast<uint64_t>(R.MemoryType()) | Enable << 10));
}

// A range below 1 MiB on the fixed-range sub-range boundaries (64, 16 or 4 KiB), mostly.
Operation FixedRangeRequest(Random &R) {
  static constexpr struct {
    uint64_t Start, End, Step;
  } kRows[] = {{0, 512 * KiB, 64 * KiB}, {512 * KiB, 768 * KiB, 16 * KiB}, {768 * KiB, 1 * MiB, 4 * KiB}};
  const auto &Row = R.Pick(kRows);
  const uint64_t Base = Row.Start + R.Below((Row.End - Row.Start) / Row.Step) * Row.Step;
  const uint64_t Length = R.Chance(80) ? (1 + R.Below((1 * MiB - Base) / Row.Step)) * Row.Step
                                       : (1 + R.Below((1 * MiB - Base) / (4 * KiB))) * 4 * KiB;
  return romrunner::Set(Base, Length, R.MemoryType());
}

Operation VariableRangeRequest(Random &R) {
  switch (R.Below(4)) {
    case 0: {  // one aligned power of two: a single pair
      const uint64_t Size = R.PowerOfTwo(20, R.Width - 1);
      return romrunner::Set(R.Below(R.AddressLimit / Size) * Size, Size, R.MemoryType());
    }
    case 1:  // from 0 or 1 MiB, any page multiple: additive or subtractive layouts
      return romrunner::Set(R.Chance(50) ? 0 : 1 * MiB, (1 + R.Below(8 * GiB / (4 * KiB))) * 4 * KiB, R.MemoryType());
    case 2: {  // a page-aligned range anywhere below 2^Width
      const uint64_t Base = R.Below(R.AddressLimit / (4 * KiB)) * 4 * KiB;
      return romrunner::Set(Base, (1 + R.Below((R.AddressLimit - Base) / (4 * KiB))) * 4 * KiB, R.MemoryType());
    }
    default:  // across the 1 MiB line
      return romrunner::Set(R.Below(256) * 4 * KiB, 1 * MiB + R.Below(64 * MiB / (4 * KiB)) * 4 * KiB, R.MemoryType());
  }
}

// A request the module must refuse or treat at an edge: misaligned, empty, beyond 2^Width,
// wrapping, an invalid type.
Operation EdgeRequest(Random &R) {
  switch (R.Below(6)) {
    case 0: return romrunner::Set(R.Below(R.AddressLimit), 1 + R.Below(4 * GiB), R.MemoryType());
    case 1: return romrunner::Set(R.Below(R.AddressLimit / (4 * KiB)) * 4 * KiB, 0, R.MemoryType());
    case 2: {
      const uint64_t Base = R.AddressLimit - R.PowerOfTwo(12, R.Width - 2);
      return romrunner::Set(Base, R.PowerOfTwo(12, R.Width), R.MemoryType());
    }
    case 3: return romrunner::Set(~0ull - R.Below(1 * MiB) * 4 * KiB, R.PowerOfTwo(12, 40), R.MemoryType());
    case 4: return romrunner::Set(R.PowerOfTwo(R.Width, 63), R.PowerOfTwo(12, 40), R.MemoryType());
    default: {
      const uint64_t Size = R.PowerOfTwo(12, 32);
      return romrunner::Set(R.Below(R.AddressLimit / Size) * Size, Size, R.Pick(kInvalidTypes));
    }
  }
}

// Repeats the range of a pair the scenario wrote, so that exact matches and their clearing occur.
Operation RepeatOfPair(Random &R, const romrunner::Scenario &S) {
  std::vector<std::pair<uint64_t, uint64_t>> Pairs;
  for (size_t I = 0; I + 1 < S.Operations.size(); ++I) {
    const Operation &Base = S.Operations[I], &Mask = S.Operations[I + 1];
    if (Base.What == Operation::Kind::WriteMsr && Base.Msr >= kPhysBase0 && Base.Msr < kPhysBase0 + 16 &&
        (Base.Msr & 1) == 0 && Mask.Msr == Base.Msr + 1) {
      Pairs.emplace_back(Base.Value & R.PageFrameBits, (~Mask.Value & R.PageFrameBits) + 4 * KiB);
    }
  }
  if (Pairs.empty()) return VariableRangeRequest(R);
  const auto &[Base, Length] = Pairs[R.Below(Pairs.size())];
  return romrunner::Set(Base, Length, R.MemoryType());
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace

unsigned DrawPhysBits(uint64_t Seed, uint64_t Index, unsigned Widest) {
  const unsigned Narrowest = 32;
  if (Widest <= Narrowest) return Narrowest;
  // A stream apart from the scenario's own, so that a width does not change the scenario's draws.
  std::mt19937_64 Engine(Mix(Mix(Seed) ^ Mix(Index ^ 0x5A17B175ull)));
  return Narrowest + static_cast<unsigned>(std::uniform_int_distribution<unsigned>(0, Widest - Narrowest)(Engine));
}

romrunner::Scenario GenerateScenario(uint64_t Seed, uint64_t Index, unsigned PhysBits) {
  Random R(Mix(Seed ^ Mix(Index)), PhysBits);
  romrunner::Scenario S;
  if (R.Chance(70)) WriteInitialState(R, S);
  const uint64_t Calls = 1 + R.Below(12);
  for (uint64_t Call = 0; Call < Calls; ++Call) {
    const unsigned Kind = static_cast<unsigned>(R.Below(100));
    if (Kind < 12) S.Operations.push_back(romrunner::Reset());
    else if (Kind < 37) S.Operations.push_back(FixedRangeRequest(R));
    else if (Kind < 67) S.Operations.push_back(VariableRangeRequest(R));
    else if (Kind < 82) S.Operations.push_back(RepeatOfPair(R, S));
    else S.Operations.push_back(EdgeRequest(R));
  }
  return S;
}

romrunner::Scenario ShrinkScenario(romrunner::Scenario Failing,
                                   const std::function<bool(const romrunner::Scenario &)> &StillFails) {
  for (bool Smaller = true; Smaller;) {
    Smaller = false;
    for (size_t I = Failing.Operations.size(); I-- > 0;) {
      romrunner::Scenario Candidate = Failing;
      Candidate.Operations.erase(Candidate.Operations.begin() + static_cast<std::ptrdiff_t>(I));
      if (StillFails(Candidate)) {
        Failing = std::move(Candidate);
        Smaller = true;
      }
    }
  }
  for (Operation &Op : Failing.Operations) {
    if (Op.What != Operation::Kind::WriteMsr || Op.Value == 0) continue;
    const uint64_t Value = Op.Value;
    Op.Value = 0;
    if (!StillFails(Failing)) Op.Value = Value;
  }
  return Failing;
}

std::string CachectlOperations(const romrunner::Scenario &Scenario) {
  std::string Options;
  for (const Operation &Op : Scenario.Operations) {
    if (!Options.empty()) Options += " ";
    switch (Op.What) {
      case Operation::Kind::Reset: Options += "--op reset"; break;
      case Operation::Kind::Set:
        Options += "--op set:" + Hex(Op.Base) + ":" + Hex(Op.Length) + ":" + std::to_string(Op.CacheType);
        break;
      case Operation::Kind::WriteMsr: Options += "--op msr:" + Hex(Op.Msr) + ":" + Hex(Op.Value); break;
    }
  }
  return Options;
}

}  // namespace diffrun
