#!/usr/bin/env bash
# Checks that the firmware library can run in place from flash before memory exists: IA-32 code,
# no writable data (.data, .bss, common symbols), no static constructors, and nothing it calls
# outside itself. Prints its code and read-only data by section.
#   usage: check-firmware-library.sh path/to/libCacheControlPei.a
set -euo pipefail

library=${1:?usage: check-firmware-library.sh LIBRARY}
[ -f "$library" ] || { echo "no such library: $library" >&2; exit 2; }
library=$(realpath "$library")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && ar x "$library")
mapfile -t objects < <(ar t "$library" | sed "s|^|$work/|")
[ "${#objects[@]}" -gt 0 ] || { echo "FAIL $library holds no objects"; exit 1; }
failures=0

for object in "${objects[@]}"; do
  name=$(basename "$object")
  if ! objdump -f "$object" | grep -q 'file format elf32-i386'; then
    echo "FAIL $name: not an IA-32 object"; failures=$((failures + 1))
  fi
  # Writable or constructor sections with contents (size column is hex).
  while read -r section bytes; do
    if [ $((16#$bytes)) -ne 0 ]; then
      echo "FAIL $name: section $section holds $((16#$bytes)) bytes"; failures=$((failures + 1))
    fi
  done < <(objdump -h "$object" | awk '$2 ~ /^\.(data|bss|tdata|tbss|init_array|fini_array|ctors|dtors)/ {print $2, $3}')
  if nm "$object" | awk '$2 == "C"' | grep -q .; then
    echo "FAIL $name: common (uninitialised writable) symbols: $(nm "$object" | awk '$2 == "C" {print $3}' | xargs)"
    failures=$((failures + 1))
  fi
done

# Resolve references between the library's own objects; whatever stays undefined is outside it.
ld -m elf_i386 -r -o "$work/combined.o" "${objects[@]}"
undefined=$(nm -u "$work/combined.o" | awk '{print $2}' | xargs)
if [ -n "$undefined" ]; then
  echo "FAIL unresolved symbols: $undefined"; failures=$((failures + 1))
fi

echo "sections of $(basename "$library") (bytes):"
size -A "$work/combined.o" | awk '$1 ~ /^\.(text|rodata|data|bss)/ {printf "  %-40s %6d\n", $1, $2}'
size -A "$work/combined.o" | awk '
  $1 ~ /^\.text/ {text += $2} $1 ~ /^\.rodata/ {rodata += $2}
  END {printf "text %d, rodata %d, total %d\n", text, rodata, text + rodata}'

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) found"
  exit 1
fi
echo "no writable data, no constructors, no unresolved symbols"
