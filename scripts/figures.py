#!/usr/bin/python3
"""The figures the docs state, measured: the module's code, read-only data, images and static
stack, SEC's layout and the volume's listing (firmware build), each call's stack under QEMU (and
under KVM where it is usable). Compares them with the figures marked in the
docs, and rewrites those.

A figure in a markdown file is marked by an HTML comment naming it, which rendered markdown hides:

  inline:  <!-- figure:module.code_rodata -->1,864 bytes
           the figure follows the comment directly: a number (1,864 or 60), a hexadecimal number
           (0xFFFFE000) or a name in backticks (`SetMemoryCacheType`);
  block:   a line holding only <!-- figure:volume.listing -->, then a fenced code block: the block's
           lines are the figure (a listing, as the measuring command prints it).

  usage: figures.py measure [SOURCES] [--format keys|json|text]
         figures.py check   [SOURCES] [--groups GROUP,...] DOC...
         figures.py update  [SOURCES] DOC...
  SOURCES: --firmware-build DIR                  the firmware build (groups module, sec, volume)
           --cachectl PATH --rom IMAGE           QEMU runs (group qemu; kvm where KVM is usable)

check exits 1 naming each stale figure (file, line, stated, measured), 77 when a group it is to
check could not be measured (QEMU missing, say); KVM figures are checked only where KVM runs.
Timings are not figures: they change from run to run, and the docs give them as dated examples.
"""
import argparse
import difflib
import json
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
UPDATE_COMMAND = "scripts/measure-firmware.sh --update-docs"

# A figure's group is the first part of its name; each group is measured from one source.
GROUPS = {"module": "firmware", "sec": "firmware", "volume": "firmware", "qemu": "qemu", "kvm": "kvm"}

# The stack of each call into the module under QEMU, each from a boot of its own: (figure, the
# operations, the status the last one must return). The figure is the last call's.
STACK_RUNS = [
    ("reset", ["reset"], "EFI_SUCCESS"),
    ("set_rejected", ["set:0x800:4K:WB"], "EFI_INVALID_PARAMETER"),
    ("set_fixed_refused", ["set:0x1000:4K:WB"], "EFI_DEVICE_ERROR"),
    ("set_exact_clear", ["reset", "set:1G:1G:WB", "set:1G:1G:UC"], "EFI_SUCCESS"),
    ("set_any_base", ["reset", "set:1G:3G:WB"], "EFI_SUCCESS"),
    ("set_conflict", ["reset", "set:0:4G:WB", "set:0xE0000000:256M:WC"], "EFI_ACCESS_DENIED"),
    ("set_fixed", ["set:0:1M:WB"], "EFI_SUCCESS"),
    ("set_single", ["reset", "set:0:2G:WB"], "EFI_SUCCESS"),
    ("set_additive", ["reset", "set:0:3G:WB"], "EFI_SUCCESS"),
    ("set_subtractive", ["reset", "set:1M:0x7F000000:WB"], "EFI_SUCCESS"),
]
# What the caller puts on the stack for a call, which is not the module's own: the arguments
# (PeiServices, This, and for SetMemoryCacheType Base, Length and CacheType) and the return address.
CALLER_BYTES = {"reset": 8 + 4}
SET_CALLER_BYTES = 28 + 4


class Unmeasured(Exception):
    """A source is missing or cannot run here; the reason says which."""


def run(command, **options):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, **options)


