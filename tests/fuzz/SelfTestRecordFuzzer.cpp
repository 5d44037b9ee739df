// The self-test record under hostile answers: GetBootMode, LocatePpi, AllocatePool and CreateHob
// answer fuzzer-chosen warnings and errors (with or without doing their work first), and the SEC
// Platform Information PPI answers fuzzer-chosen statuses, sizes and bytes twice. AllocatePool
// hands out heap blocks of exactly the size asked, so that AddressSanitizer sees any access past
// the record. After the call: the calls made, the status and the HOB left must be those the
// module's rules give for these answers, and a published record is whole: the size the last
// answer reported, copied from the buffer the PPI filled.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CacheControlModule.h"
#include "PeiFoundationHarness.h"
#include "ScriptedSecPlatformInformation.h"

namespace {

using Calls = std::vector<std::string>;

constexpr UINT64 kMaxRecord = 0xFFFF - 24;  // the most a GUID HOB carries
constexpr UINT8 kUnwritten = 0xA5;          // what a fresh pool block holds

// How a service answers: as the Foundation would, or with a fuzzer-chosen status.
struct Answer {
  bool Override = false;
  EFI_STATUS Status = EFI_SUCCESS;
  bool RunFirst = false;
};

// AllocatePool's answer and the blocks it handed out (freed with the session).
struct Pool {
  Answer How;
  std::vector<std::unique_ptr<UINT8[]>> Blocks;
  UINT8 *Last = nullptr;
} *CurrentPool;

EFI_STATUS EFIAPI FuzzAllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  PeiFoundationHarness::Current()->Calls.push_back("AllocatePool(" + std::to_string(Size) + ")");
  Pool &P = *CurrentPool;
  if (P.How.Override && !P.How.RunFirst) return P.How.Status;
  // new[] of exactly Size bytes: ASan poisons what lies beyond.
  P.Blocks.emplace_back(new UINT8[Size == 0 ? 1 : Size]);
  P.Last = P.Blocks.back().get();
  std::memset(P.Last, kUnwritten, Size);
  *Buffer = P.Last;
  return P.How.Override ? P.How.Status : EFI_SUCCESS;
}

EFI_STATUS PickStatus(FuzzedDataProvider &In, bool Error) {
  constexpr EFI_STATUS Errors[] = {EFI_LOAD_ERROR, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_BUFFER_TOO_SMALL,
                                   EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND};
  if (In.ConsumeIntegralInRange(0, 3) == 0) {
    const EFI_STATUS Raw = In.ConsumeIntegral<EFI_STATUS>();
    return Error ? Raw | EFI_ERROR_BIT : (Raw & ~EFI_ERROR_BIT) | 1;
  }
  return Error ? In.PickValueInArray(Errors) : In.ConsumeIntegralInRange<EFI_STATUS>(1, 7);
}

Answer PickAnswer(FuzzedDataProvider &In) {
  switch (In.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return {};
    case 1:
      return {true, PickStatus(In, false), true};  // done, with a warning
    default: {
      const bool RunFirst = In.ConsumeBool();
      return {true, PickStatus(In, true), RunFirst};
    }
  }
}

UINT64 PickSize(FuzzedDataProvider &In, UINT64 Earlier) {
  constexpr UINT64 Edges[] = {0, 1, kMaxRecord - 1, kMaxRecord, kMaxRecord + 1, 0xFFFF, 0x10000, 0x100000000ull,
                              0x100000008ull};
  switch (In.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return In.ConsumeIntegralInRange<UINT64>(0, 64);
    case 1:
      return In.PickValueInArray(Edges);
    case 2:
      return In.ConsumeIntegral<UINT64>();
    default:  // near what the first answer said
      return Earlier + In.ConsumeIntegralInRange<int64_t>(-2, 2);
  }
}

PlatformAnswer PickPlatformAnswer(FuzzedDataProvider &In, UINT64 Earlier) {
  constexpr EFI_STATUS Statuses[] = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_WARN_UNKNOWN_GLYPH, EFI_DEVICE_ERROR,
                                     EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES};
  PlatformAnswer A;
  A.Status = In.ConsumeBool() ? In.PickValueInArray(Statuses) : In.ConsumeIntegral<EFI_STATUS>();
  A.Size = PickSize(In, Earlier);
  A.Record = In.ConsumeBytes<UINT8>(In.ConsumeIntegralInRange<size_t>(0, kMaxRecord + 8));
  return A;
}

// What a service's caller sees: the real status unless overridden (a failure stays a failure
// when the override is a warning, as the harness keeps it).
EFI_STATUS Seen(const Answer &A, EFI_STATUS Real) {
  if (!A.Override) return Real;
  if (A.RunFirst && EFI_ERROR(Real) && !EFI_ERROR(A.Status)) return Real;
  return A.Status;
}

// The module's rules for the record, as a reference: the calls it makes, the status it returns,
// and the size of the record it publishes (none: nothing published).
struct Expected {
  Calls Made;
  EFI_STATUS Status = EFI_SUCCESS;
  bool Published = false;
  UINT64 Size = 0;
};

struct Setup {
  EFI_BOOT_MODE BootMode;
  bool SecPpi;
  Answer GetBootMode, LocatePpi, CreateHob;
  std::vector<PlatformAnswer> Answers;
};

