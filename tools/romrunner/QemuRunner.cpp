// The QEMU side of a run: launch the firmware image with the scenario in fw_cfg, wait with a time
// limit, and read the COM1 report.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "RomRunner.h"

extern char **environ;

namespace romrunner {
namespace {

namespace fs = std::filesystem;

// isa-debug-exit makes QEMU exit with (value << 1) | 1; the values are SecStartup.cpp's.
constexpr int kExitCompleted = (0x10 << 1) | 1;
constexpr int kExitBadScenario = (0x11 << 1) | 1;
constexpr int kExitFault = (0x12 << 1) | 1;
constexpr int kExitBadVolume = (0x13 << 1) | 1;

// A private scratch directory in the temporary directory (TMPDIR, else /tmp), removed with
// everything in it when the run ends.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::error_code Error;
    const fs::path Base = fs::temp_directory_path(Error);
    if (Error) {
      const char *TmpDir = std::getenv("TMPDIR");
      Why_ = "no temporary directory" + (TmpDir != nullptr ? " (TMPDIR is " + std::string(TmpDir) + ")" : std::string()) +
             ": " + Error.message();
      return;
    }
    std::string Template = (Base / "cachectl-rom-XXXXXX").string();
    if (mkdtemp(Template.data()) != nullptr) {
      Path_ = Template;
    } else {
      Why_ = "cannot create a scratch directory in " + Base.string() + ": " + std::strerror(errno);
    }
  }
  ~ScratchDirectory() {
    std::error_code Ignored;
    if (!Path_.empty()) fs::remove_all(Path_, Ignored);
  }
  // Empty when the directory exists; else why not.
  const std::string &Why() const { return Why_; }
  fs::path operator/(const char *Name) const { return Path_ / Name; }

 private:
  fs::path Path_;
  std::string Why_;
};

// A value inside a QEMU option list ("name=...,file=VALUE"), where ',' separates options and ",,"
// stands for a comma.
std::string QemuOptionValue(const std::string &Value) {
  std::string Escaped;
  for (char C : Value) Escaped += C == ',' ? std::string(",,") : std::string(1, C);
  return Escaped;
}

// "signal 15 (Terminated)".
std::string SignalText(int Signal) { return "signal " + std::to_string(Signal) + " (" + strsignal(Signal) + ")"; }

// The signal QEMU said it ended on ("qemu-system-i386: terminating on signal 15 from pid ..."):
// it catches SIGTERM, SIGINT and SIGHUP and then exits with status 0. 0 if it said none.
int SignalQemuCaught(const std::string &QemuSaid) {
  const std::string Phrase = "terminating on signal ";
  const size_t At = QemuSaid.find(Phrase);
  if (At == std::string::npos) return 0;
  return std::atoi(QemuSaid.c_str() + At + Phrase.size());
}

// Holds back the signals that end a process from the keyboard or a kill (those not ignored) while
// QEMU runs, so that the wait loop sees them and ends QEMU; the scratch directory, destroyed
// first, is gone by the time the destructor lets a held signal through to end the process.
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&Held_);
    for (int Signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction Current {};
      if (sigaction(Signal, nullptr, &Current) == 0 && Current.sa_handler != SIG_IGN) sigaddset(&Held_, Signal);
    }
    pthread_sigmask(SIG_BLOCK, &Held_, &Original_);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &Original_, nullptr); }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

  // A held signal that is waiting, or 0.
  int Pending() const {
    sigset_t Waiting;
    sigpending(&Waiting);
    for (int Signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (sigismember(&Held_, Signal) == 1 && sigismember(&Waiting, Signal) == 1) return Signal;
    }
    return 0;
  }
  // The mask to give QEMU: the one before holding.
  const sigset_t &Original() const { return Original_; }

 private:
  sigset_t Held_;
  sigset_t Original_;
};

std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

RunResult Failure(RunOutcome Outcome, std::string Error) {
  RunResult Result;
  Result.Outcome = Outcome;
  Result.Error = std::move(Error);
  return Result;
}

