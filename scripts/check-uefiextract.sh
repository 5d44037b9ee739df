#!/usr/bin/env bash
# Checks a firmware image with UEFIExtract (Debian's uefitool-cli), a UEFI image parser we did not
# write: it must parse the image without a single message (its errors and warnings), and its
# report must hold a FFSv2 volume and a line matching each PATTERN (an extended regular
# expression over report lines such as
#   " File | PEI module | 00000048 | 00000838 | 246B7108 | -- 17952DA3-... | CacheControlPei").
# Prints the report.
#   usage: check-uefiextract.sh IMAGE [PATTERN...]
set -euo pipefail

image=${1:?usage: check-uefiextract.sh IMAGE [PATTERN...]}
shift
[ -f "$image" ] || { echo "no such image: $image" >&2; exit 2; }
command -v UEFIExtract >/dev/null || { echo "UEFIExtract missing: run scripts/install-dependencies.sh" >&2; exit 2; }

# UEFIExtract writes IMAGE.report.txt beside the image: work on a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$image" "$work/image"
status=0
messages=$(cd "$work" && UEFIExtract image report 2>&1) || status=$?
report="$work/image.report.txt"
[ -f "$report" ] && cat "$report"

failures=0
if [ "$status" -ne 0 ] || [ ! -f "$report" ]; then
  echo "FAIL UEFIExtract exited with status $status and no report"; failures=$((failures + 1))
fi
while IFS= read -r message; do
  [ -n "$message" ] || continue
  echo "FAIL UEFIExtract: $message"; failures=$((failures + 1))
done <<< "$messages"
for pattern in '^ *Volume +\| FFSv2 ' "$@"; do
  if [ -f "$report" ] && ! grep -Eq -- "$pattern" "$report"; then
    echo "FAIL no report line matches: $pattern"; failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) found in $image"
  exit 1
fi
echo "UEFIExtract: $image parses without error or warning"
