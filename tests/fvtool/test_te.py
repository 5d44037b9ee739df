"""TE images: the header and body made from a PE32 image, and rebasing, judged by the linker."""

import struct
import unittest

import support
from fvlib.layouts import FvError
from fvlib.te import parse_te, rebase_te, te_from_pe


class TeFromPe(unittest.TestCase):
    def test_header_and_body_follow_the_pe32_image(self):
        pe = support.linked_pe()
        _, entry, base_of_code, image_base, relocations, sections = support.pe_headers(pe)
        self.assertEqual(len(sections), 2, "the fixture links to .text and .reloc")
        te = te_from_pe(pe)
        signature, machine, count, subsystem, stripped = struct.unpack_from("<HHBBH", te)
        self.assertEqual((signature, machine, count, subsystem), (0x5A56, 0x14C, 1, 11))
        start = sections[0][2]
        end = max(raw_offset + raw_size for _, raw_size, raw_offset in sections)
        self.assertEqual(stripped, start - 40, "one section header right before the sections' bytes")
        self.assertEqual(struct.unpack_from("<IIQII", te, 8), (entry, base_of_code, image_base) + relocations)
        name, virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", te, 40)
        characteristics, = struct.unpack_from("<I", te, 76)
        self.assertEqual((name, rva, raw_offset, raw_size), (b".text\0\0\0", start, start, end - start))
        self.assertEqual(virtual_size, end - start, "the one section spans the code and the relocations")
        self.assertEqual(characteristics & 0x62000020, 0x60000020, "code, executable, readable, not discardable")
        self.assertEqual(te[80:], pe[start:end], "the sections' bytes follow unchanged")

    def test_rva_lies_at_image_base_plus_rva(self):
        pe = support.linked_pe()
        te = te_from_pe(pe)
        image = parse_te(te)
        for section in image.sections:
            self.assertEqual(te[image.offset_of(section.virtual_address):][:section.raw_size],
                             pe[section.virtual_address:][:section.raw_size], section.name)

    def test_image_that_cannot_execute_in_place_is_refused(self):
        with self.assertRaisesRegex(FvError, "section alignment equal to file alignment"):
            te_from_pe(support.linked_pe(section_alignment=0x1000, file_alignment=0x200), "spread.efi")

    def test_not_a_pe32_image(self):
        with self.assertRaisesRegex(FvError, "thing.bin: not a PE32 image"):
            te_from_pe(b"MZ" + bytes(100), "thing.bin")


class Rebase(unittest.TestCase):
    """Rebasing for an address must give the bytes the linker gives when linking for it."""

    LINKED_BASES = [0x10000, 0xFFF80000, 0x00400000 - 0x20000, 0xFFFFE000]

    def test_rebased_image_equals_the_image_linked_there(self):
        te = te_from_pe(support.linked_pe())
        for base in self.LINKED_BASES:
            with self.subTest(base=hex(base)):
                linked = te_from_pe(support.linked_pe(base))
                header = base + support.te_stripped_size(linked) - support.TE_HEADER_SIZE
                self.assertEqual(rebase_te(te, header), linked)

    def test_header_address_sets_image_base_at_any_byte(self):
        te = te_from_pe(support.linked_pe())
        stripped = support.te_stripped_size(te)
        for header in (0xFFFF0064, 0xFFFF0065, 0x1000):
            with self.subTest(header=hex(header)):
                image = parse_te(rebase_te(te, header))
                self.assertEqual(image.image_base, header - stripped + support.TE_HEADER_SIZE)

                def word_at(address):
                    return struct.unpack_from("<I", image.data, image.offset_of(address - image.image_base))[0]
                # entry: movl $table, %eax; table[0] holds entry's address: both must point where they lie.
                entry = image.image_base + image.entry_point
                table = word_at(entry + 1)
                self.assertEqual(word_at(table), entry)

    def test_corrupt_relocations_are_refused(self):
        te = bytearray(te_from_pe(support.linked_pe()))
        image = parse_te(bytes(te))
        block = image.offset_of(image.relocations[0])
        cases = {
            "not supported": lambda t: struct.pack_into("<H", t, block + 8, (1 << 12) | 4),   # HIGH
            "bad size": lambda t: struct.pack_into("<I", t, block + 4, 4),
            "points outside": lambda t: struct.pack_into("<I", t, block, 0x100000),
        }
        for message, corrupt in cases.items():
            with self.subTest(message):
                broken = bytearray(te)
                corrupt(broken)
                with self.assertRaisesRegex(FvError, message):
                    rebase_te(bytes(broken), 0x1000)

    def test_unreadable_te_images(self):
        te = te_from_pe(support.linked_pe())
        cases = {"shorter than a TE header": te[:20], "no TE signature": b"MZ" + te[2:],
                 "section headers do not fit": te[:60], "lies outside the image": te[:-8]}
        for message, data in cases.items():
            with self.subTest(message), self.assertRaisesRegex(FvError, message):
                parse_te(data)


if __name__ == "__main__":
    unittest.main()
