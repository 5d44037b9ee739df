// Placeholder until the range layouts are built.
#include "CacheControlPpi.h"

extern "C" EFI_STATUS EFIAPI SetMemoryCacheType(CONST EFI_PEI_SERVICES **, CONST CACHE_CONTROL_PPI *, UINT64, UINT64,
                                                MEMORY_CACHE_TYPE) {
  return EFI_UNSUPPORTED;
}
