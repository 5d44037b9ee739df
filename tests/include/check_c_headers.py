#!/usr/bin/env python3
"""Compiles every public header of include/ alone, and the README's example of a PEIM that calls
CACHE_CONTROL_PPI, as strict C99 and as C++17, for the host and with the IA-32 firmware's flags.
A platform's PEIMs are C: a header that only C++ reads, or an example that no longer compiles,
fails here. Each failure names the case and shows the compiler's words; every case runs."""
import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

WARNINGS = ["-Wall", "-Wextra", "-Werror", "-pedantic"]
LANGUAGES = {"c99": ("c", ["-std=c99"]), "c++17": ("c++", ["-std=c++17"])}
TARGETS = {
    "host": [],
    # The firmware build's code generation: IA-32, registers for arguments inside the module,
    # freestanding (only the compiler's own stddef.h and stdint.h).
    "ia32": ["-m32", "-march=i686", "-mregparm=3", "-ffreestanding", "-fno-pic"],
}

EXAMPLE_SECTION = "**Calling it from another PEIM.**"


def readme_example(readme: pathlib.Path) -> str:
    """The first ```c block after the README's paragraph on calling the PPI from another PEIM."""
    text = readme.read_text(encoding="utf-8")
    start = text.find(EXAMPLE_SECTION)
    if start < 0:
        sys.exit(f"{readme}: no paragraph {EXAMPLE_SECTION!r}")
    block = re.search(r"```c\n(.*?)```", text[start:], re.S)
    if block is None:
        sys.exit(f"{readme}: no ```c block after {EXAMPLE_SECTION!r}")
    return "\n".join(line[2:] if line.startswith("  ") else line for line in block.group(1).splitlines()) + "\n"


def compile_case(compiler: str, language: str, target: str, source: str, include: pathlib.Path, scratch: pathlib.Path):
    kind, standard = LANGUAGES[language]
    command = [compiler, "-x", kind, *standard, *WARNINGS, *TARGETS[target], f"-I{include}", "-c", "-", "-o",
               str(scratch / "case.o")]
    return subprocess.run(command, input=source, capture_output=True, text=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--include", required=True, type=pathlib.Path)
    parser.add_argument("--readme", required=True, type=pathlib.Path)
    args = parser.parse_args()

    sources = {f"{header.name} alone": f'#include "{header.name}"\n' for header in sorted(args.include.glob("*.h"))}
    sources["README example"] = readme_example(args.readme)
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for name, source in sources.items():
            for language in LANGUAGES:
                for target in TARGETS:
                    compiler = args.cc if language == "c99" else args.cxx
                    result = compile_case(compiler, language, target, source, args.include, pathlib.Path(scratch))
                    case = f"{name}, {language}, {target}"
                    if result.returncode != 0:
                        failures += 1
                        print(f"FAIL {case}:\n{result.stderr}")
                    else:
                        print(f"ok   {case}")
    print(f"{failures} of {len(sources) * len(LANGUAGES) * len(TARGETS)} cases failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
