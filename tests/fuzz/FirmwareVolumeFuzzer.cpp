// Our PEI Foundation's walk of a firmware volume under any bytes: the volume header, the files,
// their checksums and states, sections, dependency expressions and TE images, and the rounds of
// dispatch. The first byte picks the input's form:
//   bit 0 clear: a volume built from fuzzer-chosen files (types, expressions, sections, with or
//         without a data checksum), so that the walk reaches dispatch, then damaged by
//         fuzzer-chosen byte flips; set: the rest of the input is the volume's bytes;
//   bit 1 set: the volume header's checksum is made to hold, so that damage to the header's
//         other fields reaches the checks behind the checksum.
// The volume is a heap copy of exactly its size, so AddressSanitizer sees any read past its end.
// Each PEIM is a host function that installs the PPI its file is named after. After the walk: the
// status is success or a corrupted volume, no PEIM was entered twice or from outside the volume,
// and every report names a place inside it. A hang is caught by libFuzzer's time limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "PeiFoundationHarness.h"
#include "PeiVolume.h"
#include "VolumeBuilder.h"

namespace {

using volume_builder::Depex;
using volume_builder::File;

EFI_GUID FileName(uint8_t Id) { return {0xA0000000u | Id, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, Id}}; }
EFI_GUID PpiName(uint8_t Id) { return {0xB0000000u | Id, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, Id}}; }

[[noreturn]] void Breach(const char *Rule) {
  std::fprintf(stderr, "BREACH: %s\n", Rule);
  std::abort();
}

// One walk: the volume, what was entered, and stable storage for the PPIs the PEIMs install.
struct Walk {
  const uint8_t *Base = nullptr;
  size_t Size = 0;
  std::set<const void *> Entered;
  EFI_GUID Guids[PEI_FOUNDATION_MAX_FILES];
  EFI_PEI_PPI_DESCRIPTOR Descriptors[PEI_FOUNDATION_MAX_FILES];
  size_t Installed = 0;
} *Current;

bool Inside(const void *Pointer, size_t Length) {
  const auto *At = static_cast<const uint8_t *>(Pointer);
  return At >= Current->Base && Length <= Current->Size && At - Current->Base <= static_cast<ptrdiff_t>(Current->Size - Length);
}

EFI_STATUS EFIAPI Peim(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  Walk &W = *Current;
  if (!Inside(FileHandle, sizeof(EFI_FFS_FILE_HEADER))) Breach("a PEIM entered from outside the volume");
  if (!W.Entered.insert(FileHandle).second) Breach("a PEIM entered twice");
  if (W.Installed == PEI_FOUNDATION_MAX_FILES) return EFI_SUCCESS;
  const auto *Header = static_cast<const EFI_FFS_FILE_HEADER *>(FileHandle);
  W.Guids[W.Installed] = PpiName(Header->Name.Data4[7]);
  W.Descriptors[W.Installed] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                &W.Guids[W.Installed], &W};
  (*PeiServices)->InstallPpi(PeiServices, &W.Descriptors[W.Installed++]);
  return EFI_SUCCESS;
}

// Reads the TE image as the firmware would (for its checks), then enters the host function.
EFI_PEIM_ENTRY_POINT2 Resolve(VOID *, CONST EFI_FFS_FILE_HEADER *File, CONST UINT8 *Image, UINT32 ImageSize) {
  if (!Inside(File, sizeof *File)) Breach("a file outside the volume resolved");
  if (Image == nullptr) return nullptr;
  if (!Inside(Image, ImageSize)) Breach("a TE image outside the volume");
  UINTN Entry;
  PeiTeImageEntryPoint(Image, ImageSize, &Entry);
  return Peim;
}

VOID EFIAPI Skipped(VOID *, UINT32 Offset, CONST EFI_GUID *, UINT32 Problem) {
  if (Offset >= Current->Size || Problem == PEI_FILE_SOUND || Problem > PEI_FILE_TOO_MANY) Breach("a skip reported wrong");
}

