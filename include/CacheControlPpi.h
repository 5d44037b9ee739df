// CACHE_CONTROL_PPI: lets PEI modules set the cache type of a physical range and reset the MTRRs.
#ifndef CACHE_CONTROL_PPI_H_
#define CACHE_CONTROL_PPI_H_

#include "EfiTypes.h"

struct EFI_PEI_SERVICES;

// The processor's memory-type encodings; written into MTRR type fields unchanged.
typedef INT32 MEMORY_CACHE_TYPE;
enum : MEMORY_CACHE_TYPE {
  CacheUncacheable = 0,
  CacheWriteCombining = 1,
  CacheWriteThrough = 4,
  CacheWriteProtected = 5,
  CacheWriteBack = 6,
};

struct CACHE_CONTROL_PPI;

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

// C153205A-E898-4C24-8689-A4B4BCC5C8A2
inline constexpr EFI_GUID CACHE_CONTROL_PPI_GUID = {
    0xC153205A, 0xE898, 0x4C24, {0x86, 0x89, 0xA4, 0xB4, 0xBC, 0xC5, 0xC8, 0xA2}};

extern "C" {
EFI_STATUS EFIAPI SetMemoryCacheType(CONST EFI_PEI_SERVICES **PeiServices, CONST CACHE_CONTROL_PPI *This,
                                     UINT64 Base, UINT64 Length, MEMORY_CACHE_TYPE CacheType);
EFI_STATUS EFIAPI ResetMemoryCacheTypes(CONST EFI_PEI_SERVICES **PeiServices, CONST CACHE_CONTROL_PPI *This);
}

#endif  // CACHE_CONTROL_PPI_H_
