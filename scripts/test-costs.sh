#!/usr/bin/env bash
# Rewrites tests/support/test_costs.txt from the seconds ctest measured in build trees
# (Testing/Temporary/CTestCostData.txt), one column per kind of tree:
#   bash scripts/test-costs.sh [--release DIR] [--san DIR] [--aarch64 DIR]
# A column not given keeps its figures. Kept: tests of MIN_SECONDS (default 4) or more in some tree.
# Trees run one case per process (-DPROJECT_TEST_PER_SUITE=OFF) give a figure for every case; a tree
# run per suite gives them for its suites and the cases it runs alone.
# project_add_test gives each test its COST from it (a first run starts the long tests first) and
# runs a case of PROJECT_TEST_SPLIT_SECONDS or more by itself in a tree registered per suite.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/tests/support/test_costs.txt"
MIN_SECONDS="${MIN_SECONDS:-4}"
declare -A dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --release|--san|--aarch64)
      [ $# -ge 2 ] || { echo "test-costs.sh: $1 needs a folder" >&2; exit 2; }
      dirs[${1#--}]="$2"; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test-costs.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

inputs=()
for kind in release san aarch64; do
  f=/dev/null
  if [ -n "${dirs[$kind]:-}" ]; then
    f="${dirs[$kind]}/Testing/Temporary/CTestCostData.txt"
    [ -f "$f" ] || { echo "test-costs.sh: no $f" >&2; exit 1; }
  fi
  inputs+=("$kind" "$f")
done

tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
{
  echo "# Seconds per test (release, san, aarch64; '-' unknown), written by scripts/test-costs.sh."
  current=/dev/null
  [ -f "$OUT" ] && current="$OUT"
  awk -v min="$MIN_SECONDS" -v given="${!dirs[*]}" '
    BEGIN { split("release san aarch64", kinds, " "); n = split(given, g, " "); for (i = 1; i <= n; i++) replace[g[i]] = 1 }
    FNR == 1 { done = 0 }
    # k = 0: the current file, of which the columns not given stay
    k == 0 {
      if ($0 ~ /^#/ || NF != 4) next
      for (j = 1; j <= 3; j++) if (!(kinds[j] in replace) && $(j + 1) != "-") cost[$1, j] = $(j + 1)
      names[$1] = 1; next
    }
    /^---/ { done = 1 }
    done || NF != 3 { next }
    { c = int($3 + 0.999); cost[$1, k] = c < 1 ? 1 : c; names[$1] = 1 }
    END {
      for (name in names) {
        keep = 0; line = name
        for (j = 1; j <= 3; j++) {
          c = ((name, j) in cost) ? cost[name, j] : "-"
          if (c != "-" && c >= min) keep = 1
          line = line " " c
        }
        if (keep) print line
      }
    }' k=0 "$current" k=1 "${inputs[1]}" k=2 "${inputs[3]}" k=3 "${inputs[5]}" | LC_ALL=C sort
} > "$tmp"
mv "$tmp" "$OUT"
echo "test-costs.sh: $(grep -vc '^#' "$OUT") tests in $OUT"
