#!/usr/bin/env bash
# Measures the time and peak memory of 'cachectl run' on scenarios near the firmware image's
# 64 KiB limit, where the request warnings do most work: every call's request is later overridden
# in part, over a map that a mask with holes fragments into about 2,000 intervals.
#   usage: scripts/measure-request-warnings.sh [CACHECTL]   (default: build/host/tools/cachectl/cachectl)
set -euo pipefail
cd "$(dirname "$0")/.."
cachectl=${1:-build/host/tools/cachectl/cachectl}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# CALLS set calls over [0, 2 GiB), then one that overrides a page of all of them.
write_scenario() {
  python3 - "$1" "$2" <<'PY'
import json, sys
calls, path = int(sys.argv[1]), sys.argv[2]
holes = [{"write_msr": {"msr": "0x20e", "value": "0x0"}}, {"write_msr": {"msr": "0x20f", "value": "0x3fff800"}}]
ops = ["reset"] + holes + ["set:0:2G:WB"] * calls + ["set:0x40002000:4K:UC"]
json.dump({"operations": ops}, open(path, "w"))
PY
}

printf '%-8s %10s %14s %s\n' calls seconds "peak RSS KiB" warnings
for calls in 500 1000 2000 2900; do
  write_scenario "$calls" "$scratch/s.json"
  /usr/bin/time -f '%e %M' -o "$scratch/time" "$cachectl" run "$scratch/s.json" >"$scratch/out" || true
  read -r seconds rss <"$scratch/time"
  printf '%-8s %10s %14s %s\n' "$calls" "$seconds" "$rss" "$(grep -c '^  call' "$scratch/out" || true)"
done
