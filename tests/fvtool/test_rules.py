"""fvtool's listing applies the rules our PEI Foundation applies: volumes it reads (an extended
header, erase polarity 0, large files, alignments above 64 KiB) list without a problem; files it
would not run (a dependency expression deeper than its stack, a PEIM with a PE32 image instead of
TE, a large file that runs past the volume) and headers it refuses are problems. Names cannot
forge listing lines. tests/fvtool/check_verdicts.py compares the two over the fuzz corpus."""

import contextlib
import io
import os
import tempfile
import unittest

import support
import fvtool
from fvlib.depex import depex_problem, encode_depex
from fvlib.ffs import join_sections, user_interface
from fvlib.layouts import (EFI_FVB2_ERASE_POLARITY, FFS_FILE_HEADER, FvError, checksum8, guid_bytes,
                           sum16, u24)
from fvlib.volume import volume_header

NAME = "9A3E0C11-2B4D-4E6F-8A1B-2C3D4E5F6071"
FFS3 = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"
SIZE = 0x2000


def ffs_file(file_type, body, attributes=0, erased=0xFF, extended_size=None):
    """A file with both checksums right (the fixed data checksum) and the state of a valid file
    under the volume's erase polarity; with EXTENDED_SIZE, the large-file header."""
    large = extended_size is not None
    size = (32 if large else 24) + len(body)
    header = bytearray(FFS_FILE_HEADER.pack(guid_bytes(NAME), 0, 0, file_type, attributes | (1 if large else 0),
                                            u24(0 if large else size), 0))
    if large:
        header += (size if extended_size is True else extended_size).to_bytes(8, "little")
    header[16] = checksum8(header)
    header[17] = 0xAA
    header[23] = 0x07 ^ erased
    return bytes(header) + body


def volume(files, erased=0xFF, ext_header_size=None, file_system=None):
    """A SIZE-byte volume: the header (an extended one right after it if EXT_HEADER_SIZE), then FILES."""
    header = bytearray(volume_header(SIZE, 0x1000, 8))
    if file_system:
        header[16:32] = guid_bytes(file_system)
    if not erased:
        header[44:48] = (int.from_bytes(header[44:48], "little") & ~EFI_FVB2_ERASE_POLARITY).to_bytes(4, "little")
    body = bytearray([erased]) * SIZE
    offset = len(header)
    if ext_header_size is not None:
        header[52:54] = offset.to_bytes(2, "little")
        body[offset:offset + 20] = bytes(16) + ext_header_size.to_bytes(4, "little")
        offset = (offset + ext_header_size + 7) // 8 * 8
    header[50:52] = b"\0\0"
    header[50:52] = ((-sum16(header)) & 0xFFFF).to_bytes(2, "little")
    body[:len(header)] = header
    for data in files:
        body[offset:offset + len(data)] = data
        offset = (offset + len(data) + 7) // 8 * 8
    return bytes(body)


def sectioned(*sections):
    return join_sections(list(sections))


class Listing(unittest.TestCase):
    def list_image(self, image):
        path = os.path.join(tempfile.mkdtemp(dir=support.WORK), "image.fd")
        with open(path, "wb") as handle:
            handle.write(image)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = fvtool.main(["list", path, "--base", "0xFFF00000"])
        return status, out.getvalue()

    def test_volumes_the_foundation_reads_list_without_a_problem(self):
        raw = ffs_file(0x01, b"payload!")
        cases = {
            "files after an extended header": volume([raw], ext_header_size=20),
            "erase polarity 0": volume([ffs_file(0x01, b"payload!", erased=0x00)], erased=0x00),
            "a large file in FFS3": volume([ffs_file(0x01, b"payload!", extended_size=True)], file_system=FFS3),
            "data aligned above 64 KiB (DATA_ALIGNMENT_2)": volume([ffs_file(0x01, b"payload!", attributes=0x02)]),
        }
        for name, image in cases.items():
            with self.subTest(name):
                status, listing = self.list_image(image)
                self.assertEqual(status, 0, listing)
                self.assertIn(f"{NAME} raw", listing)

    def test_what_the_foundation_refuses_is_a_problem(self):
        deep = "TRUE " * 33 + "AND " * 32
        pe32 = support.linked_pe()
        cases = {
            "a large file that runs past the volume":
                (volume([ffs_file(0x01, b"x" * 8, extended_size=SIZE)]), "does not fit"),
            "an extended header longer than the volume":
                (volume([], ext_header_size=SIZE), "refuses this volume: the extended header at 0x48 has size"),
            "an unknown file system":
                (volume([], file_system=NAME), f"refuses this volume: file system {NAME} is neither FFS2 nor FFS3"),
            "a dependency expression deeper than the Foundation's stack":
                (volume([ffs_file(0x06, sectioned((0x1B, bytes([0x06] * 33 + [0x03] * 32 + [0x08]))))]),
                 "more than the PEI Foundation's 32 values"),
            "a PEIM with a PE32 image and no TE image":
                (volume([ffs_file(0x06, sectioned((0x1B, encode_depex("TRUE")), (0x10, pe32)))]),
                 "no TE image for the PEI Foundation to enter (it has a PE32 section, which is not run in place)"),
        }
        for name, (image, message) in cases.items():
            with self.subTest(name):
                status, listing = self.list_image(image)
                self.assertEqual(status, 1, listing)
                self.assertIn(message, listing)
        with self.assertRaisesRegex(FvError, "more than the PEI Foundation's 32"):
            encode_depex(deep)
        self.assertIsNone(depex_problem(encode_depex("TRUE " * 32 + "AND " * 31)))

    def test_a_user_interface_name_cannot_forge_a_line(self):
        forged = 'x"\n  file 0xfff00000 00000000-0000-0000-0000-000000000000 peim "Forged\\'
        image = volume([ffs_file(0x02, sectioned((0x19, b"raw"), (0x15, user_interface(forged))))])
        status, listing = self.list_image(image)
        self.assertEqual(status, 0, listing)
        self.assertNotIn("\n  file 0xfff00000", listing)
        self.assertIn('freeform "x\\"\\x0a  file 0xfff00000 00000000-0000-0000-0000-000000000000 peim \\"Forged\\\\"', listing)


if __name__ == "__main__":
    unittest.main()
