/*
 * Decodes the encoded scenario in place. ScenarioReader moves a cursor through the bytes, and
 * every operand read goes through Take, which checks how many bytes are left and records the first
 * failure through Fail. Next returns one operation per call, and the walk stops at SCENARIO_OP_END
 * or at the first error. ReadScenarioBoot walks once to gather the boot parameters, and the two C
 * entry points wrap the reader for the C platform driver. Decoded Record pointers point into the
 * caller's bytes, so those bytes must outlive every use of them.
 */
#include "Scenario.h"

#include "PeiServices.h"

namespace scenario {
namespace {

// Little-endian loads byte by byte: the encoded scenario has no alignment.
UINT32 LoadU32(const UINT8 *P) {
  return static_cast<UINT32>(P[0]) | static_cast<UINT32>(P[1]) << 8 | static_cast<UINT32>(P[2]) << 16 |
         static_cast<UINT32>(P[3]) << 24;
}

// The high word comes from the four bytes at P + 4: bytes 01 00 00 00 02 00 00 00 load as
// 0x0000000200000001.
UINT64 LoadU64(const UINT8 *P) { return static_cast<UINT64>(LoadU32(P + 4)) << 32 | LoadU32(P); }

// The self-test failure text in Next spells out this number, so the two must change together.
static_assert(kMaxSelfTestRecord == 1024, "the reader's error text names the limit");

}  // namespace

ScenarioReader::ScenarioReader(const UINT8 *Bytes, UINT32 Size)
    : Bytes_(Bytes), Size_(Size), Offset_(0), Ended_(false), Error_(nullptr), ErrorOffset_(0) {
  const UINT8 *Magic = nullptr;
  // A scenario shorter than the magic fails here as "truncated" at offset 0, and every later Next
  // returns false.
  if (!Take(sizeof kScenarioMagic, &Magic)) return;
  for (UINT32 I = 0; I < sizeof kScenarioMagic; ++I) {
    // A mismatch does not stop the loop, but only the first Fail is kept, so the error stays at
    // offset 0 and every later Take and Next refuse.
    if (Magic[I] != kScenarioMagic[I]) Fail("no CCS2 signature", 0);
  }
}

bool ScenarioReader::Fail(const char *Why, UINT32 Offset) {
  // Keeping only the first failure makes Error and ErrorOffset name where decoding first went
  // wrong; the result is always false so callers can return it directly.
  if (Error_ == nullptr) {
    Error_ = Why;
    ErrorOffset_ = Offset;
  }
  return false;
}

bool ScenarioReader::Take(UINT32 Count, const UINT8 **Start) {
  if (Error_ != nullptr) return false;
  // Offset_ never exceeds Size_, so the subtraction cannot wrap. Example: Size_ 10, Offset_ 8 and
  // Count 4 give 2 < 4, so it fails as truncated at 8.
  if (Size_ - Offset_ < Count) return Fail("truncated", Offset_);
  *Start = Bytes_ + Offset_;
  Offset_ += Count;
  return true;
}

bool ScenarioReader::Next(SCENARIO_OP *Op) {
  const UINT8 *P = nullptr;
  if (Ended_ || Error_ != nullptr) return false;
  const UINT32 Start = Offset_;
  // Running out of bytes between operations is its own error, because a scenario must close with
  // SCENARIO_OP_END.
  if (Start == Size_) return Fail("no end operation", Start);
  if (!Take(1, &P)) return false;
  *Op = SCENARIO_OP{};
  Op->Code = *P;
  switch (Op->Code) {
    case SCENARIO_OP_END:
      Ended_ = true;
      // Ended_ is already set, but Valid stays false once this error is recorded; either way the
      // END operation is never handed to the caller.
      if (Offset_ != Size_) return Fail("bytes after the end operation", Offset_);
      return false;
    case SCENARIO_OP_BOOT_MODE:
      if (!Take(4, &P)) return false;
      Op->Value = LoadU32(P);
      return true;
    case SCENARIO_OP_SELF_TEST:
      if (!Take(4, &P)) return false;
      Op->RecordSize = LoadU32(P);
      // The limit is checked before the record is taken, and the failure is reported at the
      // operation's code byte, not at the length field.
      if (Op->RecordSize > kMaxSelfTestRecord) return Fail("self-test record over 1024 bytes", Start);
      return Take(Op->RecordSize, &Op->Record);
    case SCENARIO_OP_WRITE_MSR:
      if (!Take(12, &P)) return false;
      Op->Msr = LoadU32(P);
      Op->Value = LoadU64(P + 4);
      return true;
    case SCENARIO_OP_RESET:
      return true;
    case SCENARIO_OP_SET:
      // SET has 20 operand bytes: the base at 0, the length at 8, and the cache type's 32 bits at
      // 16, reinterpreted as signed.
      if (!Take(20, &P)) return false;
      Op->Base = LoadU64(P);
      Op->Length = LoadU64(P + 8);
      Op->CacheType = static_cast<INT32>(LoadU32(P + 16));
      return true;
    default:
      return Fail("unknown operation", Start);
  }
}

SCENARIO_BOOT ReadScenarioBoot(const UINT8 *Bytes, UINT32 Size) {
  SCENARIO_BOOT Boot{};
  // This default stays when no SCENARIO_OP_BOOT_MODE appears; with several, the last one read
  // wins.
  Boot.BootMode = BOOT_WITH_FULL_CONFIGURATION;
  ScenarioReader Reader(Bytes, Size);
  SCENARIO_OP Op;
  while (Reader.Next(&Op)) {
    if (Op.Code == SCENARIO_OP_BOOT_MODE) {
      // Only the low 32 bits of the operand are kept.
      Boot.BootMode = static_cast<UINT32>(Op.Value);
    } else if (Op.Code == SCENARIO_OP_SELF_TEST) {
      Boot.HasSelfTestRecord = true;
      Boot.Record = Op.Record;
      Boot.RecordSize = Op.RecordSize;
    } else if (Op.Code == SCENARIO_OP_RESET || Op.Code == SCENARIO_OP_SET) {
      // Counts the operations that call into the module; WRITE_MSR and the boot parameters are not
      // counted.
      ++Boot.CallCount;
    }
  }
  // Fields gathered before a decoding error stay in Boot, so callers must check Valid before
  // trusting them.
  Boot.Valid = Reader.Valid();
  Boot.Error = Reader.Error();
  Boot.ErrorOffset = Reader.ErrorOffset();
  return Boot;
}

}  // namespace scenario

extern "C" void ScenarioForEachOperation(const UINT8 *Scenario, UINT32 Size, SCENARIO_VISIT Visit, VOID *Context) {
  scenario::ScenarioReader Reader(Scenario, Size);
  SCENARIO_OP Op;
  while (Reader.Next(&Op)) Visit(Context, &Op);
}

extern "C" UINT32 ScenarioBootMode(const UINT8 *Scenario, UINT32 Size) {
  // Returns the last boot mode decoded even when the scenario turns out malformed later; whether
  // it decoded is not passed back.
  return scenario::ReadScenarioBoot(Scenario, Size).BootMode;
}
