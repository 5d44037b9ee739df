// The fixed path below 1 MiB; the step itself is inline in MtrrProgramming.h.
#include "MtrrProgramming.h"

// Called from SetMemoryCacheType as a tail call: the steps update the base and length in place,
// and with no such variable of its own SetMemoryCacheType keeps no frame under the steps.
EFI_STATUS SetFixedRanges(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType) {
  EFI_STATUS Status;
  do {
    Status = ProgramFixedRange(CacheType, BasePage, Pages);
  } while (Pages != 0 && !EFI_ERROR(Status));
  return Status;
}
