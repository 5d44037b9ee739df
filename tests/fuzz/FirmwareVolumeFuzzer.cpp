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
// and every report names a place inside it, after the volume header. A hang is caught by libFuzzer's time limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "FuzzedVolume.h"
#include "PeiFoundationHarness.h"
#include "PeiVolume.h"

namespace {

using fuzzed_volume::PpiName;

[[noreturn]] void Breach(const char *Rule) {
  std::fprintf(stderr, "BREACH: %s\n", Rule);
  std::abort();
}

// One walk: the volume, what was entered, and stable storage for the PPIs the PEIMs install.
struct Walk {
  const uint8_t *Base = nullptr;
  size_t Size = 0;
  size_t HeaderLength = 0;  // no file may start inside the volume header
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
  if (reinterpret_cast<const uint8_t *>(File) - Current->Base < static_cast<ptrdiff_t>(Current->HeaderLength)) {
    Breach("a file inside the volume header resolved");
  }
  if (Image == nullptr) return nullptr;
  if (!Inside(Image, ImageSize)) Breach("a TE image outside the volume");
  UINTN Entry;
  PeiTeImageEntryPoint(Image, ImageSize, &Entry);
  return Peim;
}

VOID EFIAPI Skipped(VOID *, UINT32 Offset, CONST EFI_GUID *, UINT32 Problem) {
  if (Offset >= Current->Size || Offset < Current->HeaderLength || Problem == PEI_FILE_SOUND ||
      Problem > PEI_FILE_TOO_MANY) {
    Breach("a skip reported wrong");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  const std::vector<uint8_t> Bytes = fuzzed_volume::VolumeOfInput(Data, Size);
  std::unique_ptr<uint8_t[]> Volume(new uint8_t[Bytes.empty() ? 1 : Bytes.size()]);
  std::copy(Bytes.begin(), Bytes.end(), Volume.get());

  PeiFoundationHarness Pei;
  Walk W;
  W.Base = Volume.get();
  W.Size = Bytes.size();
  if (Bytes.size() >= sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    W.HeaderLength = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Volume.get())->HeaderLength;
  }
  Current = &W;
  const PEI_ENTRY_RESOLVER Resolver = {nullptr, Resolve};
  const PEI_DISPATCH_OBSERVER Observer = {nullptr, Skipped, nullptr, nullptr};
  const EFI_STATUS Status = PeiFoundationDispatchVolume(Pei.PeiServices, Volume.get(), Bytes.size(), &Resolver, &Observer);
  if (Status != EFI_SUCCESS && Status != EFI_VOLUME_CORRUPTED) Breach("a status other than success or corrupted");
  if (Status == EFI_VOLUME_CORRUPTED && !W.Entered.empty()) Breach("a PEIM ran from a corrupted volume");
  Current = nullptr;
  return 0;
}
