// The scenario format: one boot's worth of inputs for the cache-control module, encoded as bytes so
// that the same scenario runs in the firmware image under QEMU (read from fw_cfg) and on the host
// over the simulated processor. Freestanding: the ROM decodes it in place with no allocation.
//
// Encoding, all numbers little-endian:
//   "CCS2"                                   magic
//   then operations, each a one-byte code and its operands:
//   SCENARIO_OP_BOOT_MODE      u32 mode      the boot mode set before the Master Boot Mode PPI
//   SCENARIO_OP_SELF_TEST      u32 n, n bytes  the record SEC hands over (else the BIST result)
//   SCENARIO_OP_WRITE_MSR      u32 msr, u64 value   the platform writes a register before the calls
//   SCENARIO_OP_RESET                        ResetMemoryCacheTypes
//   SCENARIO_OP_SET            u64 base, u64 length, i32 type   SetMemoryCacheType
//   SCENARIO_OP_END                          the last byte: nothing may follow it
// A scenario decodes exactly or not at all: every length is checked against the bytes left and
// its limit, and any byte that is not part of an operation refuses the whole scenario.
// Boot mode and self-test record are boot parameters wherever they appear (the last one counts);
// the other operations run in order once the module is dispatched and the boot mode is known.
#ifndef SCENARIO_H_
#define SCENARIO_H_

#include "EfiTypes.h"
#include "ScenarioPpi.h"

namespace scenario {

using ::SCENARIO_OP;
using ::SCENARIO_OP_BOOT_MODE;
using ::SCENARIO_OP_END;
using ::SCENARIO_OP_RESET;
using ::SCENARIO_OP_SELF_TEST;
using ::SCENARIO_OP_SET;
using ::SCENARIO_OP_WRITE_MSR;

constexpr UINT8 kScenarioMagic[4] = {'C', 'C', 'S', '2'};

// The largest self-test record a scenario carries.
constexpr UINT32 kMaxSelfTestRecord = 1024;
// The largest encoded scenario: the firmware image's scenario region (64 KiB).
constexpr UINT32 kMaxScenarioSize = 0x10000;

// Walks an encoded scenario. Construct with the bytes, then call Next until it returns false;
// Valid() then says whether the walk ended at SCENARIO_OP_END, on the last byte, rather than on
// malformed input, and Error() and ErrorOffset() say what was wrong where.
class ScenarioReader {
 public:
  ScenarioReader(const UINT8 *Bytes, UINT32 Size);
  bool Next(SCENARIO_OP *Op);
  bool Valid() const { return Ended_ && Error_ == nullptr; }
  const char *Error() const { return Error_; }
  UINT32 ErrorOffset() const { return ErrorOffset_; }

 private:
  bool Take(UINT32 Count, const UINT8 **Start);
  bool Fail(const char *Why, UINT32 Offset);

  const UINT8 *Bytes_;
  UINT32 Size_;
  UINT32 Offset_;
  bool Ended_;
  const char *Error_;
  UINT32 ErrorOffset_;
};

// The boot parameters of a scenario, gathered in one walk.
struct SCENARIO_BOOT {
  bool Valid;             // the whole scenario decodes
  const char *Error;      // else why not, e.g. "unknown operation", at byte ErrorOffset
  UINT32 ErrorOffset;
  UINT32 BootMode;        // BOOT_WITH_FULL_CONFIGURATION unless the scenario says otherwise
  bool HasSelfTestRecord; // else SEC hands over its BIST result
  const UINT8 *Record;
  UINT32 RecordSize;
  UINT32 CallCount;       // operations that call the module
};

SCENARIO_BOOT ReadScenarioBoot(const UINT8 *Bytes, UINT32 Size);

}  // namespace scenario

#endif  // SCENARIO_H_
