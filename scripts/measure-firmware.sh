#!/usr/bin/env bash
# Measures the firmware module: code and read-only data by section, and the worst-case stack
# depth of each entry point. Builds the firmware preset first.
#   usage: scripts/measure-firmware.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake --preset firmware >/dev/null
cmake --build --preset firmware >/dev/null

library=build/firmware/firmware/libCacheControlPei.a
echo "== size"
scripts/check-firmware-library.sh "$library"
echo
echo "== stack (static worst case per entry point)"
python3 scripts/stack-usage.py "$library" build/firmware
