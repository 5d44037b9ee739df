"""FFS files and their sections: encoding with checksums and state, and parsing back."""

from dataclasses import dataclass, field

from .layouts import (ERASED_BYTE, FFS_ATTRIB_CHECKSUM, FFS_ATTRIB_DATA_ALIGNMENT,
                      FFS_ATTRIB_DATA_ALIGNMENT_2, FFS_ATTRIB_LARGE_FILE, FFS_DATA_ALIGNMENTS,
                      FFS_DATA_ALIGNMENTS_2, FFS_FILE_HEADER, FFS_FILE_HEADER2_SIZE, FFS_FILE_HEADER_SIZE,
                      FFS_FIXED_CHECKSUM, FFS_MAX_FILE_SIZE, FILE_ALIGNMENT, FILE_STATE_VALID,
                      FILE_TYPE_PAD, FILE_TYPES, EFI_FILE_DATA_VALID, EFI_FILE_MARKED_FOR_UPDATE,
                      SECTION_ALIGNMENT, SECTION_HEADER, SECTION_HEADER2, SECTION_SIZE_EXTENDED,
                      SECTION_TYPES, FvError, align_up, checksum8, from_u24, guid_text, u24)

# File types whose data is a series of sections; the others hold bytes of their own.
UNSECTIONED_TYPES = {FILE_TYPES["raw"], FILE_TYPE_PAD}
ZERO_GUID = bytes(16)


@dataclass
class Section:
    type: int
    data: bytes           # after the section header
    offset: int = 0       # of the section header, from the start of the file
    header_size: int = SECTION_HEADER.size   # 8 for the extended header


@dataclass
class FfsFile:
    name: bytes
    type: int
    attributes: int
    body: bytes           # the file's data, after its header
    state: int = (~FILE_STATE_VALID) & 0xFF
    header_checksum: int = 0
    data_checksum: int = 0
    offset: int = 0       # in the volume, when read from one
    sections: list = field(default_factory=list)
    section_error: str = ""   # why the sections could not be read, when read leniently
    extended_size: int = None  # with FFS_ATTRIB_LARGE_FILE: the 64-bit size after the header

    @property
    def header_size(self):
        return FFS_FILE_HEADER2_SIZE if self.attributes & FFS_ATTRIB_LARGE_FILE else FFS_FILE_HEADER_SIZE

    @property
    def size(self):
        return self.header_size + len(self.body)

    @property
    def guid(self):
        return guid_text(self.name)

    @property
    def alignment(self):
        return data_alignment(self.attributes)

    def section_of_type(self, section_type):
        return next((s for s in self.sections if s.type == section_type), None)


# --- Sections --------------------------------------------------------------------------------

def encode_section(section_type, data):
    size = SECTION_HEADER.size + len(data)
    if size > FFS_MAX_FILE_SIZE:
        raise FvError(f"a section of {size} bytes needs the large-section header, not supported")
    return SECTION_HEADER.pack(u24(size), section_type) + bytes(data)


def join_sections(sections):
    """Sections one after the other, each starting 4-byte aligned in the file."""
    out = bytearray()
    for section_type, data in sections:
        out += bytes(align_up(FFS_FILE_HEADER_SIZE + len(out), SECTION_ALIGNMENT)
                     - FFS_FILE_HEADER_SIZE - len(out))
        out += encode_section(section_type, data)
    return bytes(out)


def parse_sections(body, where, header_size=FFS_FILE_HEADER_SIZE):
    """The sections of a file whose data BODY follows a header of HEADER_SIZE bytes. A section of
    size 0xFFFFFF has the extended header, its size the 32-bit word after it."""
    sections = []
    position = 0
    while align_up(position, SECTION_ALIGNMENT) < len(body):
        position = align_up(position, SECTION_ALIGNMENT)
        at = f"file offset {header_size + position:#x}"
        if position + SECTION_HEADER.size > len(body):
            raise FvError(f"{where}: truncated section header at {at}")
        size_bytes, section_type = SECTION_HEADER.unpack_from(body, position)
        size, data_start = from_u24(size_bytes), SECTION_HEADER.size
        if size == SECTION_SIZE_EXTENDED:
            if position + SECTION_HEADER2.size > len(body):
                raise FvError(f"{where}: truncated extended section header at {at}")
            size, data_start = SECTION_HEADER2.unpack_from(body, position)[2], SECTION_HEADER2.size
        if size < data_start or position + size > len(body):
            raise FvError(f"{where}: section at {at} has size {size}, which does not fit the file")
        sections.append(Section(section_type, body[position + data_start:position + size],
                                header_size + position, data_start))
        position += size
    return sections


