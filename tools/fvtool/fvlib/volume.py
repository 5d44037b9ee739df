"""Firmware volumes: laying FFS files out behind a volume header, and reading a volume back.

The layout puts each file 8-byte aligned, with a pad file where a file's data alignment needs
one, rebases every TE section to the address where it lands so that it executes in place, and
leaves the rest erased. With SEC it ends in the Volume Top File, placed so that SEC's bytes land
at the addresses they were linked for: its last byte is the volume's last byte."""

from dataclasses import dataclass, field

from .ffs import (FfsFile, encode_file, integrity_problems, pad_file, parse_file, join_sections)
from .layouts import (BLOCK_MAP_ENTRY, EFI_FVB2_ALIGNMENT_MASK, EFI_FVB2_ALIGNMENT_SHIFT,
                      EFI_FVB2_ERASE_POLARITY, ERASED_BYTE, FFS_ATTRIB_CHECKSUM,
                      FFS_FILE_HEADER_SIZE, FFS2_FILE_SYSTEM_GUID, FFS3_FILE_SYSTEM_GUID, FILE_ALIGNMENT,
                      FILE_TYPE_PAD, FILE_TYPES, FV_ATTRIBUTES, FV_EXT_HEADER, FV_HEADER,
                      FV_HEADER_MIN_LENGTH, FV_MAX_BLOCK_MAP_ENTRIES, FV_REVISION, FV_SIGNATURE,
                      FV_SIGNATURE_OFFSET, SECTION_HEADER, SECTION_TYPES, VOLUME_TOP_FILE_GUID,
                      FvError, align_up, guid_bytes, guid_text, sum16)
from .te import rebase_te

FOUR_GIB = 1 << 32
TE_SECTION = SECTION_TYPES["te"]


# --- Building ----------------------------------------------------------------------------------

def build_volume(files, base, size, block_size=0x1000, sec=None, sec_guid=VOLUME_TOP_FILE_GUID):
    """The volume's bytes. FILES are FfsFile objects in the order they go in; SEC, if given, is raw
    code that must end at the volume's end."""
    _check_geometry(base, size, block_size, sec is not None)
    _check_names(files, sec_guid if sec is not None else None)
    alignment = max([FILE_ALIGNMENT] + [f.alignment for f in files])
    if base % alignment:
        raise FvError(f"volume base {base:#x} is not aligned to {alignment} bytes, the largest "
                      "file alignment")
    header = volume_header(size, block_size, alignment)
    image = bytearray([ERASED_BYTE]) * size
    offset = len(header)
    for ffs_file in files:
        start = _place(offset, ffs_file.alignment)
        if start != offset:
            _put(image, offset, pad_file(start - offset), size, "a pad file")
        placed = _rebased(ffs_file, base + start)
        _put(image, start, encode_file(placed), size, f"file {ffs_file.guid}")
        offset = align_up(start + placed.size, FILE_ALIGNMENT)
    if sec is not None:
        top = volume_top_file(sec, guid_bytes(sec_guid), size - offset)
        image[offset:] = top
    image[:len(header)] = header
    return bytes(image)


def _check_geometry(base, size, block_size, has_sec):
    if block_size <= 0 or size <= 0 or size % block_size:
        raise FvError(f"volume size {size:#x} is not a whole number of {block_size:#x}-byte blocks")
    if base + size > FOUR_GIB:
        raise FvError(f"the volume [{base:#x}, {base + size:#x}) goes past 4 GiB")
    if has_sec and base + size != FOUR_GIB:
        raise FvError(f"a volume with SEC must end at 4 GiB, where the reset vector is; "
                      f"[{base:#x}, {base + size:#x}) does not (use --base {FOUR_GIB - size:#x})")


def _check_names(files, sec_guid):
    seen = {guid_text(guid_bytes(sec_guid))} if sec_guid else set()
    for ffs_file in files:
        if ffs_file.type == FILE_TYPE_PAD:
            continue
        if ffs_file.guid == VOLUME_TOP_FILE_GUID:
            raise FvError(f"file {ffs_file.guid} is the Volume Top File: give SEC with --sec instead")
        if ffs_file.guid in seen:
            raise FvError(f"two files are named {ffs_file.guid}")
        seen.add(ffs_file.guid)


