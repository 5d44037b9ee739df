// Shared pieces of the MTRR programming tests: a reset processor, the processor's MTRR state for
// the decoder, and the trace checks that every programming request must pass.
#ifndef MTRR_TEST_SUPPORT_H_
#define MTRR_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <sstream>

#include "CacheControlPpi.h"
#include "MtrrMap.h"
#include "SimulatedCpuTest.h"

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

constexpr uint64_t kCdNw = 0x60000000;

// Puts Cpu in the state a reset leaves (every range clear, E and FE set, caching on) with the
// given default type, and forgets the trace.
inline void ResetProcessor(sim::SimulatedCpu &Cpu, uint64_t DefaultType) {
  Cpu.SetMsr(0x2FF, DefaultType);
  ResetMemoryCacheTypes(nullptr, nullptr);
  Cpu.ClearTrace();
}

// The MTRR state of Cpu as the decoder reads it: its width, IA32_MTRRCAP, and the pairs and fixed
// ranges its model has (absent fixed ranges read as 0).
inline mtrrmap::MtrrState StateOf(const sim::SimulatedCpu &Cpu) {
  const sim::CpuModel &Model = Cpu.Model();
  mtrrmap::MtrrState State;
  State.AddressBits = Model.PhysBits;
  State.Cap = Cpu.Msr(0xFE);
  State.DefType = Cpu.Msr(0x2FF);
  if (Model.FixedRanges) {
    for (size_t I = 0; I < State.Fixed.size(); ++I) State.Fixed[I] = Cpu.Msr(kFixedRangeMsrs[I]);
  }
  State.PhysBase.assign(Model.VariablePairs, 0);
  State.PhysMask.assign(Model.VariablePairs, 0);
  for (uint32_t Pair = 0; Pair < Model.VariablePairs; ++Pair) {
    State.PhysBase[Pair] = Cpu.Msr(0x200 + 2 * Pair);
    State.PhysMask[Pair] = Cpu.Msr(0x201 + 2 * Pair);
  }
  State.Cr0 = Cpu.Cr0();
  return State;
}

// The reads every SetMemoryCacheType call that passes the argument checks makes first, on the
// default processor (CPUID reports 36 bits), and, for a non-empty request, IA32_MTRRCAP.
inline Trace WidthReads() { return {sim::Cpuid(0x80000000, 0x80000008), sim::Cpuid(0x80000008, 0x3024)}; }
inline Trace CapabilityReads(uint64_t Cap = 0x508) { return {sim::Rdmsr(0xFE, Cap)}; }

// The writes to range registers (everything but IA32_MTRR_DEF_TYPE), in order.
inline Trace RangeWrites(const Trace &Events) {
  Trace Writes;
  for (const sim::CpuEvent &Event : Events) {
    if (Event.Op == sim::CpuOp::WriteMsr && Event.Index != 0x2FF) Writes.push_back(Event);
  }
  return Writes;
}

// Any pair a processor can have: up to 40, below the fixed-range MSRs.
inline bool IsVariableMsr(uint32_t Msr) { return Msr >= 0x200 && Msr < 0x250; }
inline bool IsFixedMsr(uint32_t Msr) {
  return Msr == 0x250 || Msr == 0x258 || Msr == 0x259 || (Msr >= 0x268 && Msr <= 0x26F);
}

// The rules every SetMemoryCacheType trace follows: only MTRRs and CR0 are written; every range
// write happens inside a bracket (E and FE cleared, CD and NW set) except the two writes that
// clear an exactly matching pair (0 to PhysMask, then 0 to the PhysBase before it: the other way
// round the pair would govern a moment as UC at 0); brackets do not nest and every one is closed;
// caching is on at the end. AlsoWritable names registers other than the MTRRs that the call may
// write (ResetMemoryCacheTypes: 0x2E0 and IA32_MISC_ENABLE).
inline ::testing::AssertionResult FollowsChangeProtocol(const Trace &Events, uint64_t FinalCr0,
                                                        std::initializer_list<uint32_t> AlsoWritable = {}) {
  bool Inside = false;
  uint64_t Cr0 = ~0ull;  // unknown until read
  for (size_t I = 0; I < Events.size(); ++I) {
    const sim::CpuEvent &Event = Events[I];
    auto Fail = [&](const char *Why) {
      return ::testing::AssertionFailure() << Why << " at event " << I << ": " << sim::ToString(Event);
    };
    if (Event.Op == sim::CpuOp::ReadCr0 || Event.Op == sim::CpuOp::WriteCr0) Cr0 = Event.Value;
    if (Event.Op != sim::CpuOp::WriteMsr) continue;
    if (Event.Index == 0x2FF) {
      const bool Opens = (Event.Value & 0xC00) == 0;
      if (Opens == Inside) return Fail(Inside ? "bracket opened twice" : "bracket closed without opening");
      if (Opens && (Cr0 & kCdNw) != kCdNw) return Fail("ranges switched off while caching is on");
      Inside = Opens;
      continue;
    }
    if (std::find(AlsoWritable.begin(), AlsoWritable.end(), Event.Index) != AlsoWritable.end()) continue;
    if (!IsVariableMsr(Event.Index) && !IsFixedMsr(Event.Index)) return Fail("write to a register other than an MTRR");
    if (Inside) continue;
    const bool ClearsMask = IsVariableMsr(Event.Index) && (Event.Index & 1) == 1 && Event.Value == 0;
    if (ClearsMask && I + 1 < Events.size() && Events[I + 1] == sim::Wrmsr(Event.Index - 1, 0)) {
      ++I;  // the exact-match clear: PhysMask, then PhysBase
      continue;
    }
    return Fail("range write outside a bracket");
  }
  if (Inside) return ::testing::AssertionFailure() << "a bracket is still open at the end";
  if ((FinalCr0 & kCdNw) != 0) return ::testing::AssertionFailure() << "caching left off";
  return ::testing::AssertionSuccess();
}

// One change-protocol bracket around Writes on a processor with caching on (CR0 0x10) and
// IA32_MTRR_DEF_TYPE DefType (E and FE set).
inline Trace Bracket(uint64_t DefType, const Trace &Writes) {
  return Concat({BeginMtrrChangeEvents(DefType, 0x10), Writes, EndMtrrChangeEvents(DefType & ~0xC00ull, 0x60000010)});
}

#endif  // MTRR_TEST_SUPPORT_H_
