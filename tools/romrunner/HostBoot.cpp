/*
 * Boots the scenario on the host the way the firmware image does: SEC's preparation decodes the
 * scenario, a three-file boot firmware volume is built in memory, and the PEI core walks and
 * dispatches it. The core gets each PEIM's entry point from EntryByName, which maps the file's
 * GUID to a linked host function instead of running the TE section. The other functions turn the
 * core's records into RunResult's form: statuses narrowed to IA-32 width, names as upper-case GUID
 * text and file problems as words.
 */
#include "HostBoot.h"

#include <algorithm>
#include <cstdio>

#include "CacheControlPpi.h"
#include "PeiCore.h"
#include "VolumeBuilder.h"

extern "C" EFI_STATUS EFIAPI CacheControlModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     CONST EFI_PEI_SERVICES **PeiServices);

namespace romrunner {
namespace {

// The platform driver's dependency expression requires CACHE_CONTROL_PPI, while the module's is
// TRUE, so the driver cannot run before that PPI is installed even though its file comes first.
volume_builder::Volume BootVolume() {
  using volume_builder::Depex;
  const std::vector<uint8_t> NoImage(64, 0xCC);  // the host enters PEIMs by name, not through it
  return volume_builder::BuildVolume({
      {scenario::kPeiCoreFileGuid, EFI_FV_FILETYPE_PEI_CORE, {{EFI_SECTION_TE, NoImage}}},
      {scenario::kPlatformDriverFileGuid, EFI_FV_FILETYPE_PEIM,
       {{EFI_SECTION_PEI_DEPEX, Depex().Push(CACHE_CONTROL_PPI_GUID).Bytes()}, {EFI_SECTION_TE, NoImage}}},
      {scenario::kCacheControlPeiFileGuid, EFI_FV_FILETYPE_PEIM,
       {{EFI_SECTION_PEI_DEPEX, Depex().Op(EFI_DEP_TRUE).Bytes()}, {EFI_SECTION_TE, NoImage}}},
  });
}

// Returns null for any other file, the PEI core file included.
EFI_PEIM_ENTRY_POINT2 EntryByName(VOID *, CONST EFI_FFS_FILE_HEADER *File, CONST UINT8 *, UINT32) {
  if (PeiSameGuid(&File->Name, &scenario::kCacheControlPeiFileGuid)) return CacheControlModuleEntry;
  if (PeiSameGuid(&File->Name, &scenario::kPlatformDriverFileGuid)) return ScenarioPlatformDriverEntry;
  return nullptr;
}

}  // namespace

bool RunScenarioBoot(const UINT8 *Scenario, UINT32 ScenarioSize, VOID *PeiMemory, UINTN PeiMemorySize, UINT32 Bist,
                     const scenario::SCENARIO_HOOKS *Hooks, scenario::SCENARIO_RUN *Run) {
  scenario::SCENARIO_SEC Sec;
  const bool Valid = scenario::ScenarioSecPrepare(&Sec, Scenario, ScenarioSize, Bist, Hooks);
  // When the scenario does not decode, nothing is dispatched, but Run still receives what SEC's
  // preparation recorded.
  if (Valid) {
    // Volume must outlive PeiCoreRun, since the hand-off points into its bytes.
    const volume_builder::Volume Volume = BootVolume();
    EFI_SEC_PEI_HAND_OFF HandOff{};
    HandOff.DataSize = sizeof HandOff;
    HandOff.BootFirmwareVolumeBase = const_cast<uint8_t *>(Volume.Bytes.data());
    HandOff.BootFirmwareVolumeSize = Volume.Bytes.size();
    // The whole region serves both as the temporary RAM and as the PEI core's temporary RAM.
    HandOff.TemporaryRamBase = HandOff.PeiTemporaryRamBase = PeiMemory;
    HandOff.TemporaryRamSize = HandOff.PeiTemporaryRamSize = PeiMemorySize;
    const PEI_ENTRY_RESOLVER Resolver = {nullptr, EntryByName};
    PeiCoreRun(&HandOff, Sec.Ppis, &Resolver);
  }
  *Run = Sec.Run;
  return Valid && Run->CoreFinished;
}

// The cast keeps the low 32 bits and drops the 64-bit error bit, which is then set again at bit
// 31: an error status of 0x8000000000000005 becomes 0x80000005, and success stays 0.
uint32_t Ia32Status(EFI_STATUS Status) {
  return static_cast<uint32_t>(Status) | (EFI_ERROR(Status) ? 0x80000000u : 0u);
}

std::string GuidText(const EFI_GUID &Guid) {
  // 36 characters of GUID text plus the terminating NUL.
  char Text[37];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// GuidText gives upper case, matching the upper-case names that the report parser and TakeDispatch
// store.
std::string BootFileLabel(const std::string &Name) {
  if (Name == GuidText(scenario::kCacheControlPeiFileGuid)) return "CacheControlPei";
  if (Name == GuidText(scenario::kPlatformDriverFileGuid)) return "platform driver";
  if (Name == GuidText(scenario::kPeiCoreFileGuid)) return "PEI core";
  return Name;
}

std::string FileProblemName(uint32_t Problem) {
  switch (Problem) {
    case PEI_FILE_HEADER_CHECKSUM: return "bad header checksum";
    case PEI_FILE_DATA_CHECKSUM: return "bad data checksum";
    case PEI_FILE_STATE: return "not a valid file (state)";
    case PEI_FILE_TRUNCATED: return "truncated: runs past the volume";
    case PEI_FILE_BAD_SECTIONS: return "malformed sections";
    case PEI_FILE_BAD_DEPEX: return "malformed dependency expression";
    case PEI_FILE_NO_IMAGE: return "no entry point that can run in place";
    case PEI_FILE_TOO_MANY: return "beyond the files the PEI core tracks";
  }
  return "problem " + std::to_string(Problem);
}

void TakeDispatch(const scenario::SCENARIO_RUN &Run, RunResult *Result) {
  // Each list is cut at kMaxReportedFiles even when the core counted more. Statuses go through
  // Ia32Status so that they compare with the image's report.
  for (UINT32 I = 0; I < std::min(Run.DispatchedCount, scenario::kMaxReportedFiles); ++I) {
    Result->Dispatched.push_back({GuidText(Run.Dispatched[I].Name), Ia32Status(Run.Dispatched[I].Status)});
  }
  for (UINT32 I = 0; I < std::min(Run.SkippedCount, scenario::kMaxReportedFiles); ++I) {
    Result->SkippedFiles.push_back({Run.Skipped[I].Offset, GuidText(Run.Skipped[I].Name), Run.Skipped[I].Problem});
  }
  for (UINT32 I = 0; I < std::min(Run.NotDispatchedCount, scenario::kMaxReportedFiles); ++I) {
    Result->NotDispatched.push_back(GuidText(Run.NotDispatched[I]));
  }
}

}  // namespace romrunner
