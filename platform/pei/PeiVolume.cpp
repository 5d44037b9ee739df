// Volume, file, section, TE and dependency-expression reading; see PeiVolume.h.
#include "PeiVolume.h"

namespace {

// Only this many block-map entries are read, so a map whose zero entry is not among the first 16
// is refused.
constexpr UINTN kMaxBlockMapEntries = 16;
// A dependency expression may hold at most this many values at once, one bit each in DepexStack's
// 32-bit word.
constexpr UINT32 kMaxDepexStack = 32;

// Offsets are aligned in 64 bits and kept at or below Limit: a 32-bit sum near 4 GiB would wrap to
// a small offset, and IA-32 would read on where the host stops.
UINTN AlignedOffset(UINT64 Value, UINT64 Alignment, UINTN Limit) {
  // Alignment must be a power of two for the mask: Value 0x1D with Alignment 8 gives 0x20, and
  // with Limit 0x1E the result is 0x1E, which parks a cursor at the end so the next read stops.
  const UINT64 Aligned = (Value + Alignment - 1) & ~(Alignment - 1);
  return Aligned < Limit ? static_cast<UINTN>(Aligned) : Limit;
}

UINT32 Size24(const UINT8 Size[3]) {
  // Three little-endian bytes: {0x34, 0x12, 0x00} gives 0x1234.
  return static_cast<UINT32>(Size[0]) | static_cast<UINT32>(Size[1]) << 8 | static_cast<UINT32>(Size[2]) << 16;
}

UINT8 Sum8(const UINT8 *Bytes, UINTN Length) {
  UINT8 Sum = 0;
  // Adds modulo 256; a byte checksum holds when the total, checksum byte included, is 0.
  for (UINTN Index = 0; Index < Length; ++Index) Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  return Sum;
}

bool BlockMapFits(const EFI_FIRMWARE_VOLUME_HEADER *Header) {
  // PeiVolumeOpen has already bounded HeaderLength below by the header's size, so this cannot
  // wrap; with the packed 64-byte header the map starts at 56, and a HeaderLength of 72 leaves
  // room for 2 entries.
  const UINTN Entries = (Header->HeaderLength - offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) /
                        sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  UINT64 Covered = 0;
  for (UINTN Index = 0; Index < Entries && Index < kMaxBlockMapEntries; ++Index) {
    const EFI_FV_BLOCK_MAP_ENTRY &Entry = Header->BlockMap[Index];
    // The zero entry ends the map, and the blocks before it must cover exactly FvLength: {4,
    // 0x1000} then {0, 0} fits a volume of 0x4000 bytes.
    if (Entry.NumBlocks == 0 && Entry.Length == 0) return Covered == Header->FvLength;
    Covered += static_cast<UINT64>(Entry.NumBlocks) * Entry.Length;
  }
  return false;  // no terminating entry
}

bool ChecksumOfWords(const UINT8 *Bytes, UINTN Length) {
  UINT16 Sum = 0;
  // Adds little-endian 16-bit words modulo 65536, Checksum included, and the total must be 0. An
  // odd trailing byte would be skipped, but PeiVolumeOpen refuses odd lengths first.
  for (UINTN Index = 0; Index + 1 < Length; Index += 2) {
    Sum = static_cast<UINT16>(Sum + (Bytes[Index] | Bytes[Index + 1] << 8));
  }
  return Sum == 0;
}

// The state bits as written, whatever the erase polarity; the highest one set is the state.
UINT8 FileState(const EFI_FFS_FILE_HEADER *Header, UINT8 Erased) {
  // With erased bytes of 0xFF the stored bits are inverted: a stored 0xF8 becomes 0x07, whose
  // highest set bit, 0x04, is EFI_FILE_DATA_VALID.
  const UINT8 State = static_cast<UINT8>(Header->State ^ Erased);
  // Scans down from bit 7; a byte with no bit set yields 0, which matches no state.
  UINT8 Highest = 0x80;
  while (Highest != 0 && (State & Highest) == 0) Highest >>= 1;
  return Highest;
}

PEI_FILE_PROBLEM CheckFile(const PEI_FILE &File, UINT8 Erased) {
  const EFI_FFS_FILE_HEADER *Header = File.Header;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Header);
  // State and FileChecksum change after the header checksum is made, so they count as 0.
  const UINT8 HeaderSum = static_cast<UINT8>(Sum8(Bytes, File.HeaderSize) - Header->State - Header->FileChecksum);
  if (HeaderSum != 0) return PEI_FILE_HEADER_CHECKSUM;
  const UINT8 State = FileState(Header, Erased);
  // A highest bit of 0x10 or 0x20 means deleted or a bad header, and 0x01 or 0x02 a file still
  // being written.
  if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_MARKED_FOR_UPDATE) return PEI_FILE_STATE;
  if ((Header->Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    // PeiVolumeNextFile has already bounded File.Size by the volume, so this sum stays inside it.
    if (static_cast<UINT8>(Sum8(Bytes + File.HeaderSize, File.Size - File.HeaderSize) + Header->FileChecksum) != 0) {
      return PEI_FILE_DATA_CHECKSUM;
    }
  } else if (Header->FileChecksum != FFS_FIXED_CHECKSUM) {
    return PEI_FILE_DATA_CHECKSUM;
  }
  return PEI_FILE_SOUND;
}

