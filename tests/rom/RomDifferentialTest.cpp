// The firmware image under QEMU against the same boot on the host simulator: every scenario on
// both processor models, and under KVM on the host's processor, with every status and the final
// register state required to agree exactly. The expected statuses and self-test data in the table keep a comparison from passing
// only because both sides fail alike.
//
// Left out of the comparison: MSR 0x2E0 (no-eviction mode control). QEMU does not model it: reads
// return 0, writes are dropped and neither raises #GP, so the simulator's value (bits 0 and 1
// cleared, the others kept) cannot be observed there; KVM refuses it with #GP. The image reports it
// as unmodelled or absent; any other register missing, or any other access refused, fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "RomRunner.h"
#include "RomTestSupport.h"

namespace {

using romrunner::CpuModel;
using romrunner::Reset;
using romrunner::RunOutcome;
using romrunner::RunResult;
using romrunner::Scenario;
using romrunner::Set;
using romrunner::WriteMsr;

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kLoadError = 0x80000001;
constexpr uint32_t kInvalidParameter = 0x80000002;
constexpr uint32_t kDeviceError = 0x80000007;
constexpr uint32_t kAccessDenied = 0x8000000F;
constexpr uint32_t kNoEvictionMode = 0x2E0;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

struct DifferentialCase {
  const char *Name;
  Scenario Boot;
  std::vector<uint32_t> ExpectedStatuses;
  // The self-test HOB's first bytes, or none when no HOB may exist.
  std::optional<std::vector<uint8_t>> ExpectedRecord;
};

const std::vector<uint8_t> kBistRecord = {0, 0, 0, 0};  // QEMU starts with EAX 0: no BIST failure

Scenario Calls(std::vector<romrunner::Operation> Operations) {
  Scenario S;
  S.Operations = std::move(Operations);
  return S;
}

// Eight power-of-two ranges that fill every pair, then a ninth request.
Scenario PairExhaustion() {
  Scenario S = Calls({Reset()});
  for (uint64_t I = 0; I < 8; ++I) S.Operations.push_back(Set(4 * GiB + I * 256 * MiB, 256 * MiB, 6));
  S.Operations.push_back(Set(8 * GiB, 256 * MiB, 6));
  return S;
}

Scenario WithBootMode(uint32_t BootMode, Scenario S) {
  S.BootMode = BootMode;
  return S;
}

Scenario WithRecord(std::vector<uint8_t> Record, Scenario S) {
  S.SelfTestRecord = std::move(Record);
  return S;
}

const std::vector<DifferentialCase> &Cases() {
  static const std::vector<DifferentialCase> All = {
      // The hand-off state the simulator is seeded with must be QEMU's.
      {"BootWithoutCalls", Calls({}), {}, kBistRecord},
      {"ResetClearsEveryRange",
       Calls({WriteMsr(0x2FF, 0x006), WriteMsr(0x1A0, 0), WriteMsr(0x250, 0x0606060606060606),
              WriteMsr(0x26F, 0x0505050505050505), WriteMsr(0x20E, 0x80000006), WriteMsr(0x20F, 0xF80000800),
              WriteMsr(kNoEvictionMode, 0x103), Reset(), Reset()}),
       {kSuccess, kSuccess},
       kBistRecord},
      {"FixedRangesAcrossRows",
       Calls({Reset(), Set(0, 1 * MiB, 6), Set(0xC0000, 12 * KiB, 5), Set(0x70000, 128 * KiB, 4),
              Set(0xC8000, 36 * KiB, 1), Set(0x80000 - 4 * KiB, 4 * KiB, 0), Set(0x80000 + 4 * KiB, 16 * KiB, 0)}),
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kDeviceError, kDeviceError},
       kBistRecord},
      {"SingleVariableRange",
       Calls({Reset(), Set(2 * GiB, 2 * GiB, 0), Set(0x80000, 512 * KiB + 256 * KiB, 5), Set(56 * GiB, 8 * GiB, 6)}),
       {kSuccess, kSuccess, kSuccess, kSuccess},
       kBistRecord},
      // Ranges off their alignment, and overlaps whose type the processor leaves undefined, are
      // refused with nothing written.
      {"RefusedLayouts",
       Calls({Reset(), Set(0xF0000, 128 * KiB, 5), Set(60 * GiB, 8 * GiB, 6), Set(3 * GiB, 2 * GiB, 6),
              Set(0, 3 * GiB, 6), Set(0, 3 * GiB, 1), Set(0, 4 * GiB, 6), Set(0xE0000000, 256 * MiB, 1),
              Set(0xE0000000, 256 * MiB, 4)}),
       // 128 KiB at 0xF0000 and 2 GiB at 3 GiB are laid out from their bases; the WP pairs then
       // refuse WB and WC over them.
       {kSuccess, kSuccess, kInvalidParameter, kSuccess, kAccessDenied, kAccessDenied, kAccessDenied,
        kAccessDenied, kSuccess},
       kBistRecord},
      // Repeating a request that is not a power of two finds no exact pair and lays it out again.
      {"AdditiveLayout", Calls({Reset(), Set(0, 3 * GiB, 6), Set(0, 3 * GiB, 6)}), {kSuccess, kSuccess, kSuccess},
       kBistRecord},
      {"SubtractiveLayout", Calls({Reset(), Set(1 * MiB, 2 * GiB - 16 * MiB, 6)}), {kSuccess, kSuccess}, kBistRecord},
      {"WideningAtOneMiB", Calls({Reset(), Set(1 * MiB, 2 * GiB - 1 * MiB, 6), Set(1 * MiB, 2 * GiB - 1 * MiB, 0)}),
       {kSuccess, kSuccess, kSuccess},
       kBistRecord},
      {"PairExhaustion", PairExhaustion(),
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kLoadError},
       kBistRecord},
      {"InvalidArguments",
       Calls({Reset(), Set(0x800, 4 * KiB, 6), Set(0, 6 * KiB, 6), Set(64 * GiB, 4 * KiB, 6), Set(0, 64 * GiB, 6),
              Set(64 * GiB - 4 * KiB, 4 * KiB, 6), Set(2 * GiB, 1 * GiB, 2), Set(2 * GiB, 1 * GiB, 3),
              Set(2 * GiB, 1 * GiB, 7), Set(2 * GiB, 1 * GiB, -1), Set(0x800, 0, 6), Set(12 * GiB, 0, 6)}),
       {kSuccess, kInvalidParameter, kInvalidParameter, kInvalidParameter, kInvalidParameter, kSuccess,
        kInvalidParameter, kInvalidParameter, kInvalidParameter, kInvalidParameter, kInvalidParameter, kSuccess},
       kBistRecord},
      // Default type UC after the reset: a request for UC on an exact pair clears it without the
      // change protocol; the same type is a no-op; another type reprograms the pair in place.
      {"ExactMatchClear",
       Calls({Reset(), Set(1 * GiB, 1 * GiB, 6), Set(3 * GiB, 1 * GiB, 4), Set(1 * GiB, 1 * GiB, 6),
              Set(3 * GiB, 1 * GiB, 5), Set(1 * GiB, 1 * GiB, 0), Set(4 * GiB, 4 * GiB, 6)}),
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess},
       kBistRecord},
      {"S3ResumePublishesNothing", WithBootMode(0x11, Calls({Reset(), Set(0, 2 * GiB, 6)})), {kSuccess, kSuccess},
       std::nullopt},
      {"SelfTestRecordOfFiveBytes", WithRecord({0xDE, 0xAD, 0xBE, 0xEF, 0x42}, Calls({Reset()})), {kSuccess},
       std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x42}},
      {"EmptySelfTestRecord", WithRecord({}, Calls({})), {}, std::vector<uint8_t>{}},
  };
  return All;
}

