#!/usr/bin/env bash
# Builds what cachectl needs (installing missing packages first): the host tools and the firmware
# image (the boot firmware volume QEMU boots), then runs cachectl with the arguments given, e.g.:
#   scripts/cachectl.sh run examples/typical-boot.json --on qemu
#   scripts/cachectl.sh run examples/layouts.json --cpu family0f      # on the simulated processor
#   scripts/cachectl.sh decode examples/dump.json
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/build-tools.sh" --firmware cachectl || { echo "cachectl.sh: the build failed" >&2; exit 2; }

exec "$root/build/host/tools/cachectl/cachectl" "$@"
