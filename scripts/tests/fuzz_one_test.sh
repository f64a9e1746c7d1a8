#!/usr/bin/env bash
# The fuzz stage's judgement: stand-in fuzzers that end clean, end with a report logged in
# recover mode (exit 0), or stop on a finding; only the first passes.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fake() {  # fake NAME EXIT_STATUS TEXT: a fuzzer that prints TEXT and exits with EXIT_STATUS
  printf '#!/bin/sh\nprintf "%%s\\n" "%s"\nexit %s\n' "$3" "$2" > "$work/$1"
  chmod +x "$work/$1"
}
fake clean 0 "Done 1000 runs in 1 second(s)"
fake recovered 0 "Convolution.cpp:120:31: runtime error: pointer index expression with base 0x602000000010 overflowed"
fake asan 0 "==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000014"
fake crashed 77 "==1== ERROR: libFuzzer: deadly signal"

failures=0
expect() {  # expect NAME STATUS
  "$here/fuzz_one.sh" "$work/$1" 1 "$work/corpus-$1" "$work/$1-" "$work/$1.log" > /dev/null 2>&1
  local got=$?
  if [ "$got" -ne "$2" ]; then
    echo "FAIL: $1 gave status $got, expected $2"
    failures=$((failures + 1))
  else
    echo "ok: $1 -> $got"
  fi
}
expect clean 0
expect recovered 1
expect asan 1
expect crashed 1
"$here/fuzz_one.sh" > /dev/null 2>&1
if [ $? -ne 2 ]; then echo "FAIL: no arguments is not a usage error"; failures=$((failures + 1)); fi
exit $((failures > 0))
