#!/usr/bin/env bash
# Measures the firmware module: code and read-only data by section, the worst-case stack depth
# of each entry point, and the size of its PE32 and TE images and of its FFS file; with --qemu
# also each call's stack under QEMU (and KVM where usable). Builds what it measures first.
#   usage: scripts/measure-firmware.sh                  the figures, to read
#          scripts/measure-firmware.sh --keys [--qemu]  the figures as NAME=VALUE lines, sorted by name
#          scripts/measure-firmware.sh --json [--qemu]  the figures as one JSON object, listings included
#          scripts/measure-firmware.sh --check-docs     every figure marked in README.md and docs/
#                                                       against what is measured (QEMU's too)
#          scripts/measure-firmware.sh --update-docs    rewrites the marked figures that differ
# The names are those of the markers in the docs (<!-- figure:NAME -->); scripts/figures.py says
# how figures are marked.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=text qemu=false
for argument in "$@"; do
  case $argument in
    --keys) mode=keys ;;
    --json) mode=json ;;
    --qemu) qemu=true ;;
    --check-docs) mode=check qemu=true ;;
    --update-docs) mode=update qemu=true ;;
    *) sed -n 's/^#  *usage: /usage: /p; s/^#          /       /p' "$0" >&2; exit 2 ;;
  esac
done

scripts/install-dependencies.sh >&2
cmake --preset firmware >/dev/null
cmake --build --preset firmware >/dev/null
sources=(--firmware-build build/firmware)
qemu_sources=()
if $qemu; then
  # cachectl boots the image.
  cmake --preset host >/dev/null
  cmake --build --preset host --target cachectl >/dev/null
  qemu_sources=(--cachectl build/host/tools/cachectl/cachectl --rom build/firmware/platform/rom/cachectl.rom)
fi

case $mode in
  keys|json) exec python3 scripts/figures.py measure "${sources[@]}" "${qemu_sources[@]}" --format "$mode" ;;
  check|update) exec python3 scripts/figures.py "$mode" "${sources[@]}" "${qemu_sources[@]}" README.md docs ;;
esac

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
if $qemu; then
  echo
  echo "== stack under QEMU (bytes; .own: without the caller's arguments and return address)"
  python3 scripts/figures.py measure "${qemu_sources[@]}" --format text | sed -n 's/^\(qemu\|kvm\)\.stack\./  /p'
fi
