// Whole cachectl command lines with their input files, on the simulated processor: an exit status
// of 0, 1 or 2, never a crash or an exception that escapes, and standard output that, when it is
// a JSON report, parses. The input is the arguments, one a line, then a NUL byte, the file "in1",
// a NUL byte, and the file "in2"; the arguments name the files (in1, in2, -, or anything else).
// The command runs in a scratch directory of its own, with /dev/null as standard input. Command
// lines that would leave it (an argument with '/') or boot QEMU (one naming qemu or kvm) are
// skipped: the image is not fuzzed here.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Command.h"

namespace {

constexpr size_t kMaxArguments = 24;

[[noreturn]] void Breach(const char *Rule) {
  std::fprintf(stderr, "BREACH: %s\n", Rule);
  std::abort();
}

// The scratch directory, made the working directory once.
void EnterScratch() {
  static const bool Entered = [] {
    char Template[] = "/tmp/cachectl-command-fuzz-XXXXXX";
    if (mkdtemp(Template) == nullptr || chdir(Template) != 0) Breach("no scratch directory");
    return true;
  }();
  (void)Entered;
}

std::vector<std::string> Split(const std::string &Text, char Separator) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (size_t At; (At = Text.find(Separator, Start)) != std::string::npos; Start = At + 1) {
    Parts.push_back(Text.substr(Start, At - Start));
  }
  Parts.push_back(Text.substr(Start));
  return Parts;
}

bool Allowed(const std::string &Argument) {
  return Argument.find('/') == std::string::npos && Argument.find("qemu") == std::string::npos &&
         Argument.find("kvm") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  EnterScratch();
  const std::vector<std::string> Parts = Split(std::string(reinterpret_cast<const char *>(Data), Size), '\0');
  std::vector<std::string> Arguments = Split(Parts[0], '\n');
  if (Arguments.size() > kMaxArguments) return 0;
  for (const std::string &Argument : Arguments) {
    if (!Allowed(Argument)) return 0;
  }
  std::ofstream("in1", std::ios::binary) << (Parts.size() > 1 ? Parts[1] : "");
  std::ofstream("in2", std::ios::binary) << (Parts.size() > 2 ? Parts[2] : "");
  const int Null = open("/dev/null", O_RDONLY);
  dup2(Null, STDIN_FILENO);
  close(Null);

  std::vector<char *> Argv;
  std::string Name = "cachectl";
  Argv.push_back(Name.data());
  for (std::string &Argument : Arguments) Argv.push_back(Argument.data());
  Argv.push_back(nullptr);

  std::ostringstream Out, Err;
  std::streambuf *const SavedOut = std::cout.rdbuf(Out.rdbuf());
  std::streambuf *const SavedErr = std::cerr.rdbuf(Err.rdbuf());
  const int Status = cachectl::CommandMain(static_cast<int>(Argv.size() - 1), Argv.data());
  std::cout.rdbuf(SavedOut);
  std::cerr.rdbuf(SavedErr);

  if (Status < 0 || Status > 2) Breach("an exit status other than 0, 1 or 2");
  const std::string Printed = Out.str();
  if (!Printed.empty() && Printed[0] == '{' && !nlohmann::json::accept(Printed)) Breach("a JSON report that does not parse");
  if (Status == 2 && !Printed.empty()) Breach("bad input, yet a report on standard output");
  std::error_code Ignored;
  for (const auto &Entry : std::filesystem::directory_iterator(".", Ignored)) std::filesystem::remove_all(Entry.path(), Ignored);
  return 0;
}
