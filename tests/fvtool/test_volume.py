"""Firmware volumes: the header and block map, the chain of files with pad files for alignment,
TE images rebased where they land, the Volume Top File at the very end, and refusals."""

import struct
import unittest

import support
from fvlib.depex import encode_depex
from fvlib.ffs import make_file, parse_file, encode_file
from fvlib.layouts import FvError, guid_bytes
from fvlib.te import te_from_pe
from fvlib.volume import build_volume

FFS2 = guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
VTF = guid_bytes("1BA0062E-C779-4582-8566-336AE8F78F09")
BASE, SIZE = 0xFFFF0000, 0x10000
PEIM, FREEFORM, SECURITY_CORE, PAD = 0x06, 0x02, 0x03, 0xF0


def name(number):
    return guid_bytes(f"{number:08X}-0000-4000-8000-000000000000")


def freeform(number, length, alignment=1):
    return make_file(FREEFORM, name(number), "raw", bytes([number & 0xFF]) * length, alignment=alignment)


def module(number=1, alignment=1):
    return make_file(PEIM, name(number), "te", te_from_pe(support.linked_pe()), "Module",
                     encode_depex("TRUE"), alignment)


class Header(unittest.TestCase):
    def test_header_fields_checksum_and_block_map(self):
        volume = build_volume([], BASE, SIZE, block_size=0x1000)
        zero, file_system, length, signature, attributes, header_length, _, ext, _, revision = \
            struct.unpack_from("<16s16sQIIHHHBB", volume)
        self.assertEqual((zero, file_system, length, signature), (bytes(16), FFS2, SIZE, 0x4856465F))
        self.assertEqual((header_length, ext, revision), (72, 0, 2))
        self.assertTrue(attributes & 0x800, "erase polarity 1")
        self.assertTrue(attributes & 0x400, "memory-mapped")
        self.assertEqual(1 << ((attributes >> 16) & 0x1F), 8, "alignment of the volume: the files' 8 bytes")
        self.assertEqual(sum(struct.unpack("<36H", volume[:72])) % 0x10000, 0)
        self.assertEqual(struct.unpack_from("<4I", volume, 56), (16, 0x1000, 0, 0))
        self.assertEqual(volume[72:], b"\xff" * (SIZE - 72), "nothing else is written")

    def test_geometry_refused(self):
        cases = [
            ("whole number of 0x1000-byte blocks", dict(base=BASE, size=0x10800)),
            ("goes past 4 GiB", dict(base=0xFFFF8000, size=SIZE)),
            ("with SEC must end at 4 GiB", dict(base=0xFFFE0000, size=SIZE, sec=b"\xf4")),
        ]
        for message, geometry in cases:
            with self.subTest(message), self.assertRaisesRegex(FvError, message):
                build_volume([], **geometry)


