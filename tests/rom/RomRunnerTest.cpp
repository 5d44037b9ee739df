// The runner's judgement of a run: reports that are complete, cut short, faulted or garbled, and
// images that hang, triple-fault or print nonsense under QEMU.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RomRunner.h"
#include "RomTestSupport.h"
#include "Scenario.h"

namespace {

using romrunner::RunOutcome;

constexpr int kExitCompleted = 33, kExitBadScenario = 35, kExitFault = 37;

const std::string kCompleteReport =
    "CACHECTL 1\nCPUID 663\nCPUIDEXT 8000000a\nADDRESSSIZES 3027\nCALLSTACK 0 50\nCALL 0 0\nCALL 1 80000002\nBOOT 0 0 0 0\n"
    "PEIM 17952da3-c1aa-46b4-bafc-10b8f7b192b2 0\nFILESKIPPED 1208 4d2e8b61-7a35-4c9f-b0d8-16e5f3a2c97b 2\n"
    "NOTDISPATCHED 4D2E8B61-7A35-4C9F-B0D8-16E5F3A2C97C\nSKIPPED rdmsr 2e0\n"
    "MSR fe 50a\nMSR 200 6\nMSR 201 f80000800\nMSR 1a0 absent\nMSR 2e0 unmodelled\nCR0 11\nHOB 8 deadbeef42000000\nSTACK 204\nEND\n";

struct ReportCase {
  const char *Name;
  std::string Report;
  int ExitCode;
  RunOutcome Expected;
};

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, Outcome) {
  const romrunner::RunResult Result = romrunner::ParseReport(GetParam().Report, GetParam().ExitCode);
  EXPECT_EQ(Result.Outcome, GetParam().Expected) << romrunner::Describe(Result);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportTest,
    ::testing::Values(
        ReportCase{"Complete", kCompleteReport, kExitCompleted, RunOutcome::Completed},
        ReportCase{"NoiseBeforeTheHeader", "\x1b[2J\r\n" + kCompleteReport, kExitCompleted, RunOutcome::Completed},
        ReportCase{"CompleteButFaultExit", kCompleteReport, kExitFault, RunOutcome::Garbage},
        ReportCase{"CutShort", kCompleteReport.substr(0, kCompleteReport.find("CR0")), kExitCompleted, RunOutcome::Garbage},
        ReportCase{"ShutDownMidReport", kCompleteReport.substr(0, kCompleteReport.find("CR0")), 0, RunOutcome::Rebooted},
        ReportCase{"NothingThenShutDown", "", 0, RunOutcome::Rebooted},
        ReportCase{"NoHeader", "MSR 200 6\nEND\n", kExitCompleted, RunOutcome::Garbage},
        ReportCase{"UnknownLine", "CACHECTL 1\nHELLO\nEND\n", kExitCompleted, RunOutcome::Garbage},
        ReportCase{"BadHexDigit", "CACHECTL 1\nCR0 1g\nEND\n", kExitCompleted, RunOutcome::Garbage},
        ReportCase{"ExtraField", "CACHECTL 1\nCR0 11 12\nEND\n", kExitCompleted, RunOutcome::Garbage},
        ReportCase{"CallOutOfOrder", "CACHECTL 1\nCALL 1 0\nEND\n", kExitCompleted, RunOutcome::Garbage},
        ReportCase{"GuidWithoutDashes", "CACHECTL 1\nPEIM 17952da3c1aa46b4bafc10b8f7b192b2abcd 0\nEND\n",
                   kExitCompleted, RunOutcome::Garbage},
        ReportCase{"PeimWithoutStatus", "CACHECTL 1\nPEIM 17952da3-c1aa-46b4-bafc-10b8f7b192b2\nEND\n", kExitCompleted,
                   RunOutcome::Garbage},
        ReportCase{"AddressSizesWithoutValue", "CACHECTL 1\nADDRESSSIZES\nEND\n", kExitCompleted, RunOutcome::Garbage},
        ReportCase{"HobShorterThanItsSize", "CACHECTL 1\nHOB 8 dead\nEND\n", kExitCompleted, RunOutcome::Garbage},
        ReportCase{"BadScenario", "CACHECTL 1\nCPUID 663\nERROR malformed scenario\n", kExitBadScenario,
                   RunOutcome::BadScenario},
        ReportCase{"Fault", "CACHECTL 1\nCPUID 663\n\nFAULT d 0 ffff1234\n", kExitFault, RunOutcome::Faulted}),
    [](const ::testing::TestParamInfo<ReportCase> &Info) { return std::string(Info.param.Name); });

