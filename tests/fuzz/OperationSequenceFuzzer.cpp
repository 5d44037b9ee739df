// Operation sequences on the simulated processor: on a processor of any model (address width 32
// to 52 bits or none reported, 0 to 40 pairs, with or without fixed ranges and WC), from any state
// it can hold (variable pairs, default type, fixed ranges, CR0, the no-eviction and misc-enable
// registers, the CPUID signature), a run of ResetMemoryCacheTypes and SetMemoryCacheType calls, with the register rules
// checked after every call. A breach prints the starting state, the calls and the rule broken,
// then aborts, so that libFuzzer keeps the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "MtrrTestSupport.h"
#include "RequestOracle.h"

namespace {

constexpr uint32_t kDefType = 0x2FF;
constexpr uint32_t kNoEvict = 0x2E0;
constexpr uint32_t kMiscEnable = 0x1A0;
constexpr MEMORY_CACHE_TYPE kTypes[] = {0, 1, 4, 5, 6};

// The processor of the run: its address field (bits 12 to W - 1), the end of what requests may
// name (2^min(W, 44)), and its model. Set once per input, before anything reads them.
uint64_t kAddressBits = 0;
uint64_t kLimit = 0;
sim::CpuModel kModel;

sim::CpuModel DrawModel(FuzzedDataProvider &In) {
  sim::CpuModel Model;
  if (In.ConsumeBool()) return Model;  // the 36-bit, eight-pair processor
  Model.PhysBits = In.ConsumeIntegralInRange(32u, 52u);
  if (In.ConsumeIntegralInRange(0, 7) == 0) {
    Model.PhysBits = 36;
    Model.MaxExtendedLeaf = 0x80000004;  // no width reported: 36
  }
  Model.VariablePairs = In.ConsumeIntegralInRange(0u, sim::kMaxVariablePairs);
  Model.FixedRanges = In.ConsumeIntegralInRange(0, 7) != 0;
  Model.WriteCombining = In.ConsumeIntegralInRange(0, 7) != 0;
  return Model;
}

void UseModel(const sim::CpuModel &Model) {
  kModel = Model;
  kAddressBits = ((1ull << Model.PhysBits) - 1) & ~0xFFFull;
  kLimit = 1ull << std::min(Model.PhysBits, 44u);
}

uint32_t PairsEnd() { return 0x200 + 2 * kModel.VariablePairs; }
constexpr size_t kMaxCalls = 24;

struct Call {
  bool Reset;
  uint64_t Base, Length;
  MEMORY_CACHE_TYPE Type;
  EFI_STATUS Status;
};

// What a breach report needs: the state the run started from and the calls made so far.
struct Run {
  std::vector<std::pair<uint32_t, uint64_t>> Start;
  uint64_t StartCr0 = 0;
  uint32_t Signature = 0;
  std::vector<Call> Calls;
};

[[noreturn]] void Breach(const Run &R, const std::string &Rule) {
  std::fprintf(stderr, "BREACH: %s\nprocessor: %u address bits%s, %u pairs%s%s\n", Rule.c_str(), kModel.PhysBits,
               kModel.MaxExtendedLeaf < 0x80000008 ? " (not reported)" : "", kModel.VariablePairs,
               kModel.FixedRanges ? "" : ", no fixed ranges", kModel.WriteCombining ? "" : ", no WC");
  std::fprintf(stderr, "starting state: CR0 0x%" PRIx64 ", CPUID signature 0x%x\n", R.StartCr0, R.Signature);
  for (const auto &[Msr, Value] : R.Start) std::fprintf(stderr, "  MSR 0x%x = 0x%" PRIx64 "\n", Msr, Value);
  for (const Call &C : R.Calls) {
    if (C.Reset) {
      std::fprintf(stderr, "ResetMemoryCacheTypes -> 0x%" PRIx64 "\n", static_cast<uint64_t>(C.Status));
    } else {
      std::fprintf(stderr, "SetMemoryCacheType(0x%" PRIx64 ", 0x%" PRIx64 ", %d) -> 0x%" PRIx64 "\n", C.Base,
                   C.Length, C.Type, static_cast<uint64_t>(C.Status));
    }
  }
  std::abort();
}

MEMORY_CACHE_TYPE PickType(FuzzedDataProvider &In) { return In.PickValueInArray(kTypes); }

// A type the processor can hold in its registers: WC only where it has WC.
MEMORY_CACHE_TYPE PickHeldType(FuzzedDataProvider &In) {
  const MEMORY_CACHE_TYPE Type = PickType(In);
  return Type == 1 && !kModel.WriteCombining ? 0 : Type;
}

// Eight fields of memory types, as a fixed-range register holds them.
uint64_t FixedRangeValue(FuzzedDataProvider &In) {
  uint64_t Value = 0;
  for (int Field = 0; Field < 8; ++Field) Value |= static_cast<uint64_t>(PickHeldType(In)) << (8 * Field);
  return Value;
}

// A pair as anyone may have left it: contiguous or holed mask, aligned or not, valid or not.
void SetPair(FuzzedDataProvider &In, sim::SimulatedCpu &Cpu, uint32_t PhysBase) {
  const bool Contiguous = In.ConsumeIntegralInRange(0, 3) != 0;
  const unsigned SizeBits = In.ConsumeIntegralInRange(12u, kModel.PhysBits);
  const uint64_t Mask = Contiguous ? ~((1ull << SizeBits) - 1) & kAddressBits : In.ConsumeIntegral<uint64_t>() & kAddressBits;
  uint64_t Base = In.ConsumeIntegral<uint64_t>() & kAddressBits;
  if (In.ConsumeBool()) Base &= Mask;
  Cpu.SetMsr(PhysBase, Base | static_cast<uint64_t>(PickHeldType(In)));
  Cpu.SetMsr(PhysBase + 1, Mask | (In.ConsumeBool() ? 0x800 : 0));
}

void SetStartingState(FuzzedDataProvider &In, sim::SimulatedCpu &Cpu, Run &R) {
  for (uint32_t Pair = 0x200; Pair < PairsEnd(); Pair += 2) SetPair(In, Cpu, Pair);
  Cpu.SetMsr(kDefType, static_cast<uint64_t>(PickHeldType(In)) | (In.ConsumeIntegral<uint64_t>() & 0xC00));
  if (kModel.FixedRanges) {
    for (uint32_t Msr : kFixedRangeMsrs) Cpu.SetMsr(Msr, FixedRangeValue(In));
  }
  Cpu.SetMsr(kNoEvict, In.ConsumeIntegral<uint64_t>());
  Cpu.SetMsr(kMiscEnable, In.ConsumeIntegral<uint64_t>());
  // Any CR0 but NW without CD, which a processor refuses.
  constexpr uint64_t CachingBits[] = {0, kCdNw, 1u << 30};
  Cpu.SetCr0((In.ConsumeIntegral<uint32_t>() & ~kCdNw) | In.PickValueInArray(CachingBits));
  Cpu.SetCpuidSignature(In.ConsumeBool() ? sim::kFamily0FSignature : In.ConsumeIntegral<uint32_t>());
  for (uint32_t Msr : Cpu.WritableMsrs()) R.Start.emplace_back(Msr, Cpu.Msr(Msr));
  R.StartCr0 = Cpu.Cr0();
  R.Signature = Cpu.CpuidSignature();
}

// An address or a length: raw, whole pages, a small multiple of a power of two, or a value on
// an edge the module cares about.
uint64_t Number(FuzzedDataProvider &In) {
  const uint64_t Edges[] = {0,           0x1000,      0x80000,     0xA0000,          0xC0000,    0xF0000,
                            0xFF000,     0x100000,    0x40000000,  0xC0000000,       1ull << 32, 3ull << 32,
                            1ull << 35,  kLimit - 0x1000, kLimit, kLimit + 0x100000, 1ull << 36, 1ull << 44,
                            0x8000000000000000ull};
  switch (In.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return In.ConsumeIntegral<uint64_t>();
    case 1:
      return In.ConsumeIntegral<uint64_t>() & kAddressBits;
    case 2:
      return In.ConsumeIntegralInRange<uint64_t>(0, 15) << In.ConsumeIntegralInRange(12u, kModel.PhysBits - 1);
    case 3:
      return In.ConsumeIntegralInRange<uint64_t>(0, 256) << 12;  // the first MiB, page by page
    default:
      return In.PickValueInArray(Edges);
  }
}

// A request: new numbers, the range of a pair (an exact match when its mask is contiguous), or an
// earlier request again (to reuse, reprogram or clear what it set).
void ChooseRange(FuzzedDataProvider &In, const sim::SimulatedCpu &Cpu, const Run &R, Call &C) {
  switch (In.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      if (kModel.VariablePairs == 0) break;
      const uint32_t Pair = 0x200 + 2 * In.ConsumeIntegralInRange(0u, kModel.VariablePairs - 1);
      C.Base = Cpu.Msr(Pair) & kAddressBits;
      C.Length = (~Cpu.Msr(Pair + 1) & kAddressBits) + 0x1000;
      return;
    }
    case 1:
      if (!R.Calls.empty()) {
        const Call &Earlier = R.Calls[In.ConsumeIntegralInRange<size_t>(0, R.Calls.size() - 1)];
        C.Base = Earlier.Base;
        C.Length = Earlier.Length;
        return;
      }
      [[fallthrough]];
    default:
      break;
  }
  C.Base = Number(In);
  C.Length = Number(In);
}

