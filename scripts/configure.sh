# Sourced by the scripts: configure DIR [cmake args...] configures a build folder with Ninja, or
# re-runs cmake on one already configured (new folders are picked up; nothing is rebuilt).
# With ccache installed every compile goes through it: the cache (ccache's own folder, outside the
# work tree) keeps the objects of the Release, sanitizer, ThreadSanitizer and AArch64 trees, and
# paths inside the checkout are hashed relative to it, so another clone on the same machine hits too.
if command -v ccache > /dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  # Debug information names the build folder; without this a clone elsewhere would miss.
  if [ -z "${CCACHE_HASHDIR:-}" ]; then export CCACHE_NOHASHDIR=1; fi
  # The four trees take about 3 GB (ccache compresses); a smaller limit is raised to 10 GB.
  if [ -z "${CCACHE_MAXSIZE:-}" ]; then
    _ccache_max="$(ccache -k max_size 2> /dev/null || echo 0)"
    if ! awk -v s="$_ccache_max" 'BEGIN {
          n = s + 0; u = substr(s, length(s), 1)
          if (u == "T") n *= 1000; else if (u == "M") n /= 1000; else if (u == "k") n /= 1000000
          exit !(n == 0 || n >= 10) }'; then
      export CCACHE_MAXSIZE=10G
    fi
    unset _ccache_max
  fi
fi

configure() {
  local dir="$1"; shift
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" > /dev/null
  else
    local launcher=()
    if command -v ccache > /dev/null 2>&1; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B "$dir" -G Ninja ${launcher[@]+"${launcher[@]}"} "$@"
  fi
}
