"""fvtool's reading of a volume as the verdict of our PEI Foundation: whether it refuses the
volume and, for each file of its walk, the first reason it would not run the file (or sound), in
the Foundation's words. tests/fvtool/check_verdicts.py compares it with the Foundation's own."""

from .layouts import FV_HEADER_MIN_LENGTH, FvError
from .listing import PEIM_TYPES, dispatch_problems
from .volume import parse_volume

# What the PEI Foundation decides from the bytes; the listing's other problems (data after the
# free space, a TE image's section table, where a TE image was rebased for) are fvtool's alone.
FOUNDATION_KINDS = ("header-checksum", "state", "data-checksum", "truncated", "too-many", "bad-sections",
                    "bad-depex", "no-image")


def volume_verdict(image):
    """The verdict lines for IMAGE, a volume from its first byte to its last."""
    try:
        if len(image) < FV_HEADER_MIN_LENGTH:
            raise FvError("shorter than a volume header")
        volume = parse_volume(image, 0)
    except FvError:
        return ["volume corrupted"]
    if volume.header_problems:
        return ["volume corrupted"]
    walk_end = min([offset for offset, _, kind in volume.problems if kind == "after-free-space"] + [len(image)])
    kinds = {}
    for offset, _, kind in volume.problems:
        if kind in FOUNDATION_KINDS and offset < walk_end:
            kinds.setdefault(offset, kind)
    lines = ["volume sound"]
    for index, ffs_file in enumerate(volume.files):
        if ffs_file.offset >= walk_end:
            break
        kind = kinds.pop(ffs_file.offset, None)
        if kind is None and ffs_file.type in PEIM_TYPES:
            kind = _peim_kind(ffs_file, index)
        lines.append(f"file {ffs_file.offset:#x} {kind or 'sound'}")
    lines += [f"file {offset:#x} {kind}" for offset, kind in sorted(kinds.items())]   # truncated: no file
    return lines


def _peim_kind(ffs_file, index):
    if ffs_file.section_error:
        return "bad-sections"
    found = [kind for kind, _ in dispatch_problems(ffs_file, None, index)]
    return next((kind for kind in FOUNDATION_KINDS if kind in found), None)
