// A stand-in for the SEC phase's Platform Information PPI: it hands out a record it is given.
// PlatformInformation receives no pointer to its own PPI, so the stand-in comes with a second,
// private PPI that points at its state, and finds that state through the Foundation. The state
// lives in memory the caller provides (a ROM keeps it in RAM): no writable globals. SEC hands the
// two descriptors to the PEI core in its PPI list; where SEC and the Foundation are separate
// images, SEC answers with its own PlatformInformation, which knows where its state is, and
// SecPlatformInformationAnswer.
#ifndef SEC_PLATFORM_INFORMATION_H_
#define SEC_PLATFORM_INFORMATION_H_

#include "PeiServices.h"
#include "SecPlatformInformationPpi.h"

typedef struct {
  EFI_SEC_PLATFORM_INFORMATION_PPI Ppi;
  EFI_PEI_PPI_DESCRIPTOR Descriptors[2];  // the PPI, then the private one naming this state
  CONST VOID *Record;
  UINT64 RecordSize;
} SEC_PLATFORM_INFORMATION_STAND_IN;

extern "C" {

// Fills StandIn so that it hands out [Record, Record + RecordSize): the PPI, and in Descriptors
// the PPI and the private one, the second ending the list. EFI_INVALID_PARAMETER for a null
// StandIn, or a null Record with a non-zero size.
EFI_STATUS EFIAPI InitSecPlatformInformation(SEC_PLATFORM_INFORMATION_STAND_IN *StandIn, CONST VOID *Record,
                                             UINT64 RecordSize);

// PlatformInformation's answer from StandIn's record (see SecPlatformInformationStandIn).
EFI_STATUS EFIAPI SecPlatformInformationAnswer(CONST SEC_PLATFORM_INFORMATION_STAND_IN *StandIn,
                                               UINT64 *StructureSize, VOID *PlatformInformationRecord);

// InitSecPlatformInformation, then installs StandIn's descriptors with the Foundation's
// InstallPpi; returns InstallPpi's status (EFI_INVALID_PARAMETER for a null PeiServices or
// StandIn, or a null Record with a non-zero size). StandIn and the record must outlive the
// Foundation.
EFI_STATUS EFIAPI InstallSecPlatformInformation(CONST EFI_PEI_SERVICES **PeiServices,
                                                SEC_PLATFORM_INFORMATION_STAND_IN *StandIn, CONST VOID *Record,
                                                UINT64 RecordSize);

// The stand-in's PlatformInformation. Without a buffer, or with *StructureSize smaller than the
// record: *StructureSize = the record's size and EFI_BUFFER_TOO_SMALL (EFI_SUCCESS for an empty
// record). Otherwise: the record copied, *StructureSize = its size, EFI_SUCCESS. A null
// StructureSize gives EFI_INVALID_PARAMETER; no stand-in installed gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI SecPlatformInformationStandIn(CONST EFI_PEI_SERVICES **PeiServices, UINT64 *StructureSize,
                                                VOID *PlatformInformationRecord);
}

#endif  // SEC_PLATFORM_INFORMATION_H_
