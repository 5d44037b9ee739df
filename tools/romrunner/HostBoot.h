// The firmware image's boot on the host: SEC's half of the scenario boot, a boot firmware volume
// like the image's (PEI core, platform driver and module files, in that order) and our PEI core
// dispatching it. PEIMs are reached through a table from file name to function, so that the walk,
// the dependency expressions and the rounds are the firmware's own code.
#ifndef HOST_BOOT_H_
#define HOST_BOOT_H_

#include "RomRunner.h"
#include "ScenarioBoot.h"

namespace romrunner {

// Runs the scenario [Scenario, Scenario + ScenarioSize). The PEI core gets the temporary RAM
// [PeiMemory, PeiMemory + PeiMemorySize); Bist is the record SEC hands over when the scenario
// gives none. Returns false when the scenario does not decode or the PEI core does not run.
bool RunScenarioBoot(const UINT8 *Scenario, UINT32 ScenarioSize, VOID *PeiMemory, UINTN PeiMemorySize, UINT32 Bist,
                     const scenario::SCENARIO_HOOKS *Hooks, scenario::SCENARIO_RUN *Run);

// The dispatch as Run records it, into Result.
void TakeDispatch(const scenario::SCENARIO_RUN &Run, RunResult *Result);

// A status as IA-32 firmware returns it. On a 64-bit host EFI_STATUS is 64 bits wide with the
// error bit at the top; the report of the firmware image has it at bit 31.
uint32_t Ia32Status(EFI_STATUS Status);

// A GUID in registry format, upper case: 17952DA3-C1AA-46B4-BAFC-10B8F7B192B2.
std::string GuidText(const EFI_GUID &Guid);

}  // namespace romrunner

#endif  // HOST_BOOT_H_