std::vector<uint8_t> Expression(FuzzedDataProvider &In) {
  Depex D;
  const size_t Steps = In.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t Step = 0; Step < Steps; ++Step) {
    const uint8_t Opcode = In.ConsumeIntegralInRange<uint8_t>(0, 10);
    if (Opcode == EFI_DEP_PUSH) {
      D.Push(PpiName(In.ConsumeIntegralInRange<uint8_t>(0, 7)));
    } else {
      D.Op(Opcode == 10 ? In.ConsumeIntegral<uint8_t>() : Opcode);
    }
  }
  std::vector<uint8_t> Bytes = D.Bytes();
  if (In.ConsumeIntegralInRange(0, 7) == 0) Bytes.pop_back();  // no END
  return Bytes;
}

File ChooseFile(FuzzedDataProvider &In) {
  constexpr EFI_FV_FILETYPE Types[] = {EFI_FV_FILETYPE_PEIM, EFI_FV_FILETYPE_PEIM, EFI_FV_FILETYPE_PEI_CORE,
                                       EFI_FV_FILETYPE_RAW};
  File F{FileName(In.ConsumeIntegralInRange<uint8_t>(0, 7)), In.PickValueInArray(Types), {}, In.ConsumeBool()};
  if (In.ConsumeIntegralInRange(0, 7) == 0) F.Type = In.ConsumeIntegral<EFI_FV_FILETYPE>();
  const size_t Sections = In.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t Index = 0; Index < Sections; ++Index) {
    constexpr EFI_SECTION_TYPE Kinds[] = {EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE, EFI_SECTION_RAW};
    const EFI_SECTION_TYPE Kind = In.ConsumeBool() ? In.PickValueInArray(Kinds) : In.ConsumeIntegral<EFI_SECTION_TYPE>();
    F.Sections.push_back({Kind, Kind == EFI_SECTION_PEI_DEPEX
                                    ? Expression(In)
                                    : In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 96))});
  }
  return F;
}

std::vector<uint8_t> BuiltVolume(FuzzedDataProvider &In) {
  std::vector<File> Files(In.ConsumeIntegralInRange<size_t>(0, 10));
  for (File &F : Files) F = ChooseFile(In);
  size_t Needed = 72;
  for (const File &F : Files) Needed = (Needed + 7) / 8 * 8 + volume_builder::EncodeFile(F).size();
  std::vector<uint8_t> Bytes =
      volume_builder::BuildVolume(Files, Needed + In.ConsumeIntegralInRange<size_t>(0, 64)).Bytes;
  // Damage: flips at chosen places.
  const size_t Flips = In.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t Flip = 0; Flip < Flips; ++Flip) {
    Bytes[In.ConsumeIntegralInRange<size_t>(0, Bytes.size() - 1)] ^= In.ConsumeIntegralInRange<uint8_t>(1, 255);
  }
  return Bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  std::vector<uint8_t> Bytes;
  if (Data[0] % 2 == 0) {
    FuzzedDataProvider In(Data + 1, Size - 1);
    Bytes = BuiltVolume(In);
  } else {
    Bytes.assign(Data + 1, Data + Size);
  }
  if ((Data[0] & 2) != 0) volume_builder::ResealVolumeHeader(Bytes);
  std::unique_ptr<uint8_t[]> Volume(new uint8_t[Bytes.empty() ? 1 : Bytes.size()]);
  std::copy(Bytes.begin(), Bytes.end(), Volume.get());

  PeiFoundationHarness Pei;
  Walk W;
  W.Base = Volume.get();
  W.Size = Bytes.size();
  Current = &W;
  const PEI_ENTRY_RESOLVER Resolver = {nullptr, Resolve};
  const PEI_DISPATCH_OBSERVER Observer = {nullptr, Skipped, nullptr, nullptr};
  const EFI_STATUS Status = PeiFoundationDispatchVolume(Pei.PeiServices, Volume.get(), Bytes.size(), &Resolver, &Observer);
  if (Status != EFI_SUCCESS && Status != EFI_VOLUME_CORRUPTED) Breach("a status other than success or corrupted");
  if (Status == EFI_VOLUME_CORRUPTED && !W.Entered.empty()) Breach("a PEIM ran from a corrupted volume");
  Current = nullptr;
  return 0;
}
