#!/usr/bin/env bash
# Formats every tracked C and C++ file with clang-format (.clang-format at the top).
#   bash scripts/format.sh           rewrites the files in place
#   bash scripts/format.sh --check   changes nothing; lists the files that differ and exits 1 if any
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

CHECK=0
case "${1:-}" in
  "") ;;
  --check) CHECK=1 ;;
  -h|--help) sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "format.sh: unknown option $1" >&2; exit 2 ;;
esac

FORMAT="${CLANG_FORMAT:-clang-format}"
if ! command -v "$FORMAT" >/dev/null 2>&1; then
  echo "format.sh: $FORMAT not found (bash scripts/setup.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "$CHECK" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 "$FORMAT" -i
  exit 0
fi

# --dry-run --Werror reports each place that would change and fails.
if ! report="$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 "$FORMAT" --dry-run --Werror 2>&1)"; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$report" | cut -d: -f1 | sort -u |
    sed 's/^/format.sh: not formatted: /' >&2
  echo "format.sh: run 'bash scripts/format.sh' to fix" >&2
  exit 1
fi
echo "format: all ${#files[@]} files formatted"
