// The SEC Platform Information PPI: SEC's hand-over of the processor's self-test record.
#ifndef SEC_PLATFORM_INFORMATION_PPI_H_
#define SEC_PLATFORM_INFORMATION_PPI_H_

#include "PeiServices.h"

#ifdef __cplusplus
extern "C" {
#endif

// 6F8C2B35-FEF4-448D-8256-E11B19D61077
EFI_GUID_DEFINITION EFI_SEC_PLATFORM_INFORMATION_GUID = {
    0x6F8C2B35, 0xFEF4, 0x448D, {0x82, 0x56, 0xE1, 0x1B, 0x19, 0xD6, 0x10, 0x77}};

// Called without a buffer while a record exists: EFI_BUFFER_TOO_SMALL and *StructureSize set to
// the record's length. Called with a buffer of that length: the record and its length.
typedef EFI_STATUS(EFIAPI *EFI_SEC_PLATFORM_INFORMATION)(CONST EFI_PEI_SERVICES **PeiServices,
                                                         UINT64 *StructureSize, VOID *PlatformInformationRecord);

typedef struct {
  EFI_SEC_PLATFORM_INFORMATION PlatformInformation;
} EFI_SEC_PLATFORM_INFORMATION_PPI;

PI_LAYOUT_CHECK(sizeof(EFI_SEC_PLATFORM_INFORMATION_PPI) == sizeof(VOID *), "one operation");

#ifdef __cplusplus
}
#endif

#endif  // SEC_PLATFORM_INFORMATION_PPI_H_
