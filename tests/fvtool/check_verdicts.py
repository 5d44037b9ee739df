#!/usr/bin/env python3
"""fvtool and our PEI Foundation judge every volume of the firmware_volume fuzz corpus alike:
volume_verdict (the Foundation, host build) turns each input into its volume and gives its
verdict; fvtool's reading of the same bytes must give the same lines, and so must the Foundation
built for IA-32 (--volume-verdict-ia32; run by qemu-i386 where this kernel runs no 32-bit
programs), whose UINTN is 32 bits as in the firmware. Each disagreement is printed with the
verdicts; every input is checked."""
import argparse
import errno
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fvtool"))
from fvlib.verdict import volume_verdict  # noqa: E402


def run_verdict(command, input_path, volume_path):
    try:
        result = subprocess.run([*command, str(input_path), str(volume_path)], capture_output=True, text=True)
    except OSError as error:
        if error.errno != errno.ENOEXEC:
            raise
        result = subprocess.run(["qemu-i386", *command, str(input_path), str(volume_path)], capture_output=True,
                                text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} {input_path}: exit {result.returncode}: {result.stderr}")
    return result.stdout.splitlines()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--volume-verdict", required=True, help="the host build's volume_verdict")
    parser.add_argument("--volume-verdict-ia32", help="the same built for IA-32")
    parser.add_argument("corpus", type=pathlib.Path, nargs="+", help="firmware_volume fuzz inputs or folders of them")
    args = parser.parse_args()
    inputs = sorted(path for folder in args.corpus for path in ([folder] if folder.is_file() else folder.iterdir()))
    disagreements = 0
    with tempfile.TemporaryDirectory() as scratch:
        volume_path = pathlib.Path(scratch) / "volume.fd"
        for path in inputs:
            verdicts = {"Foundation": run_verdict([args.volume_verdict], path, volume_path)}
            verdicts["fvtool"] = volume_verdict(volume_path.read_bytes())
            if args.volume_verdict_ia32:
                verdicts["Foundation IA-32"] = run_verdict([args.volume_verdict_ia32], path, volume_path)
            if any(verdict != verdicts["Foundation"] for verdict in verdicts.values()):
                disagreements += 1
                print(f"DISAGREE {path.name}:")
                for name, verdict in verdicts.items():
                    print(f"  {name + ':':18} {verdict}")
    print(f"{len(inputs) - disagreements} of {len(inputs)} volumes judged alike")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