// What the module makes of what a processor reports: the width where leaf 0x80000008 exists and
// is in range, else 36; the pair count from IA32_MTRRCAP, at most 40, else 8.
TEST(ReportTest, WidthAndPairsAsTheModuleReadsThem) {
  struct Case {
    const char *Name;
    uint32_t MaxExtendedLeaf;
    std::optional<uint32_t> AddressSizes;
    std::optional<uint64_t> MtrrCap;
    unsigned PhysBits, Pairs;
  };
  const Case Cases[] = {
      {"qemu32: no leaf 0x80000008", 0x80000004, std::nullopt, 0x508, 36, 8},
      {"x86-64 at 52 bits", 0x8000000A, 0x3034, 0x508, 52, 8},
      {"a width below 32 counts as 36", 0x80000008, 0x301F, 0x50A, 36, 10},
      {"a width above 52 counts as 36", 0x80000008, 0x3035, 0x504, 36, 4},
      {"a count beyond the fixed-range registers stops there", 0x80000008, 0x3020, 0x5FF, 32, 40},
      {"no IA32_MTRRCAP: eight pairs", 0x80000008, 0x3027, std::nullopt, 39, 8},
  };
  for (const Case &C : Cases) {
    romrunner::RunResult Result;
    Result.MaxExtendedLeaf = C.MaxExtendedLeaf;
    Result.AddressSizes = C.AddressSizes;
    if (C.MtrrCap) Result.Msrs[0xFE] = *C.MtrrCap;
    EXPECT_EQ(romrunner::PhysBitsOf(Result), C.PhysBits) << C.Name;
    EXPECT_EQ(romrunner::VariablePairsOf(Result), C.Pairs) << C.Name;
    EXPECT_EQ(romrunner::ProcessorOf(Result).PhysBits, C.PhysBits) << C.Name;
  }
}

// The simulator side reports every register its processor has, as SEC does: the pairs
// IA32_MTRRCAP counts, the fixed ranges only where they exist; and what the module would read.
TEST(SimulatorRunTest, ReportsEveryRegisterOfItsProcessor) {
  sim::CpuModel Processor = romrunner::SimulatedProcessor(romrunner::CpuModel::X86_64, 46, 10);
  Processor.FixedRanges = false;
  const romrunner::RunResult Result = romrunner::RunOnSimulator(romrunner::Scenario{}, Processor);
  ASSERT_EQ(Result.Outcome, RunOutcome::Completed) << Result.Error;
  std::vector<uint32_t> Registers;
  for (const auto &[Msr, Value] : Result.Msrs) Registers.push_back(Msr);
  std::vector<uint32_t> Expected = {0xFE, 0x1A0};
  for (uint32_t Msr = 0x200; Msr < 0x214; ++Msr) Expected.push_back(Msr);
  Expected.insert(Expected.end(), {0x2E0, 0x2FF});
  EXPECT_EQ(Registers, Expected);
  EXPECT_EQ(Result.Msrs.at(0xFE), 0x40Au);
  EXPECT_EQ(Result.MaxExtendedLeaf, 0x80000008u);
  EXPECT_EQ(romrunner::PhysBitsOf(Result), 46u);
  EXPECT_EQ(romrunner::VariablePairsOf(Result), 10u);
  EXPECT_EQ(romrunner::DescribeProcessor(Result),
            "46-bit physical addresses (CPUID 0x80000008), 10 variable pairs, fixed ranges no, write-combining yes "
            "(IA32_MTRRCAP 0x40a)");
}

