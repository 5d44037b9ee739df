// One boot of the cache-control module, driven by a scenario: the part that the firmware image and
// the host simulator run alike. The boot is a PI one: SEC hands the PEI core a boot firmware volume
// and a PPI list; the core dispatches the volume's PEIMs by their dependency expressions: the
// module (no dependencies), then the platform driver (needs CACHE_CONTROL_PPI), which sets the
// boot mode, installs the Master Boot Mode PPI and makes the scenario's calls through the PPI.
//
// SEC's half (ScenarioSecPrepare) builds the PPI list: the SEC Platform Information PPI with the
// scenario's record (or the BIST result), SCENARIO_PPI (the scenario and where the platform driver
// leaves what it saw) and PEI_CORE_REPORT_PPI (what the core dispatched and skipped). Both halves
// only meet through those PPIs, since in the firmware they are separate images. The processor
// behind the module is whatever the build links: the real one in the ROM, the simulated one on the
// host.
#ifndef SCENARIO_BOOT_H_
#define SCENARIO_BOOT_H_

#include "EfiTypes.h"
#include "Hob.h"
#include "PeiCore.h"
#include "PeiServices.h"
#include "SecPlatformInformation.h"

namespace scenario {

// BE644001-E7D4-48B1-B096-8BA047BC7AE7: the self-test HOB, as a later phase looks it up.
inline constexpr EFI_GUID kSelfTestHobGuid = {
    0xBE644001, 0xE7D4, 0x48B1, {0xB0, 0x96, 0x8B, 0xA0, 0x47, 0xBC, 0x7A, 0xE7}};

// The files of the boot firmware volume, by name.
// 17952DA3-C1AA-46B4-BAFC-10B8F7B192B2: the module, CacheControlPei.ffs.
inline constexpr EFI_GUID kCacheControlPeiFileGuid = {
    0x17952DA3, 0xC1AA, 0x46B4, {0xBA, 0xFC, 0x10, 0xB8, 0xF7, 0xB1, 0x92, 0xB2}};
// 4D2E8B61-7A35-4C9F-B0D8-16E5F3A2C97B: the platform driver that makes the scenario's calls.
inline constexpr EFI_GUID kPlatformDriverFileGuid = {
    0x4D2E8B61, 0x7A35, 0x4C9F, {0xB0, 0xD8, 0x16, 0xE5, 0xF3, 0xA2, 0xC9, 0x7B}};
// E5B17C40-3F92-4A6D-9C18-7B0D2E6F5A83: our PEI core.
inline constexpr EFI_GUID kPeiCoreFileGuid = {
    0xE5B17C40, 0x3F92, 0x4A6D, {0x9C, 0x18, 0x7B, 0x0D, 0x2E, 0x6F, 0x5A, 0x83}};

// What the side running the scenario observes. Any hook may be null. EFIAPI: the platform driver
// calls them from its own image.
struct SCENARIO_HOOKS {
  VOID *Context;
  // Around each call into the module, for the firmware image to measure its stack.
  void(EFIAPI *BeforeCall)(VOID *Context);
  void(EFIAPI *AfterCall)(VOID *Context, UINT32 Index);
  // The status of call number Index (counted from 0 over reset and set operations).
  void(EFIAPI *CallDone)(VOID *Context, UINT32 Index, EFI_STATUS Status);
};

constexpr UINT32 kMaxReportedFiles = 8;

// Where the boot ended and what it left behind.
struct SCENARIO_RUN {
  bool ScenarioValid;           // false: nothing was run
  const char *ScenarioError;    // else why the scenario does not decode, at byte ScenarioErrorOffset
  UINT32 ScenarioErrorOffset;
  bool CoreFinished;            // the PEI core ran and returned
  EFI_STATUS VolumeStatus;      // the core's walk of the boot firmware volume
  EFI_STATUS EntryStatus;       // CacheControlModuleEntry; EFI_NOT_FOUND when the module did not run
  EFI_STATUS SecPpiStatus;      // the core installing SEC's PPIs (SEC Platform Information among them)
  EFI_STATUS BootModePpiStatus; // installing the Master Boot Mode PPI (the notification runs in it)
  EFI_STATUS LocateStatus;      // locating CACHE_CONTROL_PPI; no call is made unless it succeeds
  UINT32 CallsMade;
  const UINT8 *SelfTestData;    // the self-test HOB's data, or null when there is no such HOB
  UINT32 SelfTestSize;
  // The dispatch, as the core reports it (the counts may exceed what the arrays keep).
  UINT32 DispatchedCount;
  struct { EFI_GUID Name; EFI_STATUS Status; } Dispatched[kMaxReportedFiles];
  UINT32 SkippedCount;
  struct { UINT32 Offset; EFI_GUID Name; UINT32 Problem; } Skipped[kMaxReportedFiles];
  UINT32 NotDispatchedCount;
  EFI_GUID NotDispatched[kMaxReportedFiles];
};

// 2F8D6A13-5C47-4B90-A3E1-9D7C0B4E8F25: SEC's scenario, for the platform driver.
inline constexpr EFI_GUID kScenarioPpiGuid = {
    0x2F8D6A13, 0x5C47, 0x4B90, {0xA3, 0xE1, 0x9D, 0x7C, 0x0B, 0x4E, 0x8F, 0x25}};

struct SCENARIO_PPI {
  const UINT8 *Scenario;
  UINT32 ScenarioSize;
  SCENARIO_HOOKS Hooks;
  SCENARIO_RUN *Run;
};

// SEC's side of the boot: everything it hands over and gets back, in memory that outlives the
// PEI phase (the ROM keeps it in SEC's RAM).
struct SCENARIO_SEC {
  SEC_PLATFORM_INFORMATION_STAND_IN PlatformInformation;
  SCENARIO_PPI Scenario;
  PEI_CORE_REPORT_PPI Report;
  EFI_PEI_PPI_DESCRIPTOR Ppis[4];  // the list handed to the PEI core
  UINT32 Bist;
  SCENARIO_RUN Run;
};

// Prepares Sec for a boot of the scenario [Scenario, Scenario + ScenarioSize), with Bist as the
// record SEC hands over when the scenario gives none. False when the scenario does not decode
// (Sec->Run.ScenarioValid false); then nothing must be run.
bool ScenarioSecPrepare(SCENARIO_SEC *Sec, const UINT8 *Scenario, UINT32 ScenarioSize, UINT32 Bist,
                        const SCENARIO_HOOKS *Hooks);

}  // namespace scenario

// The platform driver PEIM's entry point: finds SCENARIO_PPI and makes the scenario's calls.
extern "C" EFI_STATUS EFIAPI ScenarioPlatformDriverEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                         CONST EFI_PEI_SERVICES **PeiServices);

#endif  // SCENARIO_BOOT_H_
