#!/usr/bin/python3
"""fvtool: builds PI firmware images from PE32 executables: TE images, FFS files, firmware volumes.

  fvtool.py te   --pe IN.efi [--base ADDR] -o OUT.te
  fvtool.py ffs  --type TYPE --guid GUID [--name UI] [--depex EXPR] (--pe IN.efi | --te IN.te | --raw IN.bin)
                 [--align N] [--fixed-checksum] -o OUT.ffs
  fvtool.py fv   --base ADDR --size N [--block-size N] -o OUT.fd FILE.ffs... [--sec SEC.bin [--sec-guid GUID]]
  fvtool.py list IMAGE [--base ADDR]          (also: fvtool.py --list IMAGE)

Numbers take 0x, and K, M or G. Exit status: 0 done, 1 `list` found problems, 2 bad arguments
or input (the message says what and where; no output file is written)."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fvlib.depex import encode_depex  # noqa: E402
from fvlib.ffs import checksum_problems, encode_file, make_file, parse_file  # noqa: E402
from fvlib.layouts import FILE_TYPES, VOLUME_TOP_FILE_GUID, FvError, guid_bytes  # noqa: E402
from fvlib.listing import list_image  # noqa: E402
from fvlib.te import parse_te, rebase_te, te_from_pe  # noqa: E402
from fvlib.volume import FOUR_GIB, build_volume  # noqa: E402

FFS_TYPES = ["peim", "pei-core", "security-core", "raw", "freeform"]
SUFFIXES = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def number(text):
    """An address or size: decimal or 0x hex, optionally followed by K, M or G."""
    scale = SUFFIXES.get(text[-1:].upper(), 1)
    digits = text[:-1] if scale != 1 else text
    try:
        value = int(digits, 0) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"negative: '{text}'")
    return value


def read(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as error:
        raise FvError(f"cannot read {path}: {error.strerror}") from None


def write(path, data):
    """Writes DATA whole or not at all: a failed build leaves no output behind."""
    directory = os.path.dirname(os.path.abspath(path))
    temporary = None
    try:
        with tempfile.NamedTemporaryFile(dir=directory, delete=False) as handle:
            temporary = handle.name
            handle.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except OSError as error:
        if temporary and os.path.exists(temporary):
            os.remove(temporary)
        raise FvError(f"cannot write {path}: {error.strerror}") from None


def te_image(pe_path=None, te_path=None):
    if pe_path:
        return te_from_pe(read(pe_path), pe_path)
    data = read(te_path)
    parse_te(data, te_path)
    return data


def command_te(args):
    te = te_image(pe_path=args.pe)
    if args.base is not None:
        te = rebase_te(te, args.base, args.pe)
    write(args.output, te)


def command_ffs(args):
    if args.raw:
        kind, content = "raw", read(args.raw)
    else:
        kind, content = "te", te_image(args.pe, args.te)
    depex = encode_depex(args.depex) if args.depex is not None else None
    ffs_file = make_file(FILE_TYPES[args.type], guid_bytes(args.guid), kind, content, args.name,
                         depex, args.align, checksum=not args.fixed_checksum)
    write(args.output, encode_file(ffs_file))


def command_fv(args):
    files = []
    for path in args.files:
        ffs_file = parse_file(read(path), 0, path)
        if ffs_file.extended_size is not None:
            raise FvError(f"{path}: a large file (FFS_ATTRIB_LARGE_FILE), which fv does not lay out")
        problems = checksum_problems(ffs_file)
        if problems:
            raise FvError(f"{path}: {'; '.join(problems)}")
        files.append(ffs_file)
    if args.sec_guid and not args.sec:
        raise FvError("--sec-guid names the SEC file: give --sec too")
    sec = read(args.sec) if args.sec else None
    image = build_volume(files, args.base, args.size, args.block_size, sec,
                         args.sec_guid or VOLUME_TOP_FILE_GUID)
    write(args.output, image)
    print(f"{args.output}: {len(files)} file(s){' and SEC' if sec else ''} in {args.size:#x} bytes at {args.base:#x}")


def command_list(args):
    image = read(args.image)
    base = args.base if args.base is not None else FOUR_GIB - len(image)
    lines, problems = list_image(image, base)
    print("\n".join(lines))
    return 1 if problems else 0


def parser():
    top = argparse.ArgumentParser(
        prog="fvtool.py", description=__doc__,
        epilog="Run 'fvtool.py COMMAND --help' for each command's options.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    top.add_argument("--list", metavar="IMAGE", help="same as the list command")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    te = commands.add_parser("te", help="a TE image from a PE32 image",
                             description="Converts a PE32 image, linked with section alignment equal to file "
                                         "alignment, into a TE image. With --base it is rebased: its base "
                                         "relocations are applied so that it executes in place with its TE "
                                         "header at ADDR. Without, it keeps the PE32 image's base.")
    te.add_argument("--pe", required=True, metavar="IN.efi", help="the PE32 image")
    te.add_argument("--base", type=number, metavar="ADDR", help="address of the TE header in memory")
    te.add_argument("-o", "--output", required=True, metavar="OUT.te")
    te.set_defaults(run=command_te)

    ffs = commands.add_parser(
        "ffs", help="an FFS file", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Builds an FFS file. Sectioned files get, in order: a PEI dependency expression\n"
                    "section (--depex, PEIM only), the image as a TE section (--pe is converted, --te\n"
                    "taken as is) or the bytes as a RAW section (--raw), and a user-interface section\n"
                    "(--name). A raw file holds the bytes of --raw alone. The file is valid for a\n"
                    "volume erased to 1s; its data checksum is computed unless --fixed-checksum.",
        epilog="EXPR is postfix, in the order the opcodes are stored, END appended:\n"
               "  TRUE | FALSE | PUSH GUID | EXPR EXPR AND | EXPR EXPR OR | EXPR NOT\n"
               "  e.g. --depex 'PUSH C153205A-E898-4C24-8689-A4B4BCC5C8A2'")
    ffs.add_argument("--type", required=True, choices=FFS_TYPES)
    ffs.add_argument("--guid", required=True, help="the file's name")
    ffs.add_argument("--name", metavar="UI", help="user-interface name")
    ffs.add_argument("--depex", metavar="EXPR", help="PEI dependency expression")
    content = ffs.add_mutually_exclusive_group(required=True)
    content.add_argument("--pe", metavar="IN.efi", help="PE32 image, stored as a TE section")
    content.add_argument("--te", metavar="IN.te", help="TE image")
    content.add_argument("--raw", metavar="IN.bin", help="raw bytes")
    ffs.add_argument("--align", type=number, default=1, metavar="N",
                     help="alignment of the file's data in the volume: 8, 16, 128, 512, 1K, 4K, 32K or 64K")
    ffs.add_argument("--fixed-checksum", action="store_true",
                     help="no data checksum: the fixed value 0xAA, FFS_ATTRIB_CHECKSUM clear")
    ffs.add_argument("-o", "--output", required=True, metavar="OUT.ffs")
    ffs.set_defaults(run=command_ffs)

    fv = commands.add_parser(
        "fv", help="a firmware volume from FFS files",
        description="Lays out an FFS2 firmware volume at --base: the header with its block map, then the "
                    "files in the order given, 8-byte aligned, with pad files where a file's data "
                    "alignment needs one. Every TE section is rebased to the address where it lands, so "
                    "that it executes in place. The rest is erased (0xFF). With --sec, the volume must "
                    "end at 4 GiB: SEC.bin, raw code linked to end at the last byte, becomes the Volume "
                    f"Top File ({VOLUME_TOP_FILE_GUID} unless --sec-guid, type security-core, one RAW "
                    "section) whose last byte is the volume's.")
    fv.add_argument("--base", required=True, type=number, metavar="ADDR", help="address of the volume")
    fv.add_argument("--size", required=True, type=number, metavar="N", help="size of the volume")
    fv.add_argument("--block-size", type=number, default=0x1000, metavar="N",
                    help="flash block size for the block map (default 4K)")
    fv.add_argument("--sec", metavar="SEC.bin", help="SEC's raw code, for the Volume Top File")
    fv.add_argument("--sec-guid", metavar="GUID", help="name of the SEC file instead of the Volume Top File GUID")
    fv.add_argument("-o", "--output", required=True, metavar="OUT.fd")
    fv.add_argument("files", nargs="*", metavar="FILE.ffs")
    fv.set_defaults(run=command_fv)

    listing = commands.add_parser(
        "list", help="list an image's volumes, files, sections and addresses",
        description="Lists each volume in IMAGE (or a single FFS file): header, files with GUIDs, types "
                    "and names, sections with dependency expressions and TE images, free space, and "
                    "problems (checksums, state, TE images not rebased for where they lie, dependency "
                    "expressions a PEI Foundation refuses). Exit status 1 if there is any problem.")
    listing.add_argument("image", metavar="IMAGE")
    listing.add_argument("--base", type=number, metavar="ADDR",
                         help="address of the image's first byte (default: the image ends at 4 GiB)")
    listing.set_defaults(run=command_list)
    return top


def main(argv=None):
    arguments = parser()
    args = arguments.parse_args(argv)
    if args.list:
        args = arguments.parse_args(["list", args.list])
    if not getattr(args, "run", None):
        arguments.print_help()
        return 2
    try:
        return args.run(args) or 0
    except FvError as error:
        print(f"fvtool: error: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
