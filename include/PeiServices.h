// The PEI Foundation's services table, PPI and notification descriptors and boot modes, written
// for this project from the documented PI layouts. Every slot of the table is declared, in PI
// order, so that a module built against it finds each service at the offset the Foundation uses.
#ifndef PEI_SERVICES_H_
#define PEI_SERVICES_H_

#include "EfiTypes.h"

// Thirty-two bits wide, so the BootMode field of the handoff HOB sits at offset 12 with Version
// before it; only the full-configuration and S3-resume values are defined here.
typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_ON_S3_RESUME 0x11

// Opaque handles that the Foundation hands out; a PEIM only passes them back to the firmware-file
// services below and never looks inside.
typedef VOID *EFI_PEI_FILE_HANDLE;
typedef VOID *EFI_PEI_FV_HANDLE;

#ifdef __cplusplus
extern "C" {
#endif

// Declared ahead because the notify entry point takes a notify descriptor while that descriptor
// holds the entry point, and every service typedef below takes the table type.
typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

// Descriptor flag bits: PPI marks an installed interface, and the two notify bits choose when a
// callback runs, with NOTIFY_TYPES (0x20 | 0x40) covering either. TERMINATE_LIST goes on the last
// entry of a descriptor array; a list of one entry needs it too.
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

// Three pointer-sized words, because Flags is UINTN, which is uintptr_t; the layout checks at the
// end of the file depend on this.
typedef struct {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

// A callback gets the notify descriptor it was registered with, so shared code can tell its
// registrations apart, and the PPI whose arrival triggered it.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);

// Same shape as EFI_PEI_PPI_DESCRIPTOR, with Flags and Guid at the same offsets and the callback
// in the third word.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// A PEIM's entry point gets its own file handle and the pointer-to-pointer that every service in
// the table then takes as its first argument.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                   CONST EFI_PEI_SERVICES **PeiServices);

// Four UINT32 fields after the UINT64 signature: 8 + 4 * 4 = 24 bytes with no padding, which the
// first check below confirms.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

#define PEI_SERVICES_SIGNATURE 0x5652455320494550ull  // "PEI SERV"

// PpiList is an array read up to the entry whose Flags carry
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance picks among several PPIs installed under one GUID, counting from 0; both the descriptor
// and the interface pointer are returned.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                               VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
// Length is a UINT16, as is HobLength in the HOB header, so one HOB is at most 65535 bytes.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                                               VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 SearchType,
                                                        CONST EFI_PEI_FV_HANDLE FvHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
// Pages counts 4 KiB pages; the allocated base comes back in *Memory.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices, UINT32 MemoryType,
                                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
// CopyMem and SetMem take no services pointer, and SetMem takes Buffer, Size, Value, which is not
// memset's argument order.
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, CONST VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Type,
                                                       UINT32 Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                                       CONST VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES **PeiServices);
// Several later services take no services pointer either; ResetSystem2 returns nothing.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle, VOID *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 SectionType,
                                                           UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData, UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                            VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory,
                                               UINTN Pages);

// Member order is the binary interface: inserting, removing or moving a slot shifts every later
// offset away from where the Foundation writes it. CpuIo and PciCfg are plain VOID pointers here
// but still take one pointer-sized slot each.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // PPI functions
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Boot mode functions
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  // HOB functions
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  // Firmware volume functions
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  // Memory functions
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  // Status code and reset
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // I/O abstractions, installed by other modules
  VOID *CpuIo;
  VOID *PciCfg;
  // Later additions
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