bool IsMemoryType(MEMORY_CACHE_TYPE Type) {
  for (MEMORY_CACHE_TYPE Valid : kTypes) {
    if (Type == Valid) return true;
  }
  return false;
}

bool ArgumentsValid(const Call &C) {
  return ((C.Base | C.Length) & 0xFFF) == 0 && C.Base < kLimit && C.Length < kLimit && IsMemoryType(C.Type);
}

// Whether the processor saw nothing but the width's CPUID reads.
bool OnlyWidthReads(const Trace &Events) {
  for (const sim::CpuEvent &Event : Events) {
    if (Event.Op != sim::CpuOp::Cpuid) return false;
  }
  return true;
}

bool Touches(const Trace &Events, sim::CpuOp Op) {
  for (const sim::CpuEvent &Event : Events) {
    if (Event.Op == Op) return true;
  }
  return false;
}

bool OpensBracket(const Trace &Events) {
  for (const sim::CpuEvent &Event : Events) {
    if (Event.Op == sim::CpuOp::WriteMsr && Event.Index == kDefType && (Event.Value & 0xC00) == 0) return true;
  }
  return false;
}

// The PhysBase MSRs of the pairs a trace wrote.
std::set<uint32_t> PairsWritten(const Trace &Events) {
  std::set<uint32_t> Pairs;
  for (const sim::CpuEvent &Event : RangeWrites(Events)) {
    if (IsVariableMsr(Event.Index)) Pairs.insert(Event.Index & ~1u);
  }
  return Pairs;
}

