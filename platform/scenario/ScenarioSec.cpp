// SEC's half of a scenario boot: the PPI list for the PEI core and what comes back through it.
#include "ScenarioBoot.h"
#include "Scenario.h"

namespace scenario {
namespace {

// Context in each report callback is the SCENARIO_SEC that ScenarioSecPrepare stored in the report
// PPI.
SCENARIO_SEC *SecOf(VOID *Context) { return static_cast<SCENARIO_SEC *>(Context); }

// The first self-test HOB in the Foundation's list, as a later phase would find it.
void FindSelfTestHob(CONST EFI_PEI_SERVICES **PeiServices, SCENARIO_RUN *Run) {
  VOID *List = nullptr;
  // Without a list, Run keeps a null SelfTestData and a size of 0.
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &List)) || List == nullptr) return;
  const UINT8 *Hob = static_cast<const UINT8 *>(List);
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    // A length below the header size would stall the walk, so it ends the walk.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        PeiSameGuid(&reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, &kSelfTestHobGuid)) {
      Run->SelfTestData = Hob + sizeof(EFI_HOB_GUID_TYPE);
      // The data size is the HOB length minus the GUID HOB header.
      Run->SelfTestSize = Header->HobLength - static_cast<UINT32>(sizeof(EFI_HOB_GUID_TYPE));
      return;
    }
    Hob += Header->HobLength;
  }
}

VOID EFIAPI FileSkipped(VOID *Context, UINT32 Offset, CONST EFI_GUID *Name, UINT32 Problem) {
  SCENARIO_RUN &Run = SecOf(Context)->Run;
  // Entries past kMaxReportedFiles (8) are dropped, but the count keeps rising: a ninth skip
  // leaves SkippedCount 9 with eight entries stored.
  if (Run.SkippedCount < kMaxReportedFiles) Run.Skipped[Run.SkippedCount] = {Offset, *Name, Problem};
  ++Run.SkippedCount;
}

VOID EFIAPI PeimDispatched(VOID *Context, CONST EFI_GUID *Name, EFI_STATUS Status) {
  SCENARIO_RUN &Run = SecOf(Context)->Run;
  if (Run.DispatchedCount < kMaxReportedFiles) Run.Dispatched[Run.DispatchedCount] = {*Name, Status};
  ++Run.DispatchedCount;
  // The module's own status is also kept apart as EntryStatus, which otherwise stays
  // EFI_NOT_FOUND.
  if (PeiSameGuid(Name, &kCacheControlPeiFileGuid)) Run.EntryStatus = Status;
}

VOID EFIAPI PeimNotDispatched(VOID *Context, CONST EFI_GUID *Name) {
  SCENARIO_RUN &Run = SecOf(Context)->Run;
  // Capped like the other lists, while the count still records every file.
  if (Run.NotDispatchedCount < kMaxReportedFiles) Run.NotDispatched[Run.NotDispatchedCount] = *Name;
  ++Run.NotDispatchedCount;
}

// Receives the core's status for installing the PPI list SEC handed over.
VOID EFIAPI Started(VOID *Context, EFI_STATUS Status) { SecOf(Context)->Run.SecPpiStatus = Status; }

// Runs when the core returns, and reads the HOB list through the services passed in.
VOID EFIAPI Finished(VOID *Context, CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS VolumeStatus) {
  SCENARIO_RUN &Run = SecOf(Context)->Run;
  Run.CoreFinished = true;
  Run.VolumeStatus = VolumeStatus;
  FindSelfTestHob(PeiServices, &Run);
}

// Last sets the flag that ends the PPI list; every other entry leaves it clear.
EFI_PEI_PPI_DESCRIPTOR Descriptor(const EFI_GUID &Guid, VOID *Ppi, bool Last) {
  // The descriptor's Guid field is not const in PI; the Foundation only reads through it.
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | (Last ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0u),
          const_cast<EFI_GUID *>(&Guid), Ppi};
}

}  // namespace

bool ScenarioSecPrepare(SCENARIO_SEC *Sec, const UINT8 *Scenario, UINT32 ScenarioSize, UINT32 Bist,
                        const SCENARIO_HOOKS *Hooks) {
  // Statuses start as EFI_NOT_FOUND, so a step the boot never reaches is told apart from one that
  // returned EFI_SUCCESS.
  Sec->Run = SCENARIO_RUN{};
  Sec->Run.EntryStatus = EFI_NOT_FOUND;
  Sec->Run.SecPpiStatus = EFI_NOT_FOUND;
  Sec->Run.BootModePpiStatus = EFI_NOT_FOUND;
  Sec->Run.LocateStatus = EFI_NOT_FOUND;
  const SCENARIO_BOOT Boot = ReadScenarioBoot(Scenario, ScenarioSize);
  Sec->Run.ScenarioValid = Boot.Valid;
  Sec->Run.ScenarioError = Boot.Error;
  Sec->Run.ScenarioErrorOffset = Boot.ErrorOffset;
  // A malformed scenario leaves the PPI list unset, and the caller must not start the core.
  if (!Boot.Valid) return false;

  // Bist is copied into Sec so the record pointer stays valid after this returns. The scenario
  // bytes must also outlive the boot, because Record and SCENARIO_PPI point into them.
  Sec->Bist = Bist;
  const VOID *Record = Boot.HasSelfTestRecord ? static_cast<const VOID *>(Boot.Record) : &Sec->Bist;
  InitSecPlatformInformation(&Sec->PlatformInformation, Record,
                             Boot.HasSelfTestRecord ? Boot.RecordSize : sizeof Sec->Bist);
  // Hooks are copied by value. Run points back into Sec, so the platform driver writes straight
  // into Sec's results.
  Sec->Scenario = {Scenario, ScenarioSize, *Hooks, &Sec->Run};
  Sec->Report = {{Sec, FileSkipped, PeimDispatched, PeimNotDispatched}, Started, Finished};

  // The platform information's two descriptors come first, and the scenario and report PPIs
  // follow, four entries in all.
  Sec->Ppis[0] = Sec->PlatformInformation.Descriptors[0];
  Sec->Ppis[1] = Sec->PlatformInformation.Descriptors[1];
  // Clearing the flag lets the list run on past the platform information's own last descriptor.
  Sec->Ppis[1].Flags &= ~EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Sec->Ppis[2] = Descriptor(SCENARIO_PPI_GUID, &Sec->Scenario, false);
  // Only this last entry ends the list.
  Sec->Ppis[3] = Descriptor(PEI_CORE_REPORT_PPI_GUID, &Sec->Report, true);
  return true;
}

}  // namespace scenario