def firmware_figures(build):
    build = pathlib.Path(build)
    library = build / "firmware/libCacheControlPei.a"
    outputs = build / "firmware"
    if not library.is_file():
        raise Unmeasured(f"no firmware build at {build} (cmake --build --preset firmware)")
    figures = {}
    sizes = run([ROOT / "scripts/check-firmware-library.sh", library]).stdout
    totals = re.search(r"^text (\d+), rodata (\d+), total (\d+)$", sizes, re.M)
    if not totals:
        raise Unmeasured(f"check-firmware-library.sh gave no totals:\n{sizes}")
    figures["module.text"], figures["module.rodata"], figures["module.code_rodata"] = map(int, totals.groups())
    for name, size in re.findall(r"^\s+\.rodata\.(\S+)\s+(\d+)$", sizes, re.M):
        figures[f"module.rodata.{name}"] = int(size)

    stack = run([sys.executable, ROOT / "scripts/stack-usage.py", library, build], check=True).stdout
    roots = re.findall(r"^(\w+): (\d+) bytes ", stack, re.M)
    for root, depth in roots:
        figures[f"module.stack.{root}"] = int(depth)
    deepest = max(int(depth) for _, depth in roots)
    figures["module.stack.deepest"] = deepest
    # The first entry point, in stack-usage.py's order, that reaches the deepest.
    figures["module.stack.deepest_function"] = next(root for root, depth in roots if int(depth) == deepest)
    for suffix, key in (("efi", "pe32"), ("te", "te"), ("ffs", "ffs")):
        figures[f"module.{key}"] = (outputs / f"CacheControlPei.{suffix}").stat().st_size

    layout = run([sys.executable, ROOT / "scripts/rom-layout.py", build / "platform/rom/cachectl_sec.map"],
                 check=True).stdout
    figures["sec.layout"] = layout.rstrip("\n").split("\n")
    for name, address, size in re.findall(r"^\s+\.(\w+)\s+0x([0-9A-F]+)-0x[0-9A-F]+\s+(\d+) bytes$", layout, re.M):
        figures[f"sec.{name}"] = int(size)
        figures[f"sec.{name}_address"] = int(address, 16)
    linked = re.search(r"^linked: (\d+) bytes up to 4 GiB, (\d+) used", layout, re.M)
    figures["sec.size"], figures["sec.used"] = int(linked.group(1)), int(linked.group(2))

    listing = run([sys.executable, "-B", ROOT / "tools/fvtool/fvtool.py", "list", build / "platform/rom/cachectl.rom"],
                  check=True).stdout
    figures["volume.listing"] = listing.rstrip("\n").split("\n")
    return figures


def boot(cachectl, rom, engine, operations):
    """cachectl's JSON report of one boot of the image."""
    command = [cachectl, "run", "--on", engine, "--rom", rom, "--json"]
    for operation in operations:
        command += ["--op", operation]
    result = run(command)
    if result.returncode == 2 and engine == "kvm":
        raise Unmeasured(result.stderr.strip() or "KVM is not usable here")
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} exited {result.returncode}: {result.stderr.strip()}")
    return json.loads(result.stdout)


def call_stack(report, expected_status, name):
    last = report["operations"][-1]
    if last["status_name"] != expected_status:
        raise RuntimeError(f"the run for {name} no longer takes its path: its last call returned "
                           f"{last['status_name']}, not {expected_status}")
    return last["stack_bytes"]


def qemu_figures(cachectl, rom):
    if not cachectl or not pathlib.Path(cachectl).is_file():
        raise Unmeasured(f"no cachectl at {cachectl} (cmake --build --preset host --target cachectl)")
    if not pathlib.Path(rom).is_file():
        raise Unmeasured(f"no firmware image at {rom} (cmake --build --preset firmware)")
    if shutil.which("qemu-system-i386") is None:
        raise Unmeasured("qemu-system-i386 is not installed")
    figures, boots = {}, []
    for name, operations, status in STACK_RUNS:
        report = boot(cachectl, rom, "qemu", operations)
        boots.append(report["stack_bytes"])
        figures[f"qemu.stack.{name}"] = call_stack(report, status, name)
        figures[f"qemu.stack.{name}.own"] = figures[f"qemu.stack.{name}"] - CALLER_BYTES.get(name, SET_CALLER_BYTES)
    # The three variable layouts share a row: the deepest of them.
    layouts = ("set_single", "set_additive", "set_subtractive")
    for suffix in ("", ".own"):
        figures[f"qemu.stack.set_variable{suffix}"] = max(figures[f"qemu.stack.{n}{suffix}"] for n in layouts)
    figures["qemu.stack.deepest_own"] = max(v for k, v in figures.items() if k.endswith(".own"))
    figures["qemu.stack.boot"] = max(boots)
    return figures


def kvm_figures(cachectl, rom):
    if not cachectl or not pathlib.Path(cachectl).is_file() or not pathlib.Path(rom).is_file():
        raise Unmeasured("no cachectl or firmware image")
    name, operations, status = STACK_RUNS[0]
    return {"kvm.stack.reset": call_stack(boot(cachectl, rom, "kvm", operations), status, name)}


def measure(options):
    """(figures, {group: why it was not measured}) of the groups whose sources are named."""
    sources = {}
    if options.firmware_build:
        sources["firmware"] = lambda: firmware_figures(options.firmware_build)
    if options.cachectl:
        sources["qemu"] = lambda: qemu_figures(options.cachectl, options.rom)
        sources["kvm"] = lambda: kvm_figures(options.cachectl, options.rom)
    figures, missing = {}, {}
    for group, source in sources.items():
        try:
            figures.update(source())
        except Unmeasured as why:
            missing[group] = str(why)
    return figures, missing, set(sources)


