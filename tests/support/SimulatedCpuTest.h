// Test support over the simulated processor: a fixture that owns a processor in its reset state
// and fails the test on any access a real processor would fault, and trace helpers.
#ifndef SIMULATED_CPU_TEST_H_
#define SIMULATED_CPU_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "SimulatedCpu.h"

using Trace = std::vector<sim::CpuEvent>;

// The eleven fixed-range MTRRs in address order, written out here rather than taken from the
// module's table, so that tests do not share a fault with the code they check.
constexpr uint32_t kFixedRangeMsrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

// Concatenates trace pieces, so expected traces read in the order the module runs.
inline Trace Concat(std::initializer_list<Trace> Pieces) {
  Trace All;
  for (const Trace &Piece : Pieces) All.insert(All.end(), Piece.begin(), Piece.end());
  return All;
}

// The events of BeginMtrrChange on a processor whose IA32_MTRR_DEF_TYPE is DefType and whose
// CR0 is Cr0 (a flush and a CR0 write only when caching was on).
inline Trace BeginMtrrChangeEvents(uint64_t DefType, uint64_t Cr0) {
  constexpr uint64_t CdNw = 0x60000000;
  Trace Events{sim::Rdmsr(0x2FF, DefType), sim::ReadCr0(Cr0)};
  if ((Cr0 & CdNw) != CdNw) {
    Events.push_back(sim::Wbinvd());
    Events.push_back(sim::WriteCr0(Cr0 | CdNw));
  }
  Events.push_back(sim::Wrmsr(0x2FF, DefType & ~0xC00ull));
  return Events;
}

// The events of EndMtrrChange: DefTypeInside is IA32_MTRR_DEF_TYPE as the bracket left it, Cr0
// is CR0 inside the bracket (CD and NW set).
inline Trace EndMtrrChangeEvents(uint64_t DefTypeInside, uint64_t Cr0) {
  return {sim::Rdmsr(0x2FF, DefTypeInside), sim::Wrmsr(0x2FF, DefTypeInside | 0xC00), sim::Wbinvd(),
          sim::ReadCr0(Cr0), sim::WriteCr0(Cr0 & ~0x60000000ull)};
}

// Compares traces event by event and, on a difference, prints both in full with the first
// differing event marked.
inline ::testing::AssertionResult TracesMatch(const Trace &Actual, const Trace &Expected) {
  if (Actual == Expected) return ::testing::AssertionSuccess();
  size_t First = 0;
  while (First < Actual.size() && First < Expected.size() && Actual[First] == Expected[First]) ++First;
  std::ostringstream Out;
  Out << "traces differ at event " << First << "\n";
  const size_t Rows = std::max(Actual.size(), Expected.size());
  for (size_t I = 0; I < Rows; ++I) {
    Out << (I == First ? "> " : "  ") << I << ": expected "
        << (I < Expected.size() ? sim::ToString(Expected[I]) : std::string("(nothing)")) << "   got "
        << (I < Actual.size() ? sim::ToString(Actual[I]) : std::string("(nothing)")) << "\n";
  }
  return ::testing::AssertionFailure() << Out.str();
}

// Fails the test once for each access Cpu faulted on, as a real processor would have.
inline void ExpectNoFaults(const sim::SimulatedCpu &Cpu) {
  for (const std::string &Fault : Cpu.Faults()) ADD_FAILURE() << "processor fault: " << Fault;
}

// A fixture with a simulated processor in its reset state. Any access that a real processor
// would fault fails the test.
class SimulatedCpuTest : public ::testing::Test {
 protected:
  void TearDown() override { ExpectNoFaults(Cpu); }

  sim::SimulatedCpu Cpu;
};

#endif  // SIMULATED_CPU_TEST_H_
