#!/usr/bin/env python3
"""Worst-case stack depth of the firmware module's entry points, from GCC's per-function stack
usage (-fstack-usage, which counts the return address, saved registers, locals and outgoing
arguments) and the call graph read from the library's disassembly.

A direct call adds the callee's depth to the caller's frame; a tail call (jmp) replaces the
caller's frame. Indirect calls (PEI services, PPI operations) lead outside the module: they are
listed, and their own stack is not counted.

usage: stack-usage.py LIBRARY SU_DIR [ROOT ...]
"""
import pathlib
import re
import subprocess
import sys
import tempfile

DEFAULT_ROOTS = ["SetMemoryCacheType", "ResetMemoryCacheTypes", "CacheControlModuleEntry", "PublishSelfTestRecord"]


def bare_name(name):
    """The function's identifier without return type, parameters, namespaces or clone suffixes."""
    name = name.replace("(anonymous namespace)::", "")
    name = name.split("(")[0].strip().split()[-1]
    return name.split("::")[-1].split(".")[0]


def read_frames(su_dir):
    frames = {}
    for su in pathlib.Path(su_dir).rglob("*.su"):
        for line in su.read_text().splitlines():
            location_and_name, size, kind = line.rsplit("\t", 2)
            name = bare_name(location_and_name.split(":", 3)[3])
            if kind.strip() not in ("static", "dynamic,bounded"):
                sys.exit(f"{su}: {name} has a {kind.strip()} frame; its depth cannot be bounded statically")
            frames[name] = max(frames.get(name, 0), int(size))
    return frames


def called_function(symbol):
    """The function a call relocation names: a call to a local function goes through the symbol
    of its own section, .text.<mangled name>."""
    if not symbol.startswith(".text."):
        return symbol
    return subprocess.run(["c++filt", symbol[len(".text."):]], check=True, capture_output=True,
                          text=True).stdout.strip()


def read_calls(library):
    """Direct calls and tail calls of each function, and whether it makes indirect calls."""
    with tempfile.TemporaryDirectory() as work:
        members = subprocess.run(["ar", "t", library], check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["ar", "x", pathlib.Path(library).resolve()], cwd=work, check=True)
        combined = pathlib.Path(work, "combined.o")
        subprocess.run(["ld", "-m", "elf_i386", "-r", "-o", combined, *members], cwd=work, check=True)
        listing = subprocess.run(["objdump", "-drC", "--no-show-raw-insn", combined],
                                 check=True, capture_output=True, text=True).stdout
    calls, tails, indirect = {}, {}, set()
    current, pending = None, None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            current = bare_name(header.group(1))
            calls.setdefault(current, set())
            tails.setdefault(current, set())
            continue
        if current is None:
            continue
        instruction = re.match(r"^\s+[0-9a-f]+:\s+(call|jmp)\s+(\S+)", line)
        if instruction:
            pending = instruction.group(1)
            if instruction.group(2).startswith("*"):
                if pending == "call":
                    indirect.add(current)
                pending = None
            continue
        relocation = re.match(r"^\s+[0-9a-f]+: R_386_PC32\s+(\S+)", line)
        if relocation and pending:
            target = bare_name(called_function(relocation.group(1)))
            (calls if pending == "call" else tails)[current].add(target)
            pending = None
    return calls, tails, indirect


def deepest(name, frames, calls, tails, seen=()):
    """(depth in bytes, path) of the deepest chain starting at name."""
    if name in seen:
        sys.exit(f"recursion through {name}: depth unbounded")
    if name not in frames:
        sys.exit(f"no stack usage recorded for {name}")
    best = (frames[name], [name])
    for callee in calls.get(name, ()):
        depth, path = deepest(callee, frames, calls, tails, seen + (name,))
        best = max(best, (frames[name] + depth, [name] + path))
    for callee in tails.get(name, ()):
        depth, path = deepest(callee, frames, calls, tails, seen + (name,))
        best = max(best, (depth, [name + " (tail)"] + path))
    return best


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    library, su_dir, roots = sys.argv[1], sys.argv[2], sys.argv[3:] or DEFAULT_ROOTS
    frames = read_frames(su_dir)
    calls, tails, indirect = read_calls(library)
    worst = 0
    for root in roots:
        if root not in frames:
            print(f"{root}: not in the library")
            continue
        depth, path = deepest(root, frames, calls, tails)
        worst = max(worst, depth)
        print(f"{root}: {depth} bytes  ({' -> '.join(path)})")
    if indirect:
        print("calls outside the module (not counted): indirect calls in " + ", ".join(sorted(indirect)))
    print(f"deepest: {worst} bytes")


if __name__ == "__main__":
    main()
