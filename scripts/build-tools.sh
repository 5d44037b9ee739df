#!/usr/bin/env bash
# Builds host tools for the run scripts, installing missing packages first, and with --firmware
# the firmware image too. Quiet unless a step fails.
#   usage: scripts/build-tools.sh [--firmware] TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."

firmware=false
if [[ "${1:-}" == --firmware ]]; then firmware=true; shift; fi
scripts/install-dependencies.sh
echo "building $*$($firmware && echo " and the firmware image" || true)..." >&2
if $firmware; then
  cmake --preset firmware >/dev/null
  cmake --build --preset firmware >/dev/null
fi
cmake --preset host >/dev/null
for target in "$@"; do cmake --build --preset host --target "$target" >/dev/null; done