bool AllErased(const UINT8 *Bytes, UINTN Length, UINT8 Erased) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Bytes[Index] != Erased) return false;
  }
  return true;
}

// Pushes and pops booleans on a small stack of bits.
class DepexStack {
 public:
  // Refuses a 33rd value rather than shifting the oldest bit out of the word.
  bool Push(bool Value) {
    if (Depth_ == kMaxDepexStack) return false;
    // The newest value is bit 0, so Pop returns values in reverse order of Push.
    Bits_ = (Bits_ << 1) | (Value ? 1u : 0u);
    ++Depth_;
    return true;
  }
  bool Pop(bool *Value) {
    if (Depth_ == 0) return false;
    *Value = (Bits_ & 1u) != 0;
    Bits_ >>= 1;
    --Depth_;
    return true;
  }
  UINT32 Depth() const { return Depth_; }

 private:
  UINT32 Bits_ = 0;
  UINT32 Depth_ = 0;
};

// The first section of Type (none when All: every section is walked), or why none was found.
PEI_SECTION_SEARCH SearchSections(const PEI_FILE *File, EFI_SECTION_TYPE Type, bool All, const UINT8 **Data,
                                  UINT32 *Size) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(File->Header);
  UINTN Offset = File->HeaderSize;
  // Sections are walked one after another by their sizes, starting right after the file header; no
  // section is looked into.
  while (Offset < File->Size) {
    const UINTN Remaining = File->Size - Offset;
    if (Remaining < sizeof(EFI_COMMON_SECTION_HEADER)) return PEI_SECTION_MALFORMED;
    const EFI_COMMON_SECTION_HEADER *Section = reinterpret_cast<const EFI_COMMON_SECTION_HEADER *>(Bytes + Offset);
    UINTN HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    UINTN SectionSize = Size24(Section->Size);
    // A 24-bit size of 0xFFFFFF means the real size follows in a 32-bit field, making the header 8
    // bytes instead of 4.
    if (SectionSize == 0xFFFFFF) {
      HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (Remaining < HeaderSize) return PEI_SECTION_MALFORMED;
      SectionSize = reinterpret_cast<const EFI_COMMON_SECTION_HEADER2 *>(Section)->ExtendedSize;
    }
    // The size includes the header, so it can be neither smaller than the header nor run past the
    // end of the file.
    if (SectionSize < HeaderSize || SectionSize > Remaining) return PEI_SECTION_MALFORMED;
    // With All set nothing matches, so the walk only checks that every section fits.
    if (!All && Section->Type == Type) {
      *Data = Bytes + Offset + HeaderSize;
      *Size = static_cast<UINT32>(SectionSize - HeaderSize);
      return PEI_SECTION_FOUND;
    }
    // A 13-byte section at offset 0x18 ends at 0x25, so the next one starts at 0x28; the cap at
    // File->Size ends the loop when padding would run past the file.
    Offset = AlignedOffset(static_cast<UINT64>(Offset) + SectionSize, EFI_SECTION_ALIGNMENT, File->Size);
  }
  return PEI_SECTION_ABSENT;
}

}  // namespace

bool PeiSameGuid(const VOID *A, const VOID *B) {
  const UINT8 *Left = static_cast<const UINT8 *>(A);
  const UINT8 *Right = static_cast<const UINT8 *>(B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (Left[Index] != Right[Index]) return false;
  }
  return true;
}

