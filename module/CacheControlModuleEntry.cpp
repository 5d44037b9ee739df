// Placeholder until the module frame is built: the entry point installs nothing yet.
#include "PeiServices.h"

extern "C" EFI_STATUS EFIAPI CacheControlModuleEntry(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  return EFI_SUCCESS;
}
