"""The listing of an image: its volumes, their files and sections, with offsets and addresses."""

from .depex import decode_depex, depex_problem
from .ffs import checksum_problems, parse_file, user_interface_text
from .layouts import (EFI_FVB2_ERASE_POLARITY, EFI_FVB2_MEMORY_MAPPED, FFS2_FILE_SYSTEM_GUID,
                      FILE_TYPE_NAMES, MACHINE_NAMES, SECTION_HEADER, SECTION_TYPE_NAMES,
                      SECTION_TYPES, FvError)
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
        issues = checksum_problems(ffs_file) + _dispatch_problems(ffs_file, None)
        lines += [f"  problem: {issue}" for issue in issues]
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


def _volume_lines(volume, address):
    file_system = "FFS2" if volume.file_system == FFS2_FILE_SYSTEM_GUID else volume.file_system
    flags = [name for bit, name in ((EFI_FVB2_ERASE_POLARITY, "erase polarity 1"),
                                    (EFI_FVB2_MEMORY_MAPPED, "memory-mapped")) if volume.attributes & bit]
    blocks = ", ".join(f"{count} x {length:#x}" for count, length in volume.block_map)
    lines = [f"volume {address:#010x}..{address + volume.size - 1:#010x} (image offset {volume.offset:#x}), "
             f"{volume.size:#x} bytes, file system {file_system}",
             f"  header {volume.header_length} bytes, checksum {'ok' if volume.header_checksum_ok else 'WRONG'}, "
             f"attributes {volume.attributes:#010x} ({', '.join(flags + [f'alignment {volume.alignment}'])}), "
             f"blocks {blocks}"]
    problems = list(volume.problems)
    for ffs_file in volume.files:
        lines += _file_lines(ffs_file, address + ffs_file.offset)
        problems += [(ffs_file.offset, text) for text in _dispatch_problems(ffs_file, address + ffs_file.offset)]
    lines.append(f"  free space {volume.free_space:#x} bytes")
    lines += [f"  problem at volume offset {offset:#x}: {text}" for offset, text in problems]
    return lines, len(problems) + (not volume.header_checksum_ok)


def _dispatch_problems(ffs_file, address):
    """What would keep a PEI Foundation from running the file: a dependency expression it refuses,
    and, for a file at ADDRESS (None: not placed yet), a TE image that would not execute there."""
    problems = []
    for section in ffs_file.sections:
        if section.type == SECTION_TYPES["pei-depex"]:
            problem = depex_problem(section.data)
            if problem:
                problems.append(f"file {ffs_file.guid}: dependency expression: {problem}")
        if section.type != SECTION_TYPES["te"] or address is None:
            continue
        te_address = address + section.offset + SECTION_HEADER.size
        try:
            if parse_te(section.data).header_address != te_address:
                problems.append(f"file {ffs_file.guid}: TE image is not rebased for its address {te_address:#x}")
        except FvError as error:
            problems.append(f"file {ffs_file.guid}: {error}")
    return problems


def _file_lines(ffs_file, address):
    where = f"{address:#010x}" if address is not None else f"+{ffs_file.offset:#x}"
    kind = FILE_TYPE_NAMES.get(ffs_file.type, f"type {ffs_file.type:#04x}")
    ui = ffs_file.section_of_type(SECTION_TYPES["user-interface"])
    name = f" \"{user_interface_text(ui.data)}\"" if ui else ""
    alignment = f", data aligned {ffs_file.alignment}" if ffs_file.alignment > 8 else ""
    lines = [f"  file {where} {ffs_file.guid} {kind}{name}, {ffs_file.size} bytes{alignment}"]
    for section in ffs_file.sections:
        section_address = None if address is None else address + section.offset
        lines.append(f"    section +{section.offset:#06x} "
                     f"{SECTION_TYPE_NAMES.get(section.type, f'type {section.type:#04x}')}, "
                     f"{len(section.data) + SECTION_HEADER.size} bytes{_section_detail(section, section_address)}")
    return lines


def _section_detail(section, address):
    if section.type == SECTION_TYPES["pei-depex"]:
        return f": {decode_depex(section.data)}"
    if section.type == SECTION_TYPES["user-interface"]:
        return f": \"{user_interface_text(section.data)}\""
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
    if address is not None and image.header_address == address + SECTION_HEADER.size:
        detail += ", executes in place"
    return detail
