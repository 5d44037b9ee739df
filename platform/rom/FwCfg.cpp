/*
 * Reads a named file from fw_cfg. The data port yields the selected item's bytes in sequence, so
 * after the signature check the directory is read strictly in order: a count, then per entry a
 * size, an item selector, a reserved word and a name; a match selects that item and copies its
 * bytes.
 */
#include "FwCfg.h"

#include "PortIo.h"

namespace rom {
namespace {

constexpr uint16_t kSelectorPort = 0x510;
constexpr uint16_t kDataPort = 0x511;
constexpr uint16_t kSignatureItem = 0x0000;
constexpr uint16_t kFileDirectoryItem = 0x0019;
constexpr uint32_t kFileNameSize = 56;

void Select(uint16_t Item) { OutWord(kSelectorPort, Item); }

// fw_cfg stores the directory's numbers big-endian.
uint32_t ReadBigEndian(uint32_t Bytes) {
  // Most significant byte first, e.g. 00 00 01 02 gives 0x102.
  uint32_t Value = 0;
  while (Bytes-- != 0) Value = (Value << 8) | InByte(kDataPort);
  return Value;
}

bool SameName(const uint8_t *Entry, const char *Name) {
  for (uint32_t I = 0; I < kFileNameSize; ++I) {
    if (Entry[I] != static_cast<uint8_t>(Name[I])) return false;
    // Equal up to Name's terminator means the entry's name ends there too; a name with no
    // terminator within kFileNameSize never matches.
    if (Name[I] == '\0') return true;
  }
  return false;
}

}  // namespace

int32_t FwCfgReadFile(const char *Name, uint8_t *Buffer, uint32_t Limit) {
  Select(kSignatureItem);
  if (InByte(kDataPort) != 'Q' || InByte(kDataPort) != 'E' || InByte(kDataPort) != 'M' || InByte(kDataPort) != 'U') {
    return -1;
  }
  Select(kFileDirectoryItem);
  for (uint32_t Count = ReadBigEndian(4); Count != 0; --Count) {
    const uint32_t Size = ReadBigEndian(4);
    const uint16_t Item = static_cast<uint16_t>(ReadBigEndian(2));
    ReadBigEndian(2);  // reserved
    // The entry's name goes into the caller's buffer, the only scratch memory at hand.
    for (uint32_t I = 0; I < kFileNameSize; ++I) Buffer[I] = InByte(kDataPort);
    // Buffer needs kFileNameSize bytes whatever Limit is, and is overwritten even when -1 comes
    // back.
    if (!SameName(Buffer, Name)) continue;
    if (Size > Limit) return -1;
    Select(Item);
    for (uint32_t I = 0; I < Size; ++I) Buffer[I] = InByte(kDataPort);
    return static_cast<int32_t>(Size);
  }
  return -1;
}

}  // namespace rom