TEST(ReportTest, CompleteReportValues) {
  const romrunner::RunResult Result = romrunner::ParseReport(kCompleteReport, kExitCompleted);
  ASSERT_EQ(Result.Outcome, RunOutcome::Completed) << Result.Error;
  EXPECT_EQ(Result.Statuses, (std::vector<uint32_t>{0, 0x80000002}));
  EXPECT_EQ(Result.MaxExtendedLeaf, 0x8000000Au);
  EXPECT_EQ(Result.AddressSizes, 0x3027u);
  EXPECT_EQ(romrunner::PhysBitsOf(Result), 39u);
  EXPECT_EQ(romrunner::VariablePairsOf(Result), 10u);
  EXPECT_EQ(Result.Msrs.at(0x201), 0xF80000800ull);
  EXPECT_EQ(Result.AbsentMsrs, std::vector<uint32_t>{0x1A0});
  EXPECT_EQ(Result.UnmodelledMsrs, std::vector<uint32_t>{0x2E0});
  EXPECT_EQ(Result.Msrs.count(0x2E0), 0u);
  EXPECT_EQ(Result.Skipped, (std::vector<romrunner::SkippedAccess>{{false, 0x2E0}}));
  EXPECT_EQ(Result.SelfTestHob, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x42, 0, 0, 0}));
  EXPECT_EQ(Result.StackBytes, 0x204u);
  EXPECT_EQ(Result.CallStackBytes, std::vector<uint32_t>{0x50});
  EXPECT_EQ(Result.Dispatched, (std::vector<romrunner::DispatchedPeim>{{"17952DA3-C1AA-46B4-BAFC-10B8F7B192B2", 0}}));
  EXPECT_EQ(Result.SkippedFiles,
            (std::vector<romrunner::SkippedFile>{{0x1208, "4D2E8B61-7A35-4C9F-B0D8-16E5F3A2C97B", 2}}));
  EXPECT_EQ(Result.NotDispatched, std::vector<std::string>{"4D2E8B61-7A35-4C9F-B0D8-16E5F3A2C97C"});
}

// Images made for the occasion: 64 KiB of 0xFF with real-mode code at the reset vector.
class BrokenImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string Why = WhyQemuTestsCannotRun(romrunner::CpuModel::Family6, false);
    if (!Why.empty()) GTEST_SKIP() << Why;
    Directory = std::filesystem::temp_directory_path() /
                ("cachectl-rom-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(Directory);
  }
  void TearDown() override {
    std::error_code Ignored;
    if (!Directory.empty()) std::filesystem::remove_all(Directory, Ignored);
  }

  // Images that end by themselves get a limit far above their run time, so that a loaded machine
  // (QEMU's start-up slows most) does not turn an ending into a hang.
  romrunner::RunResult Boot(const std::vector<uint8_t> &ResetVectorCode, int TimeoutMilliseconds = 20000) {
    std::vector<uint8_t> Image(0x10000, 0xFF);
    std::copy(ResetVectorCode.begin(), ResetVectorCode.end(), Image.begin() + 0xFFF0);
    const std::filesystem::path Path = Directory / "broken.rom";
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Image.data()), Image.size());
    romrunner::QemuOptions Options = TestQemuOptions();
    Options.RomPath = Path.string();
    Options.TimeoutMilliseconds = TimeoutMilliseconds;
    return romrunner::RunOnQemu({}, romrunner::CpuModel::Family6, Options);
  }

  std::filesystem::path Directory;
};

TEST_F(BrokenImageTest, EndlessLoopIsHung) {
  EXPECT_EQ(Boot({0xEB, 0xFE}, 500).Outcome, RunOutcome::Hung);  // jmp $
}

