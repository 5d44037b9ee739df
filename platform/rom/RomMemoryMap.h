// Where the firmware image keeps things. The image runs in place from flash that ends at 4 GiB;
// everything writable lies in RAM below 1 MiB, which the emulated machine has from reset (a real
// SEC would use cache-as-RAM here). Every piece of writable state of the ROM lives at one of these
// fixed places, handed on by SEC: the image itself holds no writable data.
#ifndef ROM_MEMORY_MAP_H_
#define ROM_MEMORY_MAP_H_

#include <stdint.h>

namespace rom {

// The flash window: the top 16 MiB of the 4 GiB space, which IA-32 chipsets decode to the
// firmware flash and where QEMU maps the image given with -bios (reset vector in its last 16
// bytes). The boot firmware volume ends at 4 GiB and starts on a flash block boundary in it.
constexpr uint64_t kFourGiB = 0x100000000ull;
constexpr uint32_t kFlashWindowBase = 0xFF000000u;
constexpr uint32_t kFlashBlockSize = 0x1000u;

// SEC's own state: the interrupt descriptor table, the record of skipped MSR accesses and what
// SEC hands the PEI core and gets back.
constexpr uint32_t kSecStateBase = 0x10000u;
// The scenario as read from fw_cfg.
constexpr uint32_t kScenarioBase = 0x20000u;
constexpr uint32_t kScenarioLimit = 0x10000u;
// The memory handed to the PEI Foundation: its own state, the HOB list and the pool.
constexpr uint32_t kPeiMemoryBase = 0x30000u;
constexpr uint32_t kPeiMemorySize = 0x40000u;
// The stack: 64 KiB, growing down from kStackTop. ResetVector.S loads ESP with the same value.
constexpr uint32_t kStackBase = 0x70000u;
constexpr uint32_t kStackTop = 0x80000u;

}  // namespace rom

#endif  // ROM_MEMORY_MAP_H_
