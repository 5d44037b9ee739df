// Whether the firmware image can run here: QEMU and the image present; for KVM, /dev/kvm may also
// be missing, closed to this user, or present in a machine that cannot run guests, so that answer
// comes from opening it and from a trial launch, not from its existence.
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "RomRunner.h"

namespace romrunner {
namespace {

constexpr int kKvmApiVersion = 12;  // the only one Linux has had since 2.6.22
constexpr int kTrialBootMilliseconds = 20000;

std::string WhyKvmDeviceIsNotUsable() {
  const int Device = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (Device < 0) return std::string("cannot open /dev/kvm: ") + std::strerror(errno);
  const int Version = ioctl(Device, KVM_GET_API_VERSION, 0);
  const int VirtualMachine = Version == kKvmApiVersion ? ioctl(Device, KVM_CREATE_VM, 0) : -1;
  const int CreateError = errno;
  close(Device);
  if (Version != kKvmApiVersion) return "/dev/kvm answers KVM API version " + std::to_string(Version) + ", not 12";
  if (VirtualMachine < 0) return std::string("/dev/kvm cannot create a virtual machine: ") + std::strerror(CreateError);
  close(VirtualMachine);
  return "";
}

// Only a QEMU that cannot start under KVM makes KVM unusable: an image that starts and then hangs
// or faults there is a fault to show, not a reason to skip.
std::string WhyTrialLaunchFails(QemuOptions Options, CpuModel Model) {
  Options.Kvm = true;
  Options.TimeoutMilliseconds = kTrialBootMilliseconds;
  const RunResult Trial = RunOnQemu(Scenario{}, Model, Options);
  if (Trial.Outcome != RunOutcome::LaunchFailed) return "";
  return "QEMU does not start under KVM: " + Trial.Error;
}

bool OnPath(const std::string &Binary) {
  const char *Path = std::getenv("PATH");
  const std::string Directories = Path != nullptr ? Path : "";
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

}  // namespace

std::string WhyQemuIsNotUsable(const QemuOptions &Options, bool NeedImage) {
  return WhyQemuIsNotUsable(Options, CpuModel::Family6, NeedImage);
}

std::string WhyQemuIsNotUsable(const QemuOptions &Options, CpuModel Model, bool NeedImage) {
  const std::string Binary = QemuBinaryFor(Options, Model);
  if (!OnPath(Binary)) return Binary + " is not installed (scripts/install-dependencies.sh)";
  if (NeedImage && !std::filesystem::exists(Options.RomPath)) {
    return "no firmware image at " + Options.RomPath + ": build the firmware preset first (scripts/test.sh does)";
  }
  return "";
}

std::string WhyKvmIsNotUsable(const QemuOptions &Options, CpuModel Model) {
  static std::mutex Lock;
  static std::map<std::string, std::string> Answers;  // by emulator
  const std::lock_guard<std::mutex> Guard(Lock);
  const std::string Binary = QemuBinaryFor(Options, Model);
  auto Known = Answers.find(Binary);
  if (Known != Answers.end()) return Known->second;
  std::string Answer = WhyKvmDeviceIsNotUsable();
  if (Answer.empty()) Answer = WhyTrialLaunchFails(Options, Model);
  return Answers[Binary] = Answer;
}

}  // namespace romrunner