TEST_F(BrokenImageTest, TripleFaultIsRebooted) {
  // lidt [0x500] loads a zero-limit IDT from empty RAM; int3 then faults twice over.
  EXPECT_EQ(Boot({0x0F, 0x01, 0x1E, 0x00, 0x05, 0xCC}).Outcome, RunOutcome::Rebooted);
}

TEST_F(BrokenImageTest, StrayOutputIsGarbage) {
  // mov dx, 0x3F8; mov al, 'x'; out dx, al; mov al, 0x10; out 0xF4, al: "x", then the exit code
  // of a completed run.
  EXPECT_EQ(Boot({0xBA, 0xF8, 0x03, 0xB0, 0x78, 0xEE, 0xB0, 0x10, 0xE6, 0xF4, 0xF4}).Outcome, RunOutcome::Garbage);
}

TEST_F(BrokenImageTest, MissingImageIsLaunchFailure) {
  romrunner::QemuOptions Options = TestQemuOptions();
  Options.RomPath = (Directory / "none.rom").string();
  EXPECT_EQ(romrunner::RunOnQemu({}, romrunner::CpuModel::Family6, Options).Outcome, RunOutcome::LaunchFailed);
}

// QEMU refuses this write with #GP (MSR_VM_HSAVE_PA with its low bits set); the image records the
// access, skips the instruction and goes on, as it would for an MSR the model lacks.
TEST(RefusedMsrAccessTest, IsSkippedAndReported) {
  const std::string Why = WhyQemuTestsCannotRun();
  if (!Why.empty()) GTEST_SKIP() << Why;
  romrunner::Scenario Scenario;
  Scenario.Operations = {romrunner::WriteMsr(0xC0010117, ~0ull), romrunner::Reset()};
  const romrunner::RunResult Result = romrunner::RunOnQemu(Scenario, romrunner::CpuModel::Family6, TestQemuOptions());
  ASSERT_EQ(Result.Outcome, RunOutcome::Completed) << romrunner::Describe(Result);
  EXPECT_EQ(Result.Skipped, (std::vector<romrunner::SkippedAccess>{{true, 0xC0010117}}));
  EXPECT_EQ(Result.Statuses, std::vector<uint32_t>{0});
}

// A record longer than the image accepts is refused alike on both sides, with the decoder's reason.
TEST(ScenarioRejectionTest, OversizedRecordIsRefusedOnBothSides) {
  romrunner::Scenario Scenario;
  Scenario.SelfTestRecord = std::vector<uint8_t>(2000, 0xAA);
  const romrunner::RunResult Simulated = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  EXPECT_EQ(Simulated.Outcome, RunOutcome::BadScenario);
  EXPECT_EQ(Simulated.Error, "malformed scenario: self-test record over 1024 bytes at byte 9");
  EXPECT_NE(romrunner::ScenarioLimitError(Scenario).find("at most 1024"), std::string::npos);
  const std::string Why = WhyQemuTestsCannotRun();
  if (!Why.empty()) GTEST_SKIP() << Why;
  const romrunner::RunResult OnQemu = romrunner::RunOnQemu(Scenario, romrunner::CpuModel::Family6, TestQemuOptions());
  EXPECT_EQ(OnQemu.Outcome, RunOutcome::BadScenario);
  EXPECT_EQ(OnQemu.Error, Simulated.Error);
}

