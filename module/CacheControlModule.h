// The module frame: the entry point, the constant objects it registers with the PEI Foundation,
// and the self-test record it publishes as a GUID extension HOB.
#ifndef CACHE_CONTROL_MODULE_H_
#define CACHE_CONTROL_MODULE_H_

#include "CacheControlPpi.h"
#include "PeiServices.h"

// BE644001-E7D4-48B1-B096-8BA047BC7AE7: names the HOB that carries the self-test record.
inline constexpr EFI_GUID SELF_TEST_HOB_GUID = {
    0xBE644001, 0xE7D4, 0x48B1, {0xB0, 0x96, 0x8B, 0xA0, 0x47, 0xBC, 0x7A, 0xE7}};

// A GUID HOB's length is 16 bits and its header takes 24 of them: the most data one can carry.
inline constexpr UINTN MAX_GUID_HOB_DATA_SIZE = 0xFFFF - 24;

// Constant, in the read-only image: the Foundation keeps pointers to them for the whole phase.
extern const CACHE_CONTROL_PPI CacheControlPpi;
extern const EFI_PEI_PPI_DESCRIPTOR CacheControlPpiDescriptor;
extern const EFI_PEI_NOTIFY_DESCRIPTOR SelfTestNotifyDescriptor;

extern "C" {

// Installs CACHE_CONTROL_PPI and registers PublishSelfTestRecord on the Master Boot Mode PPI.
// Returns InstallPpi's error if it failed, else NotifyPpi's status.
EFI_STATUS EFIAPI CacheControlModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

// Copies the SEC platform information record into a SELF_TEST_HOB_GUID HOB, except on S3 resume.
EFI_STATUS EFIAPI PublishSelfTestRecord(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                        VOID *Ppi);
}

// Creates a GUID extension HOB named Guid with room for DataSize bytes; *Hob is its header.
// EFI_OUT_OF_RESOURCES, with nothing created, when DataSize exceeds MAX_GUID_HOB_DATA_SIZE.
EFI_STATUS NewGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN DataSize, VOID **Hob);

// Creates a GUID extension HOB named Guid and copies DataSize bytes from Data into it.
EFI_STATUS NewGuidHobWithData(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, CONST VOID *Data,
                              UINTN DataSize);

#endif  // CACHE_CONTROL_MODULE_H_
