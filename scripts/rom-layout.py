#!/usr/bin/env python3
"""Prints the layout of a firmware image part from its link map: its output sections with their
addresses, and the bytes of code and read-only data each component contributes.
    usage: rom-layout.py build/firmware/platform/rom/cachectl_sec.map   (SEC, the Volume Top File)
The volume as a whole: tools/fvtool/fvtool.py list build/firmware/platform/rom/cachectl.rom
"""
import collections
import re
import sys

# Object file or archive member -> component, by the CMake target that compiled it.
COMPONENTS = [
    ("cache_control", "module: cache control"),
    ("module_frame", "module: module frame"),
    ("pei_foundation", "PEI Foundation and SEC Platform Information stand-in"),
    ("scenario_player", "scenario format and boot"),
    ("cachectl_sec", "reset vector, SEC stand-in, report, fw_cfg"),
]


def component(obj):
    for key, name in COMPONENTS:
        if key in obj:
            return name
    return obj


def main(path):
    text = open(path).read()
    text = text[text.index("Linker script and memory map"):]
    lines = text.split("\n")
    outputs = []
    contributions = collections.Counter()
    for i, line in enumerate(lines):
        out = re.match(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", line)
        if out:
            outputs.append((out.group(1), int(out.group(2), 16), int(out.group(3), 16)))
            continue
        entry = re.match(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$", line)
        if not entry:
            alone = re.match(r"^ (\.\S+)$", line)
            nxt = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$", lines[i + 1]) if alone and i + 1 < len(lines) else None
            if not nxt:
                continue
            section, size, obj = alone.group(1), int(nxt.group(2), 16), nxt.group(3)
        else:
            section, size, obj = entry.group(1), int(entry.group(3), 16), entry.group(4)
        if size == 0 or section.startswith((".comment", ".note", ".debug")):
            continue
        kind = "rodata" if section.startswith(".rodata") else "text"
        contributions[(component(obj), kind)] += size

    print("output sections:")
    for name, address, size in outputs:
        if size:
            print(f"  {name:14} 0x{address:08X}-0x{address + size - 1:08X} {size:6d} bytes")
    print("code and read-only data by component (bytes):")
    names = sorted({c for c, _ in contributions})
    for name in names:
        text_bytes, rodata = contributions[(name, "text")], contributions[(name, "rodata")]
        print(f"  {name:54} text {text_bytes:5d}  rodata {rodata:5d}  total {text_bytes + rodata:5d}")
    used = sum(size for _, _, size in outputs)
    placed = [(address, size) for _, address, size in outputs if size and address]
    span = max(a + s for a, s in placed) - min(a for a, _ in placed) if placed else 0
    print(f"linked: {span} bytes up to 4 GiB, {used} used, {span - used} filled with 0xFF")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
