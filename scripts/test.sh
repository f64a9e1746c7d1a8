#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds and runs every test:
#   0. every C and C++ file as scripts/format.sh leaves it;
#   1. Release build: ctest (GoogleTest) and node --test on the script-module tests;
#   2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the tests labelled "threads" built with ThreadSanitizer;
#   4. the AArch64 cross build of everything against an arm64 sysroot, its tests under user-mode
#      emulation (scripts/test-aarch64.sh);
#   5. every libFuzzer target for FUZZ_SECONDS seconds (default 5); a sanitizer report fails it.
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
      sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
      exit 0 ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

JOBS="$(nproc)"
FUZZ_SECONDS="${FUZZ_SECONDS:-5}"

bash scripts/setup.sh
if [ "$AARCH64_ONLY" -eq 1 ]; then
  exec bash scripts/test-aarch64.sh
fi

source scripts/configure.sh

echo "== format check"
bash scripts/format.sh --check

run_node_tests() {  # run_node_tests BUILD_DIR
  local build="$1"
  mapfile -t js_tests < <(find . -path ./build\* -prune -o -path ./node_modules -prune -o \
                              -path '*/tests/*.test.js' -type f -print | sort)
  if [ ${#js_tests[@]} -gt 0 ]; then
    echo "== node --test (${#js_tests[@]} files)"
    QM_BUILD_DIR="$ROOT/$build" node --test "${js_tests[@]}"
  fi
}

echo "== Release build"
configure build -DCMAKE_BUILD_TYPE=Release -DRELEASE_DEBUG_INFO=OFF
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)
run_node_tests build

if [ "$QUICK" -eq 1 ]; then
  exit 0
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$JOBS"
(cd build-asan && \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 900 -LE nosan)
# The presence and glyphscan script-module tests against the sanitizer build: node is not instrumented, so the
# runtimes are preloaded; leak detection is off (node's own allocations at exit).
(QM_BUILD_DIR="$ROOT/build-asan" \
  LD_PRELOAD="$(${CXX:-c++} -print-file-name=libasan.so):$(${CXX:-c++} -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  node --test presence/tests/*.test.js AutoEngine/tests/*.test.js)
# The demo test on the sanitizer build, the same way (its tools are the sanitizer build's too).
(QM_BUILD_DIR="$ROOT/build-asan" \
  LD_PRELOAD="$(${CXX:-c++} -print-file-name=libasan.so):$(${CXX:-c++} -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  node --test examples/tests/*.test.js)

echo "== ThreadSanitizer build (tests labelled threads)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$JOBS" --target threads_tests
(cd build-tsan && \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp" \
  ctest --output-on-failure -j "$JOBS" --timeout 900 -L threads)

echo "== AArch64 cross build, tests under emulation"
bash scripts/test-aarch64.sh

echo "== libFuzzer targets (${FUZZ_SECONDS}s each)"
CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=Release -DFUZZ=ON -DBUILD_BENCHMARKS=OFF
cmake --build build-fuzz -j "$JOBS" --target fuzzers
fuzzers=()
if [ -d build-fuzz/fuzz ]; then
  mapfile -t fuzzers < <(find build-fuzz/fuzz -maxdepth 1 -type f -executable | sort)
fi
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
status=0
pids=()
for f in "${fuzzers[@]}"; do
  name="$(basename "$f")"
  corpus="build-fuzz/corpus/$name"
  seeds=()
  while IFS= read -r d; do seeds+=("$d"); done < <(find . -path ./build\* -prune -o -type d -path "*/fuzz_corpus/$name" -print)
  (
    # A sanitizer report ends the run (halt_on_error) and, should one slip through, fails the stage.
    if bash scripts/fuzz_one.sh "$f" "$FUZZ_SECONDS" "$corpus" "build-fuzz/$name-" "build-fuzz/$name.log" "${seeds[@]}"; then
      echo "fuzz $name: no finding"
    else
      echo "fuzz $name: FAILED"; tail -n 60 "build-fuzz/$name.log"; exit 1
    fi
  ) &
  pids+=($!)
  # keep at most JOBS fuzzers at once
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
