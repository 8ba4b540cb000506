#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
PACKAGES=(
  cmake ninja-build g++ pkg-config
  libsdl2-dev libvulkan-dev glslc spirv-tools libcjson-dev librcheevos-dev
  zlib1g-dev libxxhash-dev libpng-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev wabt nodejs lld
  gcc-mipsel-linux-gnu g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
  binutils-aarch64-linux-gnu gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libc6-dev-arm64-cross
  xorriso genisoimage mesa-vulkan-drivers vulkan-validationlayers xvfb matchbox-window-manager
  ffmpeg libcapstone-dev xxhash pngcheck python3 python3-shapely python3-xxhash qemu-user sox libmpfr-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
