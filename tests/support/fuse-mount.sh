#!/usr/bin/env bash
# Real FUSE file systems for tests, each mounted at DIR/KIND with all it needs made under DIR:
#   exfat   exfat-fuse on a 64 MiB sparse image (DIR/exfat.img) through a loop device: names fold
#           case, no hard or symbolic links, no exchange of two names
#   ntfs    ntfs-3g (defaults) on a 64 MiB sparse image (DIR/ntfs.img) made by mkntfs, through a
#           loop device
#   bindfs  bindfs over the folder DIR/bindfs.src
#   sshfs   sshfs over the folder DIR/sshfs.src as root@127.0.0.1, through an sshd of its own on
#           127.0.0.1 and a free port (keys, configs, pid and log in DIR/sshfs.ssh; root by key only)
#
#   fuse-mount.sh KIND mount DIR     mounts and prints DIR/KIND; exit 77 with the reason on standard
#                                    error where none mounts here (not root, no /dev/fuse, no loop
#                                    device, a package missing, sshd does not start, no mount within
#                                    30 s), 1 on another failure; a failed mount leaves nothing behind
#   fuse-mount.sh KIND unmount DIR   unmounts DIR/KIND (lazily where it is busy), stops the sshd and
#                                    lets the loop device go; exit 0 when nothing is mounted there
set -uo pipefail
# The system's programs run here as they are: a sanitizer runtime a test run preloads is not for them
# (ps hangs under AddressSanitizer's).
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS

usage() { echo "usage: fuse-mount.sh exfat|ntfs|bindfs|sshfs mount|unmount DIR" >&2; exit 2; }
[ $# -eq 3 ] || usage
kind="$1"
action="$2"
dir="$3"
case "$kind" in exfat | ntfs | bindfs | sshfs) ;; *) usage ;; esac
case "$action" in mount | unmount) ;; *) usage ;; esac
PATH="$PATH:/usr/sbin:/sbin"
# What mount prints: DIR/KIND as DIR was given.
shown="$dir/$kind"

# The paths under DIR, as the kernel names them (sshfs takes its folder's path whole, and the mount
# table is searched for the mount point's).
set_paths() {
  point="$dir/$kind"
  src="$dir/$kind.src"
  image="$dir/$kind.img"
  log="$dir/$kind.log"
  ssh_dir="$dir/$kind.ssh"
}
if [ -d "$dir" ]; then dir="$(cd "$dir" && pwd -P)" || exit 1; fi
set_paths

# True when the absolute path $1 is a mount point, read from the mount table (a FUSE mount whose
# daemon died fails stat, so mountpoint(1) cannot tell).
mounted() {
  awk -v want="$1" '
    function unescape(s,   out, i, c) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\" && substr(s, i + 1, 3) ~ /^[0-7][0-7][0-7]$/) {
          c = sprintf("%c", (substr(s, i + 1, 1) * 64) + (substr(s, i + 2, 1) * 8) + substr(s, i + 3, 1))
          i += 3
        }
        out = out c
      }
      return out
    }
    unescape($5) == want { found = 1 }
    END { exit !found }' /proc/self/mountinfo
}

# The pids of the processes under $1 (children first found, then theirs).
descendants() {
  ps -e -o pid= -o ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      todo[root] = 1
      do {
        more = 0
        for (p in parent) if ((parent[p] in todo) && !(p in todo)) { todo[p] = 1; more = 1; print p }
      } while (more)
    }'
}

# True while one of the pids runs (a zombie waiting for init to reap it has stopped).
alive() {
  local pid state
  for pid in "$@"; do
    state="$(sed 's/.*) //; s/ .*//' "/proc/$pid/stat" 2> /dev/null)"
    [ -n "$state" ] && [ "$state" != Z ] && return 0
  done
  return 1
}

