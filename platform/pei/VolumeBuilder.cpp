/*
 * Builds firmware volume images in memory. BuildVolume writes the volume header with one block-map
 * entry and a zero terminator, seals its checksum, then appends each file from EncodeFile at
 * EFI_FFS_FILE_ALIGNMENT, recording where each starts, and pads to Length with 0xFF. EncodeFile
 * places sections behind an FFS file header whose checksums are computed once the data is
 * complete.
 */
#include "VolumeBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace volume_builder {
namespace {

void Append(std::vector<uint8_t> *Out, const void *Data, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  Out->insert(Out->end(), Bytes, Bytes + Size);
}

// Stores Value little-endian in three bytes, e.g. 0x012345 as 45 23 01; larger values throw out of
// EncodeFile and BuildVolume.
void Put24(uint8_t Size[3], size_t Value) {
  if (Value > 0xFFFFFF) throw std::length_error("too large for a 24-bit size");
  Size[0] = static_cast<uint8_t>(Value);
  Size[1] = static_cast<uint8_t>(Value >> 8);
  Size[2] = static_cast<uint8_t>(Value >> 16);
}

// Byte sum modulo 256; its negation makes the covered bytes, checksum included, sum to zero.
uint8_t Sum8(const uint8_t *Bytes, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = static_cast<uint8_t>(Sum + Bytes[I]);
  return Sum;
}

}  // namespace

Depex &Depex::Push(const EFI_GUID &Guid) {
  Bytes_.push_back(EFI_DEP_PUSH);
  Append(&Bytes_, &Guid, sizeof Guid);
  return *this;
}

Depex &Depex::Op(uint8_t Opcode) {
  Bytes_.push_back(Opcode);
  return *this;
}

std::vector<uint8_t> Depex::Bytes() const {
  // The END goes on a copy, so Bytes() can be called again and the expression extended afterwards.
  std::vector<uint8_t> Expression = Bytes_;
  Expression.push_back(EFI_DEP_END);
  return Expression;
}

std::vector<uint8_t> EncodeFile(const File &File) {
  std::vector<uint8_t> Data;
  for (const Section &Section : File.Sections) {
    // Rounds up to a multiple of the power-of-two alignment with zero fill, e.g. 26 to 28 for an
    // alignment of 4.
    Data.resize((Data.size() + EFI_SECTION_ALIGNMENT - 1) & ~size_t{EFI_SECTION_ALIGNMENT - 1}, 0);
    EFI_COMMON_SECTION_HEADER Header;
    Put24(Header.Size, sizeof Header + Section.Data.size());
    Header.Type = Section.Type;
    Append(&Data, &Header, sizeof Header);
    Data.insert(Data.end(), Section.Data.begin(), Section.Data.end());
  }
  EFI_FFS_FILE_HEADER Header{};
  Header.Name = File.Name;
  Header.Type = File.Type;
  Header.Attributes = File.DataChecksum ? FFS_ATTRIB_CHECKSUM : 0;
  Put24(Header.Size, sizeof Header + Data.size());
  // Header{} left FileChecksum and State zero, so the header checksum covers them as zero; a byte
  // sum of 0x3A gives 0xC6.
  Header.HeaderChecksum = static_cast<uint8_t>(-Sum8(reinterpret_cast<const uint8_t *>(&Header), sizeof Header));
  Header.FileChecksum = File.DataChecksum ? static_cast<uint8_t>(-Sum8(Data.data(), Data.size())) : FFS_FIXED_CHECKSUM;
  // With erase polarity set (see BuildVolume), the three state bits are recorded by clearing them,
  // every other bit staying 1.
  Header.State = static_cast<uint8_t>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));
  std::vector<uint8_t> Bytes;
  Append(&Bytes, &Header, sizeof Header);
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  return Bytes;
}

Volume BuildVolume(const std::vector<File> &Files, size_t Length) {
  struct {
    EFI_FIRMWARE_VOLUME_HEADER Header;
    EFI_FV_BLOCK_MAP_ENTRY End;
  } Head{};
  static_assert(sizeof Head == 72, "the volume header with its block map");
  Head.Header.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  Head.Header.FvLength = Length;
  Head.Header.Signature = EFI_FVH_SIGNATURE;
  Head.Header.Attributes = EFI_FVB2_ERASE_POLARITY;
  Head.Header.HeaderLength = sizeof Head;
  Head.Header.Revision = EFI_FVH_REVISION;
  // For example, 0x4000 bytes give 4 blocks of 0x1000, while 0x2800 gives one block of 0x2800.
  const bool Blocks = Length % 0x1000 == 0;
  Head.Header.BlockMap[0] = {Blocks ? static_cast<uint32_t>(Length / 0x1000) : 1u,
                             Blocks ? 0x1000u : static_cast<uint32_t>(Length)};

  Volume Result;
  Append(&Result.Bytes, &Head, sizeof Head);
  // Sealed before any file is appended; only HeaderLength bytes are summed, so the files do not
  // change it.
  ResealVolumeHeader(Result.Bytes);
  for (const File &File : Files) {
    Result.Bytes.resize((Result.Bytes.size() + EFI_FFS_FILE_ALIGNMENT - 1) & ~size_t{EFI_FFS_FILE_ALIGNMENT - 1}, 0xFF);
    Result.FileOffsets.push_back(Result.Bytes.size());
    const std::vector<uint8_t> Bytes = EncodeFile(File);
    Result.Bytes.insert(Result.Bytes.end(), Bytes.begin(), Bytes.end());
  }
  if (Result.Bytes.size() > Length) throw std::length_error("the files do not fit in the volume");
  Result.Bytes.resize(Length, 0xFF);
  return Result;
}

void ResealVolumeHeader(std::vector<uint8_t> &Bytes, bool BlockMap) {
  if (Bytes.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return;
  auto *Header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Bytes.data());
  if (BlockMap) Header->BlockMap[0] = {1, static_cast<UINT32>(Header->FvLength)};
  // Zeroed first so the old checksum does not count in the sum.
  Header->Checksum = 0;
  uint16_t Sum = 0;
  // Rounded down to an even count; an odd last byte is left out of the sum.
  const size_t Length = std::min<size_t>(Header->HeaderLength, Bytes.size()) & ~size_t{1};
  for (size_t I = 0; I < Length; I += 2) Sum = static_cast<uint16_t>(Sum + (Bytes[I] | Bytes[I + 1] << 8));
  // Makes the little-endian 16-bit words of the covered header sum to zero modulo 65536.
  Header->Checksum = static_cast<uint16_t>(-Sum);
}

}  // namespace volume_builder
