// CACHE_CONTROL_PPI: lets PEI modules set the cache type of a physical range and reset the MTRRs.
// Valid C99 and C++, for the PEIMs that call it are mostly written in C.
#ifndef CACHE_CONTROL_PPI_H_
#define CACHE_CONTROL_PPI_H_

#include "EfiTypes.h"
#include "PeiServices.h"

#ifdef __cplusplus
extern "C" {
#endif

// The processor's memory-type encodings; written into MTRR type fields unchanged. C++ gives the
// constants the type itself; in C they are int, the same 32 bits.
typedef INT32 MEMORY_CACHE_TYPE;
#ifdef __cplusplus
enum : MEMORY_CACHE_TYPE {
#else
enum {
#endif
  CacheUncacheable = 0,
  CacheWriteCombining = 1,
  CacheWriteThrough = 4,
  CacheWriteProtected = 5,
  CacheWriteBack = 6
};

typedef struct CACHE_CONTROL_PPI CACHE_CONTROL_PPI;

// Gives [Base, Base + Length) the cache type CacheType.
typedef EFI_STATUS(EFIAPI *CACHE_CONTROL_SET_MEMORY_CACHE_TYPE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                                 CONST CACHE_CONTROL_PPI *This,
                                                                 UINT64 Base, UINT64 Length,
                                                                 MEMORY_CACHE_TYPE CacheType);

// Clears every fixed and variable MTRR and enables the MTRRs with the default type kept.
typedef EFI_STATUS(EFIAPI *CACHE_CONTROL_RESET_MEMORY_CACHE_TYPES)(CONST EFI_PEI_SERVICES **PeiServices,
                                                                    CONST CACHE_CONTROL_PPI *This);

struct CACHE_CONTROL_PPI {
  CACHE_CONTROL_SET_MEMORY_CACHE_TYPE SetMemoryCacheType;
  CACHE_CONTROL_RESET_MEMORY_CACHE_TYPES ResetMemoryCacheTypes;
};

PI_LAYOUT_CHECK(sizeof(CACHE_CONTROL_PPI) == 2 * sizeof(VOID *), "two operations, SetMemoryCacheType first");

// C153205A-E898-4C24-8689-A4B4BCC5C8A2
EFI_GUID_DEFINITION CACHE_CONTROL_PPI_GUID = {
    0xC153205A, 0xE898, 0x4C24, {0x86, 0x89, 0xA4, 0xB4, 0xBC, 0xC5, 0xC8, 0xA2}};

// The module's operations, as its PPI instance holds them.
EFI_STATUS EFIAPI SetMemoryCacheType(CONST EFI_PEI_SERVICES **PeiServices, CONST CACHE_CONTROL_PPI *This,
                                     UINT64 Base, UINT64 Length, MEMORY_CACHE_TYPE CacheType);
EFI_STATUS EFIAPI ResetMemoryCacheTypes(CONST EFI_PEI_SERVICES **PeiServices, CONST CACHE_CONTROL_PPI *This);

#ifdef __cplusplus
}
#endif

#endif  // CACHE_CONTROL_PPI_H_
