#!/usr/bin/python3
"""Checks a PE32 image of the firmware build through python3-pefile, a parser we did not write:
it loads without warnings, is IA-32, enters at the named symbol, carries base relocations whose
every target lies inside the image, and has no writable section. Prints what it found.

  usage: check-pe32-image.py IMAGE.efi --entry SYMBOL"""

import argparse
import struct
import subprocess
import sys

import pefile

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3


def symbol_address(path, symbol):
    """The symbol's address from the image's COFF symbol table, read by the MinGW nm."""
    listing = subprocess.run(["i686-w64-mingw32-nm", path], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == symbol:
            return int(fields[0], 16)
    return None


def section_name(section):
    return section.Name.rstrip(b"\0").decode()


def problems_of(pe, path, entry_symbol):
    problems = [f"pefile: {warning}" for warning in pe.get_warnings()]
    header = pe.OPTIONAL_HEADER
    if pe.FILE_HEADER.Machine != IMAGE_FILE_MACHINE_I386:
        problems.append(f"machine {pe.FILE_HEADER.Machine:#06x}, not IA-32 ({IMAGE_FILE_MACHINE_I386:#x})")
    entry = symbol_address(path, entry_symbol)
    if entry is None or header.ImageBase + header.AddressOfEntryPoint != entry:
        problems.append(f"entry point {header.ImageBase + header.AddressOfEntryPoint:#x} is not "
                        f"{entry_symbol} ({'absent' if entry is None else hex(entry)})")
    for section in pe.sections:
        name = section_name(section)
        if section.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]:
            problems.append(f"section {name} is writable")
        if section.PointerToRawData != section.VirtualAddress:
            problems.append(f"section {name}: file offset {section.PointerToRawData:#x} is not its RVA")
    if not getattr(pe, "DIRECTORY_ENTRY_BASERELOC", None):
        problems.append("no base relocations")
        return problems
    image_end = header.ImageBase + header.SizeOfImage
    for block in pe.DIRECTORY_ENTRY_BASERELOC:
        for entry in block.entries:
            if entry.type == IMAGE_REL_BASED_ABSOLUTE:
                continue
            if entry.type != IMAGE_REL_BASED_HIGHLOW:
                problems.append(f"relocation type {entry.type} at RVA {entry.rva:#x}")
                continue
            target, = struct.unpack("<I", pe.get_data(entry.rva, 4))
            if not header.ImageBase <= target < image_end:
                problems.append(f"relocated address {target:#x} at RVA {entry.rva:#x} lies outside the image")
    return problems


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("image")
    arguments.add_argument("--entry", required=True, metavar="SYMBOL")
    args = arguments.parse_args()
    pe = pefile.PE(args.image)
    relocations = sum(len(b.entries) for b in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []))
    print(f"{args.image}: machine {pe.FILE_HEADER.Machine:#x}, entry RVA {pe.OPTIONAL_HEADER.AddressOfEntryPoint:#x}, "
          f"{relocations} relocation entries, sections: "
          + ", ".join(f"{section_name(s)} {s.Misc_VirtualSize} bytes" for s in pe.sections))
    problems = problems_of(pe, args.image, args.entry)
    for problem in problems:
        print(f"FAIL {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