// A record of 2^16 + 4 bytes whose tail is itself an encoded set call: a 16-bit length read it
// as 4 bytes and ran the call. Its length must survive, and the scenario be refused.
TEST(ScenarioRejectionTest, ARecordCannotInjectCalls) {
  const std::vector<uint8_t> Injected = romrunner::EncodeScenario({0, std::nullopt, {romrunner::Set(0, 0x1000, 6)}});
  romrunner::Scenario Scenario;
  Scenario.SelfTestRecord = std::vector<uint8_t>(0x10004, 0);
  // After the magic and the boot mode of the injected encoding: its set and end operations.
  std::copy(Injected.begin() + 9, Injected.end(), Scenario.SelfTestRecord->begin() + 4);
  const std::vector<uint8_t> Encoded = romrunner::EncodeScenario(Scenario);
  const scenario::SCENARIO_BOOT Boot = scenario::ReadScenarioBoot(Encoded.data(), static_cast<UINT32>(Encoded.size()));
  EXPECT_FALSE(Boot.Valid);
  EXPECT_EQ(Boot.CallCount, 0u);
  const romrunner::RunResult Result = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  EXPECT_EQ(Result.Outcome, RunOutcome::BadScenario);
  EXPECT_TRUE(Result.Statuses.empty());
  EXPECT_NE(romrunner::ScenarioLimitError(Scenario).find("65540 bytes"), std::string::npos);
}

// Every way bytes can fail to be exactly one scenario, refused with the reason and the place.
TEST(ScenarioRejectionTest, TheReaderTakesOnlyExactEncodings) {
  const std::vector<uint8_t> Valid = romrunner::EncodeScenario({0, std::vector<uint8_t>{1, 2}, {romrunner::Reset()}});
  auto With = [&](auto Change) {
    std::vector<uint8_t> Bytes = Valid;
    Change(Bytes);
    return Bytes;
  };
  struct Case {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Error;
    uint32_t Offset;
  };
  const Case Cases[] = {
      {"a byte after the end", With([](auto &B) { B.push_back(0); }), "bytes after the end operation", 18},
      {"no end", With([](auto &B) { B.pop_back(); }), "no end operation", 17},
      {"a truncated record", With([](auto &B) { B[10] = 200; }), "truncated", 14},
      {"a length over the limit", With([](auto &B) { B[13] = 0xFF; }), "self-test record over 1024 bytes", 9},
      {"an unknown operation", With([](auto &B) { B[16] = 0x42; }), "unknown operation", 16},
      {"the old signature", With([](auto &B) { B[3] = '1'; }), "no CCS2 signature", 0},
      {"nothing", {}, "truncated", 0},
  };
  ASSERT_TRUE(scenario::ReadScenarioBoot(Valid.data(), static_cast<UINT32>(Valid.size())).Valid);
  for (const Case &C : Cases) {
    const scenario::SCENARIO_BOOT Boot = scenario::ReadScenarioBoot(C.Bytes.data(), static_cast<UINT32>(C.Bytes.size()));
    EXPECT_FALSE(Boot.Valid) << C.Name;
    EXPECT_STREQ(Boot.Error, C.Error) << C.Name;
    EXPECT_EQ(Boot.ErrorOffset, C.Offset) << C.Name;
  }
}

// More calls than the image's scenario region holds: refused by both engines alike.
TEST(ScenarioRejectionTest, AScenarioTooLargeForTheImageRunsNowhere) {
  romrunner::Scenario Scenario;
  Scenario.Operations.assign(3200, romrunner::Set(0, 0x1000, 6));
  const romrunner::RunResult Simulated = romrunner::RunOnSimulator(Scenario, romrunner::CpuModel::Family6);
  EXPECT_EQ(Simulated.Outcome, RunOutcome::BadScenario);
  EXPECT_NE(Simulated.Error.find("at most 65536"), std::string::npos) << Simulated.Error;
  const std::string Why = WhyQemuTestsCannotRun();
  if (!Why.empty()) GTEST_SKIP() << Why;
  EXPECT_EQ(romrunner::RunOnQemu(Scenario, romrunner::CpuModel::Family6, TestQemuOptions()).Error, Simulated.Error);
}

