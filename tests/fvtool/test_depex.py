"""PEI dependency expressions: the opcodes and GUID bytes stored for each text form, and refusals."""

import unittest

import support  # noqa: F401  (puts fvlib on the path)
from fvlib.depex import decode_depex, depex_problem, encode_depex
from fvlib.layouts import FvError

PPI = "C153205A-E898-4C24-8689-A4B4BCC5C8A2"
PPI_BYTES = bytes.fromhex("5A2053C198E8244C8689A4B4BCC5C8A2")
OTHER = "7408D748-FC8C-4EE6-9288-C4BEC092A410"
OTHER_BYTES = bytes.fromhex("48D708748CFCE64E9288C4BEC092A410")

PUSH, AND, OR, NOT, TRUE, FALSE, END = 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08


class Encode(unittest.TestCase):
    def test_stored_bytes(self):
        cases = [
            ("TRUE", bytes([TRUE, END])),
            ("false end", bytes([FALSE, END])),
            (f"PUSH {PPI}", bytes([PUSH]) + PPI_BYTES + bytes([END])),
            (f"PUSH {PPI} PUSH {OTHER} AND", bytes([PUSH]) + PPI_BYTES + bytes([PUSH]) + OTHER_BYTES + bytes([AND, END])),
            (f"PUSH {PPI} NOT TRUE OR", bytes([PUSH]) + PPI_BYTES + bytes([NOT, TRUE, OR, END])),
        ]
        for text, stored in cases:
            with self.subTest(text):
                self.assertEqual(encode_depex(text), stored)
                self.assertEqual(decode_depex(stored), " ".join(text.upper().replace(" END", "").split()) + " END")

    def test_refused_expressions(self):
        cases = [
            ("", "empty"),
            ("BEFORE", "unknown opcode 'BEFORE' at token 1"),
            ("TRUE AND", "AND at token 2 has too few operands"),
            ("NOT", "NOT at token 1 has too few operands"),
            ("PUSH", "PUSH at the end has no GUID"),
            ("PUSH C153205A", "not a GUID"),
            ("TRUE TRUE", "leaves 2 values"),
        ]
        for text, message in cases:
            with self.subTest(text), self.assertRaisesRegex(FvError, message):
                encode_depex(text)

    def test_problems_a_pei_foundation_refuses(self):
        cases = [
            (bytes([PUSH]) + PPI_BYTES + bytes([NOT, END]), None),
            (bytes([0x09, END]), "unknown opcode 0x09 at byte 0"),     # SOR: DXE only
            (bytes([TRUE, 0x00, END]), "unknown opcode 0x00 at byte 1"),  # BEFORE
            (bytes([TRUE, AND, END]), "AND at byte 1 has too few operands"),
            (bytes([TRUE, TRUE, END]), "END at byte 2 leaves 2 values instead of one"),
            (bytes([END]), "END at byte 0 leaves 0 values instead of one"),
            (bytes([TRUE, END, END]), "1 byte after END"),
            (bytes([PUSH]) + PPI_BYTES[:5], "PUSH at byte 0 has no whole GUID"),
            (bytes([TRUE]), "no END"),
        ]
        for stored, problem in cases:
            with self.subTest(stored.hex()):
                self.assertEqual(depex_problem(stored), problem)

    def test_decoding_stops_at_what_is_not_an_opcode(self):
        self.assertEqual(decode_depex(bytes([TRUE, 0x09, END])), "TRUE <unknown opcode 0x09 at byte 1>")
        self.assertEqual(decode_depex(bytes([PUSH]) + PPI_BYTES[:5]), "PUSH <truncated GUID>")


if __name__ == "__main__":
    unittest.main()
