// The Master Boot Mode PPI carries no interface: its installation says the boot mode is known.
#ifndef MASTER_BOOT_MODE_PPI_H_
#define MASTER_BOOT_MODE_PPI_H_

#include "EfiTypes.h"

// 7408D748-FC8C-4EE6-9288-C4BEC092A410
EFI_GUID_DEFINITION EFI_PEI_MASTER_BOOT_MODE_PPI_GUID = {
    0x7408D748, 0xFC8C, 0x4EE6, {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};

#endif  // MASTER_BOOT_MODE_PPI_H_
