#!/usr/bin/env bash
# Measures the time and peak memory of 'cachectl run' on scenarios near the firmware image's
# 64 KiB limit, where the request warnings do most work: CALLS requests for [0, 2 GiB), then one
# that overrides a page of all of them, over a map that masks with holes fragment
#   holes-low:   below 2 GiB only (the default type UC merges the rest): ~100 intervals;
#   holes-whole: over the whole 64 GiB (default WB, two holed pairs): ~3,000 intervals.
#   usage: scripts/measure-request-warnings.sh [CACHECTL]   (default: build/host/tools/cachectl/cachectl)
#   LIMIT=SECONDS ends each run after that long (default 600).
set -euo pipefail
cd "$(dirname "$0")/.."
cachectl=${1:-build/host/tools/cachectl/cachectl}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

write_scenario() {
  python3 - "$@" <<'PY'
import json, sys
kind, calls, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def msr(number, value):
    return {"write_msr": {"msr": number, "value": value}}
ops = ["reset", msr("0x20e", "0x0"), msr("0x20f", "0x3fff800")]
if kind == "holes-whole":
    ops += [msr("0x20c", "0x2000000"), msr("0x20d", "0x7fff800"), msr("0x2ff", "0xc06")]
ops += ["set:0:2G:WB"] * calls + ["set:0x40002000:4K:UC"]
json.dump({"operations": ops}, open(path, "w"))
PY
}

printf '%-12s %-6s %10s %14s %s\n' scenario calls seconds "peak RSS KiB" warnings
for kind in holes-low holes-whole; do
  for calls in 500 1000 2000 2800; do
    write_scenario "$kind" "$calls" "$scratch/s.json"
    /usr/bin/time -f '%e %M' -o "$scratch/time" timeout "${LIMIT:-600}" "$cachectl" run "$scratch/s.json" >"$scratch/out" || true
    read -r seconds rss < <(tail -1 "$scratch/time")
    status=$(grep -q 'Command terminated\|exited with non-zero' "$scratch/time" && echo " (ended at the limit)" || true)
    printf '%-12s %-6s %10s %14s %s%s\n' "$kind" "$calls" "$seconds" "$rss" "$(grep -c '^  call' "$scratch/out" || true)" "$status"
  done
done
