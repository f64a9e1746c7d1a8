#!/usr/bin/env bash
# Runs one libFuzzer target and judges its run.
#   fuzz_one.sh FUZZER SECONDS CORPUS ARTIFACT_PREFIX LOG [SEED_DIR...]
# Exit 0 when the run ends clean; 1 when the fuzzer stops on a finding or its log holds a
# sanitizer report (a report that did not halt the run still fails it).
set -uo pipefail

if [ $# -lt 5 ]; then
  echo "usage: fuzz_one.sh FUZZER SECONDS CORPUS ARTIFACT_PREFIX LOG [SEED_DIR...]" >&2
  exit 2
fi
fuzzer="$1" seconds="$2" corpus="$3" prefix="$4" log="$5"
shift 5

mkdir -p "$corpus"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=halt_on_error=1:detect_odr_violation=1 \
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=4096 \
  -artifact_prefix="$prefix" "$corpus" "$@" > "$log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzzer exited with status $status" >> "$log"
  exit 1
fi
if grep -qE "runtime error:|ERROR: (Address|Undefined|Leak|Memory|Thread)Sanitizer" "$log"; then
  exit 1
fi
exit 0
