// PublishSelfTestRecord: the calls it makes, in order, and the HOB it leaves, for each answer the
// Foundation and the SEC Platform Information PPI can give, including every service failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "CacheControlModule.h"
#include "PeiFoundationHarness.h"
#include "ScriptedSecPlatformInformation.h"

namespace {

// Recognizable test data: byte i is First + 7*i, wrapping modulo 256, so Bytes(3) is 0x10, 0x17,
// 0x1E and a shifted or truncated copy does not match.
std::vector<UINT8> Bytes(size_t Count, UINT8 First = 0x10) {
  std::vector<UINT8> Result(Count);
  for (size_t Index = 0; Index < Count; ++Index) Result[Index] = static_cast<UINT8>(First + Index * 7);
  return Result;
}

using Calls = std::vector<std::string>;
// Every path past the boot mode starts alike: GetBootMode, LocatePpi for the SEC PPI, then a first
// PlatformInformation call with no buffer and a size of 0 to learn the record's size.
const Calls Lookup = {"GetBootMode", "LocatePpi", "PlatformInformation(no buffer, 0)"};
// Head is taken by value, so constant prefixes such as Lookup are never changed.
Calls Then(Calls Head, const Calls &Tail) {
  Head.insert(Head.end(), Tail.begin(), Tail.end());
  return Head;
}
// The whole path for a record of 8 bytes that needs a buffer.
const Calls Fetch8 = Then(Lookup, {"AllocatePool(8)", "PlatformInformation(buffer, 8)"});
// CreateHob(4, 32) asks for a GUID extension HOB of 24 header bytes plus the 8 data bytes, which
// CopyMem then fills.
const Calls Publish8 = Then(Fetch8, {"CreateHob(4, 32)", "CopyMem(8)"});

// Big + 24 = 65535, the top of the 16-bit length; Big + 1 would need 65536, which no HOB length
// can hold.
constexpr UINT64 Big = 0xFFFF - 24;  // the largest record a HOB's 16-bit length can carry

// One run of PublishSelfTestRecord: the harness's boot mode, the services made to answer
// otherwise, the scripted SEC answers, and the status, call log and HOB data expected.
struct Case {
  const char *Name;
  EFI_BOOT_MODE BootMode;
  // With the flag true the real service still does its work and only its status is replaced, which
  // the failed-GetBootMode case relies on to have S3 written; failures here use false.
  std::vector<std::pair<PeiService, ServiceOverride>> Overrides;
  bool SecPpiInstalled;
  std::vector<PlatformAnswer> Answers;
  EFI_STATUS Expected;
  Calls ExpectedCalls;
  std::optional<std::vector<UINT8>> Published;  // the HOB's data; none: no HOB at all
};

// A warning is nonzero yet not an error by EFI_ERROR; each warning case checks that the module
// treats it as success.
const EFI_STATUS Warning = EFI_WARN_UNKNOWN_GLYPH;
// The usual two answers: a size query answered EFI_BUFFER_TOO_SMALL with size 8 and no data, then
// the 8-byte record.
const std::vector<PlatformAnswer> Record8 = {{EFI_BUFFER_TOO_SMALL, 8, {}}, {EFI_SUCCESS, 8, Bytes(8)}};

// Notable traces: a size of 0x100000008 is refused as too large though its low 32 bits are only 8;
// a second call reporting 9 bytes into the 8-byte buffer publishes nothing and returns
// EFI_BUFFER_TOO_SMALL; a first call that succeeds with size 8 still leads to a second call with a
// buffer; a size of 0 makes no allocation and goes straight to CreateHob(4, 24).
const Case Cases[] = {
    {"a full boot publishes the record", BOOT_WITH_FULL_CONFIGURATION, {}, true, Record8, EFI_SUCCESS, Publish8,
     Bytes(8)},
    {"S3 resume publishes nothing", BOOT_ON_S3_RESUME, {}, true, {}, EFI_SUCCESS, {"GetBootMode"}, std::nullopt},
    {"a warning from GetBootMode on S3 resume still means S3",
     BOOT_ON_S3_RESUME, {{PeiService::GetBootMode, {Warning, true}}}, true, {}, EFI_SUCCESS, {"GetBootMode"},
     std::nullopt},
    {"a failed GetBootMode is not S3 resume, whatever it wrote",
     BOOT_ON_S3_RESUME, {{PeiService::GetBootMode, {EFI_DEVICE_ERROR, true}}}, true, Record8, EFI_SUCCESS, Publish8,
     Bytes(8)},
    {"no SEC Platform Information PPI: nothing to do", BOOT_WITH_FULL_CONFIGURATION, {}, false, {}, EFI_SUCCESS,
     {"GetBootMode", "LocatePpi"}, std::nullopt},
    {"LocatePpi fails otherwise", BOOT_WITH_FULL_CONFIGURATION, {{PeiService::LocatePpi, {EFI_INVALID_PARAMETER, false}}},
     true, {}, EFI_INVALID_PARAMETER, {"GetBootMode", "LocatePpi"}, std::nullopt},
    {"the first PlatformInformation call fails", BOOT_WITH_FULL_CONFIGURATION, {}, true, {{EFI_DEVICE_ERROR, 8, {}}},
     EFI_DEVICE_ERROR, Lookup, std::nullopt},
    {"AllocatePool fails", BOOT_WITH_FULL_CONFIGURATION, {{PeiService::AllocatePool, {EFI_OUT_OF_RESOURCES, false}}},
     true, {{EFI_BUFFER_TOO_SMALL, 8, {}}}, EFI_OUT_OF_RESOURCES, Then(Lookup, {"AllocatePool(8)"}), std::nullopt},
    {"the second PlatformInformation call fails", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_BUFFER_TOO_SMALL, 8, {}}, {EFI_DEVICE_ERROR, 8, Bytes(8)}}, EFI_DEVICE_ERROR, Fetch8, std::nullopt},
    {"CreateHob fails", BOOT_WITH_FULL_CONFIGURATION, {{PeiService::CreateHob, {EFI_OUT_OF_RESOURCES, false}}}, true,
     Record8, EFI_OUT_OF_RESOURCES, Then(Fetch8, {"CreateHob(4, 32)"}), std::nullopt},
    {"a warning from CreateHob is not passed on", BOOT_WITH_FULL_CONFIGURATION,
     {{PeiService::CreateHob, {Warning, true}}}, true, Record8, EFI_SUCCESS, Publish8, Bytes(8)},
    {"a warning from the second call is success", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_BUFFER_TOO_SMALL, 8, {}}, {Warning, 8, Bytes(8)}}, EFI_SUCCESS, Publish8, Bytes(8)},
    {"a warning from LocatePpi is success", BOOT_WITH_FULL_CONFIGURATION, {{PeiService::LocatePpi, {Warning, true}}},
     true, Record8, EFI_SUCCESS, Publish8, Bytes(8)},
    {"a warning from AllocatePool is success", BOOT_WITH_FULL_CONFIGURATION,
     {{PeiService::AllocatePool, {Warning, true}}}, true, Record8, EFI_SUCCESS, Publish8, Bytes(8)},
    {"a warning with a size from the first call leads to the second", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{Warning, 8, {}}, {EFI_SUCCESS, 8, Bytes(8)}}, EFI_SUCCESS, Publish8, Bytes(8)},
    {"an empty record gives a HOB without data", BOOT_WITH_FULL_CONFIGURATION, {}, true, {{EFI_SUCCESS, 0, {}}},
     EFI_SUCCESS, Then(Lookup, {"CreateHob(4, 24)", "CopyMem(0)"}), std::vector<UINT8>{}},
    {"a first call that succeeds with a size is asked again with a buffer", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_SUCCESS, 8, {}}, {EFI_SUCCESS, 8, Bytes(8)}}, EFI_SUCCESS, Publish8, Bytes(8)},
    {"a second call that reports less publishes what it reported", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_BUFFER_TOO_SMALL, 8, {}}, {EFI_SUCCESS, 5, Bytes(5)}}, EFI_SUCCESS,
     Then(Fetch8, {"CreateHob(4, 29)", "CopyMem(5)"}), Bytes(5)},
    {"a second call that reports more than the buffer holds publishes nothing", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_BUFFER_TOO_SMALL, 8, {}}, {EFI_SUCCESS, 9, Bytes(9)}}, EFI_BUFFER_TOO_SMALL, Fetch8, std::nullopt},
    {"a record too large for a HOB: nothing allocated", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_BUFFER_TOO_SMALL, Big + 1, {}}}, EFI_OUT_OF_RESOURCES, Lookup, std::nullopt},
    {"a size whose low 32 bits are small is still too large", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_BUFFER_TOO_SMALL, 0x100000008ull, {}}}, EFI_OUT_OF_RESOURCES, Lookup, std::nullopt},
    {"the largest record reaches CreateHob with the full 16-bit length", BOOT_WITH_FULL_CONFIGURATION,
     {{PeiService::CreateHob, {EFI_OUT_OF_RESOURCES, false}}}, true,
     {{EFI_BUFFER_TOO_SMALL, Big, {}}, {EFI_SUCCESS, Big, {}}}, EFI_OUT_OF_RESOURCES,
     Then(Lookup, {"AllocatePool(65511)", "PlatformInformation(buffer, 65511)", "CreateHob(4, 65535)"}),
     std::nullopt},
    {"a large record is copied whole", BOOT_WITH_FULL_CONFIGURATION, {}, true,
     {{EFI_BUFFER_TOO_SMALL, 40000, {}}, {EFI_SUCCESS, 40000, Bytes(40000)}}, EFI_SUCCESS,
     Then(Lookup, {"AllocatePool(40000)", "PlatformInformation(buffer, 40000)", "CreateHob(4, 40024)",
                   "CopyMem(40000)"}),
     Bytes(40000)},
};