// Every difference between the two runs, one line each, then both runs in full.
::testing::AssertionResult SameOutcome(const RunResult &Image, const RunResult &Simulator, const std::string &Engine) {
  const std::string Differences = romrunner::DifferencesFromSimulator(Image, Simulator, Engine);
  if (Differences.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Differences << Engine << " run:\n"
                                       << romrunner::Describe(Image) << "simulator run:\n"
                                       << romrunner::Describe(Simulator);
}

// The simulator's run against what the case expects, and the image's against the simulator's.
void ExpectCase(const DifferentialCase &Case, const RunResult &Image, const RunResult &Simulator,
                const std::string &Engine) {
  EXPECT_TRUE(SameOutcome(Image, Simulator, Engine));
  EXPECT_EQ(Simulator.Statuses, Case.ExpectedStatuses);
  EXPECT_EQ(Simulator.EntryStatus, kSuccess);
  // The module first; the platform driver, which needs its PPI, in the next round.
  const std::vector<romrunner::DispatchedPeim> Dispatched = {
      {"17952DA3-C1AA-46B4-BAFC-10B8F7B192B2", kSuccess}, {"4D2E8B61-7A35-4C9F-B0D8-16E5F3A2C97B", kSuccess}};
  EXPECT_EQ(Simulator.Dispatched, Dispatched);
  EXPECT_TRUE(Simulator.SkippedFiles.empty() && Simulator.NotDispatched.empty());
  ASSERT_EQ(Simulator.SelfTestHob.has_value(), Case.ExpectedRecord.has_value()) << romrunner::Describe(Simulator);
  if (Case.ExpectedRecord) {
    // The HOB holds the record, then padding up to its 8-byte-aligned length.
    const std::vector<uint8_t> &Hob = *Simulator.SelfTestHob;
    ASSERT_GE(Hob.size(), Case.ExpectedRecord->size());
    EXPECT_LT(Hob.size(), Case.ExpectedRecord->size() + 8);
    EXPECT_TRUE(std::equal(Case.ExpectedRecord->begin(), Case.ExpectedRecord->end(), Hob.begin()));
  }
  // The image measured its stack: the whole boot, and each call into the module.
  ASSERT_TRUE(Image.StackBytes.has_value());
  EXPECT_EQ(Image.CallStackBytes.size(), Image.Statuses.size());
}

class RomDifferentialTest : public ::testing::TestWithParam<std::tuple<DifferentialCase, CpuModel>> {
 protected:
  void SetUp() override {
    const std::string Why = WhyQemuTestsCannotRun();
    if (!Why.empty()) GTEST_SKIP() << Why;
  }
};

TEST_P(RomDifferentialTest, QemuAgreesWithSimulator) {
  const auto &[Case, Model] = GetParam();
  const RunResult Simulator = romrunner::RunOnSimulator(Case.Boot, Model);
  ASSERT_EQ(Simulator.Outcome, RunOutcome::Completed) << romrunner::Describe(Simulator);
  const RunResult Qemu = romrunner::RunOnQemu(Case.Boot, Model, TestQemuOptions());
  ASSERT_EQ(Qemu.Outcome, RunOutcome::Completed) << romrunner::Describe(Qemu);
  EXPECT_EQ(Qemu.CpuidSignature, romrunner::CpuidSignature(Model));
  ExpectCase(Case, Qemu, Simulator, "QEMU");
}

// The same scenarios on the host's processor under KVM, whose MTRR emulation refuses reserved bits
// and invalid types with #GP, against the simulator given the host's CPUID signature.
class RomKvmDifferentialTest : public ::testing::TestWithParam<DifferentialCase> {
 protected:
  void SetUp() override {
    const std::string Why = WhyKvmTestsCannotRun();
    if (!Why.empty()) GTEST_SKIP() << Why;
  }
};

TEST_P(RomKvmDifferentialTest, KvmAgreesWithSimulator) {
  const DifferentialCase &Case = GetParam();
  const RunResult Kvm = romrunner::RunOnQemu(Case.Boot, CpuModel::Family6, TestKvmOptions());
  ASSERT_EQ(Kvm.Outcome, RunOutcome::Completed) << romrunner::Describe(Kvm);
  const RunResult Simulator = romrunner::RunOnSimulator(Case.Boot, Kvm.CpuidSignature);
  ASSERT_EQ(Simulator.Outcome, RunOutcome::Completed) << romrunner::Describe(Simulator);
  ExpectCase(Case, Kvm, Simulator, "KVM");
}

std::string CaseName(const ::testing::TestParamInfo<RomDifferentialTest::ParamType> &Info) {
  return std::string(std::get<0>(Info.param).Name) + "_" + romrunner::CpuModelName(std::get<1>(Info.param));
}

std::string KvmCaseName(const ::testing::TestParamInfo<DifferentialCase> &Info) { return Info.param.Name; }

INSTANTIATE_TEST_SUITE_P(Scenarios, RomDifferentialTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(CpuModel::Family6, CpuModel::Family0F)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Scenarios, RomKvmDifferentialTest, ::testing::ValuesIn(Cases()), KvmCaseName);

}  // namespace