// SIGTERM, Ctrl-C's SIGINT or a hang-up while QEMU runs: the runner ends QEMU and removes its
// scratch directory before the signal ends the process. A stand-in for QEMU records its pid and
// arguments (which name the scratch directory) and sleeps.
TEST(QemuRunnerSignals, EndQemuAndRemoveTheScratchDirectory) {
  namespace fs = std::filesystem;
  for (const int Signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(Signal));
    const fs::path Dir = fs::path(::testing::TempDir()) / ("qemu-signal-" + std::to_string(getpid()));
    fs::create_directories(Dir);
    const fs::path Started = Dir / "started", Script = Dir / "fake-qemu";
    fs::remove(Started);
    std::ofstream(Script) << "#!/bin/sh\necho $$ \"$@\" > " << Started.string() << ".tmp && mv " << Started.string()
                          << ".tmp " << Started.string() << "\nexec sleep 30\n";
    fs::permissions(Script, fs::perms::owner_all);

    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      romrunner::QemuOptions Options;
      Options.RomPath = Script.string();
      Options.QemuBinary = Script.string();
      Options.TimeoutMilliseconds = 20000;
      romrunner::RunOnQemu(romrunner::Scenario{}, romrunner::CpuModel::Family6, Options);
      _exit(0);
    }
    for (int Wait = 0; Wait < 500 && !fs::exists(Started); ++Wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string Words;
    {
      std::ifstream In(Started);
      std::getline(In, Words);
    }
    std::istringstream Line(Words);
    pid_t Qemu = 0;
    Line >> Qemu;
    const size_t Serial = Words.find("file:");
    ASSERT_TRUE(Qemu > 0 && Serial != std::string::npos) << "the stand-in did not start: " << Words;
    const fs::path Scratch = fs::path(Words.substr(Serial + 5, Words.find(' ', Serial) - Serial - 5)).parent_path();
    ASSERT_TRUE(fs::exists(Scratch));

    kill(Child, Signal);
    int Status = 0;
    waitpid(Child, &Status, 0);
    EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == Signal) << "status " << Status;
    EXPECT_NE(kill(Qemu, 0), 0) << "QEMU (pid " << Qemu << ") still runs";
    if (kill(Qemu, 0) == 0) kill(Qemu, SIGKILL);
    EXPECT_FALSE(fs::exists(Scratch)) << Scratch;
    fs::remove_all(Dir);
  }
}

