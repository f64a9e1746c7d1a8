#!/usr/bin/env bash
# A real exfat file system for tests: fuse-mount.sh exfat, kept for its callers.
#   exfat-mount.sh mount DIR     mounts DIR/exfat.img (64 MiB, sparse) at DIR/exfat and prints that
#                                path; exit 77 with the reason on standard error where none mounts
#   exfat-mount.sh unmount DIR   unmounts DIR/exfat and lets its loop device go
[ $# -eq 2 ] || { echo "usage: exfat-mount.sh mount|unmount DIR" >&2; exit 2; }
exec bash "$(dirname "${BASH_SOURCE[0]}")/fuse-mount.sh" exfat "$1" "$2"