EFI_STATUS PeiVolumeOpen(const VOID *Base, UINTN Available, PEI_VOLUME *Volume) {
  const EFI_FIRMWARE_VOLUME_HEADER *Header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Base);
  // Available bounds every read of the fixed header below.
  if (Base == nullptr || Volume == nullptr || Available < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return EFI_VOLUME_CORRUPTED;
  }
  const bool KnownFileSystem = PeiSameGuid(&Header->FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM2_GUID) ||
                               PeiSameGuid(&Header->FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  // Order matters in this chain: HeaderLength is bounded by the header's size and by FvLength, and
  // FvLength by Available, before the checksum reads HeaderLength bytes and BlockMapFits reads the
  // map. FvLength at or below Available also keeps the later casts to UINTN exact.
  if (Header->Signature != EFI_FVH_SIGNATURE || Header->Revision != EFI_FVH_REVISION || !KnownFileSystem ||
      Header->FvLength > Available || Header->HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      Header->HeaderLength > Header->FvLength || (Header->HeaderLength & 1) != 0 ||
      !ChecksumOfWords(static_cast<const UINT8 *>(Base), Header->HeaderLength) || !BlockMapFits(Header)) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Summed in 64 bits: in a 32-bit UINTN an extended header size near 4 GiB would wrap to a small
  // offset, and IA-32 would accept what the host refuses.
  UINT64 FilesStart = Header->HeaderLength;
  if (Header->ExtHeaderOffset != 0) {
    const UINT64 ExtOffset = Header->ExtHeaderOffset;
    // The fixed part of the extended header must lie inside the volume before ExtHeaderSize is
    // read from it.
    if (ExtOffset < Header->HeaderLength || ExtOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > Header->FvLength) {
      return EFI_VOLUME_CORRUPTED;
    }
    const EFI_FIRMWARE_VOLUME_EXT_HEADER *Ext =
        reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER *>(static_cast<const UINT8 *>(Base) + ExtOffset);
    if (Ext->ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || ExtOffset + Ext->ExtHeaderSize > Header->FvLength) {
      return EFI_VOLUME_CORRUPTED;
    }
    // When an extended header is present, files begin after it instead of at HeaderLength.
    FilesStart = ExtOffset + Ext->ExtHeaderSize;
  }
  Volume->Base = static_cast<const UINT8 *>(Base);
  Volume->Length = static_cast<UINTN>(Header->FvLength);
  // Files start on an 8-byte boundary; a start past FvLength is capped there, which leaves no
  // files.
  Volume->FilesStart = AlignedOffset(FilesStart, EFI_FFS_FILE_ALIGNMENT, static_cast<UINTN>(Header->FvLength));
  // FileState and the free-space test both compare against this byte.
  Volume->Erased = (Header->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  return EFI_SUCCESS;
}

bool PeiVolumeNextFile(const PEI_VOLUME *Volume, UINTN *Cursor, PEI_FILE *File) {
  const UINTN Offset = *Cursor;
  // Needs a whole 24-byte header before reading anything; the first test also keeps the
  // subtraction from wrapping once the cursor is parked at the end.
  if (Offset >= Volume->Length || Volume->Length - Offset < sizeof(EFI_FFS_FILE_HEADER)) return false;
  const UINTN Remaining = Volume->Length - Offset;
  const EFI_FFS_FILE_HEADER *Header = reinterpret_cast<const EFI_FFS_FILE_HEADER *>(Volume->Base + Offset);
  // Header-sized run of erased bytes marks the start of free space, which ends the walk.
  if (AllErased(Volume->Base + Offset, sizeof(EFI_FFS_FILE_HEADER), Volume->Erased)) return false;  // free space

  File->Header = Header;
  File->Offset = Offset;
  File->HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
  File->Size = Size24(Header->Size);
  if ((Header->Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    File->HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
    // If the 32-byte header does not fit, a size of 0 is taken, which the check below treats as
    // truncated.
    const UINT64 Extended =
        Remaining < File->HeaderSize ? 0 : reinterpret_cast<const EFI_FFS_FILE_HEADER2 *>(Header)->ExtendedSize;
    // A size beyond the volume becomes Remaining + 1 instead of being cast, so a 32-bit UINTN
    // cannot turn it into a small size that passes the bounds check.
    File->Size = Extended > Remaining ? Remaining + 1 : static_cast<UINTN>(Extended);
  }
  // The file is returned once, covering the rest of the volume, and the cursor moves to the end so
  // the next call returns false.
  if (File->Size < File->HeaderSize || File->Size > Remaining) {
    File->Size = Remaining;
    File->Problem = PEI_FILE_TRUNCATED;
    *Cursor = Volume->Length;
    return true;
  }
  // Only files with sound bounds are checksummed, so CheckFile never reads outside the volume.
  File->Problem = CheckFile(*File, Volume->Erased);
  *Cursor = AlignedOffset(static_cast<UINT64>(Offset) + File->Size, EFI_FFS_FILE_ALIGNMENT, Volume->Length);
  return true;
}

PEI_SECTION_SEARCH PeiFileFindSection(const PEI_FILE *File, EFI_SECTION_TYPE Type, const UINT8 **Data, UINT32 *Size) {
  return SearchSections(File, Type, false, Data, Size);
}

bool PeiFileSectionsFit(const PEI_FILE *File) {
  const UINT8 *Data;
  UINT32 Size;
  // Type plays no part because All never stops on a match; ABSENT means every section lay inside
  // the file.
  return SearchSections(File, 0, true, &Data, &Size) == PEI_SECTION_ABSENT;
}

PEI_DEPEX_RESULT PeiEvaluateDepex(const UINT8 *Expression, UINT32 Size, PEI_PPI_QUERY IsInstalled, VOID *Context) {
  DepexStack Stack;
  UINT32 Offset = 0;
  while (Offset < Size) {
    // For PUSH the GUID starts at the new Offset: PUSH g1 PUSH g2 AND END takes 1+16+1+16+1+1 = 36
    // bytes.
    const UINT8 Opcode = Expression[Offset++];
    bool A, B;
    switch (Opcode) {
      case EFI_DEP_PUSH:
        // Offset never exceeds Size here, so this cannot wrap; fewer than 16 bytes left means a
        // cut-off GUID.
        if (Size - Offset < sizeof(EFI_GUID)) return PEI_DEPEX_MALFORMED;
        if (!Stack.Push(IsInstalled(Context, reinterpret_cast<const EFI_GUID *>(Expression + Offset)))) {
          return PEI_DEPEX_MALFORMED;
        }
        Offset += sizeof(EFI_GUID);
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (!Stack.Pop(&A) || !Stack.Pop(&B)) return PEI_DEPEX_MALFORMED;
        // Cannot fail, since two values were just popped.
        Stack.Push(Opcode == EFI_DEP_AND ? (A && B) : (A || B));
        break;
      case EFI_DEP_NOT:
        if (!Stack.Pop(&A)) return PEI_DEPEX_MALFORMED;
        Stack.Push(!A);
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (!Stack.Push(Opcode == EFI_DEP_TRUE)) return PEI_DEPEX_MALFORMED;
        break;
      case EFI_DEP_END:
        // Sections are padded to 4 bytes, but the padding lies outside the section's size.
        if (Offset != Size || Stack.Depth() != 1 || !Stack.Pop(&A)) return PEI_DEPEX_MALFORMED;
        return A ? PEI_DEPEX_TRUE : PEI_DEPEX_FALSE;
      default:
        return PEI_DEPEX_MALFORMED;  // BEFORE, AFTER and SOR have no meaning in PEI
    }
  }
  return PEI_DEPEX_MALFORMED;  // no END
}

EFI_STATUS PeiTeImageCheck(const UINT8 *Image, UINT32 Size) {
  if (Image == nullptr || Size < sizeof(EFI_TE_IMAGE_HEADER)) return EFI_LOAD_ERROR;
  const EFI_TE_IMAGE_HEADER *Te = reinterpret_cast<const EFI_TE_IMAGE_HEADER *>(Image);
  if (Te->Signature != EFI_TE_IMAGE_HEADER_SIGNATURE || Te->Machine != EFI_IMAGE_MACHINE_IA32 ||
      Te->StrippedSize < sizeof(EFI_TE_IMAGE_HEADER)) {
    return EFI_LOAD_ERROR;
  }
  // The entry point is relative to the stripped PE32 image, which starts StrippedSize - 40 bytes
  // before this header: StrippedSize 0x1E8 and AddressOfEntryPoint 0x240 give 0x240 + 0x28 - 0x1E8
  // = 0x80 bytes into Image.
  const UINT64 EntryOffset = static_cast<UINT64>(Te->AddressOfEntryPoint) + sizeof(EFI_TE_IMAGE_HEADER) - Te->StrippedSize;
  // The first test refuses an entry point inside the stripped headers, which also covers every
  // case where the subtraction above would wrap.
  if (Te->AddressOfEntryPoint < Te->StrippedSize || EntryOffset >= Size) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS PeiTeImageEntryPoint(const UINT8 *Image, UINT32 Size, UINTN *Entry) {
  if (EFI_ERROR(PeiTeImageCheck(Image, Size))) return EFI_LOAD_ERROR;
  const EFI_TE_IMAGE_HEADER *Te = reinterpret_cast<const EFI_TE_IMAGE_HEADER *>(Image);
  // Executing in place is only right where the image's relocations were applied for.
  const UINT64 Here = reinterpret_cast<UINTN>(Image) + sizeof(EFI_TE_IMAGE_HEADER) - Te->StrippedSize;
  // With Image at 0xFFF81000 and StrippedSize 0x1E8, Here is 0xFFF80E40, and ImageBase must equal
  // it.
  if (Te->ImageBase != Here) return EFI_LOAD_ERROR;
  *Entry = static_cast<UINTN>(Here + Te->AddressOfEntryPoint);
  return EFI_SUCCESS;
}
