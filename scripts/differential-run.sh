#!/usr/bin/env bash
# A long random differential run: builds the firmware image and diffrun (installing missing
# packages first), then runs seeded scenarios on the image under QEMU (qemu-system-i386 as family
# 6 and 0Fh, qemu-system-x86_64 at a width drawn per scenario) and KVM (where usable) against the
# simulator, with progress, totals per engine and the rate in scenarios per second. Arguments go
# to diffrun, e.g.:
#   scripts/differential-run.sh --count 100000 --seed 7
#   scripts/differential-run.sh --count 20000 --engines kvm --jobs 8
#   scripts/differential-run.sh --count 20000 --engines qemu-x86-64 --widest 46
#   scripts/differential-run.sh --seed 7 --first 4711 --count 1     # one scenario again
# Default: 10,000 scenarios of seed 1. Exit status: diffrun's (0 no difference, 1 a difference).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/build-tools.sh" --firmware diffrun || { echo "differential-run.sh: the build failed" >&2; exit 2; }

if [[ " $* " != *" --count "* && " $* " != *" --count="* ]]; then set -- --count 10000 "$@"; fi
exec "$root/build/host/tools/diffrun/diffrun" "$@"
