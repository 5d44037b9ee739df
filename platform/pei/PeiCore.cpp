// The PEI core's entry: see PeiCore.h.
#include "PeiCore.h"

namespace {

// SEC's report PPI, found in the list SEC hands over itself, so that even a list the Foundation
// refuses can be reported.
const PEI_CORE_REPORT_PPI *FindReport(CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  // Reads at most PEI_FOUNDATION_MAX_PPIS descriptors, so a list with no terminating entry is not
  // read past that many. The first descriptor carrying the report GUID wins.
  for (UINTN Index = 0; Index < PEI_FOUNDATION_MAX_PPIS; ++Index) {
    const EFI_PEI_PPI_DESCRIPTOR &Descriptor = PpiList[Index];
    // A descriptor with a null GUID is passed over here, although InstallPpi refuses a whole list
    // that contains one.
    if (Descriptor.Guid != nullptr && PeiSameGuid(Descriptor.Guid, &PEI_CORE_REPORT_PPI_GUID)) {
      return static_cast<const PEI_CORE_REPORT_PPI *>(Descriptor.Ppi);
    }
    if ((Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  return nullptr;
}

}  // namespace

extern "C" VOID PeiCoreRun(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList,
                           CONST PEI_ENTRY_RESOLVER *Resolver) {
  if (SecCoreData == nullptr || PpiList == nullptr) return;
  CONST EFI_PEI_SERVICES **PeiServices = PeiFoundationStart(SecCoreData->PeiTemporaryRamBase,
                                                            SecCoreData->PeiTemporaryRamSize,
                                                            BOOT_WITH_FULL_CONFIGURATION);
  if (PeiServices == nullptr) return;
  const PEI_CORE_REPORT_PPI *Report = FindReport(PpiList);
  // All callbacks and Context are null. With this standing in for a missing report, the code below
  // tests each callback but never Report itself.
  const PEI_CORE_REPORT_PPI Silent = {};
  if (Report == nullptr) Report = &Silent;
  VOID *Context = Report->Dispatch.Context;

  // Dispatch goes on even when SEC's list was refused; Started carries that status.
  const EFI_STATUS Installed = (*PeiServices)->InstallPpi(PeiServices, PpiList);
  if (Report->Started != nullptr) Report->Started(Context, Installed);
  const EFI_STATUS VolumeStatus =
      PeiFoundationDispatchVolume(PeiServices, SecCoreData->BootFirmwareVolumeBase,
                                  SecCoreData->BootFirmwareVolumeSize, Resolver, &Report->Dispatch);
  if (Report->Finished != nullptr) Report->Finished(Context, PeiServices, VolumeStatus);
}

extern "C" VOID EFIAPI PeiCoreEntry(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  // A null resolver makes the dispatcher enter each PEIM's TE image where it lies.
  PeiCoreRun(SecCoreData, PpiList, nullptr);
}
