// Seeded random scenarios for the differential runs: an initial MTRR state written by the platform
// (some variable pairs valid, any default type, some fixed ranges set), then resets and requests,
// valid and invalid. Every initial value is one the processor accepts (no reserved bit, only the
// memory types UC WC WT WP WB, addresses below 2^PhysBits), so that the engines can differ only
// through the module or the engine; the requests may be anything.
#ifndef DIFFRUN_SCENARIO_GENERATOR_H_
#define DIFFRUN_SCENARIO_GENERATOR_H_

#include <cstdint>
#include <functional>
#include <string>

#include "RomRunner.h"

namespace diffrun {

// The scenario numbered Index of the run seeded with Seed, for a processor of PhysBits physical
// address bits; the same three always give the same one.
romrunner::Scenario GenerateScenario(uint64_t Seed, uint64_t Index, unsigned PhysBits = 36);

// The physical address width drawn for scenario Index of the run seeded with Seed: 32 to Widest
// bits, each as likely.
unsigned DrawPhysBits(uint64_t Seed, uint64_t Index, unsigned Widest = 52);

// A smaller scenario for which StillFails holds, found by dropping operations one at a time and
// zeroing the values the platform writes, for as long as the failure persists.
romrunner::Scenario ShrinkScenario(romrunner::Scenario Failing,
                                   const std::function<bool(const romrunner::Scenario &)> &StillFails);

// The cachectl options that make the scenario's operations (--op ...), for a reproducer.
std::string CachectlOperations(const romrunner::Scenario &Scenario);

}  // namespace diffrun

#endif  // DIFFRUN_SCENARIO_GENERATOR_H_
