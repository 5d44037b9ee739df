"""The listing of an image: its volumes, their files and sections, with offsets and addresses."""

from .depex import decode_depex, depex_problem
from .ffs import integrity_problems, parse_file, printable_name, user_interface_text
from .layouts import (EFI_FVB2_ERASE_POLARITY, EFI_FVB2_MEMORY_MAPPED, FFS2_FILE_SYSTEM_GUID,
                      FFS3_FILE_SYSTEM_GUID, FILE_TYPE_NAMES, FILE_TYPES, MACHINE_NAMES, PEI_MAX_FILES,
                      SECTION_TYPE_NAMES, SECTION_TYPES, FvError)
from .te import parse_te
from .volume import find_volumes, parse_volume


def list_image(image, base):
    """(lines, problem count) for IMAGE, whose first byte is at address BASE. An image without a
    volume is read as a single FFS file."""
    lines, problems = [], 0
    offsets = find_volumes(image)
    if not offsets:
        try:
            ffs_file = parse_file(image, 0, "FFS file")
        except FvError as error:
            raise FvError(f"no firmware volume, and not an FFS file: {error}") from None
        lines += _file_lines(ffs_file, None)
        issues = integrity_problems(ffs_file) + dispatch_problems(ffs_file, None, 0)
        lines += [f"  problem: {text}" for _, text in issues]
        return lines, len(issues)
    volume_end = 0
    for offset in offsets:
        if offset < volume_end:
            continue  # the signature's bytes inside a volume already read (e.g. in code), no header
        try:
            volume = parse_volume(image, offset)
        except FvError as error:
            lines.append(f"problem: {error}")
            problems += 1
            continue
        volume_end = offset + volume.size
        volume_lines, volume_problems = _volume_lines(volume, base + offset)
        lines += volume_lines
        problems += volume_problems
    return lines, problems


PEIM_TYPES = {FILE_TYPES["peim"], FILE_TYPES["combined-peim-driver"]}
IMAGE_TYPES = PEIM_TYPES | {FILE_TYPES["pei-core"]}
IA32_MACHINE = 0x14C


def _volume_lines(volume, address):
    file_system = {FFS2_FILE_SYSTEM_GUID: "FFS2", FFS3_FILE_SYSTEM_GUID: "FFS3"}.get(volume.file_system,
                                                                                   volume.file_system)
    flags = [name for bit, name in ((EFI_FVB2_ERASE_POLARITY, "erase polarity 1"),
                                    (EFI_FVB2_MEMORY_MAPPED, "memory-mapped")) if volume.attributes & bit]
    blocks = ", ".join(f"{count} x {length:#x}" for count, length in volume.block_map)
    lines = [f"volume {address:#010x}..{address + volume.size - 1:#010x} (image offset {volume.offset:#x}), "
             f"{volume.size:#x} bytes, file system {file_system}",
             f"  header {volume.header_length} bytes, checksum {'ok' if volume.header_checksum_ok else 'WRONG'}, "
             f"attributes {volume.attributes:#010x} ({', '.join(flags + [f'alignment {volume.alignment}'])}), "
             f"blocks {blocks}"]
    problems = [(offset, text) for offset, text, _ in volume.problems]
    for index, ffs_file in enumerate(volume.files):
        lines += _file_lines(ffs_file, address + ffs_file.offset)
        problems += [(ffs_file.offset, text)
                     for _, text in dispatch_problems(ffs_file, address + ffs_file.offset, index)]
    lines.append(f"  free space {volume.free_space:#x} bytes")
    lines += [f"  problem: the PEI Foundation refuses this volume: {text}" for text in volume.header_problems]
    lines += [f"  problem at volume offset {offset:#x}: {text}" for offset, text in problems]
    return lines, len(problems) + len(volume.header_problems)


