'use strict';
// Synthetic NV21 frames with the frame number drawn in the top-left corner, and the reader
// that finds the number again in a decoded luma plane.

// 3 x 5 digit glyphs, one string per row.
const GLYPHS = [
  ['###', '#.#', '#.#', '#.#', '###'],
  ['.#.', '##.', '.#.', '.#.', '###'],
  ['###', '..#', '###', '#..', '###'],
  ['###', '..#', '###', '..#', '###'],
  ['#.#', '#.#', '###', '..#', '..#'],
  ['###', '#..', '###', '..#', '###'],
  ['###', '#..', '###', '#.#', '###'],
  ['###', '..#', '..#', '..#', '..#'],
  ['###', '#.#', '###', '#.#', '###'],
  ['###', '#.#', '###', '..#', '###'],
];
const CELL = 8;            // pixels per glyph dot
const ORIGIN = 8;          // corner offset of the first digit
const DIGIT_STEP = 4 * CELL;
const BOX = { w: ORIGIN * 2 + DIGIT_STEP * 2, h: ORIGIN * 2 + 5 * CELL };
const INK = 16;
const PAPER = 235;

function background(x, y, n) {
  // Smooth waves that drift a little from frame to frame.
  return Math.round(128 + 50 * Math.sin((x + 2 * n) / 40) * Math.cos((y - n) / 50));
}

function makeFrame(n, width, height) {
  const frame = Buffer.alloc(width * height * 3 / 2);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) frame[y * width + x] = background(x, y, n);
  }
  for (let y = 0; y < BOX.h; y++) frame.fill(PAPER, y * width, y * width + BOX.w);
  const digits = [Math.floor(n / 10) % 10, n % 10];
  digits.forEach((d, k) => {
    const x0 = ORIGIN + k * DIGIT_STEP;
    GLYPHS[d].forEach((row, gy) => {
      for (let gx = 0; gx < 3; gx++) {
        if (row[gx] !== '#') continue;
        for (let y = 0; y < CELL; y++) {
          const start = (ORIGIN + gy * CELL + y) * width + x0 + gx * CELL;
          frame.fill(INK, start, start + CELL);
        }
      }
    });
  });
  // Chroma: VU pairs, a mild tint away from the number box.
  const uv = width * height;
  for (let y = 0; y < height / 2; y++) {
    for (let x = 0; x < width / 2; x++) {
      const inBox = 2 * x < BOX.w && 2 * y < BOX.h;
      frame[uv + y * width + 2 * x] = inBox ? 128 : 140;
      frame[uv + y * width + 2 * x + 1] = inBox ? 128 : 118;
    }
  }
  return frame;
}

// Reads the two digits back from a luma plane; -1 when a glyph is not recognised.
function readNumber(luma, width) {
  let value = 0;
  for (let k = 0; k < 2; k++) {
    const x0 = ORIGIN + k * DIGIT_STEP;
    const seen = [];
    for (let gy = 0; gy < 5; gy++) {
      let row = '';
      for (let gx = 0; gx < 3; gx++) {
        const px = luma[(ORIGIN + gy * CELL + CELL / 2) * width + x0 + gx * CELL + CELL / 2];
        row += px < 128 ? '#' : '.';
      }
      seen.push(row);
    }
    const digit = GLYPHS.findIndex((g) => g.join() === seen.join());
    if (digit < 0) return -1;
    value = value * 10 + digit;
  }
  return value;
}

function lumaPsnr(a, b, size) {
  let sum = 0;
  for (let i = 0; i < size; i++) {
    const d = a[i] - b[i];
    sum += d * d;
  }
  if (sum === 0) return Infinity;
  return 10 * Math.log10((255 * 255) / (sum / size));
}

module.exports = { makeFrame, readNumber, lumaPsnr };
