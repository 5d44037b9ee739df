// The firmware image under QEMU against the same boot on the host simulator: every scenario on
// qemu-system-i386's two processor models and on qemu-system-x86_64's at three address widths,
// and under KVM on the host's processor through either emulator, with every status and the final
// register state required to agree exactly. The expected statuses and self-test data in the table keep a comparison from passing
// only because both sides fail alike.
//
// Left out of the comparison: MSR 0x2E0 (no-eviction mode control). QEMU does not model it: reads
// return 0, writes are dropped and neither raises #GP, so the simulator's value (bits 0 and 1
// cleared, the others kept) cannot be observed there; KVM refuses it with #GP. The image reports it
// as unmodelled or absent; any other register missing, or any other access refused, fails.
#include <cpuid.h>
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
      // Pair 7 as firmware may leave it, valid at every width from 32 bits (a 2 GiB range there,
      // a mask with holes at 36 bits and above).
      {"ResetClearsEveryRange",
       Calls({WriteMsr(0x2FF, 0x006), WriteMsr(0x1A0, 0), WriteMsr(0x250, 0x0606060606060606),
              WriteMsr(0x26F, 0x0505050505050505), WriteMsr(0x20E, 0x80000006), WriteMsr(0x20F, 0x80000800),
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
      // Ranges off their alignment are laid out from their base (pairs [0xF0000, 1 MiB) and
      // [1 MiB, 1 MiB + 64 KiB); [3 GiB, 4 GiB) and [4 GiB, 5 GiB)), except what the processor cannot
      // address (60 GiB + 8 GiB at 36 bits); overlaps whose type the processor would leave
      // undefined (WB or WC over WP, WC over WB) are refused with nothing written.
      {"RefusedLayouts",
       Calls({Reset(), Set(0xF0000, 128 * KiB, 5), Set(60 * GiB, 8 * GiB, 6), Set(3 * GiB, 2 * GiB, 6),
              Set(0, 3 * GiB, 6), Set(0, 3 * GiB, 1), Set(0, 4 * GiB, 6), Set(0xE0000000, 256 * MiB, 1),
              Set(0xE0000000, 256 * MiB, 4)}),
       {kSuccess, kSuccess, kInvalidParameter, kSuccess, kAccessDenied, kAccessDenied, kAccessDenied, kAccessDenied,
        kSuccess},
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

// A processor QEMU's software processor emulates, and what it must report: qemu-system-i386's
// qemu32 (no CPUID leaf 0x80000008, so 36 bits) as family 6 and 0Fh, and qemu-system-x86_64's
// qemu64 at 32 bits, 39 and 52, the widest phys-bits its software processor accepts (QEMU 7.2
// refuses 53: "phys-bits should be between 32 and 52"). Each has QEMU's eight pairs.
struct QemuProcessor {
  const char *Name;
  CpuModel Model;
  std::optional<unsigned> PhysBits;  // phys-bits=N
  unsigned Width;                    // what the module reads
};

const QemuProcessor kQemuProcessors[] = {
    {"family6", CpuModel::Family6, std::nullopt, 36},
    {"family0f", CpuModel::Family0F, std::nullopt, 36},
    {"x86_64_phys32", CpuModel::X86_64, 32, 32},
    {"x86_64_phys39", CpuModel::X86_64, 39, 39},
    {"x86_64_phys52", CpuModel::X86_64, 52, 52},
};

void PrintTo(const DifferentialCase &Case, std::ostream *Out) { *Out << Case.Name; }
void PrintTo(const QemuProcessor &Processor, std::ostream *Out) { *Out << Processor.Name; }

constexpr uint64_t kQemuMtrrCap = 0x508;  // eight pairs, fixed ranges, write-combining

class RomDifferentialTest : public ::testing::TestWithParam<std::tuple<DifferentialCase, QemuProcessor>> {
 protected:
  void SetUp() override {
    const std::string Why = WhyQemuTestsCannotRun(std::get<1>(GetParam()).Model);
    if (!Why.empty()) GTEST_SKIP() << Why;
  }
};

// The image on QEMU's processor against the simulator given the same signature, width and pair
// count. The table's statuses hold for 36 bits; at other widths the requests above 2^36, or above
// 2^32, meet other answers, which both sides must still give alike.
TEST_P(RomDifferentialTest, QemuAgreesWithSimulator) {
  const auto &[Case, Processor] = GetParam();
  const RunResult Simulator = romrunner::RunOnSimulator(
      Case.Boot, romrunner::SimulatedProcessor(Processor.Model, Processor.Width, 8));
  ASSERT_EQ(Simulator.Outcome, RunOutcome::Completed) << romrunner::Describe(Simulator);
  romrunner::QemuOptions Options = TestQemuOptions();
  Options.PhysBits = Processor.PhysBits;
  const RunResult Qemu = romrunner::RunOnQemu(Case.Boot, Processor.Model, Options);
  ASSERT_EQ(Qemu.Outcome, RunOutcome::Completed) << romrunner::Describe(Qemu);
  EXPECT_EQ(Qemu.CpuidSignature, romrunner::CpuidSignature(Processor.Model));
  EXPECT_EQ(romrunner::PhysBitsOf(Qemu), Processor.Width);
  EXPECT_EQ(Qemu.Msrs.count(sim::kMtrrCap) ? Qemu.Msrs.at(sim::kMtrrCap) : 0, kQemuMtrrCap);
  if (Processor.Width == 36) {
    ExpectCase(Case, Qemu, Simulator, "QEMU");
  } else {
    EXPECT_TRUE(SameOutcome(Qemu, Simulator, "QEMU"));
    EXPECT_EQ(Simulator.Statuses.size(), Case.ExpectedStatuses.size());
  }
}

// The host's physical address width, as CPUID 0x80000008 reports it to this process.
unsigned HostPhysBits() {
  unsigned Eax = 0, Ebx, Ecx, Edx;
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000008 || !__get_cpuid(0x80000008, &Eax, &Ebx, &Ecx, &Edx)) return 36;
  return Eax & 0xFF;
}

// The same scenarios on the host's processor under KVM (-cpu host), through qemu-system-i386 and
// through qemu-system-x86_64, whose MTRR emulation refuses reserved bits and invalid types with
// #GP, against the simulator reporting what the guest's processor reported.
class RomKvmDifferentialTest : public ::testing::TestWithParam<std::tuple<DifferentialCase, CpuModel>> {
 protected:
  void SetUp() override {
    const std::string Why = WhyKvmTestsCannotRun(std::get<1>(GetParam()));
    if (!Why.empty()) GTEST_SKIP() << Why;
  }
};

TEST_P(RomKvmDifferentialTest, KvmAgreesWithSimulator) {
  const auto &[Case, Emulator] = GetParam();
  const RunResult Kvm = romrunner::RunOnQemu(Case.Boot, Emulator, TestKvmOptions());
  ASSERT_EQ(Kvm.Outcome, RunOutcome::Completed) << romrunner::Describe(Kvm);
  // qemu-system-i386 shows the guest 36 bits whatever the host has; the x86-64 emulator the host's.
  if (Emulator == CpuModel::X86_64) {
    EXPECT_EQ(romrunner::PhysBitsOf(Kvm), HostPhysBits());
  }
  const RunResult Simulator = romrunner::RunOnSimulator(Case.Boot, romrunner::ProcessorOf(Kvm));
  ASSERT_EQ(Simulator.Outcome, RunOutcome::Completed) << romrunner::Describe(Simulator);
  if (romrunner::PhysBitsOf(Kvm) == 36 && romrunner::VariablePairsOf(Kvm) == 8) {
    ExpectCase(Case, Kvm, Simulator, "KVM");
  } else {
    EXPECT_TRUE(SameOutcome(Kvm, Simulator, "KVM"));
  }
}

std::string CaseName(const ::testing::TestParamInfo<RomDifferentialTest::ParamType> &Info) {
  return std::string(std::get<0>(Info.param).Name) + "_" + std::get<1>(Info.param).Name;
}

std::string KvmCaseName(const ::testing::TestParamInfo<RomKvmDifferentialTest::ParamType> &Info) {
  return std::string(std::get<0>(Info.param).Name) + (std::get<1>(Info.param) == CpuModel::X86_64 ? "_x86_64" : "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RomDifferentialTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::ValuesIn(kQemuProcessors)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Scenarios, RomKvmDifferentialTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(CpuModel::Family6, CpuModel::X86_64)),
                         KvmCaseName);

}  // namespace
