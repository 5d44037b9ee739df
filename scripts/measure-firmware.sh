#!/usr/bin/env bash
# Measures the firmware module: code and read-only data by section, the worst-case stack depth
# of each entry point, and the size of its PE32 and TE images and of its FFS file. Builds the
# firmware preset first.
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
echo
echo "== PEIM images and file (bytes on disk)"
outputs=build/firmware/firmware
for image in CacheControlPei.efi CacheControlPei.te CacheControlPei.ffs; do
  printf '  %-20s %5d\n' "$image" "$(stat -c %s "$outputs/$image")"
done
/usr/bin/python3 tools/fvtool/fvtool.py list "$outputs/CacheControlPei.ffs"
