#!/usr/bin/env bash
# The AArch64 stage of scripts/test.sh (alone: bash scripts/test.sh --aarch64):
#   the sysroot of Debian's arm64 libraries (scripts/sysroot-aarch64.sh, cached between runs),
#   the cross build of every library, tool and test (cmake/toolchain-aarch64.cmake), each of them
#   checked to be AArch64 code, then under qemu-aarch64: every GoogleTest suite, the fixture checks
#   of mnnrun at 1 and 4 threads and the exported-symbol checks of the shared libraries (ctest), and
#   the node tests of the three script modules in Debian's arm64 node.
# AARCH64_TESTS=quick leaves out the tests labelled slow.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="$(nproc)"
BUILD=build-aarch64

stage_start=$SECONDS
step_start=$SECONDS
# scripts/test.sh fetches the sysroot while the host trees build and passes it on.
if [ -n "${AARCH64_SYSROOT:-}" ] && [ -f "$AARCH64_SYSROOT/.complete" ]; then
  sysroot="$AARCH64_SYSROOT"
else
  sysroot="$(bash scripts/sysroot-aarch64.sh)"
fi
echo "AArch64 sysroot: $((SECONDS - step_start)) s ($sysroot)"

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
step_start=$SECONDS
# A build folder made against another sysroot (or none) keeps what it found there: start afresh.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -qxF "AARCH64_SYSROOT:PATH=$sysroot" "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD"
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
  -DAARCH64_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DRELEASE_DEBUG_INFO=OFF "${launcher[@]}" > /dev/null
cmake --build "$BUILD" -j "$JOBS"
echo "AArch64 build: $((SECONDS - step_start)) s"

# Every program, shared library and archive member of the build is AArch64 code.
bad=0
count=0
while IFS= read -r -d '' f; do
  case "$f" in
    *.a) machines="$(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Machine: *//p' | sort -u)" ;;
    *)
      head -c 4 "$f" | grep -q 'ELF' || continue
      machines="$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')" ;;
  esac
  count=$((count + 1))
  if [ "$machines" != "AArch64" ]; then
    echo "not AArch64: $f ($machines)"
    bad=1
  fi
done < <(find "$BUILD" -path "$BUILD/CMakeFiles" -prune -o -type f \
           \( -name '*.a' -o -name '*.so' -o -name '*.node' -o -perm -u+x \) -print0)
for lib in inference/marlin/libMarlinV2.so mtcnn/libTierFinder.so presence/libpresence.so \
           AutoEngine/libglyphscan.so recorder/libclipwriter.so; do
  file -L "$BUILD/$lib" | grep -q 'ARM aarch64' || { echo "missing or not AArch64: $BUILD/$lib"; bad=1; }
done
[ "$bad" -eq 0 ]
echo "AArch64 binaries checked: $count"

# Under emulation (tens of times slower than the host). The fixture checks run every manifest at 1
# and 4 threads. Left out: tests that run host programs on the build's output (the fuzz stage's own
# test) and the demo's node tests (examples/tests/).
# The emulated programs read /proc/cpuinfo from the sysroot when it holds one (qemu's -L): the
# host's lines less those with an empty value, which an ARM kernel never writes and the engine
# reports on standard output when it reads the table at load.
mkdir -p "$sysroot/proc"
grep -Ev '^[^:]*:[[:space:]]*$' /proc/cpuinfo > "$sysroot/proc/cpuinfo.tmp"
mv "$sysroot/proc/cpuinfo.tmp" "$sysroot/proc/cpuinfo"

step_start=$SECONDS
ctest_args=(--output-on-failure -j "$JOBS" --timeout 1500 -E '^(fuzz_stage_test)$')
if [ "${AARCH64_TESTS:-}" = quick ]; then
  ctest_args+=(-LE slow)
fi
(cd "$BUILD" && ctest "${ctest_args[@]}")
echo "AArch64 ctest: $((SECONDS - step_start)) s"

# The node tests of the three script modules in Debian's arm64 node. Each file runs by itself
# (node --test would start its files with the emulated node, which cannot start a target program):
# QM_EMULATOR makes the tests start node and the build's programs through qemu.
step_start=$SECONDS
emulator="qemu-aarch64 -L $sysroot"
mapfile -t node_tests < <(ls presence/tests/*.test.js AutoEngine/tests/*.test.js recorder/tests/*.test.js)
node_logs="$BUILD/node-tests"
rm -rf "$node_logs"
mkdir -p "$node_logs"
node_status=0
pids=()
for f in "${node_tests[@]}"; do
  log="$node_logs/$(basename "$f" .test.js).log"
  (
    if QM_EMULATOR="$emulator" QM_BUILD_DIR="$ROOT/$BUILD" $emulator "$sysroot/usr/bin/node" "$f" > "$log" 2>&1; then
      echo "arm64 node $f: $(grep -E '^# (pass|fail) ' "$log" | tr '\n' ' ')"
    else
      echo "arm64 node $f: FAILED"; cat "$log"; exit 1
    fi
  ) &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
done
for p in "${pids[@]}"; do wait "$p" || node_status=1; done
echo "AArch64 node: $((SECONDS - step_start)) s"
[ "$node_status" -eq 0 ]
echo "AArch64 stage: $((SECONDS - stage_start)) s"
