#!/usr/bin/env bash
# Builds what cachectl needs (installing missing packages first) and runs it with the arguments
# given, e.g.:
#   scripts/cachectl.sh run examples/typical-boot.json
#   scripts/cachectl.sh run examples/layouts.json --on qemu --cpu family0f
#   scripts/cachectl.sh decode examples/dump.json
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The firmware image too, for runs under QEMU or KVM.
firmware=
if [[ " $* " == *" qemu "* || " $* " == *"--on=qemu"* || " $* " == *" kvm "* || " $* " == *"--on=kvm"* ]]; then
  firmware=--firmware
fi
"$root/scripts/build-tools.sh" $firmware cachectl || { echo "cachectl.sh: the build failed" >&2; exit 2; }

exec "$root/build/host/tools/cachectl/cachectl" "$@"
