"""Terse Executable images: made from a PE32 image, read back, and rebased in place.

A TE image is the PE32 image's sections behind a 40-byte header that replaces the StrippedSize
bytes before them and a table of their section headers. With the PE32 linked so that file offsets
equal RVAs, RVA r sits at TE offset r - StrippedSize + 40 and, once the image is rebased, at
address ImageBase + r: the image executes where it lies, and nothing has to copy it.

The TE image describes the PE32 image's sections as one: a section header costs 40 bytes of
flash, and in a TE image executed in place the sections' separate attributes serve nothing (no
loader maps them, and flash is read-only anyway). The one section spans them all, from the first
section's RVA to the last one's end, with the bytes between them as the file has them; the base
relocations stay where they are, found through the TE header's directory."""

import struct
import sys
from dataclasses import dataclass

from .layouts import (FvError, IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_DIR64,
                      IMAGE_REL_BASED_HIGHLOW, SECTION_HEADER_SIZE, TE_HEADER, TE_SIGNATURE)

BASE_RELOCATION_DIRECTORY = 5     # entries of the PE32 optional header's data directory
DEBUG_DIRECTORY = 6
IMAGE_SCN_MEM_DISCARDABLE = 0x02000000


@dataclass
class TeSection:
    name: str
    virtual_address: int
    virtual_size: int
    raw_size: int
    raw_offset: int       # as in the PE32 image; in the TE image it moves by StrippedSize - 40
    characteristics: int


@dataclass
class TeImage:
    machine: int
    subsystem: int
    stripped_size: int
    entry_point: int      # RVA
    base_of_code: int
    image_base: int
    relocations: tuple    # (RVA, size)
    debug: tuple          # (RVA, size)
    sections: list
    data: bytes           # the whole TE image, header included

    @property
    def header_address(self):
        """Where the TE header must sit for RVA r to be at ImageBase + r."""
        return self.image_base + self.stripped_size - TE_HEADER.size

    def offset_of(self, rva):
        return rva - self.stripped_size + TE_HEADER.size


def _pefile():
    """python3-pefile, which reads PE32 images; only making TE images from them needs it."""
    try:
        import pefile
    except ImportError:
        raise FvError(f"reading a PE32 image needs python3-pefile, which {sys.executable} does not see: "
                      "install it (scripts/install-dependencies.sh) and run fvtool with Debian's "
                      "/usr/bin/python3") from None
    return pefile


def te_from_pe(pe_bytes, source="PE32 image"):
    """The TE image of a PE32 image whose file offsets equal its RVAs, at the PE's image base.
    Anything pefile warns about (it reads on past much that is malformed) is an error."""
    pefile = _pefile()
    try:
        pe = pefile.PE(data=pe_bytes, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]])
    except pefile.PEFormatError as error:
        raise FvError(f"{source}: not a PE32 image ({error})") from None
    warnings = pe.get_warnings()
    if warnings:
        more = f" (and {len(warnings) - 1} more)" if len(warnings) > 1 else ""
        raise FvError(f"{source}: malformed PE32 image: pefile warns: {warnings[0]}{more}")
    if not pe.sections:
        raise FvError(f"{source}: the image has no sections")
    for section in pe.sections:
        _check_in_place(section, source)
    start = min(s.PointerToRawData for s in pe.sections)
    end = max(s.PointerToRawData + s.SizeOfRawData for s in pe.sections)
    # The one section header sits right before the sections' bytes, the TE header before it.
    stripped_size = start - SECTION_HEADER_SIZE
    if stripped_size < TE_HEADER.size:
        raise FvError(f"{source}: the sections start at file offset {start:#x}, leaving no room for "
                      f"the TE header and a section header ({TE_HEADER.size + SECTION_HEADER_SIZE} bytes) before them")
    if stripped_size > 0xFFFF:
        raise FvError(f"{source}: headers of {stripped_size} bytes do not fit a TE header")
    if end > len(pe_bytes):
        raise FvError(f"{source}: the sections end at file offset {end:#x}, past the file's {len(pe_bytes)} bytes")
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= DEBUG_DIRECTORY:
        raise FvError(f"{source}: malformed PE32 image: {len(directories)} data directories, "
                      "no base relocation and debug entries")
    relocations = directories[BASE_RELOCATION_DIRECTORY]
    debug = directories[DEBUG_DIRECTORY]
    header = TE_HEADER.pack(
        TE_SIGNATURE, pe.FILE_HEADER.Machine, 1, pe.OPTIONAL_HEADER.Subsystem & 0xFF,
        stripped_size, pe.OPTIONAL_HEADER.AddressOfEntryPoint, pe.OPTIONAL_HEADER.BaseOfCode,
        pe.OPTIONAL_HEADER.ImageBase, relocations.VirtualAddress, relocations.Size,
        debug.VirtualAddress, debug.Size)
    return header + _one_section_header(pe.sections, start, end) + bytes(pe_bytes[start:end])


