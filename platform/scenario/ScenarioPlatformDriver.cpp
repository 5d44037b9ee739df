// The platform driver PEIM of a scenario boot. It runs once the module has installed
// CACHE_CONTROL_PPI (its dependency expression), as a platform's own PEIM would: it determines the
// boot mode (here: the scenario's), installs the Master Boot Mode PPI, and then makes the
// scenario's calls through the located PPI.
#include "CacheControlPpi.h"
#include "CpuBackend.h"
#include "MasterBootModePpi.h"
#include "Scenario.h"
#include "ScenarioBoot.h"

namespace scenario {
namespace {

// In the PEIM's read-only data: the Foundation keeps the pointer for the rest of the boot.
constexpr EFI_PEI_PPI_DESCRIPTOR MasterBootModeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&EFI_PEI_MASTER_BOOT_MODE_PPI_GUID), nullptr};

// The scenario's calls, in order, through the located PPI.
void MakeCalls(const SCENARIO_PPI &Sec, CONST EFI_PEI_SERVICES **PeiServices, const CACHE_CONTROL_PPI *Ppi) {
  const SCENARIO_HOOKS &Hooks = Sec.Hooks;
  SCENARIO_RUN *Run = Sec.Run;
  ScenarioReader Reader(Sec.Scenario, Sec.ScenarioSize);
  SCENARIO_OP Op;
  while (Reader.Next(&Op)) {
    if (Op.Code == SCENARIO_OP_WRITE_MSR) {
      CpuWriteMsr(Op.Value, Op.Msr);
      continue;
    }
    if (Op.Code != SCENARIO_OP_RESET && Op.Code != SCENARIO_OP_SET) continue;
    if (Hooks.BeforeCall != nullptr) Hooks.BeforeCall(Hooks.Context);
    const EFI_STATUS Status = Op.Code == SCENARIO_OP_RESET
                                  ? Ppi->ResetMemoryCacheTypes(PeiServices, Ppi)
                                  : Ppi->SetMemoryCacheType(PeiServices, Ppi, Op.Base, Op.Length, Op.CacheType);
    if (Hooks.AfterCall != nullptr) Hooks.AfterCall(Hooks.Context, Run->CallsMade);
    if (Hooks.CallDone != nullptr) Hooks.CallDone(Hooks.Context, Run->CallsMade, Status);
    ++Run->CallsMade;
  }
}

}  // namespace
}  // namespace scenario

extern "C" EFI_STATUS EFIAPI ScenarioPlatformDriverEntry(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **PeiServices) {
  using namespace scenario;
  const EFI_PEI_SERVICES *Services = *PeiServices;
  VOID *Found = nullptr;
  const EFI_STATUS Status = Services->LocatePpi(PeiServices, &kScenarioPpiGuid, 0, nullptr, &Found);
  if (EFI_ERROR(Status)) return Status;
  const SCENARIO_PPI &Sec = *static_cast<const SCENARIO_PPI *>(Found);
  SCENARIO_RUN *Run = Sec.Run;

  // The boot mode becomes known only now, after the module has registered for it.
  Services->SetBootMode(PeiServices, ReadScenarioBoot(Sec.Scenario, Sec.ScenarioSize).BootMode);
  Run->BootModePpiStatus = Services->InstallPpi(PeiServices, &MasterBootModeDescriptor);

  VOID *Ppi = nullptr;
  Run->LocateStatus = Services->LocatePpi(PeiServices, &CACHE_CONTROL_PPI_GUID, 0, nullptr, &Ppi);
  if (!EFI_ERROR(Run->LocateStatus) && Ppi != nullptr) MakeCalls(Sec, PeiServices, static_cast<const CACHE_CONTROL_PPI *>(Ppi));
  return EFI_SUCCESS;
}
