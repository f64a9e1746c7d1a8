#!/usr/bin/env bash
# Installs the Debian packages the project needs; does no apt work when all are present.
#   setup.sh          what building the tree and running the demo need (scripts/run.sh);
#   setup.sh --test   also what only the tests need (scripts/test.sh): clang and its sanitizer and
#                     fuzzer runtimes, lld, the AArch64 cross build's packages, and the npm
#                     packages of package-lock.json (TypeScript for the type check) when node_modules
#                     is missing or does not hold the locked versions.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

TEST=0
for arg in "$@"; do
  case "$arg" in
    --test) TEST=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache clang-format
  libopencv-dev fonts-wqy-microhei
  libcjson-dev libjsoncpp-dev libboost-dev
  libflatbuffers-dev flatbuffers-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
)
# Tests only: the sanitizer and fuzzer build (linked with lld); compiled locales, for the tests that
# read numbers under a locale whose decimal separator is the comma; setfacl and getfacl, for the
# tests of what written files get besides their mode; for the tests on real FUSE file systems
# (tests/support/fuse-mount.sh): exfat-fuse and exfatprogs (names fold case, no links), bindfs,
# sshfs with openssh-server (the tests start an sshd of their own; the system's stays off), ntfs-3g.
TEST_PACKAGES=(clang libclang-rt-14-dev lld locales-all acl exfat-fuse exfatprogs bindfs sshfs openssh-server ntfs-3g)
# Tests only, the AArch64 cross build: the cross compiler, user-mode emulation, `file`, and (below)
# the target's libraries through Debian multiarch. Every arm64 and cross package belongs here.
CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user file)
# Target (AArch64) libraries through Debian multiarch, for the cross build.
TARGET_PACKAGES=(libcjson-dev:arm64)

if [ "$TEST" -eq 1 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}" "${CROSS_PACKAGES[@]}")
else
  TARGET_PACKAGES=()
fi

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

if [ "$TEST" -eq 1 ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

for pkg in ${TARGET_PACKAGES[@]+"${TARGET_PACKAGES[@]}"}; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#TARGET_PACKAGES[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -qq
  # The system's ssh service is not started by the install nor at boot (its init script, systemd
  # unit and runit service skip while this file is there); one already in use is left as it is.
  if printf '%s\n' "${missing[@]}" | grep -qx openssh-server; then
    $SUDO mkdir -p /etc/ssh
    $SUDO touch /etc/ssh/sshd_not_to_be_run
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$TEST" -eq 0 ]; then
  exit 0
fi
# npm's record of what it installed (node_modules/.package-lock.json) against the lock file.
locked_installed() {
  [ -f node_modules/.package-lock.json ] || return 1
  node -e '
    const want = require("./package-lock.json").packages;
    const have = require("./node_modules/.package-lock.json").packages;
    for (const [at, p] of Object.entries(want)) {
      if (at !== "" && (!have[at] || have[at].version !== p.version)) process.exit(1);
    }'
}
if locked_installed; then
  echo "setup: npm packages present"
else
  echo "setup: npm ci"
  npm ci --no-audit --no-fund
fi
