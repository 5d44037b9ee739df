// The firmware image under QEMU against the same boot on the host simulator: every scenario on
// both processor models, with every status and the final register state required to agree
// exactly. The expected statuses and self-test data in the table keep a comparison from passing
// only because both sides fail alike.
//
// Left out of the comparison: MSR 0x2E0 (no-eviction mode control). QEMU does not model it: reads
// return 0, writes are dropped and neither raises #GP, so the simulator's value (bits 0 and 1
// cleared, the others kept) cannot be observed there. The image reports it as unmodelled (or
// absent, on a QEMU that refuses it); any other register missing on QEMU fails the comparison.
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
       {kSuccess, kInvalidParameter, kInvalidParameter, kInvalidParameter, kSuccess, kAccessDenied, kSuccess,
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

std::string Hex(uint64_t Value) {
  std::ostringstream Out;
  Out << "0x" << std::hex << Value;
  return Out.str();
}

// Every difference between the two runs, one line each.
::testing::AssertionResult SameOutcome(const RunResult &Qemu, const RunResult &Simulator) {
  std::ostringstream Differences;
  auto Compare = [&](const std::string &What, uint64_t OnQemu, uint64_t OnSimulator) {
    if (OnQemu != OnSimulator) Differences << What << ": QEMU " << Hex(OnQemu) << ", simulator " << Hex(OnSimulator) << "\n";
  };
  Compare("CPUID signature", Qemu.CpuidSignature, Simulator.CpuidSignature);
  Compare("entry status", Qemu.EntryStatus, Simulator.EntryStatus);
  Compare("SEC PPI status", Qemu.SecPpiStatus, Simulator.SecPpiStatus);
  Compare("Master Boot Mode PPI status", Qemu.BootModePpiStatus, Simulator.BootModePpiStatus);
  Compare("locate status", Qemu.LocateStatus, Simulator.LocateStatus);
  if (Qemu.Dispatched != Simulator.Dispatched) Differences << "the PEIMs dispatched differ\n";
  if (!Qemu.SkippedFiles.empty() || !Qemu.NotDispatched.empty()) Differences << "QEMU skipped files\n";
  Compare("calls made", Qemu.Statuses.size(), Simulator.Statuses.size());
  for (size_t I = 0; I < Qemu.Statuses.size() && I < Simulator.Statuses.size(); ++I) {
    Compare("status of call " + std::to_string(I), Qemu.Statuses[I], Simulator.Statuses[I]);
  }
  std::vector<uint32_t> NotOnQemu = Qemu.AbsentMsrs;
  NotOnQemu.insert(NotOnQemu.end(), Qemu.UnmodelledMsrs.begin(), Qemu.UnmodelledMsrs.end());
  if (NotOnQemu != std::vector<uint32_t>{kNoEvictionMode}) Differences << "QEMU lacks other registers than 0x2E0\n";
  for (uint32_t Msr : romrunner::ReportedMsrs()) {
    if (Msr == kNoEvictionMode) continue;
    const bool OnQemu = Qemu.Msrs.count(Msr) != 0, OnSimulator = Simulator.Msrs.count(Msr) != 0;
    if (!OnQemu || !OnSimulator) {
      Differences << "MSR " << Hex(Msr) << (OnQemu ? "" : " missing on QEMU") << (OnSimulator ? "" : " missing on the simulator") << "\n";
      continue;
    }
    Compare("MSR " + Hex(Msr), Qemu.Msrs.at(Msr), Simulator.Msrs.at(Msr));
  }
  Compare("CR0", Qemu.Cr0, Simulator.Cr0);
  if (Qemu.SelfTestHob != Simulator.SelfTestHob) Differences << "self-test HOBs differ\n";
  if (Differences.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Differences.str() << "QEMU run:\n"
                                       << romrunner::Describe(Qemu) << "simulator run:\n"
                                       << romrunner::Describe(Simulator);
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
  EXPECT_TRUE(SameOutcome(Qemu, Simulator));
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
  ASSERT_TRUE(Qemu.StackBytes.has_value());
  EXPECT_EQ(Qemu.CallStackBytes.size(), Qemu.Statuses.size());
}

std::string CaseName(const ::testing::TestParamInfo<RomDifferentialTest::ParamType> &Info) {
  return std::string(std::get<0>(Info.param).Name) + "_" + romrunner::CpuModelName(std::get<1>(Info.param));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RomDifferentialTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(CpuModel::Family6, CpuModel::Family0F)),
                         CaseName);

}  // namespace
