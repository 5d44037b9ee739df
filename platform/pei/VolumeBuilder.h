// Host-side construction of small firmware volumes in memory, for tests of the dispatcher and for
// the host run of a scenario boot. Files get valid checksums and the state of a complete file for
// an erase polarity of 1; tests corrupt the bytes afterwards.
#ifndef VOLUME_BUILDER_H_
#define VOLUME_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PiFirmwareVolume.h"

namespace volume_builder {

struct Section {
  EFI_SECTION_TYPE Type;
  std::vector<uint8_t> Data;
};

struct File {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_PEIM;
  std::vector<Section> Sections;
  bool DataChecksum = true;  // FFS_ATTRIB_CHECKSUM and a data checksum, else the fixed 0xAA
};

struct Volume {
  std::vector<uint8_t> Bytes;
  std::vector<size_t> FileOffsets;  // where each file starts
};

// A dependency expression, built in postfix order, END appended by Bytes().
class Depex {
 public:
  Depex &Push(const EFI_GUID &Guid);
  Depex &Op(uint8_t Opcode);
  std::vector<uint8_t> Bytes() const;

 private:
  std::vector<uint8_t> Bytes_;
};

// A file's bytes: header (checksums, state), then its sections 4-byte aligned.
std::vector<uint8_t> EncodeFile(const File &File);

// An FFS2 volume of Length bytes (one block map entry of 4 KiB blocks, or one block when Length is
// not a multiple), with the files 8-byte aligned and free space erased to 0xFF.
Volume BuildVolume(const std::vector<File> &Files, size_t Length = 0x4000);

// Makes the volume header's checksum hold again after a change to the header in Bytes (over the
// HeaderLength it gives, as far as Bytes goes); BlockMap: first make the block map one block of
// FvLength bytes.
void ResealVolumeHeader(std::vector<uint8_t> &Bytes, bool BlockMap = false);

}  // namespace volume_builder

#endif  // VOLUME_BUILDER_H_