bool ParseHex(const std::string &Text, uint64_t *Value) {
  if (Text.empty() || Text.size() > 16) return false;
  uint64_t Parsed = 0;
  for (char C : Text) {
    int Digit;
    if (C >= '0' && C <= '9') Digit = C - '0';
    else if (C >= 'a' && C <= 'f') Digit = C - 'a' + 10;
    else return false;
    Parsed = Parsed << 4 | static_cast<uint64_t>(Digit);
  }
  *Value = Parsed;
  return true;
}

// Reads Count hexadecimal words of a report line; false if any is malformed or one is missing, or
// (unless More) the line goes on.
bool ParseFields(std::istringstream &Line, std::initializer_list<uint64_t *> Fields, bool More = false) {
  std::string Word;
  for (uint64_t *Field : Fields) {
    if (!(Line >> Word) || !ParseHex(Word, Field)) return false;
  }
  return More || !(Line >> Word);
}

bool ParseHobBytes(const std::string &Hex, uint64_t Size, std::vector<uint8_t> *Bytes) {
  if (Hex.size() != 2 * Size) return false;
  for (size_t I = 0; I < Hex.size(); I += 2) {
    uint64_t Byte;
    if (!ParseHex(Hex.substr(I, 2), &Byte)) return false;
    Bytes->push_back(static_cast<uint8_t>(Byte));
  }
  return true;
}

// A GUID in registry format, returned upper case as RunResult holds names; false if malformed.
bool ParseGuid(std::istringstream &Line, std::string *Guid) {
  std::string Word;
  if (!(Line >> Word) || Word.size() != 36) return false;
  for (size_t I = 0; I < Word.size(); ++I) {
    const bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    if (Dash != (Word[I] == '-')) return false;
    if (!Dash && !std::isxdigit(static_cast<unsigned char>(Word[I]))) return false;
    Word[I] = static_cast<char>(std::toupper(static_cast<unsigned char>(Word[I])));
  }
  *Guid = Word;
  return true;
}

