"""PI firmware layouts, written from the documented structures: GUIDs, the TE header, FFS file
and section headers, PEI dependency expression opcodes and the firmware volume header.
All multi-byte fields are little-endian."""

import struct
import uuid


class FvError(Exception):
    """Bad input or an image that cannot be built: the message says what and where."""


# --- GUIDs -----------------------------------------------------------------------------------

def guid_bytes(text):
    """The 16 bytes of a GUID written as 8-4-4-4-12 hex digits (first three fields little-endian)."""
    try:
        return uuid.UUID(text.strip()).bytes_le
    except ValueError:
        raise FvError(f"not a GUID: '{text}' (expected 8-4-4-4-12 hex digits)") from None


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data))).upper()


FFS2_FILE_SYSTEM_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FFS3_FILE_SYSTEM_GUID = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"   # also allows files of 16 MiB and more
VOLUME_TOP_FILE_GUID = "1BA0062E-C779-4582-8566-336AE8F78F09"

# --- Terse Executable ------------------------------------------------------------------------
# Signature "VZ", Machine, NumberOfSections, Subsystem, StrippedSize, AddressOfEntryPoint,
# BaseOfCode, ImageBase, then two data directories: base relocations and debug.
# StrippedSize bytes of the PE32 image (its headers, up to where the TE image's section table
# starts) are replaced by this header, so RVA r sits at ImageBase + r and the header at
# ImageBase + StrippedSize - 40.
TE_HEADER = struct.Struct("<HHBBHIIQIIII")
TE_SIGNATURE = 0x5A56
SECTION_HEADER_SIZE = 40          # PE/COFF section header
IMAGE_REL_BASED_ABSOLUTE = 0      # padding entry of a relocation block
IMAGE_REL_BASED_HIGHLOW = 3       # 32-bit address
IMAGE_REL_BASED_DIR64 = 10        # 64-bit address
MACHINE_NAMES = {0x14C: "IA-32", 0x8664: "x64", 0xAA64: "AArch64"}

# --- FFS files -------------------------------------------------------------------------------
# Name, IntegrityCheck (header checksum, data checksum), Type, Attributes, 24-bit Size, State.
FFS_FILE_HEADER = struct.Struct("<16sBBBB3sB")
FFS_FILE_HEADER_SIZE = FFS_FILE_HEADER.size
FFS_MAX_FILE_SIZE = 0xFFFFFF      # larger files need the large-file header, which fvtool reads but does not write
FFS_FILE_HEADER2_SIZE = 32        # with FFS_ATTRIB_LARGE_FILE: the header, then a 64-bit ExtendedSize
FILE_ALIGNMENT = 8                # every file starts 8-byte aligned in the volume

FILE_TYPES = {
    "raw": 0x01, "freeform": 0x02, "security-core": 0x03, "pei-core": 0x04, "dxe-core": 0x05,
    "peim": 0x06, "driver": 0x07, "combined-peim-driver": 0x08, "application": 0x09,
    "mm": 0x0A, "firmware-volume-image": 0x0B, "pad": 0xF0,
}
FILE_TYPE_NAMES = {value: name for name, value in FILE_TYPES.items()}
FILE_TYPE_PAD = FILE_TYPES["pad"]

FFS_ATTRIB_LARGE_FILE = 0x01      # the size is the 64-bit ExtendedSize after the header
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02  # the 3-bit alignment code means the larger alignments below
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38  # bits 3-5: the alignment of the file's data, coded below
FFS_ATTRIB_CHECKSUM = 0x40        # the data checksum is computed; otherwise it is the fixed value
FFS_FIXED_CHECKSUM = 0xAA
FFS_DATA_ALIGNMENTS = [1, 16, 128, 512, 1024, 4096, 32768, 65536]   # by the 3-bit code
FFS_DATA_ALIGNMENTS_2 = [1 << shift for shift in range(17, 25)]      # 128 KiB to 16 MiB, with DATA_ALIGNMENT_2

# State bits, as set once each step of writing the file is done (erase polarity 0). With an
# erase polarity of 1 the flash holds them inverted.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_MARKED_FOR_UPDATE = 0x08
EFI_FILE_DELETED = 0x10
EFI_FILE_HEADER_INVALID = 0x20
FILE_STATE_VALID = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID

# --- Sections --------------------------------------------------------------------------------
# 24-bit Size (header included), Type; every section starts 4-byte aligned in its file.
SECTION_HEADER = struct.Struct("<3sB")
SECTION_HEADER2 = struct.Struct("<3sBI")   # Size 0xFFFFFF: the 32-bit ExtendedSize follows
SECTION_SIZE_EXTENDED = 0xFFFFFF
SECTION_ALIGNMENT = 4
SECTION_TYPES = {
    "compression": 0x01, "guid-defined": 0x02, "disposable": 0x03, "pe32": 0x10, "pic": 0x11,
    "te": 0x12, "dxe-depex": 0x13, "version": 0x14, "user-interface": 0x15,
    "compatibility16": 0x16, "firmware-volume-image": 0x17, "freeform-subtype-guid": 0x18,
    "raw": 0x19, "pei-depex": 0x1B, "mm-depex": 0x1C,
}
SECTION_TYPE_NAMES = {value: name for name, value in SECTION_TYPES.items()}

# --- PEI dependency expressions: postfix, one opcode byte each, PUSH followed by a GUID --------
DEPEX_OPCODES = {"PUSH": 0x02, "AND": 0x03, "OR": 0x04, "NOT": 0x05, "TRUE": 0x06,
                 "FALSE": 0x07, "END": 0x08}
DEPEX_OPCODE_NAMES = {value: name for name, value in DEPEX_OPCODES.items()}
DEPEX_MAX_STACK = 32              # the PEI Foundation's evaluation stack: deeper expressions are refused

# --- Firmware volume header ------------------------------------------------------------------
# ZeroVector, FileSystemGuid, FvLength, Signature "_FVH", Attributes, HeaderLength, Checksum,
# ExtHeaderOffset, Reserved, Revision; then the block map: (NumBlocks, Length) pairs ending
# with (0, 0). The 16-bit words of the whole header sum to zero.
FV_HEADER = struct.Struct("<16s16sQIIHHHBB")
FV_SIGNATURE = 0x4856465F
FV_SIGNATURE_OFFSET = 40
FV_REVISION = 2
BLOCK_MAP_ENTRY = struct.Struct("<II")
FV_HEADER_MIN_LENGTH = FV_HEADER.size + BLOCK_MAP_ENTRY.size    # the header with one block map entry
FV_MAX_BLOCK_MAP_ENTRIES = 16     # the PEI Foundation reads this many, the terminating one included
FV_EXT_HEADER = struct.Struct("<16sI")   # FvName, ExtHeaderSize (from ExtHeaderOffset)
PEI_MAX_FILES = 64                # the PEI Foundation dispatches PEIMs among the first 64 files

EFI_FVB2_READ_DISABLED_CAP = 0x00000001
EFI_FVB2_READ_ENABLED_CAP = 0x00000002
EFI_FVB2_READ_STATUS = 0x00000004
EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008
EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010
EFI_FVB2_WRITE_STATUS = 0x00000020
EFI_FVB2_LOCK_CAP = 0x00000040
EFI_FVB2_LOCK_STATUS = 0x00000080
EFI_FVB2_STICKY_WRITE = 0x00000200
EFI_FVB2_MEMORY_MAPPED = 0x00000400
EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_READ_LOCK_CAP = 0x00001000
EFI_FVB2_READ_LOCK_STATUS = 0x00002000
EFI_FVB2_WRITE_LOCK_CAP = 0x00004000
EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000
EFI_FVB2_ALIGNMENT_SHIFT = 16     # bits 16-20: the volume's alignment as a power of two
EFI_FVB2_ALIGNMENT_MASK = 0x001F0000

# A boot volume in flash: readable, memory-mapped, erased to 1s, with every capability and
# status bit a PEI Foundation may look at set, as flash parts ship.
FV_ATTRIBUTES = (EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS
                 | EFI_FVB2_WRITE_DISABLED_CAP | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS
                 | EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE
                 | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_READ_LOCK_CAP
                 | EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS)
ERASED_BYTE = 0xFF                # erase polarity 1


# --- Small helpers shared by the encoders ----------------------------------------------------

def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def u24(value):
    return value.to_bytes(3, "little")


def from_u24(data):
    return int.from_bytes(data, "little")


def checksum8(data):
    """The byte that makes DATA sum to zero modulo 256."""
    return (-sum(data)) & 0xFF


def sum16(data):
    return sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF
