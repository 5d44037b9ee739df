// volume_verdict INPUT VOLUME: turns a firmware_volume fuzz input into its volume (written to
// VOLUME) and prints our PEI Foundation's verdict on it, for check_verdicts.py to compare with
// fvtool's. The verdict is what the Foundation decides from the bytes alone, in its order:
//   volume corrupted | volume sound
//   file <offset> <kind>    each file of the walk: sound, header-checksum, state, data-checksum,
//                           truncated; for a PEIM also too-many, bad-sections, bad-depex, no-image
// A dependency expression's value and the TE image's address depend on the boot, not the bytes,
// so they are not part of it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "FuzzedVolume.h"
#include "PeiFoundation.h"
#include "PeiVolume.h"

namespace {

const char *WalkKind(PEI_FILE_PROBLEM Problem) {
  switch (Problem) {
    case PEI_FILE_SOUND: return "sound";
    case PEI_FILE_HEADER_CHECKSUM: return "header-checksum";
    case PEI_FILE_DATA_CHECKSUM: return "data-checksum";
    case PEI_FILE_STATE: return "state";
    case PEI_FILE_TRUNCATED: return "truncated";
    default: return "unexpected";
  }
}

bool IsPeim(const PEI_FILE &File) {
  return File.Header->Type == EFI_FV_FILETYPE_PEIM || File.Header->Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

bool NeverInstalled(VOID *, const EFI_GUID *) { return false; }

// What the dispatcher decides about a PEIM before entering it, in its order.
const char *PeimKind(const PEI_FILE &File, UINT32 Index) {
  if (Index >= PEI_FOUNDATION_MAX_FILES) return "too-many";
  if (!PeiFileSectionsFit(&File)) return "bad-sections";
  const UINT8 *Section;
  UINT32 Size;
  if (PeiFileFindSection(&File, EFI_SECTION_PEI_DEPEX, &Section, &Size) == PEI_SECTION_FOUND &&
      PeiEvaluateDepex(Section, Size, NeverInstalled, nullptr) == PEI_DEPEX_MALFORMED) {
    return "bad-depex";
  }
  if (PeiFileFindSection(&File, EFI_SECTION_TE, &Section, &Size) != PEI_SECTION_FOUND ||
      EFI_ERROR(PeiTeImageCheck(Section, Size))) {
    return "no-image";
  }
  return "sound";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: volume_verdict INPUT VOLUME\n");
    return 2;
  }
  std::ifstream In(argv[1], std::ios::binary);
  const std::vector<uint8_t> Input((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (!In.eof() && In.fail()) {
    std::fprintf(stderr, "volume_verdict: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::vector<uint8_t> Volume =
      Input.empty() ? std::vector<uint8_t>() : fuzzed_volume::VolumeOfInput(Input.data(), Input.size());
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char *>(Volume.data()),
                                                 static_cast<std::streamsize>(Volume.size()));
  PEI_VOLUME Opened;
  if (Volume.empty() || EFI_ERROR(PeiVolumeOpen(Volume.data(), Volume.size(), &Opened))) {
    std::printf("volume corrupted\n");
    return 0;
  }
  std::printf("volume sound\n");
  PeiVolumeForEachFile(Opened, [](const PEI_FILE &File, UINT32 Index) {
    const char *Kind = File.Problem != PEI_FILE_SOUND ? WalkKind(File.Problem)
                       : IsPeim(File)                ? PeimKind(File, Index)
                                                     : "sound";
    std::printf("file %#lx %s\n", static_cast<unsigned long>(File.Offset), Kind);
  });
  return 0;
}
