#!/usr/bin/env bash
# Installs the Debian packages the project needs; does no apt work when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format
  libopencv-dev fonts-wqy-microhei
  libcjson-dev libjsoncpp-dev libboost-dev
  libflatbuffers-dev flatbuffers-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  g++-aarch64-linux-gnu qemu-user file
)
# Target (AArch64) libraries through Debian multiarch, for the cross build.
TARGET_PACKAGES=(libcjson-dev:arm64)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# Keep an installed Node.js (its headers carry Node-API); otherwise take Debian's.
if ! command -v node >/dev/null 2>&1 || [ ! -f /usr/include/node/node_api.h ]; then
  if ! dpkg-query -W -f='${Status}' nodejs 2>/dev/null | grep -q 'install ok installed'; then
    missing+=(nodejs)
  fi
  if [ ! -f /usr/include/node/node_api.h ]; then
    missing+=(libnode-dev)
  fi
fi

for pkg in "${TARGET_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