class SelfTestRecordTest : public ::testing::TestWithParam<Case> {};

TEST_P(SelfTestRecordTest, CallsInOrderAndPublishesOnlyAWholeRecord) {
  const Case &C = GetParam();
  PeiFoundationHarness Pei(C.BootMode, 0x40000);
  if (C.SecPpiInstalled) {
    // Installed through Original and before any override is applied, so the overrides cannot
    // change this setup.
    ASSERT_EQ(Pei.Original.InstallPpi(Pei.PeiServices, &ScriptedSecDescriptor), EFI_SUCCESS);
  }
  for (const auto &[Service, Override] : C.Overrides) Pei.Override(Service, Override.Status, Override.RunFirst);
  PlatformScript &Script = CurrentPlatformScript();
  // The script is one static shared by every case, so it is reset here: this case's answers,
  // starting from the first, with no overrun.
  Script = {C.Answers, 0, false};

  // Called directly as the notification callback, with no descriptor or PPI; const_cast because
  // the callback takes a non-const services pointer.
  EXPECT_EQ(PublishSelfTestRecord(const_cast<EFI_PEI_SERVICES **>(Pei.PeiServices), nullptr, nullptr), C.Expected);
  EXPECT_EQ(Pei.Calls, C.ExpectedCalls);
  // With the next check: every scripted answer is consumed, and no call beyond them is made.
  EXPECT_EQ(Script.Next, Script.Answers.size()) << "scripted answers left unused";
  EXPECT_FALSE(Script.Overrun) << "PlatformInformation called more often than scripted";

  // All GUID HOBs named SELF_TEST_HOB_GUID; a case that publishes expects exactly one.
  const auto Hobs = Pei.GuidHobs(SELF_TEST_HOB_GUID);
  if (!C.Published) {
    EXPECT_TRUE(Hobs.empty());
    return;
  }
  ASSERT_EQ(Hobs.size(), 1u);
  const EFI_HOB_GUID_TYPE *Hob = Hobs[0];
  EXPECT_EQ(Hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  // Example: 5 bytes give 24 + 5 = 29, rounded to 32; 0 bytes give 24; 40000 bytes give 40024,
  // already a multiple of 8.
  EXPECT_EQ(Hob->Header.HobLength, (24 + C.Published->size() + 7) / 8 * 8);  // the Foundation rounds up
  // The data starts right after the EFI_HOB_GUID_TYPE header, one element past Hob.
  const UINT8 *Data = reinterpret_cast<const UINT8 *>(Hob + 1);
  EXPECT_TRUE(std::equal(C.Published->begin(), C.Published->end(), Data));
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfTestRecordTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case> &Info) {
                           // Builds a gtest name from the description: letters and digits are
                           // kept, spaces become underscores except at the start, other characters
                           // are dropped, so "no SEC Platform Information PPI: nothing to do"
                           // becomes no_SEC_Platform_Information_PPI_nothing_to_do.
                           std::string Name;
                           for (const char *P = Info.param.Name; *P != '\0'; ++P) {
                             if (std::isalnum(static_cast<unsigned char>(*P))) Name += *P;
                             else if (*P == ' ' && !Name.empty()) Name += '_';
                           }
                           return Name;
                         });