def user_interface(name):
    return (name + "\0").encode("utf-16-le")


def user_interface_text(data):
    return bytes(data).decode("utf-16-le", errors="replace").rstrip("\0")


def printable_name(text):
    """TEXT for a listing line: quotes, backslashes and anything not printable (line breaks,
    control characters, separators) escaped, so that a name cannot end its line or forge another."""
    out = []
    for character in text:
        if character in "\"\\":
            out.append("\\" + character)
        elif character.isprintable():
            out.append(character)
        elif ord(character) <= 0xFF:
            out.append(f"\\x{ord(character):02x}")
        else:
            out.append(f"\\u{ord(character):04x}")
    return "".join(out)


# --- Files -----------------------------------------------------------------------------------

def alignment_attributes(alignment):
    """The attribute bits for a file whose data must start ALIGNMENT-aligned in the volume."""
    if alignment <= FILE_ALIGNMENT and alignment & (alignment - 1) == 0:
        return 0                  # every file's data is 8-aligned anyway
    if alignment not in FFS_DATA_ALIGNMENTS:
        raise FvError(f"file alignment {alignment} is not one of 1, 8, "
                      f"{', '.join(str(a) for a in FFS_DATA_ALIGNMENTS[1:])}")
    return FFS_DATA_ALIGNMENTS.index(alignment) << 3


def data_alignment(attributes):
    """The alignment of the file's data that ATTRIBUTES give; DATA_ALIGNMENT_2 selects the table
    of larger ones (fvtool reads them; it lays out files of up to 64 KiB alignment)."""
    table = FFS_DATA_ALIGNMENTS_2 if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 else FFS_DATA_ALIGNMENTS
    return max(FILE_ALIGNMENT, table[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3])


def encode_file(ffs_file):
    """The file's bytes, with both checksums and the state of a valid file under erase polarity 1:
    the header sums to zero with State and the data checksum taken as zero, and the data checksum
    makes the data sum to zero, or is the fixed value when FFS_ATTRIB_CHECKSUM is clear."""
    if ffs_file.size > FFS_MAX_FILE_SIZE:
        raise FvError(f"file {ffs_file.guid}: {ffs_file.size} bytes need the large-file header, "
                      "not supported")
    data_checksum = checksum8(ffs_file.body) if ffs_file.attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header = bytearray(FFS_FILE_HEADER.pack(ffs_file.name, 0, 0, ffs_file.type, ffs_file.attributes,
                                            u24(ffs_file.size), 0))
    header[16] = checksum8(header)
    header[17] = data_checksum
    header[23] = (~FILE_STATE_VALID) & 0xFF
    return bytes(header) + bytes(ffs_file.body)


def pad_file(size):
    """An FFS pad file of SIZE bytes whose data is erased flash."""
    if size < FFS_FILE_HEADER_SIZE:
        raise FvError(f"a pad file needs at least {FFS_FILE_HEADER_SIZE} bytes, not {size}")
    return encode_file(FfsFile(ZERO_GUID, FILE_TYPE_PAD, 0,
                               bytes([ERASED_BYTE]) * (size - FFS_FILE_HEADER_SIZE)))


def parse_file(data, offset=0, where="FFS file", lenient=False):
    """The file whose header is at OFFSET in DATA; its sections too if its type has sections.
    With FFS_ATTRIB_LARGE_FILE its size is the 64-bit ExtendedSize after the 24-byte header.
    LENIENT keeps a file whose sections cannot be read, with the reason in section_error: its
    size is still known, so a reader can go on to the next file."""
    if offset + FFS_FILE_HEADER_SIZE > len(data):
        raise FvError(f"{where}: truncated file header at offset {offset:#x}")
    name, header_checksum, data_checksum, file_type, attributes, size_bytes, state = \
        FFS_FILE_HEADER.unpack_from(data, offset)
    size, header_size, extended_size = from_u24(size_bytes), FFS_FILE_HEADER_SIZE, None
    where = f"{where} {guid_text(name)} at offset {offset:#x}"
    if attributes & FFS_ATTRIB_LARGE_FILE:
        header_size = FFS_FILE_HEADER2_SIZE
        if offset + header_size > len(data):
            raise FvError(f"{where}: truncated large-file header ({len(data) - offset} bytes left)")
        size = extended_size = int.from_bytes(data[offset + FFS_FILE_HEADER_SIZE:offset + header_size], "little")
    if size < header_size or offset + size > len(data):
        raise FvError(f"{where}: size {size} does not fit ({len(data) - offset} bytes left)")
    body = bytes(data[offset + header_size:offset + size])
    ffs_file = FfsFile(name, file_type, attributes, body, state, header_checksum, data_checksum, offset,
                       extended_size=extended_size)
    if file_type not in UNSECTIONED_TYPES:
        try:
            ffs_file.sections = parse_sections(body, where, header_size)
        except FvError as error:
            if not lenient:
                raise
            ffs_file.section_error = str(error)
    return ffs_file


