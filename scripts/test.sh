#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh --test), checks the formatting, builds and runs every test:
#   0. every C and C++ file as scripts/format.sh leaves it;
#   1. Release build (build/): ctest (GoogleTest), node --test on the script-module tests, tsc on
#      their types;
#   2. one clang build with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
#      (build-san/, FUZZ=ON): the same tests and the node tests on it, and its fuzzers in step 5;
#   3. the tests labelled "threads" built with ThreadSanitizer (build-tsan/);
#   4. the AArch64 cross build of everything against an arm64 sysroot, its tests under user-mode
#      emulation (scripts/test-aarch64.sh);
#   5. every libFuzzer target for FUZZ_SECONDS seconds (default 5); a sanitizer report fails it.
# Every build goes through ccache when it is installed (scripts/configure.sh). Each stage ends with a
# line "stage NAME: W s wall, C s CPU" (CPU: user and system time of everything the stage ran).
# --quick runs step 1 only; --aarch64 runs step 4 only.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

QUICK=0
AARCH64_ONLY=0
for arg in "$@"; do
  case "$arg" in
    --quick) QUICK=1 ;;
    --aarch64) AARCH64_ONLY=1 ;;
    -h|--help)
      sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
      exit 0 ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

JOBS="$(nproc)"
# node --test runs one file fewer than there are processors; its files mostly wait on the programs
# they start, so as many as there are processors.
FUZZ_SECONDS="${FUZZ_SECONDS:-5}"

# --test also for --quick: its type check needs the npm packages.
bash scripts/setup.sh --test
if [ "$AARCH64_ONLY" -eq 1 ]; then
  exec bash scripts/test-aarch64.sh
fi

source scripts/configure.sh

# stage_timer_start, then stage_timer_report NAME: the stage's wall time and the CPU time of the
# commands it ran (the children's user and system time from bash's `times`).
# `times` runs in this shell (a subshell would count only its own children), its output via a file.
stage_times="$(mktemp)"
trap 'rm -f "$stage_times"' EXIT
children_cpu() {  # sets cpu_now to the seconds so far
  times > "$stage_times"
  cpu_now="$(awk 'NR == 2 {
    n = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] }
    printf "%.0f", n }' "$stage_times")"
}
stage_timer_start() {
  stage_wall_start=$SECONDS
  children_cpu
  stage_cpu_start=$cpu_now
}
stage_timer_report() {
  children_cpu
  echo "stage $1: $((SECONDS - stage_wall_start)) s wall, $((cpu_now - stage_cpu_start)) s CPU"
}

# The arm64 sysroot of step 4 is mostly download time: fetched (or found) while the host trees build.
if [ "$QUICK" -eq 0 ]; then
  sysroot_out="$(mktemp)"
  sysroot_err="$(mktemp)"
  bash scripts/sysroot-aarch64.sh > "$sysroot_out" 2> "$sysroot_err" &
  sysroot_pid=$!
  trap 'kill "$sysroot_pid" 2> /dev/null || true; rm -f "$stage_times" "$sysroot_out" "$sysroot_err"' EXIT
fi

echo "== format check"
stage_timer_start
bash scripts/format.sh --check
stage_timer_report "format check"