// Layout checks: the header is 24 bytes, then one pointer per slot.
PI_LAYOUT_CHECK(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");
// Slot n lies at 24 + n * sizeof(VOID *). For example, CreateHob is slot 7: 24 + 7 * 8 = 80 on x64
// and 24 + 7 * 4 = 52 on IA-32.
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "slots follow the table header");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, LocatePpi) == 24 + 2 * sizeof(VOID *), "LocatePpi slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 24 + 3 * sizeof(VOID *), "NotifyPpi slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, GetBootMode) == 24 + 4 * sizeof(VOID *), "GetBootMode slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, CreateHob) == 24 + 7 * sizeof(VOID *), "CreateHob slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, AllocatePool) == 24 + 13 * sizeof(VOID *), "AllocatePool slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, CopyMem) == 24 + 14 * sizeof(VOID *), "CopyMem slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, FreePages) == 24 + 27 * sizeof(VOID *), "FreePages is the last slot");
// Slots 0 through 27 make twenty-eight: 24 + 28 * 8 = 248 bytes on x64, 24 + 28 * 4 = 136 on
// IA-32.
PI_LAYOUT_CHECK(sizeof(EFI_PEI_SERVICES) == 24 + 28 * sizeof(VOID *), "twenty-eight slots");
PI_LAYOUT_CHECK(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 3 * sizeof(VOID *), "descriptor is three words");
PI_LAYOUT_CHECK(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 3 * sizeof(VOID *), "notify descriptor is three words");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 24 + 1 * sizeof(VOID *), "ReInstallPpi slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, SetBootMode) == 24 + 5 * sizeof(VOID *), "SetBootMode slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, GetHobList) == 24 + 6 * sizeof(VOID *), "GetHobList slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, SetMem) == 24 + 15 * sizeof(VOID *), "SetMem slot");
// CpuIo is slot 18, counting InstallPpi 0 through ResetSystem 17, so FfsFindFileByName lands at 20
// after PciCfg at 19.
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, CpuIo) == 24 + 18 * sizeof(VOID *), "CpuIo slot");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, FfsFindFileByName) == 24 + 20 * sizeof(VOID *), "FfsFindFileByName slot");
// sizeof(UINTN) equals the pointer size because UINTN is uintptr_t, so Guid is the second word.
PI_LAYOUT_CHECK(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == sizeof(UINTN), "descriptor GUID follows the flags");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 2 * sizeof(VOID *), "descriptor PPI is the third word");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid) == sizeof(UINTN), "notify GUID follows the flags");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 2 * sizeof(VOID *), "notify callback is the third word");
#if defined(__i386__)
// Four-byte pointers: LocatePpi at 24 + 2 * 4 = 32, AllocatePool at 24 + 13 * 4 = 76, CopyMem at
// 80.
PI_LAYOUT_CHECK(sizeof(EFI_PEI_SERVICES) == 136, "IA-32 table size");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32 && offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36 &&
                  offsetof(EFI_PEI_SERVICES, GetBootMode) == 40 && offsetof(EFI_PEI_SERVICES, CreateHob) == 52 &&
                  offsetof(EFI_PEI_SERVICES, AllocatePool) == 76 && offsetof(EFI_PEI_SERVICES, CopyMem) == 80,
              "IA-32 slot offsets");
PI_LAYOUT_CHECK(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12 && sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12,
              "IA-32 descriptors are 12 bytes");
#elif defined(__x86_64__)
// Eight-byte pointers: LocatePpi at 24 + 2 * 8 = 40, AllocatePool at 24 + 13 * 8 = 128, and each
// descriptor is 3 * 8 = 24 bytes.
PI_LAYOUT_CHECK(sizeof(EFI_PEI_SERVICES) == 248, "x64 table size");
PI_LAYOUT_CHECK(offsetof(EFI_PEI_SERVICES, LocatePpi) == 40 && offsetof(EFI_PEI_SERVICES, NotifyPpi) == 48 &&
                  offsetof(EFI_PEI_SERVICES, GetBootMode) == 56 && offsetof(EFI_PEI_SERVICES, CreateHob) == 80 &&
                  offsetof(EFI_PEI_SERVICES, AllocatePool) == 128 && offsetof(EFI_PEI_SERVICES, CopyMem) == 136,
              "x64 slot offsets");
PI_LAYOUT_CHECK(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24 && sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24,
              "x64 descriptors are 24 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif  // PEI_SERVICES_H_
