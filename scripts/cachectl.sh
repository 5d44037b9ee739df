#!/usr/bin/env bash
# Builds what cachectl needs (installing missing packages first) and runs it with the arguments
# given, e.g.:
#   scripts/cachectl.sh run examples/typical-boot.json
#   scripts/cachectl.sh run examples/layouts.json --on qemu --cpu family0f
#   scripts/cachectl.sh decode examples/dump.json
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

(
  cd "$root"
  scripts/install-dependencies.sh
  echo "building cachectl..." >&2
  cmake --preset host >/dev/null
  cmake --build --preset host --target cachectl >/dev/null
  # The firmware image, for runs under QEMU or KVM.
  if [[ " $* " == *" qemu "* || " $* " == *"--on=qemu"* || " $* " == *" kvm "* || " $* " == *"--on=kvm"* ]]; then
    cmake --preset firmware >/dev/null
    cmake --build --preset firmware >/dev/null
  fi
) || { echo "cachectl.sh: the build failed" >&2; exit 2; }

exec "$root/build/host/tools/cachectl/cachectl" "$@"