def checksum_problems(ffs_file, erased_byte=ERASED_BYTE):
    """What is wrong with the file's checksums and state, in words."""
    return [text for _, text in integrity_problems(ffs_file, erased_byte)]


def integrity_problems(ffs_file, erased_byte=ERASED_BYTE):
    """What is wrong with the file's checksums and state, as read from a volume whose erased
    bytes are ERASED_BYTE (0xFF: erase polarity 1), each as (kind, text); the kinds are those
    of the PEI Foundation's checks, in its order: header-checksum, state, data-checksum."""
    problems = []
    size_field = 0 if ffs_file.extended_size is not None else ffs_file.size
    header = bytearray(FFS_FILE_HEADER.pack(ffs_file.name, ffs_file.header_checksum, 0, ffs_file.type,
                                            ffs_file.attributes, u24(size_field & 0xFFFFFF), 0))
    if ffs_file.extended_size is not None:
        header += ffs_file.extended_size.to_bytes(8, "little")
    if sum(header) & 0xFF:
        problems.append(("header-checksum", "header checksum is wrong"))
    if not state_is_valid(ffs_file.state, erased_byte):
        problems.append(("state", f"state {ffs_file.state:#04x} is not that of a valid file"))
    if ffs_file.attributes & FFS_ATTRIB_CHECKSUM:
        if (sum(ffs_file.body) + ffs_file.data_checksum) & 0xFF:
            problems.append(("data-checksum", "data checksum is wrong"))
    elif ffs_file.data_checksum != FFS_FIXED_CHECKSUM:
        problems.append(("data-checksum", f"data checksum is {ffs_file.data_checksum:#04x}, "
                                          f"not the fixed {FFS_FIXED_CHECKSUM:#04x}"))
    return problems


def state_is_valid(stored_state, erased_byte=ERASED_BYTE):
    """The state bits as written (with erase polarity 1 the flash holds them inverted); the
    highest bit set decides."""
    state = (stored_state ^ erased_byte) & 0xFF
    highest = 1 << (state.bit_length() - 1) if state else 0
    return highest in (EFI_FILE_DATA_VALID, EFI_FILE_MARKED_FOR_UPDATE)


# --- A file from its parts, as the ffs command makes it ----------------------------------------

SECTIONED_CONTENT = {"te": SECTION_TYPES["te"], "raw": SECTION_TYPES["raw"]}
DEPEX_TYPES = {FILE_TYPES["peim"], FILE_TYPES["combined-peim-driver"]}


def make_file(file_type, name, content_kind, content, ui_name=None, depex=None, alignment=1,
              checksum=True):
    """An FFS file: for sectioned types the PEI dependency expression (already encoded), the content
    as a TE or RAW section and the user-interface name, in that order; a RAW file holds the content
    itself. CONTENT_KIND is 'te' or 'raw'."""
    if depex is not None and file_type not in DEPEX_TYPES:
        raise FvError("a dependency expression belongs to a PEIM file only")
    attributes = alignment_attributes(alignment) | (FFS_ATTRIB_CHECKSUM if checksum else 0)
    if file_type in UNSECTIONED_TYPES:
        if content_kind != "raw" or ui_name or depex is not None:
            raise FvError("a raw file holds its bytes alone: give --raw, and no --name or --depex")
        return FfsFile(name, file_type, attributes, bytes(content))
    sections = []
    if depex is not None:
        sections.append((SECTION_TYPES["pei-depex"], depex))
    sections.append((SECTIONED_CONTENT[content_kind], content))
    if ui_name:
        sections.append((SECTION_TYPES["user-interface"], user_interface(ui_name)))
    body = join_sections(sections)
    return FfsFile(name, file_type, attributes, body, sections=parse_sections(body, "new file"))