def _one_section_header(sections, start, end):
    """A section header spanning SECTIONS, whose bytes are [START, END) of the file and of the
    image alike: the first one's name, every attribute of any of them except discardable (code
    cannot be discarded, and the relocations serve whoever rebases the image later)."""
    first = min(sections, key=lambda s: s.VirtualAddress)
    virtual_end = max(s.VirtualAddress + s.Misc_VirtualSize for s in sections)
    characteristics = 0
    for section in sections:
        characteristics |= section.Characteristics
    characteristics &= ~IMAGE_SCN_MEM_DISCARDABLE
    return struct.pack("<8sIIIIIIHHI", first.Name, virtual_end - start, start, end - start, start,
                       0, 0, 0, 0, characteristics)


def _check_in_place(section, source):
    name = section.Name.rstrip(b"\0").decode(errors="replace")
    if section.PointerToRawData != section.VirtualAddress:
        raise FvError(f"{source}: section {name} is at file offset {section.PointerToRawData:#x} but "
                      f"RVA {section.VirtualAddress:#x}; link with section alignment equal to file "
                      "alignment so that the image can execute in place")
    if section.Misc_VirtualSize > section.SizeOfRawData:
        raise FvError(f"{source}: section {name} has {section.Misc_VirtualSize - section.SizeOfRawData} "
                      "bytes of uninitialised data, which flash cannot provide")


def parse_te(data, source="TE image"):
    data = bytes(data)
    if len(data) < TE_HEADER.size:
        raise FvError(f"{source}: {len(data)} bytes, shorter than a TE header")
    (signature, machine, count, subsystem, stripped_size, entry_point, base_of_code, image_base,
     reloc_rva, reloc_size, debug_rva, debug_size) = TE_HEADER.unpack_from(data)
    if signature != TE_SIGNATURE:
        raise FvError(f"{source}: no TE signature (found {signature:#06x})")
    if stripped_size < TE_HEADER.size:
        raise FvError(f"{source}: StrippedSize {stripped_size} is smaller than the TE header")
    table_end = TE_HEADER.size + count * SECTION_HEADER_SIZE
    if table_end > len(data):
        raise FvError(f"{source}: {count} section headers do not fit in {len(data)} bytes")
    sections = [_parse_section_header(data, TE_HEADER.size + i * SECTION_HEADER_SIZE)
                for i in range(count)]
    image = TeImage(machine, subsystem, stripped_size, entry_point, base_of_code, image_base,
                    (reloc_rva, reloc_size), (debug_rva, debug_size), sections, data)
    for section in sections:
        end = image.offset_of(section.raw_offset) + section.raw_size
        if image.offset_of(section.raw_offset) < table_end or end > len(data):
            raise FvError(f"{source}: section {section.name} lies outside the image")
    return image


def _parse_section_header(data, offset):
    name, virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, offset)
    characteristics, = struct.unpack_from("<I", data, offset + 36)
    return TeSection(name.rstrip(b"\0").decode(errors="replace"), virtual_address, virtual_size,
                     raw_size, raw_offset, characteristics)


def rebase_te(data, header_address, source="TE image"):
    """DATA rebased so that its header executes in place at HEADER_ADDRESS: every base relocation
    gets the difference between the new and the old image base, and so does ImageBase."""
    image = parse_te(data, source)
    new_base = header_address - image.stripped_size + TE_HEADER.size
    delta = new_base - image.image_base
    out = bytearray(image.data)
    if delta:
        for rva, kind in _relocations(image, source):
            _apply(out, image.offset_of(rva), kind, delta, rva, source)
    struct.pack_into("<Q", out, 16, new_base & 0xFFFFFFFFFFFFFFFF)
    return bytes(out)


def _relocations(image, source):
    """(RVA, type) of every fix-up in the image's base relocation blocks."""
    rva, size = image.relocations
    if not size:
        return
    offset, end = image.offset_of(rva), image.offset_of(rva) + size
    if offset < TE_HEADER.size or end > len(image.data):
        raise FvError(f"{source}: base relocations at RVA {rva:#x} lie outside the image")
    while offset + 8 <= end:
        page, block_size = struct.unpack_from("<II", image.data, offset)
        if block_size < 8 or block_size % 2 or offset + block_size > end:
            raise FvError(f"{source}: base relocation block at RVA {page:#x} has a bad size {block_size}")
        for (entry,) in struct.iter_unpack("<H", image.data[offset + 8:offset + block_size]):
            yield page + (entry & 0xFFF), entry >> 12
        offset += block_size


def _apply(out, offset, kind, delta, rva, source):
    if kind == IMAGE_REL_BASED_ABSOLUTE:
        return
    width = {IMAGE_REL_BASED_HIGHLOW: 4, IMAGE_REL_BASED_DIR64: 8}.get(kind)
    if width is None:
        raise FvError(f"{source}: relocation type {kind} at RVA {rva:#x} is not supported")
    if offset < TE_HEADER.size or offset + width > len(out):
        raise FvError(f"{source}: relocation at RVA {rva:#x} points outside the image")
    value = int.from_bytes(out[offset:offset + width], "little")
    out[offset:offset + width] = ((value + delta) % (1 << (8 * width))).to_bytes(width, "little")