// The helpers on their own: the GUID goes in by hand, the data only through CopyMem.
TEST(NewGuidHobTest, NamesTheHobAndCopiesTheDataThroughCopyMem) {
  PeiFoundationHarness Pei;
  // Every byte of the name differs, so a field copied to the wrong place would not match.
  constexpr EFI_GUID Name = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const std::vector<UINT8> Data = Bytes(16);
  ASSERT_EQ(NewGuidHobWithData(Pei.PeiServices, &Name, Data.data(), Data.size()), EFI_SUCCESS);
  // 40 = 24 header bytes + 16 data bytes; the data reaches the HOB only through CopyMem, logged
  // with its length.
  EXPECT_EQ(Pei.Calls, (Calls{"CreateHob(4, 40)", "CopyMem(16)"}));
  const auto Hobs = Pei.GuidHobs(Name);
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_TRUE(std::equal(Data.begin(), Data.end(), reinterpret_cast<const UINT8 *>(Hobs[0] + 1)));

  Pei.Calls.clear();
  VOID *Hob = nullptr;
  // Big + 1 makes the HOB 65536 bytes long: refused before any service is called, and the output
  // pointer is left null.
  EXPECT_EQ(NewGuidHob(Pei.PeiServices, &Name, Big + 1, &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Pei.Calls.empty());
  EXPECT_EQ(Hob, nullptr);
}

}  // namespace
