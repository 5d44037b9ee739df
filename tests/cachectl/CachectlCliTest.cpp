// The cachectl command as users meet it: exit codes (0 done, 1 a run that did not complete, 2 bad
// arguments or input) and clear errors for hostile input, checked on the built binary.
#include <gtest/gtest.h>

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The child process gets the test's own environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// ExitCode stays -1 when the binary could not be started.
struct Outcome {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// This process's own scratch directory: other builds of the tree may run the same test at once.
fs::path ScratchDir() {
  // create_directories does nothing when the directory already exists, so every caller may ask for
  // it.
  const fs::path Dir = fs::path(::testing::TempDir()) / ("cachectl-cli-" + std::to_string(getpid()));
  fs::create_directories(Dir);
  return Dir;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadAll(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Runs cachectl with Arguments, its output and errors captured in files.
Outcome RunCachectl(const std::vector<std::string> &Arguments) {
  // Every run reuses the same two files. The O_TRUNC opens below empty them each time a run
  // starts, so one case's report does not appear in the next.
  const fs::path Dir = ScratchDir();
  const fs::path OutFile = Dir / "cachectl-cli-out.txt", ErrFile = Dir / "cachectl-cli-err.txt";
  // argv[0] is the path in CACHECTL_BINARY, followed by the arguments unchanged. Words must
  // outlive the spawn because Argv points into its strings.
  std::vector<std::string> Words = {CACHECTL_BINARY};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  std::vector<char *> Argv;
  for (std::string &Word : Words) Argv.push_back(Word.data());
  // posix_spawn needs a null-terminated argument vector.
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The file actions run in the child before it executes cachectl, so its descriptors 1 and 2 are
  // these files.
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t Pid = 0;
  Outcome Result;
  // posix_spawn starts the binary from the given path without searching PATH.
  if (posix_spawn(&Pid, CACHECTL_BINARY, &Actions, nullptr, Argv.data(), environ) == 0) {
    int Status = 0;
    // Waiting for the child also ensures both files are complete before they are read below.
    waitpid(Pid, &Status, 0);
    // A normal exit gives its status. Death by a signal gives 128 plus the signal number, as
    // shells report it, so a crash never passes as 0, 1 or 2.
    Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  }
  posix_spawn_file_actions_destroy(&Actions);
  Result.Out = ReadAll(OutFile);
  Result.Err = ReadAll(ErrFile);
  return Result;
}

// Files with the same name replace each other; eight.json is written twice with the same text.
std::string WriteInput(const std::string &Name, const std::string &Text) {
  const fs::path Path = ScratchDir() / Name;
  std::ofstream(Path, std::ios::binary) << Text;
  return Path.string();
}

// IA32_MTRRCAP says 10 pairs, and pair 9 makes [2 GiB, 4 GiB) UC; the other processor has 8.
const char *const kTenPairs = R"({"msrs": {"0xfe": "0x50a", "0x2ff": "0xc06", "0x212": "0x80000000", "0x213": "0xf80000800"}})";
// The low byte of MSR 0xFE is the pair count: 0x0A is 10 and 0x08 is 8.
const char *const kEightPairs = R"({"msrs": {"0xfe": "0x508", "0x2ff": "0xc06"}})";
// A 4 KiB UC page every 8 KiB over WB: millions of intervals.
const char *const kHoles = R"({"msrs": {"0x2ff": "0xc06", "0x200": "0x1000", "0x201": "0x1800"}})";

struct CliCase {
  const char *Name;
  std::vector<std::string> Arguments;
  int ExitCode;
  const char *Mentions;  // in the error output (or the output too, unless exit 2)
};

// The diffs of kTenPairs against kEightPairs exit 1 and show pair 9's mask as absent on the
// eight-pair side. kHoles's mask 0x1800 compares only address bit 12, so its map changes type
// every 4 KiB. A diff of it with itself must still finish and report the two as equal.
TEST(CachectlCli, ExitCodesAndErrors) {
  // This nests 80000 brackets, far past the 64-level limit that the error names.
  const std::string Deep = "{\"operations\": [], \"boot_mode\": " + std::string(80000, '[') + std::string(80000, ']') + "}";
  // One reset is followed by 3200 set operations.
  std::string ManyCalls = "{\"operations\": [\"reset\"";
  for (int I = 0; I < 3200; ++I) ManyCalls += ", \"set:0:4K:WB\"";
  ManyCalls += "]}";
  const CliCase Cases[] = {
      {"no subcommand: help, exit 2", {}, 2, "name a subcommand"},
      {"unknown option", {"run", "--bogus"}, 2, "--bogus"},
      {"value not allowed", {"run", "--cpu", "family7"}, 2, "family7"},
      {"a processor model for KVM", {"run", "--on", "kvm", "--cpu", "family0f"}, 2, "--cpu does not apply to --on kvm"},
      {"a width for qemu32", {"run", "--on", "qemu", "--phys-bits", "39"}, 2,
       "--phys-bits 39: the qemu32 model shows the module 36 bits"},
      {"a pair count for QEMU", {"run", "--on", "qemu", "--cpu", "x86-64", "--pairs", "10"}, 2,
       "--pairs 10: QEMU's and KVM's processors have 8 variable pairs"},
      {"a width beyond 52 bits", {"run", "--phys-bits", "53"}, 2, "--phys-bits"},
      {"more pairs than fit below 0x250", {"run", "--pairs", "41"}, 2, "--pairs"},
      {"missing dump", {"decode"}, 2, "dump"},
      {"option without its value", {"run", "--op"}, 2, "--op"},
      {"not a number", {"run", "--timeout", "soon"}, 2, "soon"},
      {"--json with --format", {"run", "--json", "--format", "text"}, 2, "exclude"},
      {"a read error", {"run", "/proc/self/mem"}, 2, "/proc/self/mem: cannot read"},
      {"a directory", {"decode", "/"}, 2, "is a directory"},
      {"an overflowing number", {"run", WriteInput("big.json", R"({"operations": [1e400]})")}, 2, "too large"},
      {"an overflowing boot mode", {"run", WriteInput("mode.json", R"({"operations": [], "boot_mode": 1e400})")}, 2,
       "too large"},
      {"an overflowing CR0", {"decode", WriteInput("cr0.json", R"({"msrs": {}, "cr0": 1e400})")}, 2, "too large"},
      {"deep nesting", {"run", WriteInput("deep.json", Deep)}, 2, "nested deeper than 64 levels"},
      {"a bad --op", {"run", "--op", "set:0:4K:ZZ"}, 2, "--op set:0:4K:ZZ: type"},
      {"a record over the image's limit", {"run", "--record", std::string(2050, 'a')}, 2,
       "the self-test record has 1025 bytes; the firmware image takes at most 1024"},
      {"more calls than the image holds", {"run", WriteInput("many.json", ManyCalls)}, 2, "at most 65536"},
      {"the README's rdmsr dump", {"decode", CACHECTL_EXAMPLES "/rdmsr-dump.txt", "--phys-bits", "39"}, 0,
       "SMRR base 0x7b000006 mask 0xff800800: WB [0x07b000000, 0x07b800000) 8 MiB"},
      {"the README's rdmsr dump, as /proc/mtrr", {"decode", CACHECTL_EXAMPLES "/rdmsr-dump.txt", "--phys-bits", "39",
                                                   "--format", "mtrr"}, 0,
       "reg03: base=0x1000000000 (65536MB), size=65536MB, count=1: write-back\n"},
      {"a dump that lacks registers", {"decode", WriteInput("part.json", R"({"msrs": {"0x2ff": "0xc00"}})")}, 0,
       "warning: the dump lacks 27 registers, read as 0: 0x200 IA32_MTRR_PHYSBASE0"},
      {"an empty dump (/proc/mtrr in many virtual machines)", {"decode", WriteInput("empty.txt", "")}, 2,
       "empty.txt: empty: the dump holds no registers"},
      {"diff with an empty dump", {"diff", WriteInput("blank.txt", "\n \n"), CACHECTL_EXAMPLES "/dump.json"}, 2,
       "blank.txt: only blanks: the dump holds no registers"},
      {"MTRRs switched off, --strict", {"decode", WriteInput("off.txt", "0x2ff: 0x6\n"), "--strict"}, 1, ""},
      {"the README's boot log", {"decode", CACHECTL_EXAMPLES "/boot-log.txt"}, 0,
       "TOP_MEM2 0x240000000 (TOM2 line): [0x100000000, 0x240000000) 5 GiB is WB where no variable range matches"},
      {"the README's boot log, diffed with itself", {"diff", CACHECTL_EXAMPLES "/boot-log.txt",
                                                     CACHECTL_EXAMPLES "/boot-log.txt"}, 0,
       "same registers, same effective memory map"},
      {"the README's old /proc/mtrr", {"decode", CACHECTL_EXAMPLES "/proc-mtrr-old.txt"}, 0,
       "/proc/mtrr does not show the default type; decoded as UC"},
      {"an empty --svg", {"run", "--op", "reset", "--svg", ""}, 2, "--svg: the file name is empty"},
      {"an empty --svg for decode", {"decode", CACHECTL_EXAMPLES "/dump.json", "--svg", ""}, 2,
       "--svg: the file name is empty"},
      {"--svg in a directory that does not exist", {"run", "--op", "reset", "--svg", "/nonexistent-dir/map.svg"}, 2,
       "--svg /nonexistent-dir/map.svg: cannot write the file: no directory /nonexistent-dir"},
      {"--svg naming a directory", {"decode", CACHECTL_EXAMPLES "/dump.json", "--svg", "/"}, 2, "--svg /: is a directory"},
      {"diff of standard input with itself", {"diff", "-", "-"}, 2, "A and B are both - (standard input)"},
      {"diff names A's error first", {"diff", "/nonexistent-a.json", "/nonexistent-b.json"}, 2,
       "/nonexistent-a.json: cannot open"},
      {"diff of states with 10 and 8 pairs", {"diff", WriteInput("ten.json", kTenPairs), WriteInput("eight.json", kEightPairs)},
       1, "0x213 IA32_MTRR_PHYSMASK9    A 0x0000000f80000800  B (absent)"},
      {"diff of states with 8 and 10 pairs", {"diff", WriteInput("eight.json", kEightPairs), WriteInput("ten.json", kTenPairs)},
       1, "0x213 IA32_MTRR_PHYSMASK9    A (absent)            B 0x0000000f80000800"},
      {"diff of a map fragmented by a mask with holes, with itself",
       {"diff", WriteInput("holes.json", kHoles), WriteInput("holes2.json", kHoles)}, 0,
       "same registers, same effective memory map"},
      {"help", {"--help"}, 0, "Usage"},
      {"a ten-pair processor of 46 bits", {"run", "--phys-bits", "46", "--pairs", "10", "--op", "reset"}, 0,
       "processor: 46-bit physical addresses (CPUID 0x80000008), 10 variable pairs"},
      {"a run", {"run", "--op", "reset", "--op", "set:0:3G:WB", "--format", "mtrr"}, 0,
       "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back\nreg01: base=0x080000000 ( 2048MB), "
       "size= 1024MB, count=1: write-back\n"},
  };
  for (const CliCase &C : Cases) {
    const Outcome Result = RunCachectl(C.Arguments);
    // With a wrong exit code, the error output is printed to show why.
    EXPECT_EQ(Result.ExitCode, C.ExitCode) << C.Name << "\n" << Result.Err;
    // For exit 2 only the error output is searched; otherwise the text may be in either stream. An
    // empty Mentions is found in any text, so the --strict case checks the exit code alone.
    const std::string Shown = C.ExitCode == 2 ? Result.Err : Result.Err + Result.Out;
    EXPECT_NE(Shown.find(C.Mentions), std::string::npos) << C.Name << ": " << Shown;
    // Bad arguments or input must produce no report at all on standard output.
    if (C.ExitCode == 2) {
      EXPECT_EQ(Result.Out, "") << C.Name << ": bad input, yet a report";
    }
  }
  // The directory is removed once, after the last case, because every run shares it.
  fs::remove_all(ScratchDir());
}

}  // namespace
