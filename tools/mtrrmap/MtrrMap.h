// An effective-memory-type decoder for IA-32 MTRRs, written from the architecture's rules alone,
// so that it can judge what the cache-control module programmed and read dumps of real
// processors: from a register state it gives the memory type of any physical address, or the
// whole map, compactly even where a mask with holes repeats a pattern millions of times.
#ifndef MTRRMAP_MTRR_MAP_H_
#define MTRRMAP_MTRR_MAP_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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

// An 8-bit type field as a memory type; the reserved encodings (2, 3, 7 and up) are undefined.
MemoryType FromEncoding(uint64_t Field);

// The module's physical address width, 36 bits, and the widest the architecture allows.
constexpr unsigned kDefaultAddressBits = 36;
constexpr unsigned kMinAddressBits = 32;
constexpr unsigned kMaxAddressBits = 52;
constexpr uint64_t kAddressLimit = 1ull << kDefaultAddressBits;

// MSR numbers of the registers a state holds.
constexpr uint32_t kMtrrCapMsr = 0xFE;       // IA32_MTRRCAP
constexpr uint32_t kSmrrPhysBaseMsr = 0x1F2; // IA32_SMRR_PHYSBASE
constexpr uint32_t kSmrrPhysMaskMsr = 0x1F3; // IA32_SMRR_PHYSMASK
constexpr uint32_t kDefTypeMsr = 0x2FF;      // IA32_MTRR_DEF_TYPE
constexpr uint32_t kPhysBase0Msr = 0x200;    // IA32_MTRR_PHYSBASEn = 0x200 + 2n, PHYSMASKn = 0x201 + 2n
constexpr uint32_t kAmdSyscfgMsr = 0xC0010010;  // AMD SYSCFG
constexpr uint32_t kAmdTom2Msr = 0xC001001D;    // AMD TOP_MEM2
constexpr std::array<uint32_t, 11> kFixedMsrs = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                                 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
// Pairs whose MSRs lie below the first fixed-range register (0x250).
constexpr size_t kMaxPairs = (0x250 - kPhysBase0Msr) / 2;

// IA32_MTRR_DEF_TYPE's enables: E switches the MTRRs on, FE the fixed ranges (with E).
constexpr uint64_t kDefTypeEnable = 1ull << 11;       // E
constexpr uint64_t kDefTypeFixedEnable = 1ull << 10;  // FE

// IA32_MTRRCAP fields.
constexpr uint64_t kCapPairCount = 0xFF;     // VCNT
constexpr uint64_t kCapFixed = 1ull << 8;    // FIX
constexpr uint64_t kCapWriteCombining = 1ull << 10;
constexpr uint64_t kCapSmrr = 1ull << 11;

// PhysMask's valid bit (V), and the end of the fixed ranges' first mebibyte.
constexpr uint64_t kPhysMaskValid = 1ull << 11;
constexpr uint64_t kFixedLimit = 0x100000;

// The architectural name of a fixed-range register, e.g. "IA32_MTRR_FIX16K_A0000".
const char *FixedMsrName(size_t Index);

// One fixed-range sub-range: [Begin, Begin + Size) is field Field (byte) of register Register.
struct FixedField {
  size_t Register;
  unsigned Field;
  uint64_t Begin;
  uint64_t Size;
};
FixedField FixedFieldAt(uint64_t Address);  // Address < 1 MiB

// The SMRR pair, when a dump gives it.
struct SmrrPair {
  uint64_t PhysBase = 0;  // IA32_SMRR_PHYSBASE (0x1F2)
  uint64_t PhysMask = 0;  // IA32_SMRR_PHYSMASK (0x1F3)
};

// The registers as read from a processor.
struct MtrrState {
  unsigned AddressBits = kDefaultAddressBits;  // the processor's physical address width, 32 to 52
  std::optional<uint64_t> Cap;                 // IA32_MTRRCAP (0xFE), when known
  uint64_t DefType = 0;                        // IA32_MTRR_DEF_TYPE (0x2FF)
  std::array<uint64_t, 11> Fixed{};            // 0x250, 0x258, 0x259, 0x268 ... 0x26F, in that order
  std::vector<uint64_t> PhysBase = std::vector<uint64_t>(8);  // 0x200 + 2n
  std::vector<uint64_t> PhysMask = std::vector<uint64_t>(8);  // 0x201 + 2n
  std::optional<SmrrPair> Smrr;
  // AMD: SYSCFG and TOP_MEM2, when known. TOP_MEM2 is in effect when SYSCFG has MtrrTom2En, or
  // when SYSCFG is unknown (a Linux boot log prints TOM2 only when the bit is set).
  std::optional<uint64_t> Syscfg;
  std::optional<uint64_t> Tom2;
  uint64_t Cr0 = 0;
};

