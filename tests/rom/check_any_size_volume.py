#!/usr/bin/env python3
"""The README's example of laying out a boot firmware volume, made from the firmware build's own
files, boots under QEMU with `cachectl run --rom`: SEC finds a volume of any size that ends at
4 GiB and the PEI core dispatches the module from it. Volumes that are not sound end the boot as
a bad volume, not as a bad scenario. Exit 77 (skipped) when QEMU or the firmware build is missing."""
import argparse
import pathlib
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
FV_LENGTH_OFFSET, FV_CHECKSUM_OFFSET = 32, 50


def readme_fv_command(readme: pathlib.Path):
    """The arguments of the README's `fvtool.py fv ...` example, as a list."""
    match = re.search(r"`tools/fvtool/fvtool\.py (fv [^`]*)`", readme.read_text(encoding="utf-8"))
    if match is None:
        sys.exit(f"{readme}: no `tools/fvtool/fvtool.py fv ...` example")
    return shlex.split(match.group(1))


def build_files(firmware: pathlib.Path):
    """The README's file names mapped to the firmware build's files."""
    rom = firmware / "platform/rom"
    return {"PeiCore.ffs": rom / "PeiCore.ffs", "CacheControlPei.ffs": firmware / "firmware/CacheControlPei.ffs",
            "Platform.ffs": rom / "CachectlPlatformDriver.ffs", "Sec.bin": rom / "cachectl_sec.bin"}


def run(command, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)


def with_header_bytes(image: bytes, offset: int, data: bytes) -> bytes:
    changed = bytearray(image)
    changed[offset:offset + len(data)] = data
    return bytes(changed)


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, name, condition, detail):
        print(f"{'ok  ' if condition else 'FAIL'} {name}")
        if not condition:
            self.failures += 1
            print(detail)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", required=True)
    parser.add_argument("--fvtool", required=True)
    parser.add_argument("--cachectl", required=True)
    parser.add_argument("--firmware-build", required=True, type=pathlib.Path)
    parser.add_argument("--readme", required=True, type=pathlib.Path)
    args = parser.parse_args()
    files = build_files(args.firmware_build)
    missing = [str(path) for path in files.values() if not path.exists()]
    if missing:
        print(f"skipped: the firmware build's files are missing: {', '.join(missing)}")
        return SKIP
    if shutil.which("qemu-system-i386") is None:
        print("skipped: qemu-system-i386 is not on PATH")
        return SKIP

    checks = Checks()
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = pathlib.Path(scratch_name)
        fv = [str(files[word]) if word in files else word for word in readme_fv_command(args.readme)]
        output = fv.index("-o") + 1
        fv[output] = str(scratch / fv[output])
        image_path = pathlib.Path(fv[output])
        built = run([args.python, "-B", args.fvtool, *fv])
        checks.expect("the README's fv command builds the volume", built.returncode == 0, built.stderr)
        if built.returncode != 0:
            return 1
        listed = run([args.python, "-B", args.fvtool, "list", image_path])
        checks.expect("fvtool lists it without a problem", listed.returncode == 0, listed.stdout + listed.stderr)

        booted = run([args.cachectl, "run", "--rom", image_path, "--op", "reset", "--op", "set:0:2G:WB"])
        ran = (re.search(r"dispatched from the boot firmware volume: CacheControlPei EFI_SUCCESS", booted.stdout)
               and re.search(r"\n +2 SetMemoryCacheType .* EFI_SUCCESS", booted.stdout))
        checks.expect("cachectl run --rom boots it and the module runs its calls",
                      booted.returncode == 0 and ran is not None, booted.stdout + booted.stderr)

        refused = run([args.cachectl, "run", "--rom", image_path, "--on", "simulator"])
        checks.expect("--rom with --on simulator is refused", refused.returncode == 2
                      and "--rom names a firmware image to boot, which --on simulator does not" in refused.stderr,
                      refused.stdout + refused.stderr)

        image = image_path.read_bytes()
        size = len(image)
        sound_checksum = image[FV_CHECKSUM_OFFSET:FV_CHECKSUM_OFFSET + 2]
        bad_volumes = [
            ("a header checksum that does not add up",
             with_header_bytes(image, FV_CHECKSUM_OFFSET, bytes(b ^ 0xFF for b in sound_checksum)),
             "the boot firmware volume's header is not sound at fff00000"),
            ("no volume whose length ends it at 4 GiB",
             with_header_bytes(image, FV_LENGTH_OFFSET, struct.pack("<Q", size // 2)),
             "no boot firmware volume ends at 4 GiB"),
        ]
        for name, bad_image, reason in bad_volumes:
            bad_path = scratch / "bad.fd"
            bad_path.write_bytes(bad_image)
            result = run([args.cachectl, "run", "--rom", bad_path])
            checks.expect(f"{name}: a bad volume",
                          result.returncode == 1 and "bad volume" in result.stdout + result.stderr
                          and reason in result.stdout + result.stderr and "bad scenario" not in result.stdout,
                          result.stdout + result.stderr)

        no_core = [word for word in fv if not word.endswith("PeiCore.ffs")]
        built = run([args.python, "-B", args.fvtool, *no_core])
        result = run([args.cachectl, "run", "--rom", image_path])
        checks.expect("a volume without a PEI core: a bad volume",
                      built.returncode == 0 and result.returncode == 1
                      and "no PEI core in the boot firmware volume" in result.stdout + result.stderr,
                      built.stderr + result.stdout + result.stderr)
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
