// The module on our PEI Foundation over the simulated processor, as a boot runs it: dispatched,
// then the SEC Platform Information and Master Boot Mode PPIs installed, then other modules
// locating CACHE_CONTROL_PPI and calling it through the table.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "CacheControlModule.h"
#include "MasterBootModePpi.h"
#include "MtrrRegisters.h"
#include "PeiFoundationHarness.h"
#include "SecPlatformInformation.h"
#include "SimulatedCpuTest.h"

namespace {

// The Master Boot Mode PPI has no interface: only its installation matters.
const EFI_PEI_PPI_DESCRIPTOR MasterBootModeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&EFI_PEI_MASTER_BOOT_MODE_PPI_GUID), nullptr};

// IA-32 built-in self-test results as SEC hands them over.
const UINT8 SelfTestResults[] = {0x00, 0x00, 0x00, 0x00, 0x5A, 0xA5, 0x01, 0x80, 0x7E};

class BootSequenceTest : public SimulatedCpuTest {
 protected:
  void Boot(EFI_BOOT_MODE BootMode, bool MasterBootModeFirst) {
    Pei.emplace(BootMode);
    CONST EFI_PEI_SERVICES **S = Pei->PeiServices;
    ASSERT_EQ(InstallSecPlatformInformation(S, &Sec, SelfTestResults, sizeof SelfTestResults), EFI_SUCCESS);
    if (MasterBootModeFirst) {
      ASSERT_EQ((*S)->InstallPpi(S, &MasterBootModeDescriptor), EFI_SUCCESS);
    }
    ASSERT_EQ(PeiFoundationDispatch(S, CacheControlModuleEntry, nullptr), EFI_SUCCESS);
    if (!MasterBootModeFirst) {
      EXPECT_TRUE(Pei->GuidHobs(SELF_TEST_HOB_GUID).empty()) << "published before the boot mode was known";
      ASSERT_EQ((*S)->InstallPpi(S, &MasterBootModeDescriptor), EFI_SUCCESS);
    }
  }

  void ExpectRecordPublishedOnce() {
    const auto Hobs = Pei->GuidHobs(SELF_TEST_HOB_GUID);
    ASSERT_EQ(Hobs.size(), 1u);
    EXPECT_EQ(Hobs[0]->Header.HobLength, 40u);  // 24 + 9, rounded up by the Foundation
    const UINT8 *Data = reinterpret_cast<const UINT8 *>(Hobs[0] + 1);
    EXPECT_EQ(std::vector<UINT8>(Data, Data + sizeof SelfTestResults),
              std::vector<UINT8>(std::begin(SelfTestResults), std::end(SelfTestResults)));
  }

  std::optional<PeiFoundationHarness> Pei;
  SEC_PLATFORM_INFORMATION_STAND_IN Sec{};
};

TEST_F(BootSequenceTest, PublishesTheRecordAndServesCacheControlThroughTheTable) {
  Boot(BOOT_WITH_FULL_CONFIGURATION, false);
  ExpectRecordPublishedOnce();

  CONST EFI_PEI_SERVICES **S = Pei->PeiServices;
  VOID *Found = nullptr;
  ASSERT_EQ((*S)->LocatePpi(S, &CACHE_CONTROL_PPI_GUID, 0, nullptr, &Found), EFI_SUCCESS);
  const auto *Ppi = static_cast<const CACHE_CONTROL_PPI *>(Found);

  Cpu.SetMsr(IA32_MTRR_PHYSBASE0 + 4, 0x12345006);  // a stale pair the reset must clear
  Cpu.SetMsr(IA32_MTRR_PHYSMASK0 + 4, 0xFFFFFF800);
  ASSERT_EQ(Ppi->ResetMemoryCacheTypes(S, Ppi), EFI_SUCCESS);
  EXPECT_EQ(Cpu.Msr(IA32_MTRR_PHYSMASK0 + 4), 0u);
  EXPECT_EQ(Cpu.Msr(IA32_MTRR_DEF_TYPE) & (MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE), MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE);

  // 3 GiB of write-back: [0, 2 GiB) in the first pair, [2 GiB, 3 GiB) in the next.
  ASSERT_EQ(Ppi->SetMemoryCacheType(S, Ppi, 0, 0xC0000000ull, CacheWriteBack), EFI_SUCCESS);
  EXPECT_EQ(Cpu.Msr(IA32_MTRR_PHYSBASE0), 0x000000006u);
  EXPECT_EQ(Cpu.Msr(IA32_MTRR_PHYSMASK0), 0xF80000800u);
  EXPECT_EQ(Cpu.Msr(IA32_MTRR_PHYSBASE0 + 2), 0x080000006u);
  EXPECT_EQ(Cpu.Msr(IA32_MTRR_PHYSMASK0 + 2), 0xFC0000800u);
  EXPECT_EQ(Ppi->SetMemoryCacheType(S, Ppi, 0x800, 0x1000, CacheWriteBack), EFI_INVALID_PARAMETER);
}

// A Foundation may notify at once when the PPI is already there: the record is published all
// the same, once.
TEST_F(BootSequenceTest, PublishesWhenTheBootModeWasKnownBeforeTheModuleRan) {
  Boot(BOOT_WITH_FULL_CONFIGURATION, true);
  ExpectRecordPublishedOnce();
}

TEST_F(BootSequenceTest, S3ResumePublishesNothingButStillServesCacheControl) {
  Boot(BOOT_ON_S3_RESUME, false);
  EXPECT_TRUE(Pei->GuidHobs(SELF_TEST_HOB_GUID).empty());
  CONST EFI_PEI_SERVICES **S = Pei->PeiServices;
  VOID *Found = nullptr;
  ASSERT_EQ((*S)->LocatePpi(S, &CACHE_CONTROL_PPI_GUID, 0, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(static_cast<const CACHE_CONTROL_PPI *>(Found)->ResetMemoryCacheTypes(S, nullptr), EFI_SUCCESS);
}

}  // namespace