// AMD SYSCFG bits: MtrrTom2En makes [4 GiB, TOP_MEM2) write-back where no variable range matches;
// MtrrVarDramEn enables TOP_MEM and the IORRs, which route accesses but set no memory type.
constexpr uint64_t kSyscfgMtrrVarDramEn = 1ull << 20;
constexpr uint64_t kSyscfgMtrrTom2En = 1ull << 21;
// TOP_MEM2's address field, bits 23 to 47 (8 MiB granules).
constexpr uint64_t kTom2AddressField = 0x0000FFFFFF800000;
constexpr uint64_t kFourGiB = 1ull << 32;

// [4 GiB, End) that TOM2 makes write-back by default; End is 0 when TOM2 governs no memory.
uint64_t Tom2End(const MtrrState &State);

// Reads the module's eight pairs and the rest through ReadMsr (any source: the simulated
// processor, a QEMU report).
MtrrState ReadMtrrState(const std::function<uint64_t(uint32_t Msr)> &ReadMsr, uint64_t Cr0);

// 2^AddressBits: the end of the physical address space.
uint64_t AddressLimit(const MtrrState &State);
// Bits 12 to AddressBits - 1: the address field of PhysBase and PhysMask.
uint64_t AddressField(const MtrrState &State);
// Whether the MTRRs are on (E), and the fixed ranges in effect (E, FE, and FIX if MTRRCAP is known).
bool MtrrsEnabled(const MtrrState &State);
bool FixedRangesInEffect(const MtrrState &State);
// Whether pair N's valid bit is set.
bool PairValid(const MtrrState &State, size_t Pair);

// The size a pair governs when its mask has no holes (a power of two); nullopt otherwise.
std::optional<uint64_t> ContiguousSize(const MtrrState &State, uint64_t PhysMask);

// The type where variable ranges of Types (at least one) all match an address: UC wins, WT with WB
// gives WT, one type gives itself, any other mixture (or an undefined one) is undefined.
MemoryType Combine(const std::vector<MemoryType> &Types);

// The effective memory type at Address (below AddressLimit).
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

// One entry of the compact map, [Begin, End), which is one of:
//   Plain:  all of Type;
//   Repeat: (End - Begin) / Period copies of Pattern, whose entries are offsets from the start
//           of each period and cover [0, Period) (a pattern may itself hold repeats);
//   Mixed:  several types, not listed because the map reached its size limit or its bound on
//           work (ask TypeAt).
struct MapEntry {
  enum class Kind { Plain, Repeat, Mixed };
  Kind What = Kind::Plain;
  uint64_t Begin = 0;
  uint64_t End = 0;
  MemoryType Type = MemoryType::Undefined;  // Plain
  uint64_t Period = 0;                      // Repeat
  std::vector<MapEntry> Pattern;            // Repeat
  bool operator==(const MapEntry &Other) const;
};

// The most entries (counting those inside patterns) CompactMap gives before it summarises the
// rest as Mixed.
constexpr size_t kCompactMapLimit = 4096;

// The most blocks CompactMap splits before it summarises the rest as Mixed. Blocks of equal
// content are built once, so real layouts, holes and all, take a few thousand.
constexpr size_t kCompactMapWork = 1 << 18;

// The whole map in at most about Limit entries, in address order from 0 to AddressLimit, with
// neighbours of equal type merged and what a mask with holes repeats given once with its period.
// Limit SIZE_MAX also lifts the bound on work.
std::vector<MapEntry> CompactMap(const MtrrState &State, size_t Limit = kCompactMapLimit);

// The whole map as plain intervals, neighbours of equal type merged. Its size is not bounded:
// a mask with holes can make it millions of intervals; reports use CompactMap.
std::vector<Interval> EffectiveMap(const MtrrState &State);

// The compact map expanded into plain intervals, or nullopt if that takes more than Limit
// intervals or the map holds a Mixed entry.
std::optional<std::vector<Interval>> Expand(const std::vector<MapEntry> &Map, size_t Limit);

// Whether CR0.CD is clear. CR0 does not change the MTRR types themselves.
bool CachingEnabled(const MtrrState &State);

// A size exactly, as a person reads it at a glance: one term where it can ("3 GiB", "1.5 GiB",
// "640 KiB", "100 bytes"), else a round size and what it lacks or adds ("64 GiB - 1 MiB",
// "3 GiB + 127 MiB", "256 TiB - 3.5 GiB").
std::string HumanSize(uint64_t Bytes);

// A range in the reports' one convention: "[0x0c0000000, 0x100000000) 1 GiB".
std::string FormatRange(uint64_t Begin, uint64_t End);

// One line per interval, e.g. "[0x000000000, 0x000100000) 1 MiB UC".
std::string FormatMap(const std::vector<Interval> &Map);

// Where two maps of the same addresses give different types, in address order, with neighbours
// of the same pair of types merged.
struct TypeChange {
  uint64_t Begin;
  uint64_t End;
  MemoryType Old;
  MemoryType New;
  bool operator==(const TypeChange &Other) const {
    return Begin == Other.Begin && End == Other.End && Old == Other.Old && New == Other.New;
  }
};
std::vector<TypeChange> CompareMaps(const std::vector<Interval> &Old, const std::vector<Interval> &New);

}  // namespace mtrrmap

#endif  // MTRRMAP_MTRR_MAP_H_