bool WroteFixedRange(const Trace &Events) {
  for (const sim::CpuEvent &Event : RangeWrites(Events)) {
    if (IsFixedMsr(Event.Index)) return true;
  }
  return false;
}

// Whether a valid pair's mask (bits 12-35) is not one run of ones from bit 35 down.
bool HasHoledMask(const mtrrmap::MtrrState &State) {
  for (size_t Pair = 0; Pair < State.PhysMask.size(); ++Pair) {
    const uint64_t Low = ~State.PhysMask[Pair] & kAddressBits;  // the bits the mask leaves free
    if ((State.PhysMask[Pair] & 0x800) != 0 && (Low & (Low + 0x1000)) != 0) return true;
  }
  return false;
}

// The rules of one SetMemoryCacheType call, from the MTRRs before and after it.
void CheckSet(const Run &R, const Call &C, const sim::SimulatedCpu &Cpu, const mtrrmap::MtrrState &Before,
              const mtrrmap::MtrrState &After) {
  // The decoder's view: the request got what the rules promise, or was refused untouched. A
  // valid mask with holes governs up to 2^24 blocks, which the decoder's map lists one by one:
  // those states get the register checks only.
  if (!HasHoledMask(Before)) {
    const oracle::Verdict Verdict = oracle::JudgeRequest(Before, {C.Base, C.Length, C.Type}, C.Status, After);
    if (!Verdict.Allowed()) Breach(R, Verdict.Outcome + ": " + Verdict.Fault);
  }
  const Trace &Events = Cpu.Trace();
  const EFI_STATUS S = C.Status;
  if (!ArgumentsValid(C)) {
    if (S != EFI_INVALID_PARAMETER || !OnlyWidthReads(Events)) Breach(R, "a bad argument is not refused untouched");
    return;
  }
  if (C.Length == 0) {
    if (S != EFI_SUCCESS || !OnlyWidthReads(Events)) Breach(R, "an empty range is not a success without access");
    return;
  }
  const bool Fixed = C.Base + C.Length <= 0x100000;
  const bool Unsupported = (Fixed && !kModel.FixedRanges) || (C.Type == 1 && !kModel.WriteCombining);
  if (Unsupported != (S == EFI_UNSUPPORTED)) Breach(R, "EFI_UNSUPPORTED where the processor lacks nothing, or not where it does");
  const bool Allowed = S == EFI_SUCCESS || S == EFI_INVALID_PARAMETER || S == EFI_UNSUPPORTED ||
                       (Fixed ? S == EFI_DEVICE_ERROR : S == EFI_LOAD_ERROR || S == EFI_ACCESS_DENIED);
  if (!Allowed) Breach(R, "a status this path may not return");
  if (EFI_ERROR(S) && S != EFI_DEVICE_ERROR &&
      (Touches(Events, sim::CpuOp::WriteMsr) || Touches(Events, sim::CpuOp::WriteCr0) ||
       Touches(Events, sim::CpuOp::Wbinvd))) {
    Breach(R, "a refused request wrote to the processor");
  }
  const std::set<uint32_t> Pairs = PairsWritten(Events);
  if (Fixed && !Pairs.empty()) Breach(R, "the fixed path wrote a variable pair");
  if (!Fixed && WroteFixedRange(Events)) Breach(R, "the variable path wrote a fixed-range register");
  // A valid pair is written only as the exact match of the request, and then alone.
  const uint64_t MaskBits = ~(C.Length - 1) & kAddressBits;
  for (uint32_t Pair : Pairs) {
    const uint64_t PhysBase = Before.PhysBase[(Pair - 0x200) / 2];
    const uint64_t PhysMask = Before.PhysMask[(Pair - 0x200) / 2];
    if ((PhysMask & 0x800) == 0) continue;
    const bool Exact = (PhysBase & kAddressBits) == C.Base && (PhysMask & kAddressBits) == MaskBits;
    if (!Exact || Pairs.size() != 1) Breach(R, "a valid pair was overwritten by a layout");
  }
}

