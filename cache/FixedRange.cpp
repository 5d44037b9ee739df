// The fixed path below 1 MiB; the step itself is in MtrrProgramming.h.
#include "MtrrProgramming.h"

// Each step ends at a register's end or the request's, so a request that spans registers takes
// one step, and one change-protocol bracket, per register. A failed step ends the request; the
// sub-ranges set before it stay set.
EFI_STATUS SetFixedRanges(UINT32 BasePage, UINT32 Pages, MEMORY_CACHE_TYPE CacheType) {
  EFI_STATUS Status;
  do {
    Status = ProgramFixedRange(CacheType, BasePage, Pages);
  } while (Pages != 0 && !EFI_ERROR(Status));
  return Status;
}
