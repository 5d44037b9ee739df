// Firmware volumes, firmware files, sections, TE images and PEI dependency expressions, written for
// this project from the documented PI layouts. Only the PEI Foundation, SEC and the host tools read
// them; the module itself needs none of this.
#ifndef PI_FIRMWARE_VOLUME_H_
#define PI_FIRMWARE_VOLUME_H_

#include "EfiTypes.h"

#pragma pack(push, 1)

// --- Firmware volume ----------------------------------------------------------------------------

#define EFI_FVH_SIGNATURE 0x4856465Fu  // "_FVH"
#define EFI_FVH_REVISION 0x02
#define EFI_FVB2_ERASE_POLARITY 0x00000800u

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3: a volume of FFS2 files.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A: FFS3, which also allows files of 16 MiB and more.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
// 1BA0062E-C779-4582-8566-336AE8F78F09: the file that ends at the top of the volume (reset vector).
inline constexpr EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;

typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // then more entries, ended by a zero entry
} EFI_FIRMWARE_VOLUME_HEADER;

typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

// --- Firmware files -----------------------------------------------------------------------------

typedef UINT8 EFI_FV_FILETYPE;
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_CHECKSUM 0x40
#define FFS_FIXED_CHECKSUM 0xAA

// File states, as bits that are set one after the other while a file is written (with an erase
// polarity of 1 the stored byte holds them inverted). The highest one set is the state.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

typedef struct {
  EFI_GUID Name;
  UINT8 HeaderChecksum;  // the header's bytes, State and FileChecksum taken as 0, sum to 0
  UINT8 FileChecksum;    // the data's bytes and this sum to 0, or FFS_FIXED_CHECKSUM
  EFI_FV_FILETYPE Type;
  UINT8 Attributes;
  UINT8 Size[3];  // the whole file with its header; 0 with FFS_ATTRIB_LARGE_FILE
  UINT8 State;
} EFI_FFS_FILE_HEADER;

typedef struct {
  EFI_FFS_FILE_HEADER Header;
  UINT64 ExtendedSize;
} EFI_FFS_FILE_HEADER2;

#define EFI_FFS_FILE_ALIGNMENT 8

// --- Sections -----------------------------------------------------------------------------------

typedef UINT8 EFI_SECTION_TYPE;
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B

typedef struct {
  UINT8 Size[3];  // 0xFFFFFF: the size is in ExtendedSize
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;

typedef struct {
  EFI_COMMON_SECTION_HEADER Header;
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

#define EFI_SECTION_ALIGNMENT 4

// --- TE images ----------------------------------------------------------------------------------

#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56u  // "VZ"
#define EFI_IMAGE_MACHINE_IA32 0x014C
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11

typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;

typedef struct {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;  // bytes of the PE32 headers this header replaces
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;  // where the stripped PE32 image would start: this header's address + 40 - StrippedSize
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
} EFI_TE_IMAGE_HEADER;

static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40, "a TE header is 40 bytes");

// --- PEI dependency expressions -----------------------------------------------------------------

#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
#define EFI_DEP_END 0x08

// --- The SEC-to-PEI hand-off --------------------------------------------------------------------

#pragma pack(pop)

typedef struct {
  UINT16 DataSize;
  VOID *BootFirmwareVolumeBase;
  UINTN BootFirmwareVolumeSize;
  VOID *TemporaryRamBase;
  UINTN TemporaryRamSize;
  VOID *PeiTemporaryRamBase;
  UINTN PeiTemporaryRamSize;
  VOID *StackBase;
  UINTN StackSize;
} EFI_SEC_PEI_HAND_OFF;

#endif  // PI_FIRMWARE_VOLUME_H_