void CheckReset(const Run &R, const sim::SimulatedCpu &Cpu, uint64_t NoEvictBefore, uint64_t MiscBefore) {
  if (R.Calls.back().Status != EFI_SUCCESS) Breach(R, "ResetMemoryCacheTypes did not succeed");
  for (uint32_t Msr = 0x200; Msr < PairsEnd(); ++Msr) {
    if (Cpu.Msr(Msr) != 0) Breach(R, "a variable register survived the reset");
  }
  for (uint32_t Msr : kFixedRangeMsrs) {
    if (kModel.FixedRanges && Cpu.Msr(Msr) != 0) Breach(R, "a fixed-range register survived the reset");
  }
  if (Cpu.Msr(kNoEvict) != (NoEvictBefore & ~3ull)) Breach(R, "no-eviction mode not left, or other bits changed");
  const bool Family0F = (Cpu.CpuidSignature() & 0xF00) == 0xF00;
  if (Cpu.Msr(kMiscEnable) != (MiscBefore | (Family0F ? 1 : 0))) Breach(R, "fast strings wrong for the family");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  UseModel(DrawModel(In));
  sim::SimulatedCpu Cpu(kModel);
  Run R;
  SetStartingState(In, Cpu, R);
  mtrrmap::MtrrState Before = StateOf(Cpu);
  while (In.remaining_bytes() != 0 && R.Calls.size() < kMaxCalls) {
    const uint64_t NoEvictBefore = Cpu.Msr(kNoEvict);
    const uint64_t MiscBefore = Cpu.Msr(kMiscEnable);
    Call C{In.ConsumeIntegralInRange(0, 7) == 0, 0, 0, 0, 0};
    if (!C.Reset) {
      ChooseRange(In, Cpu, R, C);
      C.Type = In.ConsumeIntegralInRange(0, 7) == 0 ? In.ConsumeIntegral<int32_t>() : PickType(In);
    }
    Cpu.ClearTrace();
    C.Status = C.Reset ? ResetMemoryCacheTypes(nullptr, nullptr)
                       : SetMemoryCacheType(nullptr, nullptr, C.Base, C.Length, C.Type);
    R.Calls.push_back(C);

    if (!Cpu.Faults().empty()) Breach(R, "processor fault: " + Cpu.Faults().front());
    const Trace &Events = Cpu.Trace();
    const bool Opened = OpensBracket(Events);
    const ::testing::AssertionResult Protocol =
        C.Reset ? FollowsChangeProtocol(Events, Cpu.Cr0(), {kNoEvict, kMiscEnable})
                : FollowsChangeProtocol(Events, Opened ? Cpu.Cr0() : 0);
    if (!Protocol) Breach(R, std::string("change protocol: ") + Protocol.message());
    if (C.Reset && !Opened) Breach(R, "the reset wrote outside a bracket");
    // A bracket leaves the ranges on; the default type is nobody's to change.
    const mtrrmap::MtrrState After = StateOf(Cpu);
    if ((After.DefType & 0xFF) != (Before.DefType & 0xFF)) Breach(R, "the default type changed");
    if (Opened && (After.DefType & 0xC00) != 0xC00) Breach(R, "MTRRs or fixed ranges left off after a bracket");
    if (C.Reset) {
      CheckReset(R, Cpu, NoEvictBefore, MiscBefore);
    } else {
      CheckSet(R, C, Cpu, Before, After);
    }
    Before = After;
  }
  return 0;
}
