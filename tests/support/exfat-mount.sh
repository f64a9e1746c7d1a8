#!/usr/bin/env bash
# A real exfat file system (names fold case, no hard links, no symbolic links, no exchange of two
# names) for tests, mounted through exfat-fuse on a loop device:
#   exfat-mount.sh mount DIR     makes DIR/exfat.img (64 MiB, sparse), mounts it at DIR/exfat and
#                                prints that path; exit 77 with the reason on standard error where
#                                none mounts here (not root, no /dev/fuse, no loop device, exfat-fuse
#                                or exfatprogs missing), 1 on another failure
#   exfat-mount.sh unmount DIR   unmounts DIR/exfat and lets its loop device go; exit 0 when nothing
#                                is mounted there
set -uo pipefail

usage() { echo "usage: exfat-mount.sh mount|unmount DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
dir="$2"
image="$dir/exfat.img"
point="$dir/exfat"
PATH="$PATH:/usr/sbin:/sbin"

skip() { echo "exfat-mount: $*" >&2; exit 77; }

# The loop device that holds the image, if any.
loop_of() { losetup -n -O NAME -j "$image" 2> /dev/null | head -n 1; }

unmount() {
  if mountpoint -q "$point" 2> /dev/null; then
    umount "$point" 2> /dev/null || umount -l "$point" || return 1
  fi
  local dev
  dev="$(loop_of)"
  # A device still held by the exiting file system is let go at its last close.
  if [ -n "$dev" ]; then losetup -d "$dev" 2> /dev/null || true; fi
  return 0
}

case "$1" in
  mount)
    [ "$(id -u)" -eq 0 ] || skip "needs root (loop devices and FUSE mounts)"
    [ -c /dev/fuse ] || skip "no /dev/fuse"
    command -v mount.exfat-fuse > /dev/null || skip "exfat-fuse is not installed"
    command -v mkfs.exfat > /dev/null || skip "exfatprogs is not installed"
    command -v losetup > /dev/null || skip "losetup is not installed"
    mkdir -p "$point" || exit 1
    rm -f "$image"
    truncate -s 64M "$image" || exit 1
    mkfs.exfat "$image" > /dev/null 2>&1 || { echo "exfat-mount: mkfs.exfat failed" >&2; exit 1; }
    dev="$(losetup -f --show "$image" 2>&1)" || skip "no loop device: $dev"
    if ! err="$(timeout 30 mount.exfat-fuse "$dev" "$point" 2>&1 > /dev/null)"; then
      losetup -d "$dev" 2> /dev/null
      skip "exfat-fuse does not mount here: $err"
    fi
    if ! mountpoint -q "$point"; then
      unmount
      skip "exfat-fuse does not mount here"
    fi
    printf '%s\n' "$point"
    ;;
  unmount) unmount ;;
  *) usage ;;
esac
