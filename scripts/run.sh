#!/usr/bin/env bash
# Main job on the bundled data: builds (Release), prepares a face-detector folder from the public
# three-stage weights in the shared fixtures and finds the faces in the fixture photos.
# Prints one "face X Y W H SCORE PX PY ..." line per face; annotated images go to build/demo/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
FIXTURES="${FIXTURES_DIR:-$ROOT/../shared/fixtures}"
if [ ! -d "$FIXTURES/mnn/mtcnn" ]; then
  echo "run.sh: fixtures not found at $FIXTURES (set FIXTURES_DIR)" >&2
  exit 1
fi

bash scripts/setup.sh
source scripts/configure.sh
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target mtcnnfixup detectfaces

OUT=build/demo
mkdir -p "$OUT"
build/bin/mtcnnfixup "$FIXTURES/mnn/mtcnn" "$OUT/detector"
for photo in "$FIXTURES"/images/*.jpg; do
  name="$(basename "$photo" .jpg)"
  echo "== $name.jpg"
  build/bin/detectfaces "$OUT/detector" "$photo" --min-face 20 --out "$OUT/$name-faces.png"
done
echo "annotated images: $OUT/"
