#!/usr/bin/python3
"""cachectl --svg: a well-formed SVG whose bands cover the first MiB and the whole address space in
order with the decoded types, with labelled edges and the warnings marked, that rsvg-convert
renders. Usage: check_svg.py CACHECTL"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

CACHECTL = sys.argv[1]
SVG = "{http://www.w3.org/2000/svg}"
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def bands(root):
    """The bands of each panel, as (begin, end, type), split where an address starts again at 0."""
    panels = []
    for rect in root.iter(SVG + "rect"):
        if rect.get("class") != "band":
            continue
        begin, end = int(rect.get("data-begin"), 16), int(rect.get("data-end"), 16)
        if begin == 0:
            panels.append([])
        panels[-1].append((begin, end, rect.get("data-type")))
    return panels


with tempfile.TemporaryDirectory() as scratch:
    # A file name that needs escaping in XML.
    scenario = Path(scratch) / "a&b<c>.json"
    scenario.write_text(json.dumps({"operations": [
        "reset", "set:0:0xA0000:WB", "set:0xC0000:128K:WT", "set:4G:4G:WB", "set:4G:60K:WT", "set:8G:2G:WC",
        "msr:0x20c:0x200000004", "msr:0x20d:0xfc0000800"]}))
    picture = Path(scratch) / "map.svg"
    result = subprocess.run([CACHECTL, "run", str(scenario), "--svg", str(picture)], capture_output=True, text=True)
    check("run", result.returncode == 0, result.stderr)
    root = ET.parse(picture).getroot()  # raises if the document is not well-formed
    check("root", root.tag == SVG + "svg", root.tag)

    low, whole = (bands(root) + [[], []])[:2]
    check("first MiB", low == [(0, 0xA0000, "WB"), (0xA0000, 0xC0000, "UC"), (0xC0000, 0xE0000, "WT"),
                               (0xE0000, 0x100000, "UC")], low)
    check("whole space contiguous", all(a[1] == b[0] for a, b in zip(whole, whole[1:])), whole)
    check("whole space ends at 64 GiB", whole and whole[-1][1] == 1 << 36, whole[-1:])
    check("whole space types", (0x200000000, 0x240000000, "undefined") in whole and
          (0x10000F000, 0x100020000, "UC") in whole, whole)

    texts = {"".join(node.itertext()) for node in root.iter(SVG + "text")}
    check("title escaped", any("a&b<c>.json" in text for text in texts), texts)
    for label in ["0xa0000", "0xc0000", "0x100000", "0x100000000", "0x200000000", "0x1000000000"]:
        check("address label " + label, label in texts)
    check("sizes", {"640 KiB", "68 KiB", "1 GiB"} <= texts, texts)
    marks = {group.get("data-warning") for group in root.iter(SVG + "g") if group.get("class") == "warning-mark"}
    warnings = [text for text in texts if text[:1].isdigit() and ". call " in text]
    check("warnings listed", len(warnings) >= 3, warnings)
    check("warnings with ranges marked", {"1", "2", "3"} <= marks, marks)

    rendered = Path(scratch) / "map.png"
    if shutil.which("rsvg-convert"):
        convert = subprocess.run(["rsvg-convert", str(picture), "-o", str(rendered)], capture_output=True, text=True)
        check("rsvg-convert", convert.returncode == 0 and rendered.read_bytes()[:4] == b"\x89PNG", convert.stderr)
    else:
        check("rsvg-convert", False, "not installed (scripts/install-dependencies.sh installs librsvg2-bin)")

    # A file name that is not UTF-8, with a control character XML forbids: the title shows each as
    # U+FFFD, and the document stays well-formed.
    odd = Path(scratch).joinpath(os.fsdecode(b"odd\xff\x01.json"))
    odd.write_text(json.dumps({"operations": ["reset"]}))
    odd_picture = Path(scratch) / "odd.svg"
    result = subprocess.run([CACHECTL, "run", str(odd), "--svg", str(odd_picture)], capture_output=True)
    check("run of an odd name", result.returncode == 0, result.stderr)
    try:
        titles = ["".join(node.itertext()) for node in ET.parse(odd_picture).getroot().iter(SVG + "text")]
        check("odd name in the title", any("odd\ufffd\ufffd.json" in title for title in titles), titles[:1])
    except ET.ParseError as error:
        check("odd name: well-formed", False, str(error))

    unwritable = subprocess.run([CACHECTL, "run", "--op", "reset", "--svg", str(Path(scratch) / "no/such/dir.svg")],
                                capture_output=True, text=True)
    check("unwritable file", unwritable.returncode == 2 and "cannot write" in unwritable.stderr, unwritable.stderr)

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
