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

// Empty when the QEMU tests can run; otherwise the reason to skip them.
inline std::string WhyQemuTestsCannotRun(bool NeedImage = true) {
  return romrunner::WhyQemuIsNotUsable(TestQemuOptions(), NeedImage);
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
