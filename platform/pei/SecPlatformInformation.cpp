// The SEC Platform Information stand-in: a record handed out as SEC would hand out the
// processor's self-test results.
#include "SecPlatformInformation.h"

#include "PeiFoundationPrivate.h"

namespace {

// Names the private PPI through which PlatformInformation finds the stand-in's state.
// 3B7A1C52-9D0E-4F6A-8C21-5E4D7A9B0C13
constexpr EFI_GUID SEC_PLATFORM_INFORMATION_STAND_IN_GUID = {
    0x3B7A1C52, 0x9D0E, 0x4F6A, {0x8C, 0x21, 0x5E, 0x4D, 0x7A, 0x9B, 0x0C, 0x13}};

}  // namespace

// Fills StandIn without installing it. The first descriptor publishes Ppi under the public GUID.
// The second ends the list and publishes StandIn itself under the private GUID, so
// SecPlatformInformationStandIn can find it. Record is kept by pointer, not copied, and a null
// Record is accepted only with RecordSize 0.
extern "C" EFI_STATUS EFIAPI InitSecPlatformInformation(SEC_PLATFORM_INFORMATION_STAND_IN *StandIn,
                                                        CONST VOID *Record, UINT64 RecordSize) {
  if (StandIn == nullptr || (Record == nullptr && RecordSize != 0)) return EFI_INVALID_PARAMETER;
  StandIn->Ppi.PlatformInformation = SecPlatformInformationStandIn;
  StandIn->Record = Record;
  StandIn->RecordSize = RecordSize;
  StandIn->Descriptors[0].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI;
  StandIn->Descriptors[0].Guid = const_cast<EFI_GUID *>(&EFI_SEC_PLATFORM_INFORMATION_GUID);
  StandIn->Descriptors[0].Ppi = &StandIn->Ppi;
  StandIn->Descriptors[1].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  StandIn->Descriptors[1].Guid = const_cast<EFI_GUID *>(&SEC_PLATFORM_INFORMATION_STAND_IN_GUID);
  StandIn->Descriptors[1].Ppi = StandIn;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI InstallSecPlatformInformation(CONST EFI_PEI_SERVICES **PeiServices,
                                                           SEC_PLATFORM_INFORMATION_STAND_IN *StandIn,
                                                           CONST VOID *Record, UINT64 RecordSize) {
  // Checked before InitSecPlatformInformation writes anything into StandIn.
  if (PeiServices == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status = InitSecPlatformInformation(StandIn, Record, RecordSize);
  if (EFI_ERROR(Status)) return Status;
  // The descriptors and the PPI they name all point into StandIn.
  return (*PeiServices)->InstallPpi(PeiServices, StandIn->Descriptors);
}

extern "C" EFI_STATUS EFIAPI SecPlatformInformationAnswer(CONST SEC_PLATFORM_INFORMATION_STAND_IN *StandIn,
                                                          UINT64 *StructureSize, VOID *PlatformInformationRecord) {
  if (StructureSize == nullptr) return EFI_INVALID_PARAMETER;
  // *StructureSize is the buffer's capacity on entry and the record's size on return: a 48-byte
  // record asked for with 32 bytes gives EFI_BUFFER_TOO_SMALL and 48, and a second call with 48
  // gets the copy.
  const UINT64 Available = *StructureSize;
  *StructureSize = StandIn->RecordSize;
  // An empty record succeeds without touching the buffer, which may then be null.
  if (StandIn->RecordSize == 0) return EFI_SUCCESS;
  if (PlatformInformationRecord == nullptr || Available < StandIn->RecordSize) return EFI_BUFFER_TOO_SMALL;
  PeiFoundationCopyBytes(PlatformInformationRecord, StandIn->Record, static_cast<UINTN>(StandIn->RecordSize));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI SecPlatformInformationStandIn(CONST EFI_PEI_SERVICES **PeiServices,
                                                           UINT64 *StructureSize, VOID *PlatformInformationRecord) {
  if (PeiServices == nullptr || StructureSize == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Found;
  const EFI_STATUS Status = PeiFoundationFindPpi(PeiServices, &SEC_PLATFORM_INFORMATION_STAND_IN_GUID, 0, &Found);
  if (EFI_ERROR(Status)) return Status;
  return SecPlatformInformationAnswer(static_cast<SEC_PLATFORM_INFORMATION_STAND_IN *>(Found), StructureSize,
                                      PlatformInformationRecord);
}
