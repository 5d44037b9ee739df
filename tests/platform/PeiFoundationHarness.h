// A PEI Foundation for tests: it owns the region the Foundation runs in, watches the services a
// module calls (an ordered log of the calls), and lets a test change what any one of them
// answers, or replace a slot of the live table outright.
#ifndef PEI_FOUNDATION_HARNESS_H_
#define PEI_FOUNDATION_HARNESS_H_

// The 32-bit fuzz target has no GoogleTest to link: there a harness failure ends the process.
#ifdef PEI_HARNESS_WITHOUT_GTEST
#include <cstdio>
#include <cstdlib>
#include <sstream>
#define PEI_HARNESS_FAILURE(Message)                               \
  do {                                                             \
    std::ostringstream Text;                                       \
    Text << Message;                                               \
    std::fprintf(stderr, "harness failure: %s\n", Text.str().c_str()); \
    std::abort();                                                  \
  } while (0)
#else
#include <gtest/gtest.h>
#define PEI_HARNESS_FAILURE(Message) ADD_FAILURE() << Message
#endif

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Hob.h"
#include "PeiFoundation.h"

enum class PeiService { InstallPpi, NotifyPpi, LocatePpi, GetBootMode, CreateHob, AllocatePool };

// How a watched service answers instead of as the Foundation would.
struct ServiceOverride {
  EFI_STATUS Status;  // the status returned
  bool RunFirst;      // run the real service first (its effects stay), then return Status; a
                      // service that failed is not made to succeed, as its results are missing
};

class PeiFoundationHarness {
 public:
  explicit PeiFoundationHarness(EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION, size_t RegionSize = 16384)
      : Region((RegionSize + 7) / 8) {
    Live_().push_back(this);
    PeiServices = PeiFoundationStart(Region.data(), RegionSize, BootMode);
    if (PeiServices == nullptr) {
      PEI_HARNESS_FAILURE("the Foundation did not start in " << RegionSize << " bytes");
      return;
    }
    Original = **PeiServices;
    EFI_PEI_SERVICES &Live = Table();
    Live.InstallPpi = WatchInstallPpi;
    Live.NotifyPpi = WatchNotifyPpi;
    Live.LocatePpi = WatchLocatePpi;
    Live.GetBootMode = WatchGetBootMode;
    Live.CreateHob = WatchCreateHob;
    Live.AllocatePool = WatchAllocatePool;
    Live.CopyMem = WatchCopyMem;
  }
  ~PeiFoundationHarness() { Live_().erase(std::find(Live_().begin(), Live_().end(), this)); }
  PeiFoundationHarness(const PeiFoundationHarness &) = delete;
  PeiFoundationHarness &operator=(const PeiFoundationHarness &) = delete;

  // The live table, writable: replacing a slot changes what every later caller reaches.
  EFI_PEI_SERVICES &Table() { return *const_cast<EFI_PEI_SERVICES *>(*PeiServices); }

  void Override(PeiService Service, EFI_STATUS Status, bool RunFirst = false) {
    Overrides[Service] = {Status, RunFirst};
  }

