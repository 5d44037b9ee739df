#!/usr/bin/env bash
# Runs every test from a fresh machine: installs what is missing, builds the firmware, the host
# build and the sanitizer build, runs ctest on each, then builds the fuzz targets and runs each
# for a bounded time (scripts/fuzz.sh; FUZZ_SECONDS, default 20).
#   usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh

jobs=$(nproc)
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
for preset in firmware host asan; do
  echo "==> $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
for preset in firmware host asan; do
  echo "==> $preset: tests"
  ctest --preset "$preset" 2>&1 | tee -a "$ctest_log"
done
echo "==> fuzz: build and bounded runs"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

# One closing line for the three ctest runs and the fuzz targets together.
fuzz_targets=$(find build/fuzz/tests/fuzz -maxdepth 1 -name '*_fuzzer' -type f | wc -l)
awk -v fuzz="$fuzz_targets" '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $9 }
  END { printf "all: %d passed, %d failed\n", total - failed + fuzz, failed }' "$ctest_log"
