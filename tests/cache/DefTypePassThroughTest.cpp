// BeginMtrrChange and EndMtrrChange over a backend of this test's own instead of the simulated
// processor: its IA32_MTRR_DEF_TYPE holds any value, reserved bits 8-9 and 12-63 included (the
// simulated processor faults on a write of them, as #GP would), so that a bracket that drops or
// truncates what it read fails here: every bit but the two enables must pass through unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CpuBackend.h"
#include "ProcessorAccess.h"

namespace {

uint64_t DefType;
uint64_t Cr0;
std::vector<uint64_t> DefTypeWrites;

}  // namespace

extern "C" {
UINT64 CpuReadMsr(UINT32 Msr) {
  EXPECT_EQ(Msr, 0x2FFu);
  return DefType;
}
void CpuWriteMsr(UINT64 Value, UINT32 Msr) {
  EXPECT_EQ(Msr, 0x2FFu);
  DefType = Value;
  DefTypeWrites.push_back(Value);
}
void CpuCpuid(UINT32, CPUID_REGISTERS *Registers) { *Registers = {}; }
UINTN CpuReadCr0(void) { return static_cast<UINTN>(Cr0); }
void CpuWriteCr0(UINTN Value) { Cr0 = Value; }
void CpuWriteBackInvalidateCaches(void) {}
}

namespace {

TEST(MtrrChangeBracket, PassesEveryBitOfTheDefaultTypeRegisterButTheEnablesThrough) {
  for (const uint64_t Before : {0xFFFF'FFFF'FFFF'F306ull, 0x8000'0000'0000'1C06ull, 0x0000'0001'0000'0000ull,
                                0x1234'5678'9ABC'D3F0ull}) {
    SCOPED_TRACE(Before);
    DefType = Before;
    Cr0 = 0x10;
    DefTypeWrites.clear();
    BeginMtrrChange();
    EndMtrrChange();
    ASSERT_EQ(DefTypeWrites.size(), 2u);
    EXPECT_EQ(DefTypeWrites[0], Before & ~0xC00ull) << "inside the bracket";
    EXPECT_EQ(DefTypeWrites[1], Before | 0xC00ull) << "after it";
    EXPECT_EQ(Cr0, 0x10u);
  }
}

}  // namespace