// How the runner meets its environment and QEMU's end, with a stand-in for QEMU (a shell script)
// so that no image or QEMU is needed: a TMPDIR that does not exist or holds a comma, and QEMU
// killed by a signal or ending on one it caught.
TEST(QemuRunnerEnvironment, TemporaryDirectoryAndSignals) {
  namespace fs = std::filesystem;
  const fs::path Dir = fs::path(::testing::TempDir()) / ("qemu-environment-" + std::to_string(getpid()));
  fs::create_directories(Dir / "with,comma");
  const fs::path Seen = Dir / "seen";
  // The stand-in checks that the scenario file its -fw_cfg option names (",," for a comma) exists.
  const std::string ChecksScenario =
      "for a; do case $a in name=opt/*) f=$(printf %s \"${a#*,file=}\" | sed 's/,,/,/g'); "
      "[ -f \"$f\" ] && echo scenario-found > " + Seen.string() + ";; esac; done\n";
  struct Case {
    const char *Name;
    const char *TmpDir;
    std::string Script;
    RunOutcome Outcome;
    const char *Mentions;
    bool FindsScenario = false;
  };
  const std::string Comma = (Dir / "with,comma").string();
  const Case Cases[] = {
      {"TMPDIR does not exist", "/nonexistent-cachectl-tmp", "exit 1\n", RunOutcome::LaunchFailed,
       "no temporary directory (TMPDIR is /nonexistent-cachectl-tmp)"},
      {"TMPDIR with a comma", Comma.c_str(), ChecksScenario + "kill -9 $$\n", RunOutcome::Signalled,
       "QEMU ended by signal 9 (Killed)", true},
      {"QEMU catches SIGTERM and exits 0",
       nullptr, "echo 'qemu-system-i386: terminating on signal 15 from pid 1 (kill)' >&2\nexit 0\n",
       RunOutcome::Signalled, "QEMU ended by signal 15 (Terminated), which it caught"},
  };
  const char *Saved = std::getenv("TMPDIR");
  const std::string SavedTmpDir = Saved != nullptr ? Saved : "";
  for (const Case &C : Cases) {
    fs::remove(Seen);
    const fs::path Script = Dir / "fake-qemu";
    std::ofstream(Script) << "#!/bin/sh\n" << C.Script;
    fs::permissions(Script, fs::perms::owner_all);
    romrunner::QemuOptions Options;
    Options.RomPath = Script.string();
    Options.QemuBinary = Script.string();
    if (C.TmpDir != nullptr) setenv("TMPDIR", C.TmpDir, 1);
    const romrunner::RunResult Result = romrunner::RunOnQemu(romrunner::Scenario{}, romrunner::CpuModel::Family6, Options);
    if (Saved != nullptr) {
      setenv("TMPDIR", SavedTmpDir.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(Result.Outcome, C.Outcome) << C.Name << ": " << Result.Error;
    EXPECT_NE(Result.Error.find(C.Mentions), std::string::npos) << C.Name << ": " << Result.Error;
    if (C.FindsScenario) {
      EXPECT_TRUE(fs::exists(Seen)) << C.Name << ": the file -fw_cfg names is not the scenario";
    }
  }
  fs::remove_all(Dir);
}

}  // namespace

// The real image with one byte of the module's file changed: the PEI core reports the file and
// never enters it; the platform driver, whose dependency then never holds, is reported too, and
// SEC still reports the (unchanged) registers.
TEST(CorruptedVolumeTest, TheModuleIsSkippedAndThePlatformDriverNeverRuns) {
  const std::string Why = WhyQemuTestsCannotRun();
  if (!Why.empty()) GTEST_SKIP() << Why;
  std::ifstream In(TestQemuOptions().RomPath, std::ios::binary);
  std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The module's file name, as stored: 17952DA3-C1AA-46B4-BAFC-10B8F7B192B2.
  const std::vector<uint8_t> Name = {0xA3, 0x2D, 0x95, 0x17, 0xAA, 0xC1, 0xB4, 0x46,
                                     0xBA, 0xFC, 0x10, 0xB8, 0xF7, 0xB1, 0x92, 0xB2};
  const auto File = std::search(Image.begin(), Image.end(), Name.begin(), Name.end());
  ASSERT_NE(File, Image.end());
  File[0x30] ^= 0x01;  // inside the TE section: only the data checksum tells

  const std::filesystem::path Path =
      std::filesystem::temp_directory_path() / ("cachectl-corrupted-" + std::to_string(getpid()) + ".rom");
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Image.data()), Image.size());
  romrunner::QemuOptions Options = TestQemuOptions();
  Options.RomPath = Path.string();
  romrunner::Scenario Scenario;
  Scenario.Operations = {romrunner::Reset()};
  const romrunner::RunResult Result = romrunner::RunOnQemu(Scenario, romrunner::CpuModel::Family6, Options);
  std::filesystem::remove(Path);

  ASSERT_EQ(Result.Outcome, RunOutcome::Completed) << romrunner::Describe(Result);
  EXPECT_TRUE(Result.Dispatched.empty());
  EXPECT_EQ(Result.SkippedFiles, (std::vector<romrunner::SkippedFile>{
                                     {static_cast<uint32_t>(File - Image.begin()), "17952DA3-C1AA-46B4-BAFC-10B8F7B192B2", 2}}));
  EXPECT_EQ(Result.NotDispatched, std::vector<std::string>{"4D2E8B61-7A35-4C9F-B0D8-16E5F3A2C97B"});
  EXPECT_EQ(Result.EntryStatus, 0x8000000Eu);  // EFI_NOT_FOUND: the module never ran
  EXPECT_TRUE(Result.Statuses.empty());
}
