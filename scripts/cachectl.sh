#!/usr/bin/env bash
# Builds what cachectl needs (installing missing packages first): the host tools and the firmware
# image (the boot firmware volume QEMU boots), then runs cachectl with the arguments given, e.g.:
#   scripts/cachectl.sh run examples/typical-boot.json --on qemu
#   scripts/cachectl.sh run examples/layouts.json --cpu family0f      # on the simulated processor
#   scripts/cachectl.sh decode examples/dump.json
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

(
  cd "$root"
  scripts/install-dependencies.sh
  echo "building cachectl..." >&2
  cmake --preset host >/dev/null
  cmake --build --preset host --target cachectl >/dev/null
  echo "building the firmware image..." >&2
  cmake --preset firmware >/dev/null
  cmake --build --preset firmware >/dev/null
) || { echo "cachectl.sh: the build failed" >&2; exit 2; }

exec "$root/build/host/tools/cachectl/cachectl" "$@"
