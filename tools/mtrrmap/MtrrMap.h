// An effective-memory-type decoder for IA-32 MTRRs, written from the architecture's rules alone,
// so that it can judge what the cache-control module programmed: from a register state it gives
// the memory type of any physical address below 2^36, or the whole map as intervals.
#ifndef MTRRMAP_MTRR_MAP_H_
#define MTRRMAP_MTRR_MAP_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mtrrmap {

enum class MemoryType : int {
  Uncacheable = 0,
  WriteCombining = 1,
  WriteThrough = 4,
  WriteProtected = 5,
  WriteBack = 6,
  Undefined = -1
};

// "UC", "WC", "WT", "WP", "WB" or "undefined".
const char *ShortName(MemoryType Type);

// The physical address width the registers describe: 36 bits.
constexpr uint64_t kAddressLimit = 1ull << 36;

// MSR numbers of the registers a state holds.
constexpr uint32_t kDefTypeMsr = 0x2FF;
constexpr uint32_t kPhysBase0Msr = 0x200;
constexpr std::array<uint32_t, 11> kFixedMsrs = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                                 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

// The registers as read from a processor.
struct MtrrState {
  uint64_t DefType = 0;               // IA32_MTRR_DEF_TYPE (0x2FF)
  std::array<uint64_t, 11> Fixed{};   // 0x250, 0x258, 0x259, 0x268 ... 0x26F, in that order
  std::array<uint64_t, 8> PhysBase{}; // 0x200 + 2n
  std::array<uint64_t, 8> PhysMask{}; // 0x201 + 2n
  uint64_t Cr0 = 0;
};

// Reads the state through ReadMsr (any source: the simulated processor, a QEMU report).
MtrrState ReadMtrrState(const std::function<uint64_t(uint32_t Msr)> &ReadMsr, uint64_t Cr0);

// The type where variable ranges of Types (at least one) all match an address: UC wins, WT with WB
// gives WT, one type gives itself, any other mixture (or an undefined one) is undefined.
MemoryType Combine(const std::vector<MemoryType> &Types);

// The effective memory type at Address (below kAddressLimit).
MemoryType TypeAt(const MtrrState &State, uint64_t Address);

// [Begin, End) of one memory type.
struct Interval {
  uint64_t Begin;
  uint64_t End;
  MemoryType Type;
  bool operator==(const Interval &Other) const {
    return Begin == Other.Begin && End == Other.End && Type == Other.Type;
  }
};

// The whole map: covers [0, kAddressLimit) in address order, neighbours of equal type merged.
std::vector<Interval> EffectiveMap(const MtrrState &State);

// Whether CR0.CD is clear. CR0 does not change the MTRR types themselves.
bool CachingEnabled(const MtrrState &State);

// One line per interval, e.g. "0x0000000000-0x00000fffff UC".
std::string FormatMap(const std::vector<Interval> &Map);

}  // namespace mtrrmap

#endif  // MTRRMAP_MTRR_MAP_H_
