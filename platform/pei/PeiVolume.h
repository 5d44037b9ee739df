// Reading a firmware volume in place: its header, its files with their checksums and state, their
// sections, TE images and PEI dependency expressions. Freestanding and without state of its own,
// so that SEC (finding the PEI core), the PEI Foundation (dispatching PEIMs) and host tests share it.
// Every read is bounded by the volume's length: a broken volume yields problems, never a read
// outside it.
#ifndef PEI_VOLUME_H_
#define PEI_VOLUME_H_

#include "PiFirmwareVolume.h"

#ifndef EFI_VOLUME_CORRUPTED
#define EFI_VOLUME_CORRUPTED EFI_ENCODE_ERROR(10)
#endif

// Why a file is skipped. The numbers appear in the firmware image's report.
enum PEI_FILE_PROBLEM : UINT32 {
  PEI_FILE_SOUND = 0,
  PEI_FILE_HEADER_CHECKSUM = 1,  // the header's bytes do not sum to 0
  PEI_FILE_DATA_CHECKSUM = 2,    // the data's bytes and FileChecksum do not sum to 0 (or it is not 0xAA)
  PEI_FILE_STATE = 3,            // not (or no longer) a valid file: being written, deleted, invalid
  PEI_FILE_TRUNCATED = 4,        // it would end outside the volume; nothing after it can be read
  PEI_FILE_BAD_SECTIONS = 5,     // a section's size runs outside the file
  PEI_FILE_BAD_DEPEX = 6,        // a dependency expression with an unknown opcode or malformed
  PEI_FILE_NO_IMAGE = 7,         // a PEIM without an entry point that can be called where it is
  PEI_FILE_TOO_MANY = 8,         // beyond the number of PEIMs the Foundation keeps track of
};

// A volume whose header has been checked.
struct PEI_VOLUME {
  const UINT8 *Base;
  UINTN Length;      // FvLength
  UINTN FilesStart;  // offset of the first file
  UINT8 Erased;      // the value of an erased byte: 0xFF or 0x00
};

// One file as the walk finds it.
struct PEI_FILE {
  const EFI_FFS_FILE_HEADER *Header;
  UINTN Offset;      // from the volume's base
  UINTN Size;        // with the header
  UINTN HeaderSize;  // 24, or 32 for a large file
  PEI_FILE_PROBLEM Problem;
};

enum PEI_DEPEX_RESULT { PEI_DEPEX_FALSE, PEI_DEPEX_TRUE, PEI_DEPEX_MALFORMED };

// Whether a PPI named by the GUID at Guid (16 bytes, any alignment) is installed.
typedef bool (*PEI_PPI_QUERY)(VOID *Context, const EFI_GUID *Guid);

// Checks the header of the volume at Base, of which Available bytes may be read: signature,
// revision, lengths, header checksum, block map and an FFS2 or FFS3 file system. EFI_SUCCESS and
// *Volume, or EFI_VOLUME_CORRUPTED.
EFI_STATUS PeiVolumeOpen(const VOID *Base, UINTN Available, PEI_VOLUME *Volume);

// The file at *Cursor (start with Volume->FilesStart): true and *File, with *Cursor moved to the
// next file; false at the end of the files (free space or the end of the volume). A truncated
// file is returned once and ends the walk.
bool PeiVolumeNextFile(const PEI_VOLUME *Volume, UINTN *Cursor, PEI_FILE *File);

// Visits every file of Volume in order as Visit(const PEI_FILE &File, UINT32 Index).
template <typename VISIT>
void PeiVolumeForEachFile(const PEI_VOLUME &Volume, VISIT Visit) {
  UINTN Cursor = Volume.FilesStart;
  PEI_FILE File;
  for (UINT32 Index = 0; PeiVolumeNextFile(&Volume, &Cursor, &File); ++Index) Visit(File, Index);
}

enum PEI_SECTION_SEARCH { PEI_SECTION_FOUND, PEI_SECTION_ABSENT, PEI_SECTION_MALFORMED };

// The first section of Type among File's (leaf) sections: its data and size.
PEI_SECTION_SEARCH PeiFileFindSection(const PEI_FILE *File, EFI_SECTION_TYPE Type, const UINT8 **Data, UINT32 *Size);

// Whether every section of File lies inside it, each header and size read in turn.
bool PeiFileSectionsFit(const PEI_FILE *File);

// Evaluates the PEI dependency expression [Expression, Expression + Size): PUSH, AND, OR, NOT,
// TRUE, FALSE and END. Any other opcode, a stack that under- or overflows, an expression that does
// not end with END on exactly one value, or bytes after END make it malformed.
PEI_DEPEX_RESULT PeiEvaluateDepex(const UINT8 *Expression, UINT32 Size, PEI_PPI_QUERY IsInstalled, VOID *Context);

// What PeiTeImageEntryPoint checks apart from the address: a TE image for IA-32 whose entry point
// lies inside it. EFI_SUCCESS, or EFI_LOAD_ERROR.
EFI_STATUS PeiTeImageCheck(const UINT8 *Image, UINT32 Size);

// The entry point of the IA-32 TE image [Image, Image + Size) executed where it is: EFI_SUCCESS
// and *Entry, or EFI_LOAD_ERROR when it is no TE image for IA-32, was not rebased to this address,
// or its entry point lies outside it.
EFI_STATUS PeiTeImageEntryPoint(const UINT8 *Image, UINT32 Size, UINTN *Entry);

// Byte-wise GUID comparison, for GUIDs at any alignment.
bool PeiSameGuid(const VOID *A, const VOID *B);

#endif  // PEI_VOLUME_H_
