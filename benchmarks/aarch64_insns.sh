#!/usr/bin/env bash
# AArch64 instructions retired per inference by the engine, counted under qemu-aarch64 with the
# instruction-counting plugin of ../shared/tools/qemu-insns (a measurement, not a test; CI does not
# run it). Cross-builds engine_insns into build-aarch64 (the tree of scripts/test-aarch64.sh), then for
# every network counts the program at 2 and at 12 runs: per inference = (count(12) - count(2)) / 10;
# "load" = count(0 runs) - count(--noop) - one inference: reading the file, creating and sizing the
# session and what the first inference does beyond a later one. The reference columns hold the
# reference runtime's counts of the same harness on the same files, where known.
#
#   bash benchmarks/aarch64_insns.sh [--threads N] [--only REGEX] [--sym N] [--no-build]
#
# --sym N prints the N functions with the most instructions of each network's 12-run count.
# QEMU_INSNS names the counting tool's folder (default ../shared/tools/qemu-insns beside the checkout),
# FIXTURES_DIR the fixtures (default ../shared/fixtures).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD=build-aarch64
threads=1
only=""
sym=0
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --sym) sym="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "aarch64_insns.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$threads" in ''|*[!0-9]*) echo "aarch64_insns.sh: bad thread count" >&2; exit 2 ;; esac
case "$sym" in ''|*[!0-9]*) echo "aarch64_insns.sh: bad --sym" >&2; exit 2 ;; esac

QEMU_INSNS="${QEMU_INSNS:-$ROOT/../shared/tools/qemu-insns}"
FIXTURES="${FIXTURES_DIR:-$ROOT/../shared/fixtures}"
[ -f "$QEMU_INSNS/count.sh" ] || { echo "aarch64_insns.sh: no counting tool in $QEMU_INSNS" >&2; exit 1; }
[ -d "$FIXTURES/mnn" ] || { echo "aarch64_insns.sh: no fixtures in $FIXTURES" >&2; exit 1; }

sysroot="$(bash scripts/sysroot-aarch64.sh)"
if [ "$build" -eq 1 ]; then
  launcher=()
  if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  fi
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
      -DAARCH64_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DRELEASE_DEBUG_INFO=OFF "${launcher[@]}" > /dev/null
  else
    cmake -S . -B "$BUILD" > /dev/null  # picks up new folders
  fi
  cmake --build "$BUILD" --target engine_insns > /dev/null
fi
prog="$BUILD/benchmarks/engine_insns/engine_insns"
[ -x "$prog" ] || { echo "aarch64_insns.sh: $prog is missing" >&2; exit 1; }
export QEMU_ARGS="-L $sysroot"
plugin_opts=()
[ "$threads" -gt 1 ] && plugin_opts=(mode=percpu --)

# label | model | input shape | reference M instructions per inference | reference load M ("-" unknown)
networks=(
  "det1 480x640|$FIXTURES/mnn/mtcnn/det1.mnn|1,3,480,640|433.1|-"
  "det2 32x24x24|$FIXTURES/mnn/mtcnn/det2.mnn|32,3,24,24|26.6|-"
  "det3 16x48x48|$FIXTURES/mnn/mtcnn/det3.mnn|16,3,48,48|62.2|-"
  "MobileNetV2 224|$FIXTURES/mnn/mnn-benchmark/MobileNetV2_224.mnn|1,3,224,224|113.5|11"
  "SqueezeNet fp16 224|$FIXTURES/mnn/mnn-benchmark/SqueezeNetV1.0_fp16.mnn|1,3,224,224|201.6|-"
  "textline_rec 32x320|$FIXTURES/ocr/textline/textline_rec.mnn|1,3,32,320|428.0|21"
  "textline_probs 48x320|$FIXTURES/ocr/textline/textline_probs.mnn|1,3,48,320|287.1|-"
  "face_landmark_192 (test kit)|testkit:landmark|1,3,192,192|-|-"
  "face_iris_64 (test kit)|testkit:iris|1,3,64,64|-|-"
)

count() {  # count [PLUGIN_OPTS --] ARGS...: the instructions retired, from the plugin's line
  local err
  err="$(bash "$QEMU_INSNS/count.sh" "$@" 2>&1 > /dev/null)" || { echo "$err" >&2; return 1; }
  sed -n 's/^insns \([0-9]*\).*/\1/p' <<< "$err" | tail -n 1
}

base="$(count "${plugin_opts[@]}" "$prog" --noop)"
echo "| network (input) | threads | engine M/inference | reference M | ratio | engine load M | reference load M |"
echo "|---|---:|---:|---:|---:|---:|---:|"
logratio_sum=0
nratio=0
for entry in "${networks[@]}"; do
  IFS='|' read -r label model shape ref refload <<< "$entry"
  if [ -n "$only" ] && ! grep -Eq "$only" <<< "$label"; then continue; fi
  c0="$(count "${plugin_opts[@]}" "$prog" "$model" "$shape" --runs 0 --threads "$threads")"
  c2="$(count "${plugin_opts[@]}" "$prog" "$model" "$shape" --runs 2 --threads "$threads")"
  if [ "$sym" -gt 0 ]; then
    c12="$(bash "$QEMU_INSNS/count.sh" "sym=$sym" -- "$prog" "$model" "$shape" --runs 12 --threads "$threads" \
           2> "/tmp/aarch64_insns.sym.$$" > /dev/null; sed -n 's/^insns \([0-9]*\).*/\1/p' "/tmp/aarch64_insns.sym.$$" | tail -n 1)"
  else
    c12="$(count "${plugin_opts[@]}" "$prog" "$model" "$shape" --runs 12 --threads "$threads")"
  fi
  per="$(awk -v a="$c2" -v b="$c12" 'BEGIN { printf "%.1f", (b - a) / 10 / 1e6 }')"
  load="$(awk -v a="$base" -v b="$c0" -v p="$per" 'BEGIN { printf "%.1f", (b - a) / 1e6 - p }')"
  ratio="-"
  if [ "$ref" != "-" ]; then
    ratio="$(awk -v e="$per" -v r="$ref" 'BEGIN { printf "%.2f", e / r }')"
    logratio_sum="$(awk -v s="$logratio_sum" -v x="$ratio" 'BEGIN { printf "%.6f", s + log(x) }')"
    nratio=$((nratio + 1))
  fi
  echo "| $label | $threads | $per | $ref | $ratio | $load | $refload |"
  if [ "$sym" -gt 0 ]; then
    grep -v "^insns" "/tmp/aarch64_insns.sym.$$" | head -n "$((sym + 2))" | c++filt | sed "s/^/    /"
    rm -f "/tmp/aarch64_insns.sym.$$"
  fi
done
if [ "$nratio" -gt 0 ]; then
  awk -v s="$logratio_sum" -v n="$nratio" 'BEGIN { printf "geometric mean of the ratios (%d networks): %.2f\n", n, exp(s / n) }'
fi