def dispatch_problems(ffs_file, address, index):
    """What would keep our PEI Foundation from running a PEIM (or SEC from entering a PEI core),
    each as (kind, text), in the Foundation's order: beyond the files it tracks, sections that do
    not fit (see the volume's problems), a dependency expression it refuses, no IA-32 TE image
    to enter in place (a PE32 section is not run: nothing loads it before memory) and, for a file
    at ADDRESS (None: not placed yet), a TE image not rebased to execute there."""
    problems = []
    if ffs_file.type not in IMAGE_TYPES:
        return problems
    name = f"file {ffs_file.guid}"
    if ffs_file.type in PEIM_TYPES and index >= PEI_MAX_FILES:
        problems.append(("too-many", f"{name}: beyond the first {PEI_MAX_FILES} files, which the PEI Foundation tracks"))
    for section in ffs_file.sections:
        if section.type == SECTION_TYPES["pei-depex"] and ffs_file.type in PEIM_TYPES:
            problem = depex_problem(section.data)
            if problem:
                problems.append(("bad-depex", f"{name}: dependency expression: {problem}"))
            break
    if ffs_file.section_error:
        return problems
    te = ffs_file.section_of_type(SECTION_TYPES["te"])
    if te is None:
        pe32 = " (it has a PE32 section, which is not run in place)" if ffs_file.section_of_type(SECTION_TYPES["pe32"]) else ""
        problems.append(("no-image", f"{name}: no TE image for the PEI Foundation to enter{pe32}"))
        return problems
    try:
        image = parse_te(te.data)
    except FvError as error:
        problems.append(("no-image", f"{name}: {error}"))
        return problems
    if image.machine != IA32_MACHINE:
        machine = MACHINE_NAMES.get(image.machine, f"machine {image.machine:#06x}")
        problems.append(("no-image", f"{name}: the TE image is for {machine}, not IA-32"))
    elif address is not None and image.header_address != address + te.offset + te.header_size:
        problems.append(("no-image", f"{name}: TE image is not rebased for its address "
                                     f"{address + te.offset + te.header_size:#x}"))
    return problems


def _file_lines(ffs_file, address):
    where = f"{address:#010x}" if address is not None else f"+{ffs_file.offset:#x}"
    kind = FILE_TYPE_NAMES.get(ffs_file.type, f"type {ffs_file.type:#04x}")
    ui = ffs_file.section_of_type(SECTION_TYPES["user-interface"])
    name = f" \"{printable_name(user_interface_text(ui.data))}\"" if ui else ""
    alignment = f", data aligned {ffs_file.alignment}" if ffs_file.alignment > 8 else ""
    lines = [f"  file {where} {ffs_file.guid} {kind}{name}, {ffs_file.size} bytes{alignment}"]
    for section in ffs_file.sections:
        section_address = None if address is None else address + section.offset
        lines.append(f"    section +{section.offset:#06x} "
                     f"{SECTION_TYPE_NAMES.get(section.type, f'type {section.type:#04x}')}, "
                     f"{len(section.data) + section.header_size} bytes{_section_detail(section, section_address)}")
    return lines


def _section_detail(section, address):
    if section.type == SECTION_TYPES["pei-depex"]:
        return f": {decode_depex(section.data)}"
    if section.type == SECTION_TYPES["user-interface"]:
        return f": \"{printable_name(user_interface_text(section.data))}\""
    if section.type != SECTION_TYPES["te"]:
        return ""
    try:
        image = parse_te(section.data)
    except FvError as error:
        return f": {error}"
    machine = MACHINE_NAMES.get(image.machine, f"machine {image.machine:#06x}")
    detail = (f": {machine} TE, image base {image.image_base:#x}, "
              f"entry {image.image_base + image.entry_point:#x}, "
              f"{', '.join(f'{s.name} {image.image_base + s.virtual_address:#x}+{s.virtual_size:#x}' for s in image.sections)}")
    relocations_rva, relocations_size = image.relocations
    if relocations_size:
        detail += f", relocations {image.image_base + relocations_rva:#x}+{relocations_size:#x}"
    if address is not None and image.header_address == address + section.header_size:
        detail += ", executes in place"
    return detail