  // The HOB list from the handoff HOB to the end-of-list HOB, both included.
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs() const {
    VOID *First = nullptr;
    std::vector<const EFI_HOB_GENERIC_HEADER *> List;
    if (EFI_ERROR(Original.GetHobList(PeiServices, &First))) return List;
    auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(First);
    while (true) {
      List.push_back(Hob);
      if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength == 0) break;
      Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) + Hob->HobLength);
    }
    return List;
  }

  // The GUID extension HOBs named Guid, in list order.
  std::vector<const EFI_HOB_GUID_TYPE *> GuidHobs(const EFI_GUID &Guid) const {
    std::vector<const EFI_HOB_GUID_TYPE *> Found;
    for (const EFI_HOB_GENERIC_HEADER *Hob : Hobs()) {
      auto *GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(&GuidHob->Name, &Guid, sizeof Guid) == 0) {
        Found.push_back(GuidHob);
      }
    }
    return Found;
  }

  // The newest harness alive, for fakes that are not handed a services pointer.
  static PeiFoundationHarness *Current() { return Live_().empty() ? nullptr : Live_().back(); }

  CONST EFI_PEI_SERVICES **PeiServices = nullptr;
  EFI_PEI_SERVICES Original{};  // the table as the Foundation set it up
  std::vector<std::string> Calls;  // each call of a watched service, e.g. "CreateHob(4, 32)"
  std::vector<const void *> InstalledLists;  // what InstallPpi was given, in order
  std::vector<const void *> NotifyLists;     // what NotifyPpi was given, in order

 private:
  // The EFIAPI watchers cannot capture anything: they find their harness by the services pointer.
  static std::vector<PeiFoundationHarness *> &Live_() {
    static std::vector<PeiFoundationHarness *> Harnesses;
    return Harnesses;
  }
  static PeiFoundationHarness &Of(CONST EFI_PEI_SERVICES **S) {
    for (PeiFoundationHarness *Harness : Live_()) {
      if (Harness->PeiServices == S) return *Harness;
    }
    PEI_HARNESS_FAILURE("a service was called with services no harness owns");
    return *Current();
  }

  template <typename RUN>
  EFI_STATUS Answer(PeiService Service, RUN Run) {
    auto Found = Overrides.find(Service);
    if (Found == Overrides.end()) return Run();
    if (!Found->second.RunFirst) return Found->second.Status;
    const EFI_STATUS Real = Run();
    return EFI_ERROR(Real) && !EFI_ERROR(Found->second.Status) ? Real : Found->second.Status;
  }

  static EFI_STATUS EFIAPI WatchInstallPpi(CONST EFI_PEI_SERVICES **S, CONST EFI_PEI_PPI_DESCRIPTOR *List) {
    PeiFoundationHarness &H = Of(S);
    H.Calls.push_back("InstallPpi");
    H.InstalledLists.push_back(List);
    return H.Answer(PeiService::InstallPpi, [&] { return H.Original.InstallPpi(S, List); });
  }
  static EFI_STATUS EFIAPI WatchNotifyPpi(CONST EFI_PEI_SERVICES **S, CONST EFI_PEI_NOTIFY_DESCRIPTOR *List) {
    PeiFoundationHarness &H = Of(S);
    H.Calls.push_back("NotifyPpi");
    H.NotifyLists.push_back(List);
    return H.Answer(PeiService::NotifyPpi, [&] { return H.Original.NotifyPpi(S, List); });
  }
  static EFI_STATUS EFIAPI WatchLocatePpi(CONST EFI_PEI_SERVICES **S, CONST EFI_GUID *Guid, UINTN Instance,
                                          EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
    PeiFoundationHarness &H = Of(S);
    // The usual call wants no descriptor back; one that does shows in the log.
    H.Calls.push_back(Descriptor == nullptr ? "LocatePpi" : "LocatePpi(with descriptor)");
    return H.Answer(PeiService::LocatePpi,
                           [&] { return H.Original.LocatePpi(S, Guid, Instance, Descriptor, Ppi); });
  }
  static EFI_STATUS EFIAPI WatchGetBootMode(CONST EFI_PEI_SERVICES **S, EFI_BOOT_MODE *BootMode) {
    PeiFoundationHarness &H = Of(S);
    H.Calls.push_back("GetBootMode");
    return H.Answer(PeiService::GetBootMode, [&] { return H.Original.GetBootMode(S, BootMode); });
  }
  static EFI_STATUS EFIAPI WatchCreateHob(CONST EFI_PEI_SERVICES **S, UINT16 Type, UINT16 Length, VOID **Hob) {
    PeiFoundationHarness &H = Of(S);
    H.Calls.push_back("CreateHob(" + std::to_string(Type) + ", " + std::to_string(Length) + ")");
    return H.Answer(PeiService::CreateHob, [&] { return H.Original.CreateHob(S, Type, Length, Hob); });
  }
  static EFI_STATUS EFIAPI WatchAllocatePool(CONST EFI_PEI_SERVICES **S, UINTN Size, VOID **Buffer) {
    PeiFoundationHarness &H = Of(S);
    H.Calls.push_back("AllocatePool(" + std::to_string(Size) + ")");
    return H.Answer(PeiService::AllocatePool, [&] { return H.Original.AllocatePool(S, Size, Buffer); });
  }
  static VOID EFIAPI WatchCopyMem(VOID *Destination, CONST VOID *Source, UINTN Length) {
    Current()->Calls.push_back("CopyMem(" + std::to_string(Length) + ")");
    Current()->Original.CopyMem(Destination, Source, Length);
  }

  std::vector<uint64_t> Region;  // 8-byte aligned
  std::map<PeiService, ServiceOverride> Overrides;
};

#endif  // PEI_FOUNDATION_HARNESS_H_
