// The module frame: the entry point, the constant objects it registers with the PEI Foundation,
// and the self-test record it publishes as a GUID extension HOB.
#ifndef CACHE_CONTROL_MODULE_H_
#define CACHE_CONTROL_MODULE_H_

#include "CacheControlPpi.h"
#include "Hob.h"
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

// The HOB helpers; PublishSelfTestRecord is their one caller.

// Creates a GUID extension HOB named Guid with room for DataSize bytes; *Hob is its header.
// EFI_OUT_OF_RESOURCES, with nothing created, when DataSize exceeds MAX_GUID_HOB_DATA_SIZE.
inline EFI_STATUS NewGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN DataSize, VOID **Hob) {
  // A larger size would wrap the 16-bit length and leave a HOB shorter than its data.
  if (DataSize > MAX_GUID_HOB_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS Status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                                      static_cast<UINT16>(DataSize + sizeof(EFI_HOB_GUID_TYPE)), Hob);
  if (EFI_ERROR(Status)) return Status;
  static_cast<EFI_HOB_GUID_TYPE *>(*Hob)->Name = *Guid;  // by hand: CopyMem is for the data
  return EFI_SUCCESS;
}

// Creates a GUID extension HOB named Guid and copies DataSize bytes from Data into it.
inline EFI_STATUS NewGuidHobWithData(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, CONST VOID *Data,
                                     UINTN DataSize) {
  VOID *Hob;
  const EFI_STATUS Status = NewGuidHob(PeiServices, Guid, DataSize, &Hob);
  if (EFI_ERROR(Status)) return Status;
  (*PeiServices)->CopyMem(static_cast<EFI_HOB_GUID_TYPE *>(Hob) + 1, Data, DataSize);
  return EFI_SUCCESS;
}

#endif  // CACHE_CONTROL_MODULE_H_
