// What the platform's own stand-ins use of the Foundation without going through the services
// table, so that a test replacing a slot sees only the calls modules make.
#ifndef PEI_FOUNDATION_PRIVATE_H_
#define PEI_FOUNDATION_PRIVATE_H_

#include "PeiServices.h"

// The Instance-th PPI installed under Guid (0 is the first): EFI_SUCCESS and *Ppi, or
// EFI_NOT_FOUND.
EFI_STATUS PeiFoundationFindPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance,
                                VOID **Ppi);

// A byte copy that is correct for overlapping ranges and never becomes a library call.
VOID PeiFoundationCopyBytes(VOID *Destination, CONST VOID *Source, UINTN Length);

#endif  // PEI_FOUNDATION_PRIVATE_H_
