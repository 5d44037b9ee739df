#!/usr/bin/env bash
# Installs the Debian packages the builds, tests and tools need, if any is missing. As root it
# runs apt-get itself; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ binutils python3  # host and IA-32 firmware builds, measuring scripts
  libgtest-dev libgmock-dev        # host tests
  libcli11-dev nlohmann-json3-dev libfmt-dev  # host tools
  python3-jsonschema librsvg2-bin  # checks of cachectl's JSON schema and SVG rendering
  qemu-system-x86                  # runs the firmware image
  binutils-mingw-w64-i686          # links the firmware's ELF objects into PE32 images
  python3-pefile uefitool-cli      # fvtool reads PE32 with pefile; UEFIExtract checks the volumes
  clang libclang-rt-14-dev         # fuzz targets: libFuzzer and the sanitizer runtimes
  g++-multilib qemu-user           # the volume walk built for 32 bits (fuzz target, corpus replay), run by
                                   # qemu-i386 where the kernel runs no 32-bit programs
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
