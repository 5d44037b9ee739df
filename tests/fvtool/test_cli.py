"""fvtool's commands end to end: te, ffs, fv and list, their outputs, errors and exit status."""

import contextlib
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import support
import fvtool
import test_rules
from fvlib.ffs import encode_file, make_file
from fvlib.layouts import guid_bytes

MODULE_GUID = "17952DA3-C1AA-46B4-BAFC-10B8F7B192B2"
CORE_GUID = "52C05B14-0B98-496C-BC3B-04B50211D680"
PPI = "C153205A-E898-4C24-8689-A4B4BCC5C8A2"


class Commands(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(dir=support.WORK)
        self.pe = self.path("module.efi")
        with open(self.pe, "wb") as handle:
            handle.write(support.linked_pe())

    def path(self, name):
        return os.path.join(self.work, name)

    def run_tool(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = fvtool.main([str(a) for a in argv])
            except SystemExit as exit:
                status = exit.code
        return status, out.getvalue(), err.getvalue()

    def read(self, name):
        with open(self.path(name), "rb") as handle:
            return handle.read()

    def build_volume(self, *extra):
        self.assertEqual(self.run_tool("ffs", "--type", "peim", "--guid", MODULE_GUID, "--name", "CacheControlPei",
                                       "--depex", "TRUE", "--pe", self.pe, "-o", self.path("module.ffs"))[0], 0)
        self.assertEqual(self.run_tool("ffs", "--type", "pei-core", "--guid", CORE_GUID, "--pe", self.pe,
                                       "-o", self.path("core.ffs"))[0], 0)
        with open(self.path("sec.bin"), "wb") as handle:
            handle.write(b"\xeb\xfe" + b"\xf4" * 14)
        return self.run_tool("fv", "--base", "0xFFFF0000", "--size", "64K", "-o", self.path("volume.fd"),
                             self.path("core.ffs"), self.path("module.ffs"), "--sec", self.path("sec.bin"), *extra)

    def test_ffs_from_pe_equals_ffs_from_its_te_image(self):
        self.assertEqual(self.run_tool("te", "--pe", self.pe, "-o", self.path("module.te"))[0], 0)
        for source, name in (("--pe", self.pe), ("--te", self.path("module.te"))):
            self.run_tool("ffs", "--type", "peim", "--guid", MODULE_GUID, "--depex", f"PUSH {PPI}", source, name,
                          "-o", self.path(f"from{source}.ffs"))
        self.assertEqual(self.read("from--pe.ffs"), self.read("from--te.ffs"))

    def test_volume_listing_shows_files_sections_and_addresses(self):
        status, out, _ = self.build_volume()
        self.assertEqual(status, 0, out)
        status, listing, _ = self.run_tool("list", self.path("volume.fd"))
        self.assertEqual(status, 0, listing)
        for expected in [r"volume 0xffff0000\.\.0xffffffff .* file system FFS2",
                         r"header 72 bytes, checksum ok",
                         rf"file 0xffff0048 {CORE_GUID} pei-core, \d+ bytes",
                         rf"file 0x[0-9a-f]+ {MODULE_GUID} peim \"CacheControlPei\"",
                         r"pei-depex, 6 bytes: TRUE END",
                         r"te, \d+ bytes: IA-32 TE, image base 0x[0-9a-f]+, entry .*executes in place",
                         r"file 0xffffffd0 1BA0062E-C779-4582-8566-336AE8F78F09 security-core"]:
            self.assertRegex(listing, expected)
        self.assertEqual(self.run_tool("--list", self.path("volume.fd"))[1], listing)

    def test_signature_bytes_inside_a_volume_are_no_second_volume(self):
        with open(self.path("sec.bin"), "wb") as handle:
            handle.write(b"\xf4" * 40 + b"_FVH" + b"\xf4" * 20)   # code that compares with the signature
        self.run_tool("fv", "--base", "0xFFFFF000", "--size", "4K", "-o", self.path("volume.fd"),
                      "--sec", self.path("sec.bin"))
        status, listing, _ = self.run_tool("list", self.path("volume.fd"))
        self.assertEqual((status, listing.count("volume 0x")), (0, 1), listing)
        volume = bytearray(self.read("volume.fd"))
        volume[40] ^= 0xFF          # the real signature gone, only the code's bytes are left
        with open(self.path("unsigned.fd"), "wb") as handle:
            handle.write(volume)
        status, listing, err = self.run_tool("list", self.path("unsigned.fd"))
        self.assertEqual((status, listing), (2, ""))
        self.assertIn("no firmware volume, and not an FFS file", err)

    def test_listing_reports_problems_with_status_1(self):
        self.build_volume()
        volume = bytearray(self.read("volume.fd"))
        volume[0x100] ^= 0xFF       # inside the PEI core's TE image
        volume[0x48 + 24] = 0xFF    # the size of the module's first section
        with open(self.path("broken.fd"), "wb") as handle:
            handle.write(volume)
        cases = [(["broken.fd"], f"file {CORE_GUID}: data checksum is wrong"),
                 (["broken.fd"], "section at file offset 0x18 has size"),
                 (["volume.fd", "--base", "0xFFFE0000"], "TE image is not rebased for its address 0xfffe")]
        for arguments, message in cases:
            with self.subTest(message):
                status, listing, _ = self.run_tool("list", self.path(arguments[0]), *arguments[1:])
                self.assertEqual(status, 1)
                self.assertIn(message, listing)

    def test_listing_reports_a_dependency_expression_the_foundation_refuses(self):
        self.run_tool("te", "--pe", self.pe, "-o", self.path("module.te"))
        sor_true_end = bytes([0x09, 0x06, 0x08])    # SOR belongs to DXE: no PEI Foundation runs this
        with open(self.path("sor.ffs"), "wb") as handle:
            handle.write(encode_file(make_file(0x06, guid_bytes(MODULE_GUID), "te", self.read("module.te"),
                                               "CacheControlPei", sor_true_end)))
        self.assertEqual(self.run_tool("fv", "--base", "0xFFFF0000", "--size", "64K", "-o", self.path("sor.fd"),
                                       self.path("sor.ffs"))[0], 0)
        for image in ("sor.fd", "sor.ffs"):
            with self.subTest(image):
                status, listing, _ = self.run_tool("list", self.path(image))
                self.assertEqual(status, 1, listing)
                self.assertIn(f"file {MODULE_GUID}: dependency expression: unknown opcode 0x09 at byte 0", listing)

    def test_without_pefile_only_reading_pe32_images_fails_and_says_why(self):
        self.build_volume()
        without_pefile = ("import runpy, sys; sys.modules['pefile'] = None; sys.argv = sys.argv[1:]; "
                          "runpy.run_path(sys.argv[0], run_name='__main__')")
        tool = os.path.join(support.SOURCE, "tools", "fvtool", "fvtool.py")
        cases = [(["list", self.path("volume.fd")], 0, ""),
                 (["ffs", "--type", "peim", "--guid", MODULE_GUID, "--pe", self.pe, "-o", self.path("out")], 2,
                  "reading a PE32 image needs python3-pefile")]
        for arguments, status, message in cases:
            with self.subTest(arguments[0]):
                run = subprocess.run([sys.executable, "-B", "-c", without_pefile, tool] + arguments,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(message, run.stderr)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_errors_name_the_fault_and_leave_no_output(self):
        cases = [
            (["te", "--pe", "missing.efi", "-o", "out"], "cannot read missing.efi"),
            (["ffs", "--type", "peim", "--guid", "nonsense", "--pe", self.pe, "-o", "out"], "not a GUID: 'nonsense'"),
            (["ffs", "--type", "peim", "--guid", MODULE_GUID, "--depex", "TRUE OR", "--pe", self.pe, "-o", "out"],
             "OR at token 2 has too few operands"),
            (["fv", "--base", "0xFFFF0000", "--size", "4K", "-o", "out", self.pe], "does not fit"),
            (["fv", "--base", "0xFFFF0000", "--size", "64K", "-o", "out", "--sec-guid", CORE_GUID],
             "give --sec too"),
            (["ffs", "--type", "sec", "--guid", MODULE_GUID, "--pe", self.pe, "-o", "out"], "invalid choice"),
            (["fv", "--base=-4K", "--size", "4K", "-o", "out"], "argument --base: negative: '-4K'"),
            (["te", "--pe", self.pe, "-o", self.path("missing/out.te")], f"cannot write {self.path('missing/out.te')}"),
            (["list", self.pe], "no firmware volume, and not an FFS file"),
        ]
        for arguments, message in cases:
            with self.subTest(message):
                status, _, err = self.run_tool(*[self.path(a) if a == "out" else a for a in arguments])
                self.assertEqual(status, 2)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_malformed_images_are_errors_naming_the_file(self):
        """No traceback, whatever the PE32, TE or FFS input: exit 2 and what is wrong where."""
        pe = bytearray(support.linked_pe())
        optional = int.from_bytes(pe[0x3C:0x40], "little") + 24
        entry_outside = bytearray(pe)
        entry_outside[optional + 16:optional + 20] = (0x7FFF0000).to_bytes(4, "little")
        te = bytearray(fvtool.te_image(pe_path=self.pe))
        relocations_rva, = struct.unpack_from("<I", te, 24)
        te[relocations_rva - struct.unpack_from("<H", te, 6)[0] + 40 + 4] |= 1   # an odd block size
        inputs = {"entry.efi": entry_outside, "short.efi": pe[:0x90], "odd.te": te,
                  "large.ffs": test_rules.ffs_file(0x01, b"payload!", extended_size=True)}
        for name, data in inputs.items():
            with open(self.path(name), "wb") as handle:
                handle.write(data)
        self.assertEqual(self.run_tool("ffs", "--type", "peim", "--guid", MODULE_GUID, "--te", self.path("odd.te"),
                                       "-o", self.path("odd.ffs"))[0], 0)
        cases = {
            "pefile's warning on an entry point outside the sections":
                (["te", "--pe", "entry.efi", "-o", "out"], "entry.efi: malformed PE32 image: pefile warns: AddressOfEntryPoint"),
            "a truncated PE32 image": (["te", "--pe", "short.efi", "-o", "out"], "short.efi: "),
            "a TE image's relocation block of an odd size, when laid out":
                (["fv", "--base", "0xFFFF0000", "--size", "64K", "-o", "out", "odd.ffs"], "base relocation block at RVA"),
            "a large FFS file given to fv": (["fv", "--base", "0xFFFF0000", "--size", "64K", "-o", "out", "large.ffs"],
                                            "large.ffs: a large file (FFS_ATTRIB_LARGE_FILE), which fv does not lay out"),
        }
        for name, (arguments, message) in cases.items():
            with self.subTest(name):
                status, _, err = self.run_tool(*[self.path(a) if a in inputs or a in ("out", "odd.ffs") else a
                                                 for a in arguments])
                self.assertEqual(status, 2, err)
                self.assertIn("fvtool: error: ", err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_volume_too_small_for_its_files(self):
        self.build_volume()
        status, _, err = self.run_tool("fv", "--base", "0xFFFFFF00", "--size", "0x100", "--block-size", "0x100",
                                       "-o", self.path("small.fd"), self.path("module.ffs"), "--sec", self.path("sec.bin"))
        self.assertEqual(status, 2)
        self.assertRegex(err, r"fvtool: error: file 17952DA3.* does not fit: the volume is 0x100 bytes, \d+ too few")
        self.assertFalse(os.path.exists(self.path("small.fd")))


if __name__ == "__main__":
    unittest.main()
