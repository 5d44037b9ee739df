"""Shared by fvtool's tests: PE32 images linked from fixture.S by the MinGW-w64 tools, exactly as the
firmware build links its images, and a walker of volumes written from the PI layouts (apart from
fvtool's own reader)."""

import atexit
import functools
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools", "fvtool"))

LINKER_SCRIPT = os.path.join(SOURCE, "cmake", "Pe32Image.ld")
WORK = tempfile.mkdtemp(prefix="fvtool-test-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)
FIXTURE_RELOCATIONS = 4
TE_HEADER_SIZE = 40
FFS_HEADER_SIZE = 24


@functools.lru_cache(maxsize=None)
def fixture_object():
    path = os.path.join(WORK, "fixture.o")
    subprocess.run(["i686-w64-mingw32-as", "--32", "-o", path, os.path.join(HERE, "fixture.S")], check=True)
    return path


@functools.lru_cache(maxsize=None)
def linked_pe(image_base=None, section_alignment=0x4, file_alignment=0x4):
    """The fixture linked as the firmware build links PE32 images (at IMAGE_BASE if given)."""
    path = os.path.join(WORK, f"fixture-{image_base}-{section_alignment}-{file_alignment}.efi")
    command = ["i686-w64-mingw32-ld", "-m", "i386pe", "-nostdlib", "-T", LINKER_SCRIPT, "--subsystem", "11",
               "--entry", "entry", "--section-alignment", hex(section_alignment),
               "--file-alignment", hex(file_alignment), "--enable-reloc-section", "--no-insert-timestamp",
               "-o", path, fixture_object()]
    if image_base is not None:
        command += ["--image-base", hex(image_base)]
    subprocess.run(command, check=True)
    with open(path, "rb") as handle:
        return handle.read()


def pe_headers(pe):
    """(section table offset, AddressOfEntryPoint, BaseOfCode, ImageBase, relocation directory,
    sections as (RVA, raw size, raw offset)) read from the PE/COFF layout."""
    pe_offset, = struct.unpack_from("<I", pe, 0x3C)
    count, = struct.unpack_from("<H", pe, pe_offset + 6)
    optional_size, = struct.unpack_from("<H", pe, pe_offset + 20)
    optional = pe_offset + 24
    entry, base_of_code = struct.unpack_from("<II", pe, optional + 16)
    image_base, = struct.unpack_from("<I", pe, optional + 28)
    relocations = struct.unpack_from("<II", pe, optional + 96 + 5 * 8)
    table = optional + optional_size
    sections = [struct.unpack_from("<III", pe, table + 40 * i + 12)[0:1]
                + struct.unpack_from("<II", pe, table + 40 * i + 16) for i in range(count)]
    return table, entry, base_of_code, image_base, relocations, sections


def te_image_base(te):
    return struct.unpack_from("<Q", te, 16)[0]


def te_stripped_size(te):
    return struct.unpack_from("<H", te, 6)[0]


def walk_volume(volume):
    """[(offset, type, GUID bytes, size, header sum ok, data sum ok, state)] of the files from the
    end of the volume header, stopping at erased space."""
    header_length, = struct.unpack_from("<H", volume, 48)
    offset = (header_length + 7) // 8 * 8
    files = []
    while offset + FFS_HEADER_SIZE <= len(volume) and volume[offset:offset + FFS_HEADER_SIZE] != b"\xff" * 24:
        name = volume[offset:offset + 16]
        file_type, attributes = volume[offset + 18], volume[offset + 19]
        size = int.from_bytes(volume[offset + 20:offset + 23], "little")
        header = bytearray(volume[offset:offset + FFS_HEADER_SIZE])
        header[17] = header[23] = 0
        data = volume[offset + FFS_HEADER_SIZE:offset + size]
        data_ok = (sum(data) + volume[offset + 17]) % 256 == 0 if attributes & 0x40 else volume[offset + 17] == 0xAA
        files.append((offset, file_type, name, size, sum(header) % 256 == 0, data_ok, volume[offset + 23]))
        offset = (offset + size + 7) // 8 * 8
    return files
