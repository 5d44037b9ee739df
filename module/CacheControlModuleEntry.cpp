// The module's entry point and the constant objects it hands to the PEI Foundation. PI declares
// the descriptors' pointers non-const; nothing writes through them, so the objects stay in the
// read-only image and the casts below only satisfy the declarations.
#include "CacheControlModule.h"
#include "MasterBootModePpi.h"

constexpr CACHE_CONTROL_PPI CacheControlPpi = {SetMemoryCacheType, ResetMemoryCacheTypes};

constexpr EFI_PEI_PPI_DESCRIPTOR CacheControlPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&CACHE_CONTROL_PPI_GUID),
    const_cast<CACHE_CONTROL_PPI *>(&CacheControlPpi),
};

constexpr EFI_PEI_NOTIFY_DESCRIPTOR SelfTestNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&EFI_PEI_MASTER_BOOT_MODE_PPI_GUID),
    PublishSelfTestRecord,
};

extern "C" EFI_STATUS EFIAPI CacheControlModuleEntry(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **PeiServices) {
  CONST EFI_PEI_SERVICES *Services = *PeiServices;
  const EFI_STATUS Installed = Services->InstallPpi(PeiServices, &CacheControlPpiDescriptor);
  // The notification is registered even when the install failed, and the install's error wins:
  // a module whose PPI is missing must not report success.
  const EFI_STATUS Notified = Services->NotifyPpi(PeiServices, &SelfTestNotifyDescriptor);
  if (EFI_ERROR(Installed)) {
    return Installed;
  }
  return Notified;
}
