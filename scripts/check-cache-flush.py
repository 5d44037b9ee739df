#!/usr/bin/python3
"""Checks, in the disassembly of the module's linked PE32 image, that the caches are flushed with
WBINVD and never dropped with INVD.

INVD throws away dirty lines: memory silently loses writes still in the cache. Neither the
simulated processor nor QEMU nor KVM tells it from WBINVD, so only the instructions show it.

The rule checked: every write to CR0 (switching caching off or on) comes after a WBINVD in the
same function, in the order of the code. A call or tail call counts as what its callee does: a
callee that executes WBINVD flushes; a callee that writes CR0 before any WBINVD of its own passes
that write on to its caller, which must have flushed before the call. A CR0 write that reaches an
entry into the image (a function nothing in the image calls) unflushed fails, and so does any
INVD, an image without WBINVD, or one without a CR0 write (the rule would hold vacuously).

Which symbols are functions comes from the ELF object the PE32 image was linked from (the image's
COFF symbols do not say), so that constants between the functions are not read as code.

  usage: check-cache-flush.py IMAGE.efi LINKER_INPUT.o"""

import re
import subprocess
import sys


def readable(names):
    """Each symbol name demangled, for the messages."""
    names = sorted(names)
    demangled = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                               text=True).stdout.splitlines()
    return dict(zip(names, demangled))


def function_names(elf_object):
    listing = subprocess.run(["readelf", "-sW", elf_object], check=True, capture_output=True, text=True).stdout
    return {fields[7] for fields in (line.split() for line in listing.splitlines())
            if len(fields) >= 8 and fields[3] == "FUNC"}


def disassembly(image, functions):
    """{function: [(address, mnemonic, operands)]} in address order, of the image's functions only."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", image],
                             check=True, capture_output=True, text=True).stdout
    code, current = {}, None
    for line in listing.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            current = header.group(1) if header.group(1) in functions else None
            if current is not None:
                code[current] = []
            continue
        instruction = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*?)\s*$", line)
        if instruction and current is not None:
            code[current].append((int(instruction.group(1), 16), instruction.group(2), instruction.group(3)))
    return code


def callee(mnemonic, operands, functions, caller):
    """The function a direct call or jump enters at its start, or None."""
    target = re.match(r"^[0-9a-f]+ <([^>+]+)>$", operands)
    if mnemonic in ("call", "jmp") and target and target.group(1) in functions and target.group(1) != caller:
        return target.group(1)
    return None


def analyse(code):
    """(flushers, unflushed): functions that execute WBINVD, themselves or through a callee; and
    for each function whose CR0 write comes before any WBINVD of its own, where it is."""
    def calls(name):
        return [(address, mnemonic, operands, callee(mnemonic, operands, code, name))
                for address, mnemonic, operands in code[name]]

    flushers = set()
    while True:
        more = {name for name in code if name not in flushers and any(
            mnemonic == "wbinvd" or target in flushers for _, mnemonic, _, target in calls(name))}
        if not more:
            break
        flushers |= more
    # Known flushers first: a callee's unflushed CR0 write comes before whatever it flushes afterwards.
    unflushed = {}
    while True:
        more = {}
        for name in code:
            if name in unflushed:
                continue
            flushed = False
            for address, mnemonic, operands, target in calls(name):
                writes_cr0 = (mnemonic.startswith("mov") and operands.endswith(",%cr0")) or target in unflushed
                if writes_cr0 and not flushed:
                    more[name] = (address, f"{mnemonic} {operands}")
                    break
                if mnemonic == "wbinvd" or target in flushers:
                    flushed = True
        if not more:
            break
        unflushed.update(more)
    return flushers, unflushed


def unflushed_chain(name, unflushed, code, show):
    """From name down to the CR0 write it reaches unflushed: each step's address and instruction."""
    steps = []
    while name is not None:
        address, instruction = unflushed[name]
        steps.append(f"{show[name]} at {address:#x}: {instruction}")
        mnemonic, _, operands = instruction.partition(" ")
        name = callee(mnemonic, operands, code, name)
    return " -> ".join(steps)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    image, linker_input = sys.argv[1], sys.argv[2]
    code = disassembly(image, function_names(linker_input))
    if not code:
        sys.exit(f"FAIL {image}: no function found in its disassembly")
    show = readable(code)
    failures = []
    for name, instructions in code.items():
        for address, mnemonic, operands in instructions:
            if mnemonic == "invd":
                failures.append(f"INVD in {show[name]} at {address:#x}: it drops dirty cache lines instead of "
                                "writing them back")
    wbinvd = [f"{show[name]} {address:#x}" for name, ins in code.items() for address, m, _ in ins if m == "wbinvd"]
    cr0_writes = [f"{show[name]} {address:#x}" for name, ins in code.items() for address, m, o in ins
                  if m.startswith("mov") and o.endswith(",%cr0")]
    if not wbinvd:
        failures.append("no WBINVD in the image: the change protocol must flush")
    if not cr0_writes:
        failures.append("no write to CR0 in the image: the change protocol switches caching off and on")
    flushers, unflushed = analyse(code)
    called = {callee(m, o, code, name) for name, instructions in code.items() for _, m, o in instructions}
    for name in sorted(unflushed):
        if name not in called:
            failures.append("a CR0 write with no WBINVD before it in its function: "
                            + unflushed_chain(name, unflushed, code, show))
    print(f"WBINVD at: {', '.join(wbinvd) or 'none'}")
    print(f"CR0 written at: {', '.join(cr0_writes) or 'none'}")
    print(f"functions that flush (themselves or through a callee): {', '.join(sorted(show[f] for f in flushers)) or 'none'}")
    for failure in failures:
        print(f"FAIL {failure}")
    if failures:
        sys.exit(1)
    print("every CR0 write follows a WBINVD in its function; no INVD")


if __name__ == "__main__":
    main()
