// CacheControlModuleEntry: the two registrations, the constant objects they hand over, and the
// status it reports.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CacheControlModule.h"
#include "MasterBootModePpi.h"
#include "PeiFoundationHarness.h"
#include "SecPlatformInformationPpi.h"

namespace {

// Copies the GUID's bytes in memory order, so a comparison checks field layout and byte order as
// well as value, and gtest prints the bytes on a mismatch.
std::vector<UINT8> BytesOf(const EFI_GUID &Guid) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  return std::vector<UINT8>(Bytes, Bytes + sizeof Guid);
}

// The GUIDs as they lie in memory; a field typed in the wrong order still compiles.
TEST(ModuleGuidTest, GuidsLieInMemoryByteForByte) {
  struct Case {
    const char *Name;
    const EFI_GUID &Guid;
    std::vector<UINT8> Bytes;
  };
  const Case Cases[] = {
      {"CACHE_CONTROL_PPI_GUID", CACHE_CONTROL_PPI_GUID,
       {0x5A, 0x20, 0x53, 0xC1, 0x98, 0xE8, 0x24, 0x4C, 0x86, 0x89, 0xA4, 0xB4, 0xBC, 0xC5, 0xC8, 0xA2}},
      {"SELF_TEST_HOB_GUID", SELF_TEST_HOB_GUID,
       {0x01, 0x40, 0x64, 0xBE, 0xD4, 0xE7, 0xB1, 0x48, 0xB0, 0x96, 0x8B, 0xA0, 0x47, 0xBC, 0x7A, 0xE7}},
      {"EFI_SEC_PLATFORM_INFORMATION_GUID", EFI_SEC_PLATFORM_INFORMATION_GUID,
       {0x35, 0x2B, 0x8C, 0x6F, 0xF4, 0xFE, 0x8D, 0x44, 0x82, 0x56, 0xE1, 0x1B, 0x19, 0xD6, 0x10, 0x77}},
      {"EFI_PEI_MASTER_BOOT_MODE_PPI_GUID", EFI_PEI_MASTER_BOOT_MODE_PPI_GUID,
       {0x48, 0xD7, 0x08, 0x74, 0x8C, 0xFC, 0xE6, 0x4E, 0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}},
  };
  for (const Case &C : Cases) {
    // Names the GUID in any failure, since all four cases share one EXPECT.
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(BytesOf(C.Guid), C.Bytes);
  }
}

TEST(ModuleObjectsTest, DescriptorsNameTheConstantPpiAndTheCallback) {
  // The PPI's members are compared as function pointers, so each must be exactly the module's own
  // function.
  EXPECT_EQ(CacheControlPpi.SetMemoryCacheType, &SetMemoryCacheType);
  EXPECT_EQ(CacheControlPpi.ResetMemoryCacheTypes, &ResetMemoryCacheTypes);

  // Flags are checked as literal numbers, whatever constants the module spells them with.
  EXPECT_EQ(CacheControlPpiDescriptor.Flags, 0x80000010u);
  // The GUID is compared by its bytes, so the descriptor may point at any object holding
  // CACHE_CONTROL_PPI_GUID.
  EXPECT_EQ(BytesOf(*CacheControlPpiDescriptor.Guid), BytesOf(CACHE_CONTROL_PPI_GUID));
  // Pointer identity: the descriptor must hand over the one constant PPI object.
  EXPECT_EQ(CacheControlPpiDescriptor.Ppi, &CacheControlPpi);

  EXPECT_EQ(SelfTestNotifyDescriptor.Flags, 0x80000020u);
  // The notification is keyed to the master boot mode PPI's GUID, with PublishSelfTestRecord as
  // its callback.
  EXPECT_EQ(BytesOf(*SelfTestNotifyDescriptor.Guid), BytesOf(EFI_PEI_MASTER_BOOT_MODE_PPI_GUID));
  EXPECT_EQ(SelfTestNotifyDescriptor.Notify, &PublishSelfTestRecord);
}