run_node_tests() {  # run_node_tests BUILD_DIR
  local build="$1"
  mapfile -t js_tests < <(find . -path ./build\* -prune -o -path ./node_modules -prune -o \
                              -path '*/tests/*.test.js' -type f -print | sort)
  if [ ${#js_tests[@]} -gt 0 ]; then
    echo "== node --test (${#js_tests[@]} files)"
    QM_BUILD_DIR="$ROOT/$build" node --test --test-concurrency="$JOBS" "${js_tests[@]}"
  fi
}

echo "== Release build"
stage_timer_start
configure build -DCMAKE_BUILD_TYPE=Release -DRELEASE_DEBUG_INFO=OFF
cmake --build build -j "$JOBS"
stage_timer_report "Release build"
stage_timer_start
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)
run_node_tests build
stage_timer_report "Release tests"

echo "== TypeScript check: the demo and the node tests against the modules' index.d.ts"
node_modules/.bin/tsc --noEmit --allowJs --checkJs -p tsconfig.json

if [ "$QUICK" -eq 1 ]; then
  exit 0
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the fuzzers)"
# One tree for the sanitizer tests and the fuzzers: every object carries ASan, UBSan and libFuzzer's
# coverage; programs and modules share clang's ASan runtime (a shared library).
# Tests link a library both statically and inside a shared library (libMarlinV2 carries the TLV
# codec): the same global is then registered twice. detect_odr_violation=1 still reports two
# definitions of one name that differ in size.
san_odr=detect_odr_violation=1
stage_timer_start
CC=clang CXX=clang++ configure build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DFUZZ=ON -DBUILD_BENCHMARKS=OFF
ASAN_OPTIONS=$san_odr cmake --build build-san -j "$JOBS" --target all fuzzers
stage_timer_report "sanitizer build"
stage_timer_start
(cd build-san && \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:$san_odr \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 900 -LE nosan)
stage_timer_report "sanitizer tests"
# The script-module tests and the demo's against the sanitizer build: node is not instrumented, so
# the ASan runtime (which carries UBSan's) is preloaded; the tools the tests start (the demo's too)
# load the same one. Leak detection is off (node's own allocations at exit). The demo's files, the
# longest, start first.
stage_timer_start
asan_runtime="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)"
(QM_BUILD_DIR="$ROOT/build-san" LD_PRELOAD="$asan_runtime" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:$san_odr UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  node --test --test-concurrency="$JOBS" examples/tests/*.test.js presence/tests/*.test.js AutoEngine/tests/*.test.js)
stage_timer_report "sanitizer node tests"

echo "== ThreadSanitizer build (tests labelled threads)"
stage_timer_start
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$JOBS" --target threads_tests
stage_timer_report "ThreadSanitizer build"
stage_timer_start
(cd build-tsan && \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp" \
  ctest --output-on-failure -j "$JOBS" --timeout 900 -L threads)
stage_timer_report "ThreadSanitizer tests"

stage_timer_start
echo "== AArch64 cross build, tests under emulation"
if wait "$sysroot_pid"; then
  cat "$sysroot_err"
  AARCH64_SYSROOT="$(cat "$sysroot_out")" bash scripts/test-aarch64.sh
else
  cat "$sysroot_err" >&2
  echo "the arm64 sysroot could not be made (above); trying once more" >&2
  bash scripts/test-aarch64.sh
fi

stage_timer_report "AArch64 (build and tests)"

echo "== libFuzzer targets (${FUZZ_SECONDS}s each, built in build-san)"
stage_timer_start
fuzzers=()
if [ -d build-san/fuzz ]; then
  mapfile -t fuzzers < <(find build-san/fuzz -maxdepth 1 -type f -executable | sort)
fi
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
status=0
pids=()
for f in "${fuzzers[@]}"; do
  name="$(basename "$f")"
  corpus="build-san/corpus/$name"
  seeds=()
  while IFS= read -r d; do seeds+=("$d"); done < <(find . -path ./build\* -prune -o -type d -path "*/fuzz_corpus/$name" -print)
  (
    # A sanitizer report ends the run (halt_on_error) and, should one slip through, fails the stage.
    if bash scripts/fuzz_one.sh "$f" "$FUZZ_SECONDS" "$corpus" "build-san/$name-" "build-san/$name.log" "${seeds[@]}"; then
      echo "fuzz $name: no finding"
    else
      echo "fuzz $name: FAILED"; tail -n 60 "build-san/$name.log"; exit 1
    fi
  ) &
  pids+=($!)
  # keep at most JOBS fuzzers at once
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
stage_timer_report "fuzzers"
exit $status
