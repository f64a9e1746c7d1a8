# Sourced by the scripts: configure DIR [cmake args...] configures a build folder with Ninja, or
# re-runs cmake on one already configured (new folders are picked up; nothing is rebuilt).
configure() {
  local dir="$1"; shift
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" > /dev/null
  else
    cmake -S . -B "$dir" -G Ninja "$@"
  fi
}
