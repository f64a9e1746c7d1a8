#!/usr/bin/env bash
# Main job on the bundled data: builds (Release), prepares a face-detector folder from the public
# three-stage weights in the shared fixtures and finds the faces in the fixture photos (one
# "face X Y W H SCORE PX PY ..." line per face), then runs the demo of the three script modules
# (examples/demo.js): a passing and a refused liveness attempt, their recording and two card reads
# (the ID card from a photograph), and summary.png. Everything goes to build/demo/; arguments are
# handed to the demo (for example --models DIR or --quick).
# Installs only what the build and the demo need (scripts/setup.sh without --test); compiles through
# ccache when it is installed (scripts/configure.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
FIXTURES="${FIXTURES_DIR:-$ROOT/../shared/fixtures}"
if [ ! -d "$FIXTURES/mnn/mtcnn" ]; then
  echo "run.sh: fixtures not found at $FIXTURES (set FIXTURES_DIR)" >&2
  exit 1
fi
export FIXTURES_DIR="$FIXTURES"

bash scripts/setup.sh
source scripts/configure.sh
configure build -DCMAKE_BUILD_TYPE=Release
# The script modules and the tools that make the demo data.
targets=(mtcnnfixup detectfaces presence clipwriter glyphscan fakit facontainer livenessmodels ldompack
         msgguard cardfolder cardrender ocrkit)
cmake --build build -j "$(nproc)" --target "${targets[@]}"

OUT=build/demo
mkdir -p "$OUT"
build/bin/mtcnnfixup "$FIXTURES/mnn/mtcnn" "$OUT/detector"
for photo in "$FIXTURES"/images/*.jpg; do
  name="$(basename "$photo" .jpg)"
  echo "== $name.jpg"
  build/bin/detectfaces "$OUT/detector" "$photo" --min-face 20 --out "$OUT/$name-faces.png"
done
echo "annotated images: $OUT/"

echo "== demo"
QM_BUILD_DIR="$ROOT/build" node examples/demo.js --data "$OUT/data" --out "$OUT" "$@"