# Markers in the docs.
MARKER = re.compile(r"<!-- figure:([A-Za-z0-9_.]+) -->")
VALUE = re.compile(r"`[^`\n]*`|0x[0-9A-Fa-f]+|\d{1,3}(?:,\d{3})+(?!\d)|\d+")


class Marker:
    def __init__(self, path, line, key, start, end, stated):
        self.path, self.line, self.key = path, line, key
        self.start, self.end = start, end  # inline: offsets in the line; block: line indexes of its body
        self.stated = stated  # inline: the text after the comment; block: the body's lines
        self.block = isinstance(stated, list)


def find_markers(path, lines):
    markers, errors = [], []
    for index, line in enumerate(lines):
        for match in MARKER.finditer(line):
            key = match.group(1)
            if line.count("`", 0, match.start()) % 2:
                continue  # inside a code span: an example of a marker, not one
            if line.strip() == match.group(0) and index + 1 < len(lines) and lines[index + 1].startswith("```"):
                end = next((i for i in range(index + 2, len(lines)) if lines[i].startswith("```")), None)
                if end is None:
                    errors.append(f"{path}:{index + 1}: figure {key}: its code block does not end")
                    continue
                markers.append(Marker(path, index + 1, key, index + 2, end, lines[index + 2:end]))
                continue
            if line.strip() == match.group(0):
                errors.append(f"{path}:{index + 1}: figure {key}: a marker alone on its line must be followed "
                              "directly by a code block")
                continue
            value = VALUE.match(line, match.end())
            if not value:
                errors.append(f"{path}:{index + 1}: figure {key}: no number, hexadecimal number or `name` right "
                              "after the marker")
                continue
            markers.append(Marker(path, index + 1, key, value.start(), value.end(), value.group(0)))
    return markers, errors


def parse(text):
    if text.startswith("`"):
        return text.strip("`")
    if text.lower().startswith("0x"):
        return int(text, 16)
    return int(text.replace(",", ""))


def render(value, stated):
    """value written in the style of the figure it replaces."""
    if stated.startswith("`"):
        return f"`{value}`"
    if not isinstance(value, int):
        return str(value)
    if stated.lower().startswith("0x"):
        digits = f"{value:0{len(stated) - 2}X}"
        return "0x" + (digits.lower() if any(c in "abcdef" for c in stated[2:]) else digits)
    plain_thousands = parse(stated) >= 1000 and "," not in stated
    return str(value) if plain_thousands else f"{value:,}"


def compare(marker, figures):
    """None when the marker states what was measured, else the lines that say how it differs."""
    measured = figures[marker.key]
    if marker.block:
        if marker.stated == measured:
            return None
        diff = difflib.unified_diff(marker.stated, measured, "stated", "measured", lineterm="", n=1)
        return [f"{marker.path}:{marker.line + 2}-{marker.end}: {marker.key} (the code block) differs from what "
                "is measured:"] + ["    " + line for line in diff]
    if parse(marker.stated) == measured:
        return None
    return [f"{marker.path}:{marker.line}: {marker.key} states {marker.stated}, measured {render(measured, marker.stated)}"]


def read_docs(paths):
    """{path as shown: lines} of each markdown file named, or in a folder named."""
    files = []
    for path in map(pathlib.Path, paths):
        files += sorted(path.glob("*.md")) if path.is_dir() else [path]
    docs = {}
    for path in files:
        path = path.resolve()
        shown = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
        docs[str(shown)] = path.read_text().split("\n")
    return docs


