// Where the QEMU tests find the firmware image and QEMU, and why they skip when either is missing.
#ifndef ROM_TEST_SUPPORT_H_
#define ROM_TEST_SUPPORT_H_

#include <cstdlib>
#include <filesystem>
#include <string>

#include "RomRunner.h"

// The image the host build was configured with (CACHECTL_ROM_IMAGE), unless the environment
// variable CACHECTL_ROM_IMAGE names another.
inline romrunner::QemuOptions TestQemuOptions() {
  romrunner::QemuOptions Options;
  const char *FromEnvironment = std::getenv("CACHECTL_ROM_IMAGE");
  Options.RomPath = FromEnvironment != nullptr ? FromEnvironment : CACHECTL_ROM_IMAGE;
  return Options;
}

inline bool QemuInstalled(const std::string &Binary) {
  const char *Path = std::getenv("PATH");
  std::string Directories = Path != nullptr ? Path : "";
  size_t Start = 0;
  while (Start <= Directories.size()) {
    const size_t End = Directories.find(':', Start);
    const std::string Directory = Directories.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    if (!Directory.empty() && std::filesystem::exists(std::filesystem::path(Directory) / Binary)) return true;
    if (End == std::string::npos) break;
    Start = End + 1;
  }
  return false;
}

// Empty when the QEMU tests can run; otherwise the reason to skip them.
inline std::string WhyQemuTestsCannotRun(bool NeedImage = true) {
  const romrunner::QemuOptions Options = TestQemuOptions();
  if (!QemuInstalled(Options.QemuBinary)) return Options.QemuBinary + " is not installed (scripts/install-dependencies.sh)";
  if (NeedImage && !std::filesystem::exists(Options.RomPath)) {
    return "no firmware image at " + Options.RomPath + ": build the firmware preset first (scripts/test.sh does)";
  }
  return "";
}

inline romrunner::QemuOptions TestKvmOptions() {
  romrunner::QemuOptions Options = TestQemuOptions();
  Options.Kvm = true;
  return Options;
}

// Empty when the KVM tests can run: QEMU and the image are there, and QEMU starts under KVM.
inline std::string WhyKvmTestsCannotRun() {
  const std::string Why = WhyQemuTestsCannotRun();
  if (!Why.empty()) return Why;
  const std::string WhyNotKvm = romrunner::WhyKvmIsNotUsable(TestKvmOptions());
  return WhyNotKvm.empty() ? "" : "KVM is not usable here: " + WhyNotKvm;
}

#endif  // ROM_TEST_SUPPORT_H_
