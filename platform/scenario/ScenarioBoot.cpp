/*
 * Runs one scenario boot inside a single image. RunScenarioBoot decodes the scenario and starts
 * the PEI Foundation. It then dispatches the cache-control module directly, installs SEC's
 * platform information and the Master Boot Mode PPI, locates CACHE_CONTROL_PPI and makes the
 * scenario's calls through it. MakeCalls walks the scenario again with its own reader, and
 * FindSelfTestHob then reads back the first self-test HOB left in the Foundation's list. All
 * results reach the caller through SCENARIO_RUN, whose CallsMade also gives the index the hooks
 * receive.
 */
#include "ScenarioBoot.h"

#include "CacheControlPpi.h"
#include "CpuBackend.h"
#include "MasterBootModePpi.h"
#include "PeiFoundation.h"
#include "Scenario.h"
#include "SecPlatformInformation.h"

// The module's entry point, handed to PeiFoundationDispatch below.
extern "C" EFI_STATUS EFIAPI CacheControlModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     CONST EFI_PEI_SERVICES **PeiServices);

namespace scenario {
namespace {

// Compares byte by byte over the whole structure, so two GUIDs match only when all 16 bytes do.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(&A);
  const UINT8 *Y = reinterpret_cast<const UINT8 *>(&B);
  for (UINT32 I = 0; I < sizeof(EFI_GUID); ++I) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}

// The first self-test HOB in the Foundation's list, as a later phase would find it.
void FindSelfTestHob(CONST EFI_PEI_SERVICES **PeiServices, SCENARIO_RUN *Run) {
  VOID *List = nullptr;
  // A failed GetHobList or an empty list leaves SelfTestData null and SelfTestSize 0, as
  // RunScenarioBoot's reset of Run set them.
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &List)) || List == nullptr) return;
  const UINT8 *Hob = static_cast<const UINT8 *>(List);
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    // A length below the header size would keep the walk from advancing (zero would loop forever),
    // so such a list is treated as ended.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return;
    // The length check keeps the GUID read inside the HOB.
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        SameGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, kSelfTestHobGuid)) {
      Run->SelfTestData = Hob + sizeof(EFI_HOB_GUID_TYPE);
      // The data size is the HOB length less the GUID HOB header: a HOB of
      // sizeof(EFI_HOB_GUID_TYPE) + 8 bytes yields 8.
      Run->SelfTestSize = Header->HobLength - static_cast<UINT32>(sizeof(EFI_HOB_GUID_TYPE));
      return;
    }
    Hob += Header->HobLength;
  }
}

// The platform driver: the scenario's calls, in order, through the located PPI.
void MakeCalls(const UINT8 *Scenario, UINT32 ScenarioSize, CONST EFI_PEI_SERVICES **PeiServices,
               const CACHE_CONTROL_PPI *Ppi, const SCENARIO_HOOKS *Hooks, SCENARIO_RUN *Run) {
  ScenarioReader Reader(Scenario, ScenarioSize);
  SCENARIO_OP Op;
  // RunScenarioBoot has already validated the scenario, so this walk sees every operation up to
  // END.
  while (Reader.Next(&Op)) {
    if (Op.Code == SCENARIO_OP_WRITE_MSR) {
      // MSR writes go straight to the processor; they are neither counted as calls nor bracketed
      // by hooks.
      CpuWriteMsr(Op.Msr, Op.Value);
      continue;
    }
    if (Op.Code != SCENARIO_OP_RESET && Op.Code != SCENARIO_OP_SET) continue;
    // Each hook is optional, but Hooks itself is dereferenced and must be non-null.
    if (Hooks->BeforeCall != nullptr) Hooks->BeforeCall(Hooks->Context);
    const EFI_STATUS Status = Op.Code == SCENARIO_OP_RESET
                                  ? Ppi->ResetMemoryCacheTypes(PeiServices, Ppi)
                                  : Ppi->SetMemoryCacheType(PeiServices, Ppi, Op.Base, Op.Length, Op.CacheType);
    // AfterCall and CallDone get the index before it is incremented, so the first call is index 0.
    if (Hooks->AfterCall != nullptr) Hooks->AfterCall(Hooks->Context, Run->CallsMade);
    if (Hooks->CallDone != nullptr) Hooks->CallDone(Hooks->Context, Run->CallsMade, Status);
    ++Run->CallsMade;
  }
}

}  // namespace

bool RunScenarioBoot(const UINT8 *Scenario, UINT32 ScenarioSize, VOID *PeiMemory, UINTN PeiMemorySize, UINT32 Bist,
                     const SCENARIO_HOOKS *Hooks, SCENARIO_RUN *Run) {
  *Run = SCENARIO_RUN{};
  const SCENARIO_BOOT Boot = ReadScenarioBoot(Scenario, ScenarioSize);
  Run->ScenarioValid = Boot.Valid;
  // A malformed scenario returns before the Foundation starts, so nothing runs and every other
  // field of Run stays zero.
  if (!Boot.Valid) return false;

  // The boot mode becomes known only when the Master Boot Mode PPI is installed, after the
  // module has registered for it.
  CONST EFI_PEI_SERVICES **PeiServices = PeiFoundationStart(PeiMemory, PeiMemorySize, BOOT_WITH_FULL_CONFIGURATION);
  // When the Foundation fails to start, Run holds only ScenarioValid.
  if (PeiServices == nullptr) return false;

  // The module runs before SEC's PPI and the boot mode are installed.
  Run->EntryStatus = PeiFoundationDispatch(PeiServices, CacheControlModuleEntry, nullptr);

  // SEC's state lives on this stack for as long as the Foundation runs.
  SEC_PLATFORM_INFORMATION_STAND_IN SecStandIn;
  // Without a self-test record the 4-byte Bist parameter is handed over; it and SecStandIn live in
  // this frame, which lasts until the boot ends inside this function.
  const VOID *Record = Boot.HasSelfTestRecord ? static_cast<const VOID *>(Boot.Record) : &Bist;
  const UINT64 RecordSize = Boot.HasSelfTestRecord ? Boot.RecordSize : sizeof Bist;
  Run->SecPpiStatus = InstallSecPlatformInformation(PeiServices, &SecStandIn, Record, RecordSize);

  // The descriptor's Guid field is not const in PI; the Foundation only reads through it.
  const EFI_PEI_PPI_DESCRIPTOR MasterBootMode = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                 const_cast<EFI_GUID *>(&EFI_PEI_MASTER_BOOT_MODE_PPI_GUID), nullptr};
  (*PeiServices)->SetBootMode(PeiServices, Boot.BootMode);
  // SetBootMode runs first so the mode is already in place when installing this PPI runs the
  // module's notification.
  Run->BootModePpiStatus = (*PeiServices)->InstallPpi(PeiServices, &MasterBootMode);

  VOID *Ppi = nullptr;
  // Instance 0 is the first CACHE_CONTROL_PPI installed.
  Run->LocateStatus = (*PeiServices)->LocatePpi(PeiServices, &CACHE_CONTROL_PPI_GUID, 0, nullptr, &Ppi);
  if (!EFI_ERROR(Run->LocateStatus) && Ppi != nullptr) {
    // Calls are made only when the module installed its PPI; otherwise CallsMade stays 0.
    MakeCalls(Scenario, ScenarioSize, PeiServices, static_cast<const CACHE_CONTROL_PPI *>(Ppi), Hooks, Run);
  }
  // The lookup comes after the calls, so a HOB built during them is found too.
  FindSelfTestHob(PeiServices, Run);
  // True means the boot ran, not that any call succeeded; the statuses are in Run.
  return true;
}

}  // namespace scenario