// One report line into Result; false if it is not a line of the report format.
bool ParseLine(const std::string &Text, RunResult *Result, bool *Ended) {
  std::istringstream Line(Text);
  std::string Tag;
  Line >> Tag;
  uint64_t A = 0, B = 0, C = 0, D = 0;
  if (Tag == "CPUID" && ParseFields(Line, {&A})) {
    Result->CpuidSignature = static_cast<uint32_t>(A);
  } else if (Tag == "CPUIDEXT" && ParseFields(Line, {&A})) {
    Result->MaxExtendedLeaf = static_cast<uint32_t>(A);
  } else if (Tag == "ADDRESSSIZES" && ParseFields(Line, {&A})) {
    Result->AddressSizes = static_cast<uint32_t>(A);
  } else if (Tag == "BOOT" && ParseFields(Line, {&A, &B, &C, &D})) {
    Result->EntryStatus = static_cast<uint32_t>(A);
    Result->SecPpiStatus = static_cast<uint32_t>(B);
    Result->BootModePpiStatus = static_cast<uint32_t>(C);
    Result->LocateStatus = static_cast<uint32_t>(D);
  } else if (Tag == "PEIM") {
    std::string Name;
    if (!ParseGuid(Line, &Name) || !ParseFields(Line, {&A})) return false;
    Result->Dispatched.push_back({Name, static_cast<uint32_t>(A)});
  } else if (Tag == "FILESKIPPED") {
    std::string Name;
    if (!ParseFields(Line, {&A}, true) || !ParseGuid(Line, &Name) || !ParseFields(Line, {&B})) return false;
    Result->SkippedFiles.push_back({static_cast<uint32_t>(A), Name, static_cast<uint32_t>(B)});
  } else if (Tag == "NOTDISPATCHED") {
    std::string Name;
    if (!ParseGuid(Line, &Name) || !ParseFields(Line, {})) return false;
    Result->NotDispatched.push_back(Name);
  } else if (Tag == "CALL" && ParseFields(Line, {&A, &B}) && A == Result->Statuses.size()) {
    Result->Statuses.push_back(static_cast<uint32_t>(B));
  } else if (Tag == "CALLSTACK" && ParseFields(Line, {&A, &B}) && A == Result->CallStackBytes.size()) {
    Result->CallStackBytes.push_back(static_cast<uint32_t>(B));
  } else if (Tag == "SKIPPED") {
    std::string Kind;
    Line >> Kind;
    if ((Kind != "rdmsr" && Kind != "wrmsr") || !ParseFields(Line, {&A})) return false;
    Result->Skipped.push_back({Kind == "wrmsr", static_cast<uint32_t>(A)});
  } else if (Tag == "MSR") {
    std::string Msr, Value;
    if (!(Line >> Msr >> Value) || !ParseHex(Msr, &A) || (Line >> Tag)) return false;
    if (Value == "absent") {
      Result->AbsentMsrs.push_back(static_cast<uint32_t>(A));
    } else if (Value == "unmodelled") {
      Result->UnmodelledMsrs.push_back(static_cast<uint32_t>(A));
    } else {
      if (!ParseHex(Value, &B)) return false;
      Result->Msrs[static_cast<uint32_t>(A)] = B;
    }
  } else if (Tag == "CR0" && ParseFields(Line, {&A})) {
    Result->Cr0 = static_cast<uint32_t>(A);
  } else if (Tag == "HOB") {
    std::string Size, Hex;
    Line >> Size;
    if (Size == "none") return !(Line >> Tag);
    std::vector<uint8_t> Bytes;
    if (!ParseHex(Size, &A)) return false;
    Line >> Hex;  // empty for a HOB without data
    if (!ParseHobBytes(Hex, A, &Bytes) || (Line >> Tag)) return false;
    Result->SelfTestHob = std::move(Bytes);
  } else if (Tag == "STACK" && ParseFields(Line, {&A})) {
    Result->StackBytes = static_cast<uint32_t>(A);
  } else if (Tag == "END" && ParseFields(Line, {})) {
    *Ended = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

RunResult ParseReport(const std::string &Report, int ExitCode) {
  std::istringstream In(Report);
  std::string Text;
  // QEMU's serial port may show bytes from before the first line; the report starts at its header.
  while (std::getline(In, Text) && Text != "CACHECTL 1") {
  }
  if (Text != "CACHECTL 1") {
    if (ExitCode == 0) return Failure(RunOutcome::Rebooted, "QEMU shut down before the report began");
    return Failure(RunOutcome::Garbage, "no report header in: " + Report.substr(0, 200));
  }
  RunResult Result;
  bool Ended = false;
  while (!Ended && std::getline(In, Text)) {
    if (Text.rfind("ERROR ", 0) == 0) {
      return Failure(ExitCode == kExitBadScenario ? RunOutcome::BadScenario : RunOutcome::Garbage, Text.substr(6));
    }
    if (Text.rfind("BADVOLUME ", 0) == 0) {
      return Failure(ExitCode == kExitBadVolume ? RunOutcome::BadVolume : RunOutcome::Garbage, Text.substr(10));
    }
    if (Text.rfind("FAULT ", 0) == 0) {
      return Failure(ExitCode == kExitFault ? RunOutcome::Faulted : RunOutcome::Garbage, "exception " + Text.substr(6));
    }
    if (Text.empty()) continue;  // the fault handler starts its line afresh
    if (!ParseLine(Text, &Result, &Ended)) return Failure(RunOutcome::Garbage, "unreadable report line: " + Text);
  }
  if (!Ended) {
    if (ExitCode == 0) return Failure(RunOutcome::Rebooted, "QEMU shut down in the middle of the report");
    return Failure(RunOutcome::Garbage, "the report ends without END");
  }
  if (ExitCode != kExitCompleted) {
    return Failure(RunOutcome::Garbage, "a complete report, but QEMU exit code " + std::to_string(ExitCode));
  }
  Result.Outcome = RunOutcome::Completed;
  return Result;
}

std::string QemuBinaryFor(const QemuOptions &Options, CpuModel Model) {
  return Options.QemuBinary.empty() ? QemuEmulator(Model) : Options.QemuBinary;
}

RunResult RunOnQemu(const Scenario &Scenario, CpuModel Model, const QemuOptions &Options) {
  if (!fs::exists(Options.RomPath)) return Failure(RunOutcome::LaunchFailed, "no ROM image at " + Options.RomPath);
  const HeldSignals Signals;  // before Scratch, so that it is released after Scratch is removed
  ScratchDirectory Scratch;
  if (!Scratch.Why().empty()) return Failure(RunOutcome::LaunchFailed, Scratch.Why());
  const fs::path ScenarioFile = Scratch / "scenario.bin";
  const fs::path ReportFile = Scratch / "com1.txt";
  const fs::path QemuOutput = Scratch / "qemu.txt";
  {
    const std::vector<uint8_t> Bytes = EncodeScenario(Scenario);
    if (const std::string TooLarge = EncodedSizeError(Bytes.size()); !TooLarge.empty()) {
      return Failure(RunOutcome::BadScenario, TooLarge);
    }
    std::ofstream Out(ScenarioFile, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }

  const std::string Binary = QemuBinaryFor(Options, Model);
  std::vector<std::string> Arguments = {
      Binary, "-bios", Options.RomPath, "-m", "16", "-display", "none",
      "-nodefaults", "-no-reboot", "-serial", "file:" + ReportFile.string(),
      "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
      "-fw_cfg", "name=opt/cachectl/scenario,file=" + QemuOptionValue(ScenarioFile.string())};
  const std::string Width = Options.PhysBits ? ",phys-bits=" + std::to_string(*Options.PhysBits) : "";
  const std::vector<std::string> Processor = Options.Kvm
                                                 ? std::vector<std::string>{"-enable-kvm", "-cpu", "host" + Width}
                                                 : std::vector<std::string>{"-cpu", QemuCpuOption(Model) + Width};
  Arguments.insert(Arguments.begin() + 3, Processor.begin(), Processor.end());
  std::vector<char *> Argv;
  for (std::string &Argument : Arguments) Argv.push_back(Argument.data());
  Argv.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, QemuOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t Attributes;
  posix_spawnattr_init(&Attributes);
  posix_spawnattr_setsigmask(&Attributes, &Signals.Original());
  posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t Pid = 0;
  const int SpawnError = posix_spawnp(&Pid, Argv[0], &Actions, &Attributes, Argv.data(), environ);
  posix_spawnattr_destroy(&Attributes);
  posix_spawn_file_actions_destroy(&Actions);
  if (SpawnError != 0) return Failure(RunOutcome::LaunchFailed, "cannot start " + Binary);

  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Options.TimeoutMilliseconds);
  int Status = 0;
  for (;;) {
    const pid_t Done = waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid) break;
    if (Done < 0) return Failure(RunOutcome::LaunchFailed, "lost track of QEMU");
    if (const int Signal = Signals.Pending(); Signal != 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      return Failure(RunOutcome::LaunchFailed, std::string("interrupted by ") + strsignal(Signal));
    }
    if (std::chrono::steady_clock::now() > Deadline) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      // QEMU stays alive with the guest stopped after an error of KVM's (e.g. an instruction its
      // emulator cannot execute), saying why only on its own output.
      const std::string QemuSaid = ReadFile(QemuOutput);
      return Failure(RunOutcome::Hung, "no exit within " + std::to_string(Options.TimeoutMilliseconds) +
                                           " ms; COM1 so far: " + ReadFile(ReportFile).substr(0, 200) +
                                           (QemuSaid.empty() ? "" : "; QEMU said: " + QemuSaid.substr(0, 400)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFSIGNALED(Status)) return Failure(RunOutcome::Signalled, "QEMU ended by " + SignalText(WTERMSIG(Status)));
  const int ExitCode = WEXITSTATUS(Status);
  const std::string Report = ReadFile(ReportFile);
  RunResult Result = ParseReport(Report, ExitCode);
  if (Result.Outcome == RunOutcome::Completed) return Result;
  if (const int Signal = SignalQemuCaught(ReadFile(QemuOutput)); Signal != 0) {
    return Failure(RunOutcome::Signalled, "QEMU ended by " + SignalText(Signal) + ", which it caught");
  }
  // Without a report at all, QEMU itself may have refused to start (a bad option, a missing file).
  if (Report.empty() && ExitCode != 0) {
    return Failure(RunOutcome::LaunchFailed, "QEMU exit code " + std::to_string(ExitCode) + ": " +
                                                 ReadFile(QemuOutput).substr(0, 400));
  }
  return Result;
}

}  // namespace romrunner
