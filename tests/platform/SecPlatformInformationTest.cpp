// The SEC Platform Information stand-in: the record it is given, answered as SEC answers.
#include <gtest/gtest.h>

#include <vector>

#include "PeiFoundationHarness.h"
#include "SecPlatformInformation.h"

namespace {

// Each test gets its own harness, a zeroed StandIn and a twelve-byte Record whose bytes all
// differ, so a short or shifted copy shows in the buffer comparison.
class SecPlatformInformationTest : public ::testing::Test {
 protected:
  // The stand-in's operation, as a module reaches it: through the installed PPI.
  EFI_STATUS PlatformInformation(UINT64 *Size, VOID *Buffer) {
    VOID *Ppi = nullptr;
    // Instance 0 of the PPI is looked up through Pei.Original; a failed lookup fails the test here
    // and becomes EFI_NOT_FOUND below rather than a call through a null pointer.
    EXPECT_EQ(Pei.Original.LocatePpi(Pei.PeiServices, &EFI_SEC_PLATFORM_INFORMATION_GUID, 0, nullptr, &Ppi),
              EFI_SUCCESS);
    if (Ppi == nullptr) return EFI_NOT_FOUND;
    return static_cast<EFI_SEC_PLATFORM_INFORMATION_PPI *>(Ppi)->PlatformInformation(Pei.PeiServices, Size, Buffer);
  }

  PeiFoundationHarness Pei;
  SEC_PLATFORM_INFORMATION_STAND_IN StandIn{};
  const UINT8 Record[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

TEST_F(SecPlatformInformationTest, AnswersLikeSec) {
  ASSERT_EQ(InstallSecPlatformInformation(Pei.PeiServices, &StandIn, Record, sizeof Record), EFI_SUCCESS);
  struct Case {
    const char *Name;
    UINT64 SizeIn;
    bool WithBuffer;
    EFI_STATUS Expected;
    bool Copied;
  };
  const Case Cases[] = {
      {"no buffer", 0, false, EFI_BUFFER_TOO_SMALL, false},
      {"no buffer but a large size", 100, false, EFI_BUFFER_TOO_SMALL, false},
      {"a buffer one byte short", sizeof Record - 1, true, EFI_BUFFER_TOO_SMALL, false},
      {"a buffer of the record's size", sizeof Record, true, EFI_SUCCESS, true},
      {"a larger buffer", sizeof Record + 4, true, EFI_SUCCESS, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Sixteen bytes of 0xEE: the four past the record stay 0xEE in the expected vector even for a
    // larger buffer, so any write past twelve bytes fails the comparison.
    std::vector<UINT8> Buffer(sizeof Record + 4, 0xEE);
    UINT64 Size = C.SizeIn;
    EXPECT_EQ(PlatformInformation(&Size, C.WithBuffer ? Buffer.data() : nullptr), C.Expected);
    // Size comes back as 12 in every row, whether it went in as 0, 11 or 100 and whether or not
    // the call succeeded.
    EXPECT_EQ(Size, sizeof Record);
    std::vector<UINT8> Expected(sizeof Record + 4, 0xEE);
    if (C.Copied) std::copy(std::begin(Record), std::end(Record), Expected.begin());
    EXPECT_EQ(Buffer, Expected);
  }
  UINT64 *NoSize = nullptr;
  // A null Size gives EFI_INVALID_PARAMETER, not the EFI_BUFFER_TOO_SMALL that a zero Size with no
  // buffer gives in the first row.
  EXPECT_EQ(PlatformInformation(NoSize, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SecPlatformInformationTest, AnEmptyRecordIsNoErrorWithoutABuffer) {
  ASSERT_EQ(InstallSecPlatformInformation(Pei.PeiServices, &StandIn, nullptr, 0), EFI_SUCCESS);
  UINT64 Size = 5;
  // With zero bytes to give, a null buffer is no error: Size goes from 5 to 0 and the call
  // succeeds.
  EXPECT_EQ(PlatformInformation(&Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
}

TEST_F(SecPlatformInformationTest, RefusesAMissingRecordAndAnswersNotFoundWhenNotInstalled) {
  EXPECT_EQ(InstallSecPlatformInformation(Pei.PeiServices, &StandIn, nullptr, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InstallSecPlatformInformation(Pei.PeiServices, nullptr, Record, 4), EFI_INVALID_PARAMETER);
  UINT64 Size = 0;
  // Both installs were refused, so a direct call finds no record and answers EFI_NOT_FOUND.
  EXPECT_EQ(SecPlatformInformationStandIn(Pei.PeiServices, &Size, nullptr), EFI_NOT_FOUND);
}

// The stand-in finds its record without the services table, so a test that replaces a service
// sees only the calls the module makes.
TEST_F(SecPlatformInformationTest, DoesNotGoThroughTheServicesTable) {
  ASSERT_EQ(InstallSecPlatformInformation(Pei.PeiServices, &StandIn, Record, sizeof Record), EFI_SUCCESS);
  // Calls is emptied after the install so only the direct call below is counted, and LocatePpi is
  // made to fail so that a lookup through the table would turn the call into an error.
  Pei.Calls.clear();
  Pei.Override(PeiService::LocatePpi, EFI_DEVICE_ERROR);
  UINT8 Buffer[sizeof Record];
  UINT64 Size = sizeof Buffer;
  EXPECT_EQ(SecPlatformInformationStandIn(Pei.PeiServices, &Size, Buffer), EFI_SUCCESS);
  EXPECT_TRUE(Pei.Calls.empty());
}

}  // namespace
