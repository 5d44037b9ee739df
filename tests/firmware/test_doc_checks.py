#!/usr/bin/python3
"""Tests of the checks that read the firmware and the docs: check-cache-flush.py on small linked
images whose flush and CR0 writes are placed on purpose, and figures.py's markers on small docs.

  usage: test_doc_checks.py   (python3 -m unittest; the scripts are found from this file)"""
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts"


def load(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), SCRIPTS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


figures = load("figures")

# A tiny image: the entry point `entry`, and the helpers it calls. `table` is a constant whose
# bytes read as INVD, which must not count: it is not code.
HELPERS = {"flush": "wbinvd", "write_cr0": "mov %eax,%cr0", "read_cr0": "mov %cr0,%eax"}


def image(work, entry_body):
    functions = {"entry": entry_body.strip()}
    functions.update((name, body) for name, body in HELPERS.items() if name in entry_body)
    source = ".text\n.globl entry\n"
    for name, body in functions.items():
        source += f".type {name},@function\n{name}:\n" + textwrap.indent(body, "  ") + "\n  ret\n"
    source += ".section .rodata\ntable: .byte 0x0f,0x08,0x0f,0x08\n"
    (work / "image.S").write_text(source)
    subprocess.run(["as", "--32", "-o", work / "image.o", work / "image.S"], check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-e", "entry", "-o", work / "image.elf", work / "image.o"], check=True)
    return work / "image.elf"


class CacheFlushCheckTest(unittest.TestCase):
    CASES = [
        # (name, the entry point's body, passes, what the failure names)
        ("flush then CR0, inline", "mov %cr0,%eax\nwbinvd\nmov %eax,%cr0", True, None),
        ("flush then CR0, through callees", "call flush\ncall write_cr0", True, None),
        ("CR0 then flush, through a tail call", "call flush\njmp write_cr0", True, None),
        ("CR0 before the flush", "mov %cr0,%eax\nmov %eax,%cr0\nwbinvd", False, "entry at"),
        ("a callee's CR0 before the flush", "call write_cr0\ncall flush", False, "write_cr0 at"),
        ("INVD in place of WBINVD", "invd\nmov %eax,%cr0", False, "INVD in entry"),
        ("INVD beside WBINVD", "wbinvd\ninvd\nmov %eax,%cr0", False, "INVD in entry"),
        ("no CR0 write at all", "call flush\ncall read_cr0", False, "no write to CR0"),
    ]

    def test_cases(self):
        for name, body, passes, named in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                elf = image(pathlib.Path(work), body)
                result = subprocess.run([sys.executable, SCRIPTS / "check-cache-flush.py", elf, elf],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                if named:
                    self.assertIn(named, result.stdout)
                self.assertNotIn("INVD in table", result.stdout)


class FigureMarkerTest(unittest.TestCase):
    MEASURED = {"module.text": 1624, "module.rodata": 240, "module.stack.deepest_function": "SetMemoryCacheType",
                "sec.text_address": 0xFFFFE000, "volume.listing": ["line one", "line two"]}

    def markers(self, text):
        lines = text.split("\n")
        found, errors = figures.find_markers("doc.md", lines)
        return found, errors

    def test_stale_figures_are_named_with_file_line_stated_and_measured(self):
        cases = [
            ("text <!-- figure:module.text -->1,600, rodata", "doc.md:1: module.text states 1,600, measured 1,624"),
            ("| <!-- figure:module.rodata -->241 |", "doc.md:1: module.rodata states 241, measured 240"),
            ("at <!-- figure:sec.text_address -->0xFFFFE004.", "states 0xFFFFE004, measured 0xFFFFE000"),
            ("from <!-- figure:module.stack.deepest_function -->`ResetMemoryCacheTypes`",
             "states `ResetMemoryCacheTypes`, measured `SetMemoryCacheType`"),
        ]
        for text, message in cases:
            with self.subTest(text):
                (marker,), errors = self.markers(text)
                self.assertEqual(errors, [])
                self.assertIn(message, figures.compare(marker, self.MEASURED)[0])

    def test_figures_that_agree(self):
        for text in ("<!-- figure:module.text -->1,624 bytes", "<!-- figure:module.rodata -->240,",
                     "<!-- figure:module.stack.deepest_function -->`SetMemoryCacheType`",
                     "<!-- figure:volume.listing -->\n```\nline one\nline two\n```"):
            with self.subTest(text):
                (marker,), _ = self.markers(text)
                self.assertIsNone(figures.compare(marker, self.MEASURED))

    def test_malformed_markers_are_errors_and_examples_in_code_spans_are_not_markers(self):
        found, errors = self.markers("a <!-- figure:module.text --> 1,624\n<!-- figure:volume.listing -->\ntext\n"
                                     "`<!-- figure:module.text -->1,600` is how a figure is marked")
        self.assertEqual(found, [])
        self.assertEqual(len(errors), 2)
        self.assertIn("doc.md:1: figure module.text: no number", errors[0])
        self.assertIn("doc.md:2: figure volume.listing: a marker alone on its line", errors[1])

    def test_update_rewrites_in_the_stated_style(self):
        text = ("code <!-- figure:module.text -->1,600 and <!-- figure:module.rodata -->2,400 at "
                "<!-- figure:sec.text_address -->0xffffe004\n<!-- figure:volume.listing -->\n```\nold\n```\nend")
        with tempfile.TemporaryDirectory() as work:
            doc = pathlib.Path(work, "doc.md")
            doc.write_text(text)
            docs = {str(doc): text.split("\n")}
            self.assertEqual(figures.update(self.MEASURED, {}, {"firmware"}, docs), 0)
            self.assertEqual(doc.read_text(),
                             "code <!-- figure:module.text -->1,624 and <!-- figure:module.rodata -->240 at "
                             "<!-- figure:sec.text_address -->0xffffe000\n<!-- figure:volume.listing -->\n```\n"
                             "line one\nline two\n```\nend")


if __name__ == "__main__":
    unittest.main()
