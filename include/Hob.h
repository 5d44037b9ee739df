// Hand-off block (HOB) layouts, written for this project from the documented PI layouts.
#ifndef HOB_H_
#define HOB_H_

#include "EfiTypes.h"
#include "PeiServices.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

// The first HOB of every list: where PEI memory lies and where the list ends.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

// A GUID extension HOB: this header, then the data it names.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

PI_LAYOUT_CHECK(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header is 8 bytes");
PI_LAYOUT_CHECK(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB header is 24 bytes");
PI_LAYOUT_CHECK(offsetof(EFI_HOB_GUID_TYPE, Name) == 8, "GUID follows the generic header");
PI_LAYOUT_CHECK(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "handoff HOB is 56 bytes");
PI_LAYOUT_CHECK(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "handoff HOB memory fields");
PI_LAYOUT_CHECK(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "handoff HOB end-of-list field");
PI_LAYOUT_CHECK(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2 && offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4,
              "HOB header fields");
PI_LAYOUT_CHECK(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8 && offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12,
              "handoff HOB version and boot mode");
PI_LAYOUT_CHECK(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40, "handoff HOB free memory bottom");

#ifdef __cplusplus
}
#endif

#endif  // HOB_H_
