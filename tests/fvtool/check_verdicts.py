#!/usr/bin/env python3
"""fvtool and our PEI Foundation judge every volume of the firmware_volume fuzz corpus alike:
volume_verdict (the Foundation, host build) turns each input into its volume and gives its
verdict; fvtool's reading of the same bytes must give the same lines. Each disagreement is
printed with both verdicts; every input is checked."""
import argparse
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "fvtool"))
from fvlib.verdict import volume_verdict  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--volume-verdict", required=True, help="the host build's volume_verdict")
    parser.add_argument("corpus", type=pathlib.Path, nargs="+", help="firmware_volume fuzz inputs or folders of them")
    args = parser.parse_args()
    inputs = sorted(path for folder in args.corpus for path in ([folder] if folder.is_file() else folder.iterdir()))
    disagreements = 0
    with tempfile.TemporaryDirectory() as scratch:
        volume_path = pathlib.Path(scratch) / "volume.fd"
        for path in inputs:
            foundation = subprocess.run([args.volume_verdict, str(path), str(volume_path)], capture_output=True,
                                        text=True, check=True).stdout.splitlines()
            fvtool = volume_verdict(volume_path.read_bytes())
            if foundation != fvtool:
                disagreements += 1
                print(f"DISAGREE {path.name}:\n  Foundation: {foundation}\n  fvtool:     {fvtool}")
    print(f"{len(inputs) - disagreements} of {len(inputs)} volumes judged alike")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