def volume_header(size, block_size, alignment):
    block_map = BLOCK_MAP_ENTRY.pack(size // block_size, block_size) + BLOCK_MAP_ENTRY.pack(0, 0)
    header_length = FV_HEADER.size + len(block_map)
    attributes = FV_ATTRIBUTES | ((alignment.bit_length() - 1) << EFI_FVB2_ALIGNMENT_SHIFT)
    header = bytearray(FV_HEADER.pack(bytes(16), guid_bytes(FFS2_FILE_SYSTEM_GUID), size, FV_SIGNATURE,
                                      attributes, header_length, 0, 0, 0, FV_REVISION) + block_map)
    header[50:52] = ((-sum16(header)) & 0xFFFF).to_bytes(2, "little")
    return bytes(header)


def _place(offset, alignment):
    """Where a file goes from OFFSET on: there if its data is ALIGNMENT-aligned there, else at
    the first such place that leaves room for a pad file before it."""
    if (offset + FFS_FILE_HEADER_SIZE) % alignment == 0:
        return offset
    return align_up(offset + 2 * FFS_FILE_HEADER_SIZE, alignment) - FFS_FILE_HEADER_SIZE


def _rebased(ffs_file, file_address):
    """The file with every TE section rebased to execute where its header lands."""
    if not any(s.type == TE_SECTION for s in ffs_file.sections):
        return ffs_file
    sections = []
    for section in ffs_file.sections:
        data = section.data
        if section.type == TE_SECTION:
            data = rebase_te(data, file_address + section.offset + SECTION_HEADER.size,
                             f"file {ffs_file.guid}: TE section")
        sections.append((section.type, data))
    body = join_sections(sections)
    if len(body) != len(ffs_file.body):
        raise FvError(f"file {ffs_file.guid}: its sections are not laid out 4-byte aligned back to back")
    return FfsFile(ffs_file.name, ffs_file.type, ffs_file.attributes, body, sections=ffs_file.sections)


def _put(image, offset, data, size, what):
    if offset + len(data) > size:
        raise FvError(f"{what} ({len(data)} bytes at volume offset {offset:#x}) does not fit: "
                      f"the volume is {size:#x} bytes, {offset + len(data) - size} too few")
    image[offset:offset + len(data)] = data


def volume_top_file(sec, name, room):
    """The end of a volume from the end of its last file: a pad file over the free space, if any,
    then the Volume Top File, whose RAW section ends with SEC's bytes. The VTF starts 8-aligned,
    with erased bytes before SEC to make up the difference; a gap too small for a pad file goes
    into that padding too."""
    fixed = FFS_FILE_HEADER_SIZE + SECTION_HEADER.size + len(sec)
    if fixed > room:
        raise FvError(f"the Volume Top File with SEC ({len(sec)} bytes) needs {fixed} bytes after "
                      f"the last file, but {room} are left: {fixed - room} bytes too many")
    gap = (room - fixed) // FILE_ALIGNMENT * FILE_ALIGNMENT
    if gap < FFS_FILE_HEADER_SIZE:
        gap = 0
    raw = bytes([ERASED_BYTE]) * (room - fixed - gap) + bytes(sec)
    top = encode_file(FfsFile(name, FILE_TYPES["security-core"], FFS_ATTRIB_CHECKSUM,
                              join_sections([(SECTION_TYPES["raw"], raw)])))
    return (pad_file(gap) if gap else b"") + top


# --- Reading -----------------------------------------------------------------------------------

@dataclass
class Volume:
    offset: int           # in the image
    size: int
    attributes: int
    header_length: int
    header_checksum_ok: bool
    file_system: str
    block_map: list
    files: list = field(default_factory=list)
    problems: list = field(default_factory=list)   # (offset, text, kind): kind as the PEI Foundation's
    header_problems: list = field(default_factory=list)   # why the PEI Foundation refuses the whole volume
    files_start: int = 0  # after the header and any extended header, 8-aligned
    free_space: int = 0

    @property
    def alignment(self):
        return 1 << ((self.attributes & EFI_FVB2_ALIGNMENT_MASK) >> EFI_FVB2_ALIGNMENT_SHIFT)

    @property
    def erased_byte(self):
        return ERASED_BYTE if self.attributes & EFI_FVB2_ERASE_POLARITY else 0x00


def find_volumes(image):
    """Offsets of the volume headers in IMAGE: a signature 40 bytes in, at an 8-aligned offset,
    and the revision at the header's end (the signature alone also turns up in code that looks
    for volumes)."""
    offsets = []
    position = image.find(FV_SIGNATURE.to_bytes(4, "little"))
    while position >= 0:
        start = position - FV_SIGNATURE_OFFSET
        if (start >= 0 and start % FILE_ALIGNMENT == 0 and start + FV_HEADER.size <= len(image)
                and FV_HEADER.unpack_from(image, start)[-1] == FV_REVISION):
            offsets.append(start)
        position = image.find(FV_SIGNATURE.to_bytes(4, "little"), position + 1)
    return offsets


def parse_volume(image, offset=0):
    """The volume whose header is at OFFSET, read by the rules our PEI Foundation applies: a
    header it refuses is named in header_problems (its files are still read, where the lengths
    allow); one whose lengths do not fit the image raises FvError."""
    (_, file_system, size, signature, attributes, header_length, _, ext_offset, _, revision) = \
        FV_HEADER.unpack_from(image, offset)
    where = f"volume at offset {offset:#x}"
    if signature != FV_SIGNATURE or revision != FV_REVISION:
        raise FvError(f"{where}: no volume header (signature or revision)")
    if (offset + size > len(image) or header_length < FV_HEADER_MIN_LENGTH or header_length > size
            or header_length % 2):
        raise FvError(f"{where}: length {size:#x} or header length {header_length} does not fit the image")
    header = image[offset:offset + header_length]
    volume = Volume(offset, size, attributes, header_length, sum16(header) == 0,
                    guid_text(file_system), _block_map(header))
    volume.header_problems = _header_problems(image[offset:offset + size], volume, ext_offset)
    _read_files(image[offset:offset + size], volume)
    return volume


def _header_problems(body, volume, ext_offset):
    """Why the PEI Foundation refuses the header (none: it reads the files), and where they start."""
    problems = []
    if volume.file_system not in (FFS2_FILE_SYSTEM_GUID, FFS3_FILE_SYSTEM_GUID):
        problems.append(f"file system {volume.file_system} is neither FFS2 nor FFS3")
    if not volume.header_checksum_ok:
        problems.append("the header checksum is wrong")
    if sum(count * length for count, length in volume.block_map) != volume.size or not _block_map_ends(body, volume):
        problems.append("the block map does not cover the volume in at most "
                        f"{FV_MAX_BLOCK_MAP_ENTRIES - 1} entries and a terminating one")
    files_start = volume.header_length
    if ext_offset:
        ext_size = FV_EXT_HEADER.unpack_from(body, ext_offset)[1] if ext_offset + FV_EXT_HEADER.size <= volume.size else None
        if ext_offset < volume.header_length or ext_size is None:
            problems.append(f"the extended header at {ext_offset:#x} lies outside the volume after its header")
        elif ext_size < FV_EXT_HEADER.size or ext_offset + ext_size > volume.size:
            problems.append(f"the extended header at {ext_offset:#x} has size {ext_size:#x}, "
                            "which does not fit the volume")
        else:
            files_start = ext_offset + ext_size
    volume.files_start = min(align_up(files_start, FILE_ALIGNMENT), volume.size)
    return problems


def _block_map_ends(body, volume):
    entries = (volume.header_length - FV_HEADER.size) // BLOCK_MAP_ENTRY.size
    return len(volume.block_map) < min(entries, FV_MAX_BLOCK_MAP_ENTRIES)


def _block_map(header):
    entries = []
    for position in range(FV_HEADER.size, len(header) - BLOCK_MAP_ENTRY.size + 1, BLOCK_MAP_ENTRY.size):
        entry = BLOCK_MAP_ENTRY.unpack_from(header, position)
        if entry == (0, 0):
            break
        entries.append(entry)
    return entries


def _read_files(body, volume):
    """Every file from the header on. Erased space ends the list of files, as it ends the PEI
    Foundation's walk; anything after it is reported. A file that cannot be read is reported as
    truncated and ends the walk, since its size cannot be trusted."""
    offset = volume.files_start
    erased = volume.erased_byte
    erased_header = bytes([erased]) * FFS_FILE_HEADER_SIZE
    while offset + FFS_FILE_HEADER_SIZE <= len(body):
        if body[offset:offset + FFS_FILE_HEADER_SIZE] == erased_header:
            end = _first_written_byte(body, offset, erased)
            volume.free_space += end - offset
            if end == len(body):
                return
            volume.problems.append((end, "data after the free space", "after-free-space"))
            offset = end // FILE_ALIGNMENT * FILE_ALIGNMENT
            continue
        try:
            ffs_file = parse_file(body, offset, "file", lenient=True)
        except FvError as error:
            volume.problems.append((offset, str(error), "truncated"))
            return
        volume.files.append(ffs_file)
        volume.problems += [(offset, f"file {ffs_file.guid}: {text}", kind)
                            for kind, text in integrity_problems(ffs_file, erased)]
        if ffs_file.section_error:
            volume.problems.append((offset, ffs_file.section_error, "bad-sections"))
        offset = align_up(offset + ffs_file.size, FILE_ALIGNMENT)
    volume.free_space += max(0, len(body) - offset)


def _first_written_byte(body, offset, erased):
    stripped = body[offset:].lstrip(bytes([erased]))
    return len(body) - len(stripped)
