"""FFS files and sections: header, checksums and state for erase polarity 1, section layout,
alignment attributes, and the faults a reader must see."""

import struct
import unittest

import support
from fvlib.depex import encode_depex
from fvlib.ffs import checksum_problems, encode_file, make_file, parse_file
from fvlib.layouts import FvError, guid_bytes
from fvlib.te import te_from_pe

NAME = guid_bytes("17952DA3-C1AA-46B4-BAFC-10B8F7B192B2")
PEIM, PEI_CORE, RAW_FILE = 0x06, 0x04, 0x01
PEI_DEPEX, TE, UI, RAW = 0x1B, 0x12, 0x15, 0x19


def peim(**options):
    te = te_from_pe(support.linked_pe())
    return encode_file(make_file(PEIM, NAME, "te", te, "CacheControlPei", encode_depex("TRUE"), **options)), te


def sections_of(data):
    """(offset, type, content) of each section, read from the layout: 24-bit size, type, 4-aligned."""
    size = int.from_bytes(data[20:23], "little")
    offset, found = 24, []
    while offset < size:
        section_size = int.from_bytes(data[offset:offset + 3], "little")
        found.append((offset, data[offset + 3], data[offset + 4:offset + section_size]))
        offset = (offset + section_size + 3) // 4 * 4
    return found


class FileHeader(unittest.TestCase):
    def test_header_checksums_and_state(self):
        data, _ = peim()
        name, header_sum, data_sum, file_type, attributes, size, state = struct.unpack_from("<16sBBBB3sB", data)
        self.assertEqual((name, file_type, int.from_bytes(size, "little")), (NAME, PEIM, len(data)))
        self.assertEqual(attributes, 0x40, "FFS_ATTRIB_CHECKSUM, no alignment")
        self.assertEqual(state, 0xF8, "construction, header valid and data valid, inverted for erase polarity 1")
        self.assertEqual((sum(data[:17]) + sum(data[18:23])) % 256, 0, "header sums to zero without State and data sum")
        self.assertEqual((sum(data[24:]) + data_sum) % 256, 0)

    def test_fixed_data_checksum(self):
        data, _ = peim(checksum=False)
        self.assertEqual((data[17], data[19] & 0x40), (0xAA, 0))

    def test_sections_in_order_four_byte_aligned(self):
        data, te = peim()
        sections = sections_of(data)
        self.assertEqual([(t, c) for _, t, c in sections],
                         [(PEI_DEPEX, bytes([0x06, 0x08])), (TE, te), (UI, "CacheControlPei\0".encode("utf-16-le"))])
        self.assertTrue(all(offset % 4 == 0 for offset, _, _ in sections))
        self.assertEqual(sections[-1][0] + 4 + len(sections[-1][2]), len(data), "no padding after the last section")

    def test_alignment_attribute(self):
        cases = {1: 0x00, 8: 0x00, 16: 0x08, 128: 0x10, 512: 0x18, 1024: 0x20, 4096: 0x28, 32768: 0x30, 65536: 0x38}
        for alignment, bits in cases.items():
            with self.subTest(alignment=alignment):
                self.assertEqual(peim(alignment=alignment)[0][19] & 0x38, bits)
        for alignment in (3, 256, 1 << 17):
            with self.subTest(alignment=alignment), self.assertRaisesRegex(FvError, "not one of"):
                peim(alignment=alignment)

    def test_raw_file_holds_its_bytes_alone(self):
        data = encode_file(make_file(RAW_FILE, NAME, "raw", b"\x01\x02\x03"))
        self.assertEqual(data[24:], b"\x01\x02\x03")
        self.assertEqual(parse_file(data).sections, [])

    def test_refused_combinations(self):
        cases = [
            ("PEIM file only", lambda: make_file(PEI_CORE, NAME, "te", b"", depex=encode_depex("TRUE"))),
            ("raw file holds its bytes alone", lambda: make_file(RAW_FILE, NAME, "raw", b"", "name")),
            ("large-file header", lambda: encode_file(make_file(RAW_FILE, NAME, "raw", bytes(1 << 24)))),
        ]
        for message, build in cases:
            with self.subTest(message), self.assertRaisesRegex(FvError, message):
                build()


class Faults(unittest.TestCase):
    """What a reader of a volume must notice in a file, and what it must refuse to read."""

    def test_checksum_and_state_problems(self):
        data, _ = peim()
        cases = [
            ("header checksum is wrong", 18, lambda b: b ^ 0x01),             # Type changed
            ("data checksum is wrong", 100, lambda b: (b + 1) & 0xFF),        # a byte of the TE image
            ("not that of a valid file", 23, lambda b: 0xFC),                 # data never marked valid
            ("not that of a valid file", 23, lambda b: 0xE8),                 # deleted
            ("not that of a valid file", 23, lambda b: 0xFF),                 # erased
        ]
        for message, offset, change in cases:
            with self.subTest(message, state=offset == 23):
                broken = bytearray(data)
                broken[offset] = change(broken[offset])
                self.assertRegex("; ".join(checksum_problems(parse_file(bytes(broken)))), message)
        self.assertEqual(checksum_problems(parse_file(data)), [])
        marked_for_update = bytearray(data)
        marked_for_update[23] = 0xF0
        self.assertEqual(checksum_problems(parse_file(bytes(marked_for_update))), [])

    def test_unreadable_files(self):
        data, _ = peim()
        oversized_section = bytearray(data)
        oversized_section[24:27] = (len(data)).to_bytes(3, "little")
        cases = [("truncated file header", data[:20]), ("does not fit", data[:-1]),
                 ("has size", bytes(oversized_section))]
        for message, broken in cases:
            with self.subTest(message), self.assertRaisesRegex(FvError, message):
                parse_file(broken)


if __name__ == "__main__":
    unittest.main()