class Files(unittest.TestCase):
    def test_files_follow_each_other_eight_byte_aligned(self):
        files = [freeform(n, length) for n, length in enumerate([1, 7, 8, 13, 100], start=1)]
        volume = build_volume(files, BASE, SIZE)
        walked = support.walk_volume(volume)
        self.assertEqual([w[2] for w in walked], [f.name for f in files])
        offsets = [w[0] for w in walked]
        self.assertEqual(offsets[0], 72)
        for (offset, _, _, size, *_), following in zip(walked, offsets[1:]):
            self.assertEqual(following, (offset + size + 7) // 8 * 8)
        self.assertTrue(all(w[4] and w[5] and w[6] == 0xF8 for w in walked), "checksums and state")

    def test_aligned_data_with_a_pad_file_before_it(self):
        # Every length of the file before moves the gap: none, too small for a pad file, or a pad file.
        for before in range(0, 48):
            with self.subTest(before=before):
                volume = build_volume([freeform(1, before), freeform(2, 3, alignment=128)], BASE, SIZE)
                walked = support.walk_volume(volume)
                aligned = [w for w in walked if w[2] == name(2)][0]
                self.assertEqual((aligned[0] + 24) % 128, 0, "the file's data is aligned")
                end_of_first = (walked[0][0] + walked[0][3] + 7) // 8 * 8
                between = [w for w in walked if end_of_first <= w[0] < aligned[0]]
                self.assertTrue(all(w[1] == PAD and w[4] and w[5] for w in between))
                self.assertEqual(sum(w[3] for w in between), aligned[0] - end_of_first, "no gap left")
                self.assertEqual((struct.unpack_from("<I", volume, 44)[0] >> 16) & 0x1F, 7, "volume aligned 128")

    def test_te_images_rebased_where_they_land_with_checksums_redone(self):
        files = [freeform(1, 5), module(2), module(3, alignment=4096)]
        volume = build_volume(files, BASE, SIZE)
        for offset, file_type, _, size, header_ok, data_ok, _ in support.walk_volume(volume):
            if file_type != PEIM:
                continue
            self.assertTrue(header_ok and data_ok)
            te_section = [s for s in parse_file(volume, offset).sections if s.type == 0x12][0]
            te_address = BASE + offset + te_section.offset + 4
            te = te_section.data
            self.assertEqual(support.te_image_base(te) + support.te_stripped_size(te) - 40, te_address)

    def test_duplicates_and_files_that_do_not_fit(self):
        cases = [
            ("two files are named", [freeform(1, 1), freeform(1, 2)], {}),
            ("two files are named", [freeform(1, 1)], {"sec": b"\xf4", "sec_guid": "{00000001-0000-4000-8000-000000000000}"}),
            ("is the Volume Top File", [make_file(FREEFORM, VTF, "raw", b"x")], {}),
            ("does not fit: .* too few", [freeform(1, SIZE)], {}),
            ("needs 36 bytes after the last file, but 32 are left: 4 bytes too many",
             [freeform(1, SIZE - 72 - 28 - 32)], {"sec": bytes(8)}),
            ("not aligned to 4096 bytes", [freeform(1, 1, alignment=4096)], {"base": 0xFFFF0800, "size": 0xF800,
                                                                              "block_size": 0x800}),
        ]
        for message, files, options in cases:
            with self.subTest(message), self.assertRaisesRegex(FvError, message):
                build_volume(files, **{"base": BASE, "size": SIZE, **options})


class VolumeTopFile(unittest.TestCase):
    def test_sec_ends_at_the_last_byte_and_the_chain_reaches_it(self):
        # SEC lengths and the room left before it vary the VTF's padding and the gap before it:
        # up to 23 bytes go into the padding, more into a pad file.
        for sec_length in (1, 7, 16, 29):
            for before in (7, 15, 23, 47):
                with self.subTest(sec_length=sec_length, before=before):
                    sec = bytes(range(1, sec_length + 1))
                    first = freeform(1, SIZE - 72 - 28 - (28 + sec_length) - before)
                    volume = build_volume([first], BASE, SIZE, sec=sec)
                    self.assertEqual(volume[-sec_length:], sec, "SEC's bytes at the addresses they were linked for")
                    walked = support.walk_volume(volume)
                    top = walked[-1]
                    self.assertEqual((top[1], top[2], top[0] + top[3]), (SECURITY_CORE, VTF, SIZE))
                    self.assertEqual(top[0] % 8, 0)
                    self.assertTrue(all(w[4] and w[5] and w[6] == 0xF8 for w in walked))
                    self.assertTrue(all(w[1] == PAD for w in walked[1:-1]), "only pad files in between")
                    sections = parse_file(volume, top[0]).sections
                    self.assertEqual([s.type for s in sections], [0x19])
                    self.assertTrue(sections[0].data.endswith(sec))

    def test_another_name_for_the_sec_file(self):
        volume = build_volume([], BASE, SIZE, sec=b"\xf4", sec_guid="11111111-2222-3333-4444-555555555555")
        self.assertEqual(support.walk_volume(volume)[-1][2], guid_bytes("11111111-2222-3333-4444-555555555555"))

    def test_input_file_is_kept_byte_for_byte_without_te(self):
        first = freeform(1, 10)
        volume = build_volume([first], BASE, SIZE)
        self.assertEqual(volume[72:72 + first.size], encode_file(first))


if __name__ == "__main__":
    unittest.main()