class ModuleEntryTest : public ::testing::Test {
 protected:
  // Calls the entry point with no file handle; only the harness's services table is passed.
  EFI_STATUS Enter() { return CacheControlModuleEntry(nullptr, Pei.PeiServices); }

  PeiFoundationHarness Pei;
};

TEST_F(ModuleEntryTest, InstallsThePpiThenRegistersTheNotificationWithTheSameObjectsEachTime) {
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  // InstallPpi comes first and NotifyPpi second, each exactly once.
  EXPECT_EQ(Pei.Calls, (std::vector<std::string>{"InstallPpi", "NotifyPpi"}));
  // Each recorded list is the module's constant descriptor itself, not a copy built for the call.
  EXPECT_EQ(Pei.InstalledLists, (std::vector<const void *>{&CacheControlPpiDescriptor}));
  EXPECT_EQ(Pei.NotifyLists, (std::vector<const void *>{&SelfTestNotifyDescriptor}));

  // A second Foundation gets the very same objects: the Foundation may keep the pointers.
  PeiFoundationHarness Other;
  // A second, separate harness: comparing its recorded pointers with the first shows that each
  // call hands out the same constant objects.
  EXPECT_EQ(CacheControlModuleEntry(nullptr, Other.PeiServices), EFI_SUCCESS);
  EXPECT_EQ(Other.InstalledLists, Pei.InstalledLists);
  EXPECT_EQ(Other.NotifyLists, Pei.NotifyLists);

  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Ppi = nullptr;
  // Asks the Foundation's own LocatePpi for instance 0, which must find the object that InstallPpi
  // registered.
  ASSERT_EQ(Pei.Original.LocatePpi(Pei.PeiServices, &CACHE_CONTROL_PPI_GUID, 0, &Descriptor, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &CacheControlPpi);
}

// A module whose PPI could not be installed must not report success; the notification is
// registered whatever the install did.
TEST_F(ModuleEntryTest, ReportsTheInstallErrorFirstAndElseWhatNotifyPpiAnswered) {
  struct Case {
    const char *Name;
    EFI_STATUS Install;  // EFI_SUCCESS: the Foundation's own answer
    EFI_STATUS Notify;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"NotifyPpi fails", EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"NotifyPpi warns", EFI_SUCCESS, EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_UNKNOWN_GLYPH},
      {"InstallPpi fails", EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
      {"both fail", EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER},
      {"InstallPpi warns", EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PeiFoundationHarness Fresh;
    // The third argument is true only for a warning; as the LocatePpi check below shows, a warning
    // still lets the real install take effect, while an error leaves the PPI uninstalled.
    if (C.Install != EFI_SUCCESS) Fresh.Override(PeiService::InstallPpi, C.Install, !EFI_ERROR(C.Install));
    if (C.Notify != EFI_SUCCESS) Fresh.Override(PeiService::NotifyPpi, C.Notify, !EFI_ERROR(C.Notify));
    // Traced from the table: an install error wins even when NotifyPpi also fails ("both fail"
    // gives EFI_INVALID_PARAMETER); an install warning is dropped and NotifyPpi's EFI_SUCCESS is
    // returned; otherwise NotifyPpi's answer, warning included, is passed on.
    EXPECT_EQ(CacheControlModuleEntry(nullptr, Fresh.PeiServices), C.Expected);
    // Both services are called in every case, so a failed install never skips the notification.
    EXPECT_EQ(Fresh.Calls, (std::vector<std::string>{"InstallPpi", "NotifyPpi"}));
    // What the Foundation did accept stays: a failed registration does not undo the other.
    VOID *Ppi = nullptr;
    // The PPI is found exactly when the install returned no error, warnings included.
    EXPECT_EQ(Fresh.Original.LocatePpi(Fresh.PeiServices, &CACHE_CONTROL_PPI_GUID, 0, nullptr, &Ppi),
              EFI_ERROR(C.Install) ? EFI_NOT_FOUND : EFI_SUCCESS);
  }
}

}  // namespace