# Stops the sshd started for the mount and the sessions it forked (each in a session of its own).
stop_sshd() {
  local pidfile="$ssh_dir/sshd.pid" pid pids=()
  [ -f "$pidfile" ] || return 0
  pid="$(head -n 1 "$pidfile" 2> /dev/null)"
  # Only the sshd this config started (its title keeps its arguments), not a process that took its
  # pid since.
  if [[ "$pid" =~ ^[0-9]+$ ]] && tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | grep -qF -- "-f $ssh_dir/sshd_config "; then
    mapfile -t pids < <(echo "$pid"; descendants "$pid")
    kill "${pids[@]}" 2> /dev/null
    for _ in $(seq 50); do
      alive "${pids[@]}" || break
      sleep 0.1
    done
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2> /dev/null; done
  fi
  rm -f "$pidfile"
}

unmount() {
  local dev status=0
  for _ in 1 2 3 4 5; do
    mounted "$point" || break
    umount "$point" 2> /dev/null || umount -l "$point" 2> /dev/null || fusermount -u -z "$point" 2> /dev/null
  done
  if mounted "$point"; then
    echo "fuse-mount: $point stays mounted" >&2
    status=1
  fi
  if [ "$kind" = sshfs ]; then stop_sshd; fi
  if [ "$kind" = exfat ] || [ "$kind" = ntfs ]; then
    # A device still held by the exiting file system is let go at its last close.
    for dev in $(losetup -n -O NAME -j "$image" 2> /dev/null); do
      losetup -d "$dev" 2> /dev/null
    done
  fi
  return $status
}

# Where none mounts here: what was started is undone, and the reason goes to standard error.
skip() {
  [ "${started:-0}" -eq 0 ] || unmount > /dev/null 2>&1
  echo "fuse-mount: $kind: $*" >&2
  exit 77
}
fail() {
  [ "${started:-0}" -eq 0 ] || unmount > /dev/null 2>&1
  echo "fuse-mount: $kind: $*" >&2
  exit 1
}
# A signal stops the mount command first, then undoes what was started.
stopped() {
  if [ -n "${child:-}" ]; then
    kill "$child" 2> /dev/null
    wait "$child"
  fi
  fail "stopped by a signal"
}
need() { command -v "$1" > /dev/null || skip "$2 is not installed"; }
# The last line of the log, for a message.
last_words() { tail -n 1 "$1" 2> /dev/null; }

# Makes a sparse image, formats it with the command given and prints the loop device that holds it.
loop_image() {
  rm -f "$image"
  truncate -s 64M "$image" || fail "cannot make $image"
  "$@" "$image" > "$log" 2>&1 || fail "$1 failed: $(last_words "$log")"
  local dev
  dev="$(losetup -f --show "$image" 2>&1)" || skip "no loop device: $dev"
  printf '%s\n' "$dev"
}

# Starts an sshd for the sshfs mount on 127.0.0.1 and a free port; prints the port.
start_sshd() {
  local port pidfile="$ssh_dir/sshd.pid"
  rm -rf "$ssh_dir"
  mkdir -m 700 "$ssh_dir" || fail "cannot make $ssh_dir"
  local key
  for key in host_key client_key; do
    ssh-keygen -q -t ed25519 -N '' -C fuse-mount -f "$ssh_dir/$key" < /dev/null > /dev/null 2>&1 ||
      fail "ssh-keygen failed"
  done
  cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys" || fail "cannot write authorized_keys"
  # sshd keeps its privilege separation there; a machine that never ran one lacks it.
  mkdir -m 755 /run/sshd 2> /dev/null || [ -d /run/sshd ] || skip "cannot make /run/sshd"
  for _ in $(seq 20); do
    # A port below the usual range of the ones connections are given.
    port=$((20000 + RANDOM % 12000))
    cat > "$ssh_dir/sshd_config" << EOF
ListenAddress 127.0.0.1:$port
HostKey "$ssh_dir/host_key"
PidFile "$pidfile"
AuthorizedKeysFile "$ssh_dir/authorized_keys"
AllowUsers root
PermitRootLogin prohibit-password
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
HostbasedAuthentication no
UsePAM no
StrictModes no
AllowAgentForwarding no
AllowTcpForwarding no
X11Forwarding no
PermitTTY no
PrintMotd no
Subsystem sftp internal-sftp
ForceCommand internal-sftp
EOF
    rm -f "$pidfile" "$ssh_dir/sshd.log"
    # It binds before it leaves for the background, so the port takes connections once it returns.
    if "$(command -v sshd)" -f "$ssh_dir/sshd_config" -E "$ssh_dir/sshd.log" < /dev/null > /dev/null 2>&1; then
      # The pid file follows the parent's exit.
      for _ in $(seq 100); do
        [ -s "$pidfile" ] && break
        sleep 0.05
      done
      [ -s "$pidfile" ] || skip "sshd does not start: no $pidfile"
      printf '%s\n' "$port"
      return 0
    fi
    grep -q "Address already in use" "$ssh_dir/sshd.log" 2> /dev/null || break
  done
  skip "sshd does not start: $(last_words "$ssh_dir/sshd.log")"
}

