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
#include "ScenarioPpi.h"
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

using ::SCENARIO_HOOKS;
using ::SCENARIO_PPI;
using ::SCENARIO_RUN;
constexpr UINT32 kMaxReportedFiles = SCENARIO_MAX_REPORTED_FILES;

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
