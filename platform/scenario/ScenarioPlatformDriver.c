/* The platform driver PEIM of a scenario boot, in C as a platform's own PEIMs are: it builds on the
 * public headers alone, the proof that a C PEIM can locate and call CACHE_CONTROL_PPI. It runs once
 * the module has installed the PPI (its dependency expression), as a platform's own PEIM would: it
 * determines the boot mode (here: the scenario's), installs the Master Boot Mode PPI, and then
 * makes the scenario's calls through the located PPI. */
#include <stddef.h>

#include "CacheControlPpi.h"
#include "CpuBackend.h"
#include "MasterBootModePpi.h"
#include "PeiServices.h"
#include "ScenarioPpi.h"

/* In the PEIM's read-only data: the Foundation keeps the pointer for the rest of the boot. */
static const EFI_PEI_PPI_DESCRIPTOR MasterBootModeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    (EFI_GUID *)&EFI_PEI_MASTER_BOOT_MODE_PPI_GUID, NULL};

/* What each operation needs to make its call. */
typedef struct {
  const SCENARIO_PPI *Sec;
  CONST EFI_PEI_SERVICES **PeiServices;
  const CACHE_CONTROL_PPI *Ppi;
} CALL_CONTEXT;

/* One operation of the scenario: a platform MSR write, or a call through the located PPI. */
static void MakeCall(VOID *Context, const SCENARIO_OP *Op) {
  const CALL_CONTEXT *Call = (const CALL_CONTEXT *)Context;
  const SCENARIO_HOOKS *Hooks = &Call->Sec->Hooks;
  SCENARIO_RUN *Run = Call->Sec->Run;
  EFI_STATUS Status;
  if (Op->Code == SCENARIO_OP_WRITE_MSR) {
    CpuWriteMsr(Op->Value, Op->Msr);
    return;
  }
  if (Op->Code != SCENARIO_OP_RESET && Op->Code != SCENARIO_OP_SET) return;
  if (Hooks->BeforeCall != NULL) Hooks->BeforeCall(Hooks->Context);
  Status = Op->Code == SCENARIO_OP_RESET
               ? Call->Ppi->ResetMemoryCacheTypes(Call->PeiServices, Call->Ppi)
               : Call->Ppi->SetMemoryCacheType(Call->PeiServices, Call->Ppi, Op->Base, Op->Length, Op->CacheType);
  if (Hooks->AfterCall != NULL) Hooks->AfterCall(Hooks->Context, Run->CallsMade);
  if (Hooks->CallDone != NULL) Hooks->CallDone(Hooks->Context, Run->CallsMade, Status);
  ++Run->CallsMade;
}

EFI_STATUS EFIAPI ScenarioPlatformDriverEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS EFIAPI ScenarioPlatformDriverEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *Services = *PeiServices;
  VOID *Found = NULL;
  VOID *Ppi = NULL;
  const SCENARIO_PPI *Sec;
  SCENARIO_RUN *Run;
  EFI_STATUS Status = Services->LocatePpi(PeiServices, &SCENARIO_PPI_GUID, 0, NULL, &Found);
  (void)FileHandle;
  if (EFI_ERROR(Status)) return Status;
  Sec = (const SCENARIO_PPI *)Found;
  Run = Sec->Run;

  /* The boot mode becomes known only now, after the module has registered for it. */
  Services->SetBootMode(PeiServices, ScenarioBootMode(Sec->Scenario, Sec->ScenarioSize));
  Run->BootModePpiStatus = Services->InstallPpi(PeiServices, &MasterBootModeDescriptor);

  Run->LocateStatus = Services->LocatePpi(PeiServices, &CACHE_CONTROL_PPI_GUID, 0, NULL, &Ppi);
  if (!EFI_ERROR(Run->LocateStatus) && Ppi != NULL) {
    const CALL_CONTEXT Call = {Sec, PeiServices, (const CACHE_CONTROL_PPI *)Ppi};
    ScenarioForEachOperation(Sec->Scenario, Sec->ScenarioSize, MakeCall, (VOID *)&Call);
  }
  return EFI_SUCCESS;
}
