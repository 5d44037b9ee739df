// One boot of the cache-control module, driven by a scenario: the part that the firmware image and
// the host simulator run alike. It starts the PEI Foundation, dispatches the module, hands over
// the self-test record through the SEC Platform Information PPI, installs the Master Boot Mode PPI
// and then, as a platform driver would, locates CACHE_CONTROL_PPI and makes the scenario's calls.
// The processor behind the module is whatever the build links: the real one in the ROM, the
// simulated one on the host.
#ifndef SCENARIO_BOOT_H_
#define SCENARIO_BOOT_H_

#include "EfiTypes.h"
#include "Hob.h"
#include "PeiServices.h"

namespace scenario {

// BE644001-E7D4-48B1-B096-8BA047BC7AE7: the self-test HOB, as a later phase looks it up.
inline constexpr EFI_GUID kSelfTestHobGuid = {
    0xBE644001, 0xE7D4, 0x48B1, {0xB0, 0x96, 0x8B, 0xA0, 0x47, 0xBC, 0x7A, 0xE7}};

// What the side running the scenario observes. Any hook may be null.
struct SCENARIO_HOOKS {
  VOID *Context;
  // Around each call into the module, for the firmware image to measure its stack.
  void (*BeforeCall)(VOID *Context);
  void (*AfterCall)(VOID *Context, UINT32 Index);
  // The status of call number Index (counted from 0 over reset and set operations).
  void (*CallDone)(VOID *Context, UINT32 Index, EFI_STATUS Status);
};

// Where the boot ended and what it left behind.
struct SCENARIO_RUN {
  bool ScenarioValid;           // false: nothing was run
  EFI_STATUS EntryStatus;       // CacheControlModuleEntry
  EFI_STATUS SecPpiStatus;      // installing the SEC Platform Information stand-in
  EFI_STATUS BootModePpiStatus; // installing the Master Boot Mode PPI (the notification runs in it)
  EFI_STATUS LocateStatus;      // locating CACHE_CONTROL_PPI; no call is made unless it succeeds
  UINT32 CallsMade;
  const UINT8 *SelfTestData;    // the self-test HOB's data, or null when there is no such HOB
  UINT32 SelfTestSize;
};

// Runs the scenario [Scenario, Scenario + ScenarioSize). The Foundation gets the region
// [PeiMemory, PeiMemory + PeiMemorySize); Bist is the record SEC hands over when the scenario
// gives none. Returns false when the scenario does not decode or the Foundation cannot start.
bool RunScenarioBoot(const UINT8 *Scenario, UINT32 ScenarioSize, VOID *PeiMemory, UINTN PeiMemorySize, UINT32 Bist,
                     const SCENARIO_HOOKS *Hooks, SCENARIO_RUN *Run);

}  // namespace scenario

#endif  // SCENARIO_BOOT_H_
