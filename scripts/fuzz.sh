#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each for a bounded time from a scratch copy
# of its seed corpus (tests/fuzz/corpus/<target>). Fails on any crash, breach, leak, timeout or
# out-of-memory; the input that caused it is kept in build/fuzz/artifacts/<target>/.
#   usage: scripts/fuzz.sh [SECONDS] [TARGET...]     default: 20 s for each target
#   FUZZ_JOBS=N runs N fuzzing processes per target (libFuzzer's -fork=N).
#   FUZZ_CORPUS=DIR keeps each target's grown corpus in DIR/<target> across runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(operation_sequence self_test_record parser firmware_volume firmware_volume_ia32 diff command_line)
fi

scripts/install-dependencies.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
parallel=()
[ -n "${FUZZ_JOBS:-}" ] && parallel=(-fork="$FUZZ_JOBS")

failed=()
for target in "${targets[@]}"; do
  binary=build/fuzz/tests/fuzz/${target}_fuzzer
  seeds=tests/fuzz/corpus/${target%_ia32}   # a 32-bit build shares its target's corpus
  [ -x "$binary" ] && [ -d "$seeds" ] || { echo "no fuzz target $target" >&2; exit 2; }
  corpus=${FUZZ_CORPUS:-$scratch}/$target
  mkdir -p "$corpus"
  cp -r "$seeds/." "$corpus/"
  artifacts=build/fuzz/artifacts/$target
  mkdir -p "$artifacts"
  log=$scratch/$target.log
  echo "==> fuzzing $target for ${seconds} s"
  # A 32-bit target runs under qemu-i386 where this kernel does not run 32-bit programs itself.
  runner=()
  if [[ $target == *_ia32 ]] && ! "$binary" -help=1 >/dev/null 2>&1; then runner=(qemu-i386); fi
  if ! "${runner[@]}" "$binary" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${parallel[@]}" >"$log" 2>&1; then
    failed+=("$target")
    grep -E 'BREACH|ERROR|SUMMARY|what\(\)|Test unit written|^    #[0-9]+ 0x[0-9a-f]+ in ' "$log" | head -40 >&2 || tail -40 "$log" >&2
    echo "    reproduce: $binary $artifacts/<crash file>" >&2
  fi
  # The last progress line: executions, coverage (edges and features) and rate.
  runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  echo "    ${runs:-0} executions, $(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || echo 'cov: ?'), $(grep -oE 'exec/s:? [0-9]+' "$log" | tail -1 || echo 'exec/s: ?')"
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzzing found a fault in: ${failed[*]}" >&2
  exit 1
fi