def check(options, figures, missing, asked, docs):
    groups = options.groups.split(",") if options.groups else sorted(asked)
    unknown = set(groups) - set(GROUPS.values())
    if unknown:
        sys.exit(f"no such group: {', '.join(sorted(unknown))} (groups: {', '.join(sorted(set(GROUPS.values())))})")
    if not set(groups) <= asked:
        sys.exit(f"checking {', '.join(sorted(set(groups) - asked))} needs its source (see --help)")
    problems, skipped, checked = [], {}, 0
    for path, lines in docs.items():
        markers, errors = find_markers(path, lines)
        problems += [[error] for error in errors]
        for marker in markers:
            group = GROUPS.get(marker.key.split(".")[0])
            if group is None:
                problems.append([f"{marker.path}:{marker.line}: {marker.key}: no such figure (groups: "
                                 f"{', '.join(sorted(GROUPS))})"])
            elif group not in groups:
                continue
            elif group in missing:
                skipped.setdefault(group, []).append(f"{marker.path}:{marker.line} {marker.key}")
            elif marker.key not in figures:
                problems.append([f"{marker.path}:{marker.line}: {marker.key}: no such figure is measured"])
            else:
                checked += 1
                difference = compare(marker, figures)
                if difference:
                    problems.append(difference)
    for group, where in skipped.items():
        print(f"not checked ({missing[group]}): {', '.join(where)}")
    for problem in problems:
        print("\n".join(problem))
    if problems:
        print(f"{len(problems)} figure(s) in the docs stale or unknown; {UPDATE_COMMAND} rewrites the stale ones")
        return 1
    print(f"{checked} figure(s) in {len(docs)} file(s) agree with what is measured")
    required_missing = [g for g in groups if g in missing and g != "kvm"]
    if required_missing:
        print("could not measure: " + "; ".join(f"{g}: {missing[g]}" for g in required_missing))
        return 77
    return 0


def update(figures, missing, asked, docs):
    changed, unknown = 0, 0
    for path, lines in docs.items():
        markers, errors = find_markers(path, lines)
        for error in errors:
            print(error)
        unknown += len(errors)
        # From the last marker back, so that earlier offsets and line numbers stay valid.
        for marker in reversed(markers):
            if marker.key not in figures:
                group = GROUPS.get(marker.key.split(".")[0])
                if group is None or (group in asked and group not in missing):
                    print(f"{marker.path}:{marker.line}: {marker.key}: no such figure")
                    unknown += 1
                elif group in missing:
                    print(f"{marker.path}:{marker.line}: {marker.key} left as it is: {missing[group]}")
                continue
            if compare(marker, figures) is None:
                continue
            measured = figures[marker.key]
            if marker.block:
                lines[marker.start:marker.end] = measured
                print(f"{marker.path}:{marker.line}: {marker.key}: the code block rewritten")
            else:
                line = lines[marker.line - 1]
                new = render(measured, marker.stated)
                lines[marker.line - 1] = line[:marker.start] + new + line[marker.end:]
                print(f"{marker.path}:{marker.line}: {marker.key}: {marker.stated} -> {new}")
            changed += 1
        file = ROOT / path
        text = "\n".join(lines)
        if text != file.read_text():
            file.write_text(text)
    print(f"{changed} figure(s) rewritten")
    return 1 if unknown else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["measure", "check", "update"])
    parser.add_argument("docs", nargs="*")
    parser.add_argument("--firmware-build")
    parser.add_argument("--cachectl")
    parser.add_argument("--rom")
    parser.add_argument("--groups", help="check only these groups: " + ", ".join(sorted(set(GROUPS.values()))))
    parser.add_argument("--format", choices=["keys", "json", "text"], default="keys",
                        help="text: the keys, each QEMU stack with the boot that measures it")
    options = parser.parse_intermixed_args()
    if options.cachectl and not options.rom:
        parser.error("--cachectl needs --rom")
    figures, missing, asked = measure(options)
    if options.mode == "measure":
        if options.format == "json":
            print(json.dumps({"figures": figures, "not_measured": missing}, indent=2, sort_keys=True))
        else:
            for key in sorted(figures):
                value = figures[key]
                if isinstance(value, list):
                    continue  # listings: in the JSON form
                line = f"{key}=0x{value:X}" if key.endswith("_address") else f"{key}={value}"
                run_name = key.split(".")[2] if key.startswith(("qemu.stack.", "kvm.stack.")) else None
                operations = {name: ops for name, ops, _ in STACK_RUNS}.get(run_name)
                if options.format == "text" and operations and not key.endswith(".own"):
                    engine = key.split(".")[0]
                    line = f"{line:<40} cachectl run --on {engine} --op {' --op '.join(operations)}"
                print(line)
            for group in sorted(missing):
                print(f"# not measured: {group}: {missing[group]}", file=sys.stderr)
        return 0
    if not options.docs:
        parser.error("name the markdown files")
    docs = read_docs(options.docs)
    if options.mode == "check":
        return check(options, figures, missing, asked, docs)
    return update(figures, missing, asked, docs)


if __name__ == "__main__":
    sys.exit(main())
