#!/usr/bin/env bash
# Makes the AArch64 sysroot of the cross build from Debian's arm64 packages and prints its folder.
#   bash scripts/sysroot-aarch64.sh            # make it if missing, print its folder (the link)
#   bash scripts/sysroot-aarch64.sh --check    # the same if it is current, else exit 1
#
# The packages and every dependency are fetched with a private apt state (an empty package database,
# arm64 only), so nothing of the host's installed packages changes, and unpacked with dpkg -x. The
# folder is keyed by the package list and the resolved versions:
#   ${SYSROOT_CACHE:-~/.cache/quillmore-sysroot}/aarch64-<key>   the sysroot
#   ${SYSROOT_CACHE:-~/.cache/quillmore-sysroot}/aarch64          link to the current one (the
#                                                                  toolchain file's default)
# A new key makes a new folder beside the old one, renamed into place when complete; the old one
# is then removed. Downloaded packages stay in debs/ for the next key.
# Package indexes: the host's arm64 lists when apt has them (dpkg --add-architecture arm64 and
# apt-get update), otherwise a private apt-get update of the host's sources for arm64.
set -euo pipefail

CHECK=0
for arg in "$@"; do
  case "$arg" in
    --check) CHECK=1 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "sysroot-aarch64.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

# Target libraries and headers of every module; tools that only run on the host (flatc, ffmpeg)
# are not here. libopencv-dev is the package holding OpenCV's CMake configuration.
PACKAGES=(
  libc6-dev libstdc++-12-dev
  libopencv-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libjsoncpp-dev libcjson-dev libboost-dev libflatbuffers-dev
  libgtest-dev libgmock-dev
  nodejs libnode-dev
)

CACHE="${SYSROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmore-sysroot}"
mkdir -p "$CACHE/apt/state" "$CACHE/apt/lists/partial" "$CACHE/debs/partial"
: > "$CACHE/apt/state/status"

lists=/var/lib/apt/lists
if ! compgen -G "$lists/*binary-arm64_Packages*" > /dev/null; then
  lists="$CACHE/apt/lists"
fi
cat > "$CACHE/apt/apt.conf" <<EOF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Dir::State "$CACHE/apt/state";
Dir::State::status "$CACHE/apt/state/status";
Dir::State::Lists "$lists";
Dir::Cache "$CACHE/apt/cache";
Dir::Cache::Archives "$CACHE/debs";
Debug::NoLocking "true";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$CACHE/apt/apt.conf"
mkdir -p "$CACHE/apt/cache"
if [ "$lists" = "$CACHE/apt/lists" ] && ! compgen -G "$lists/*binary-arm64_Packages*" > /dev/null; then
  echo "sysroot: fetching the arm64 package indexes" >&2
  apt-get update -qq >&2
fi

# The closure: every package the list needs on an empty system, as apt names its file
# (package_version_architecture.deb, the epoch's colon written %3a).
mapfile -t files < <(apt-get install -s -y -qq "${PACKAGES[@]}" |
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*\[\([a-z0-9]*\)\]).*/\1_\2_\3.deb/p' | sed 's/:/%3a/g' | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "sysroot: apt resolved no packages" >&2
  exit 1
fi
# File names carry package, version and architecture; the script's own text is part of the key so
# a change in how the folder is made also makes a new one.
key="$( { printf '%s\n' "${files[@]}"; cat "$0"; } | sha256sum | cut -c1-16)"
dest="$CACHE/aarch64-$key"

if [ -f "$dest/.complete" ]; then
  ln -sfn "aarch64-$key" "$CACHE/aarch64.new" && mv -T "$CACHE/aarch64.new" "$CACHE/aarch64"
  echo "$CACHE/aarch64"
  exit 0
fi
if [ "$CHECK" -eq 1 ]; then
  exit 1
fi

echo "sysroot: ${#files[@]} packages into $dest" >&2
apt-get install -y -qq --download-only "${PACKAGES[@]}" >&2

tmp="$CACHE/.aarch64-$key.tmp.$$"
trap 'rm -rf "$tmp"' EXIT
rm -rf "$tmp"
mkdir -p "$tmp"
# Unpacking is mostly decompression: one package per processor at a time.
printf '%s\n' "${files[@]}" | (cd "$CACHE/debs" && xargs -P "$(nproc)" -I{} dpkg-deb -x {} "$tmp")
# Documentation and translations are not needed to build or run.
rm -rf "$tmp/usr/share/doc" "$tmp/usr/share/man" "$tmp/usr/share/locale" "$tmp/usr/share/info"
# Absolute links (libfoo.so -> /lib/...) point into the host: make them relative within the folder.
while IFS=$'\t' read -r link target; do
  dir="$(dirname "$link")"
  up="."
  [ "$dir" = "." ] || up="$(sed 's|[^/][^/]*|..|g' <<< "$dir")"
  ln -sfn "$up$target" "$tmp/$link"
done < <(cd "$tmp" && find . -lname '/*' -printf '%P\t%l\n')
# Links the packages' install scripts would make through update-alternatives (BLAS, LAPACK).
for lib in "$tmp"/usr/lib/aarch64-linux-gnu/{blas,lapack}/*.so.*; do
  [ -e "$lib" ] || continue
  name="$(basename "$lib")"
  [ -e "$tmp/usr/lib/aarch64-linux-gnu/$name" ] ||
    ln -s "$(basename "$(dirname "$lib")")/$name" "$tmp/usr/lib/aarch64-linux-gnu/$name"
done
# pkg-config files name the prefix /usr; pkg-config adds the sysroot through PKG_CONFIG_SYSROOT_DIR.
printf '%s\n' "${files[@]}" > "$tmp/.packages"
touch "$tmp/.complete"
# Another run may have finished the same key meanwhile: its folder is as good.
mv -T "$tmp" "$dest" 2> /dev/null || [ -f "$dest/.complete" ]
trap 'rm -rf "$tmp"' EXIT
ln -sfn "aarch64-$key" "$CACHE/aarch64.new" && mv -T "$CACHE/aarch64.new" "$CACHE/aarch64"

# Older sysroots and packages no longer in the list go.
for old in "$CACHE"/aarch64-*; do
  [ "$old" = "$dest" ] || rm -rf "$old"
done
for deb in "$CACHE"/debs/*.deb; do
  grep -qxF "$(basename "$deb")" "$dest/.packages" || rm -f "$deb"
done
echo "$CACHE/aarch64"