Expected Rules(const Setup &S, const Answer &Allocate) {
  Expected E;
  auto Fail = [&E](EFI_STATUS Status) {
    E.Status = Status;
    return E;
  };
  // Nothing to publish on an S3 resume; a boot mode that cannot be read is not S3.
  E.Made.push_back("GetBootMode");
  if (!EFI_ERROR(Seen(S.GetBootMode, EFI_SUCCESS)) && S.BootMode == BOOT_ON_S3_RESUME) return E;
  // No SEC Platform Information PPI: nothing to publish; another failure is passed on.
  E.Made.push_back("LocatePpi");
  const EFI_STATUS Located = Seen(S.LocatePpi, S.SecPpi ? EFI_SUCCESS : EFI_NOT_FOUND);
  if (Located == EFI_NOT_FOUND) return E;
  if (EFI_ERROR(Located)) return Fail(Located);
  // Asked without a buffer; a size reported with EFI_BUFFER_TOO_SMALL, or with success, is asked
  // for again with a buffer of that size, if a HOB can carry it.
  const PlatformAnswer &First = S.Answers[0];
  E.Made.push_back("PlatformInformation(no buffer, 0)");
  UINT64 Size = First.Size;
  if (First.Status == EFI_BUFFER_TOO_SMALL || (!EFI_ERROR(First.Status) && First.Size != 0)) {
    if (First.Size > kMaxRecord) return Fail(EFI_OUT_OF_RESOURCES);
    E.Made.push_back("AllocatePool(" + std::to_string(First.Size) + ")");
    const EFI_STATUS Allocated = Seen(Allocate, EFI_SUCCESS);
    if (EFI_ERROR(Allocated)) return Fail(Allocated);
    const PlatformAnswer &Second = S.Answers[1];
    E.Made.push_back("PlatformInformation(buffer, " + std::to_string(First.Size) + ")");
    if (EFI_ERROR(Second.Status)) return Fail(Second.Status);
    // A record longer than the buffer was cut short: none is published rather than a part.
    if (Second.Size > First.Size) return Fail(EFI_BUFFER_TOO_SMALL);
    Size = Second.Size;
  } else if (EFI_ERROR(First.Status)) {
    return Fail(First.Status);
  }
  E.Made.push_back("CreateHob(4, " + std::to_string(Size + 24) + ")");
  // The Foundation's own CreateHob refuses a length that rounds up past 0xFFFF.
  const EFI_STATUS Created = Seen(S.CreateHob, (Size + 24 + 7) / 8 * 8 > 0xFFFF ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
  if (EFI_ERROR(Created)) return Fail(Created);
  E.Made.push_back("CopyMem(" + std::to_string(Size) + ")");
  E.Published = true;
  E.Size = Size;
  return E;
}

[[noreturn]] void Breach(const std::string &Rule, const Calls &Made, EFI_STATUS Status) {
  std::fprintf(stderr, "BREACH: %s\nstatus 0x%llx; calls:\n", Rule.c_str(), static_cast<unsigned long long>(Status));
  for (const std::string &Call : Made) std::fprintf(stderr, "  %s\n", Call.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  Setup S;
  constexpr EFI_BOOT_MODE Modes[] = {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME, 0x20};
  S.BootMode = In.PickValueInArray(Modes);
  S.SecPpi = In.ConsumeIntegralInRange(0, 7) != 0;
  S.GetBootMode = PickAnswer(In);
  S.LocatePpi = PickAnswer(In);
  S.CreateHob = PickAnswer(In);
  Pool P;
  P.How = PickAnswer(In);
  S.Answers.push_back(PickPlatformAnswer(In, 0));
  S.Answers.push_back(PickPlatformAnswer(In, S.Answers[0].Size));

  PeiFoundationHarness Pei(S.BootMode, 0x40000);
  if (S.SecPpi && Pei.Original.InstallPpi(Pei.PeiServices, &ScriptedSecDescriptor) != EFI_SUCCESS) std::abort();
  const std::pair<PeiService, const Answer &> Overrides[] = {
      {PeiService::GetBootMode, S.GetBootMode}, {PeiService::LocatePpi, S.LocatePpi}, {PeiService::CreateHob, S.CreateHob}};
  for (const auto &[Service, A] : Overrides) {
    if (A.Override) Pei.Override(Service, A.Status, A.RunFirst);
  }
  CurrentPool = &P;
  Pei.Table().AllocatePool = FuzzAllocatePool;
  PlatformScript &Script = CurrentPlatformScript();
  Script = {S.Answers, 0, false};

  const EFI_STATUS Status = PublishSelfTestRecord(const_cast<EFI_PEI_SERVICES **>(Pei.PeiServices), nullptr, nullptr);

  const Expected E = Rules(S, P.How);
  if (Script.Overrun) Breach("PlatformInformation asked more than twice", Pei.Calls, Status);
  if (Pei.Calls != E.Made) Breach("calls other than the rules give", Pei.Calls, Status);
  if (Status != E.Status) Breach("a status other than the rules give", Pei.Calls, Status);
  const auto Hobs = Pei.GuidHobs(SELF_TEST_HOB_GUID);
  if (Hobs.size() != (E.Published ? 1u : 0u)) Breach("a record published against the rules", Pei.Calls, Status);
  if (E.Published && E.Size != 0) {
    // Whole: the size reported last, the bytes of the buffer the PPI filled.
    const UINT8 *Published = reinterpret_cast<const UINT8 *>(Hobs[0] + 1);
    if (P.Last == nullptr || std::memcmp(Published, P.Last, E.Size) != 0) {
      Breach("the record published is not the one the PPI wrote", Pei.Calls, Status);
    }
  }
  CurrentPool = nullptr;
  return 0;
}