# The ssh client's whole config (no user's or system's file is read): this host key is not checked
# nor kept, and only the key made for the mount is offered.
write_ssh_config() {
  cat > "$ssh_dir/ssh_config" << EOF
Host *
  HostName 127.0.0.1
  Port $1
  User root
  IdentityFile "$ssh_dir/client_key"
  IdentitiesOnly yes
  IdentityAgent none
  PasswordAuthentication no
  KbdInteractiveAuthentication no
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  GlobalKnownHostsFile /dev/null
  LogLevel ERROR
  ConnectTimeout 10
EOF
}

mount_it() {
  [ "$(id -u)" -eq 0 ] || skip "needs root to mount"
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  case "$kind" in
    exfat) need mount.exfat-fuse exfat-fuse && need mkfs.exfat exfatprogs && need losetup util-linux ;;
    ntfs) need ntfs-3g ntfs-3g && need mkntfs ntfs-3g && need losetup util-linux ;;
    bindfs) need bindfs bindfs ;;
    sshfs) need sshfs sshfs && need sshd openssh-server && need ssh-keygen openssh-client ;;
  esac
  mkdir -p "$point" || fail "cannot make $point"
  dir="$(cd "$dir" && pwd -P)" || fail "cannot enter $dir"
  set_paths
  mounted "$point" && fail "$point is mounted already"
  started=1
  trap stopped HUP INT TERM
  # What an earlier mount left half made goes first.
  unmount > /dev/null 2>&1

  local dev port cmd
  case "$kind" in
    exfat)
      dev="$(loop_image mkfs.exfat)" || exit $?
      cmd=(mount.exfat-fuse "$dev" "$point")
      ;;
    ntfs)
      dev="$(loop_image mkntfs -F -Q)" || exit $?
      cmd=(ntfs-3g "$dev" "$point")
      ;;
    bindfs)
      mkdir -p "$src" || fail "cannot make $src"
      cmd=(bindfs "$src" "$point")
      ;;
    sshfs)
      mkdir -p "$src" || fail "cannot make $src"
      port="$(start_sshd)" || exit $?
      write_ssh_config "$port"
      cmd=(sshfs -F "$ssh_dir/ssh_config" "root@127.0.0.1:$src" "$point")
      ;;
  esac
  # Its daemon keeps no descriptor of the caller's (a reader of standard output or error would
  # wait for it); waited for in the background, so that a signal stops it at once.
  timeout -k 5 30 "${cmd[@]}" < /dev/null > "$log" 2>&1 &
  child=$!
  if ! wait "$child"; then
    local why
    why="$(last_words "$log")"
    # Why sshd let no one in (a locked root account, say) is in its own log.
    if [ "$kind" = sshfs ] && [ -s "$ssh_dir/sshd.log" ]; then why="$why (sshd: $(last_words "$ssh_dir/sshd.log"))"; fi
    skip "${cmd[0]} does not mount here: $why"
  fi
  child=""
  for _ in $(seq 300); do
    mounted "$point" && break
    sleep 0.1
  done
  mounted "$point" || skip "${cmd[0]} does not mount here: no mount at $point within 30 s"
  trap - HUP INT TERM
  printf '%s\n' "$shown"
}

case "$action" in
  mount) mount_it ;;
  unmount) unmount ;;
esac
