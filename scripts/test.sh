#!/usr/bin/env bash
# Runs every test from a fresh machine: installs what is missing, builds the firmware, the host
# build and the sanitizer build, runs ctest on each, then builds the fuzz targets and runs each
# for a bounded time (scripts/fuzz.sh; FUZZ_SECONDS, default 20).
#   usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh

jobs=$(nproc)
for preset in firmware host asan; do
  echo "==> $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
for preset in firmware host asan; do
  echo "==> $preset: tests"
  ctest --preset "$preset"
done
echo "==> fuzz: build and bounded runs"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
