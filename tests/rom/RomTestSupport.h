// Where the QEMU tests find the firmware image and QEMU, and why they skip when either is missing.
#ifndef ROM_TEST_SUPPORT_H_
#define ROM_TEST_SUPPORT_H_

#include <cstdlib>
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

// Empty when the QEMU tests can run on the emulator of Model; otherwise the reason to skip them.
inline std::string WhyQemuTestsCannotRun(romrunner::CpuModel Model = romrunner::CpuModel::Family6,
                                         bool NeedImage = true) {
  return romrunner::WhyQemuIsNotUsable(TestQemuOptions(), Model, NeedImage);
}

inline romrunner::QemuOptions TestKvmOptions() {
  romrunner::QemuOptions Options = TestQemuOptions();
  Options.Kvm = true;
  return Options;
}

// Empty when the KVM tests can run: the emulator of Model and the image are there, and it starts
// under KVM.
inline std::string WhyKvmTestsCannotRun(romrunner::CpuModel Model = romrunner::CpuModel::Family6) {
  const std::string Why = WhyQemuTestsCannotRun(Model);
  if (!Why.empty()) return Why;
  const std::string WhyNotKvm = romrunner::WhyKvmIsNotUsable(TestKvmOptions(), Model);
  return WhyNotKvm.empty() ? "" : "KVM is not usable here: " + WhyNotKvm;
}

#endif  // ROM_TEST_SUPPORT_H_
