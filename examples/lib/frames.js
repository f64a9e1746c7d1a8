'use strict';
// Camera frames of the demo: a photo placed, moved and turned on a grey canvas, the NV21 form the
// modules take, and boxes and points drawn straight into the luma plane.

// A seeded generator (mulberry32): the same seed gives the same numbers on every run.
function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The photo (BGR, rows of pw * 3 bytes) on a W x H grey canvas: its top-left corner at
// (left, top) and turned by angle degrees about its centre. Returns the canvas as BGR.
function placePhoto(photo, pw, ph, W, H, left, top, angle) {
  const out = Buffer.alloc(W * H * 3, 128);
  if (angle === 0) {
    // upright: row copies
    const x0 = Math.max(0, left);
    const x1 = Math.min(W, left + pw);
    for (let y = Math.max(0, top); y < Math.min(H, top + ph) && x1 > x0; y++) {
      const v = y - top;
      photo.copy(out, (y * W + x0) * 3, (v * pw + x0 - left) * 3, (v * pw + x1 - left) * 3);
    }
    return out;
  }
  const a = (angle * Math.PI) / 180;
  const c = Math.cos(a);
  const s = Math.sin(a);
  const cx = left + pw / 2;
  const cy = top + ph / 2;
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      // inverse turn: canvas pixel centre back into the photo
      const dx = x + 0.5 - cx;
      const dy = y + 0.5 - cy;
      const u = Math.floor(c * dx + s * dy + pw / 2);
      const v = Math.floor(-s * dx + c * dy + ph / 2);
      if (u < 0 || v < 0 || u >= pw || v >= ph) continue;
      photo.copy(out, (y * W + x) * 3, (v * pw + u) * 3, (v * pw + u) * 3 + 3);
    }
  }
  return out;
}

// BGR to NV21 (BT.601 video range; chroma of each 2 x 2 block averaged). W and H even.
function bgrToNv21(bgr, W, H) {
  const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);
  const out = new Uint8Array(W * H * 3 / 2);
  for (let i = 0, o = 0; i < W * H; i++, o += 3) {
    out[i] = clamp(((66 * bgr[o + 2] + 129 * bgr[o + 1] + 25 * bgr[o] + 128) >> 8) + 16);
  }
  for (let y = 0; y < H; y += 2) {
    for (let x = 0; x < W; x += 2) {
      let r = 0;
      let g = 0;
      let b = 0;
      for (const o of [(y * W + x) * 3, (y * W + x + 1) * 3, ((y + 1) * W + x) * 3, ((y + 1) * W + x + 1) * 3]) {
        b += bgr[o];
        g += bgr[o + 1];
        r += bgr[o + 2];
      }
      r /= 4;
      g /= 4;
      b /= 4;
      const o = W * H + (y >> 1) * W + x;
      out[o] = clamp(Math.round(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128));      // V
      out[o + 1] = clamp(Math.round(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128)); // U
    }
  }
  return out;
}

// The canvas as a binary PPM (RGB), a format the detector tool reads without any library here.
function bgrToPpm(bgr, W, H) {
  const head = Buffer.from(`P6\n${W} ${H}\n255\n`, 'ascii');
  const body = Buffer.alloc(W * H * 3);
  for (let i = 0; i < W * H * 3; i += 3) {
    body[i] = bgr[i + 2];
    body[i + 1] = bgr[i + 1];
    body[i + 2] = bgr[i];
  }
  return Buffer.concat([head, body]);
}

// Draws a box outline (two pixels wide) and small crosses at the points into an NV21 luma plane.
// Each mark is drawn dark over light pixels and light over dark ones, so it shows on any face.
function drawMarks(nv21, W, H, boxes, points) {
  const put = (x, y) => {
    x = Math.round(x);
    y = Math.round(y);
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    nv21[y * W + x] = nv21[y * W + x] < 128 ? 255 : 0;
  };
  for (const [bx, by, bw, bh] of boxes) {
    const x0 = Math.round(bx);
    const y0 = Math.round(by);
    const x1 = Math.round(bx + bw);
    const y1 = Math.round(by + bh);
    for (let t = 0; t < 2; t++) {
      for (let x = x0; x <= x1; x++) {
        put(x, y0 + t);
        put(x, y1 - t);
      }
      for (let y = y0 + 2; y <= y1 - 2; y++) {
        put(x0 + t, y);
        put(x1 - t, y);
      }
    }
  }
  for (const [px, py] of points) {
    for (let d = -3; d <= 3; d++) {
      put(px + d, py);
      if (d !== 0) put(px, py + d);
    }
  }
  return nv21;
}

// A clockwise quarter turn of an NV21 frame (W x H in, H x W out). The "presence" JPEG
// conversion turns a quarter counter-clockwise, so a frame turned here comes out upright.
function turnNv21Clockwise(src, W, H) {
  const out = new Uint8Array(src.length);
  for (let j = 0; j < W; j++) {
    for (let k = 0; k < H; k++) out[j * H + k] = src[(H - 1 - k) * W + j];
  }
  const cw = W / 2;
  const ch = H / 2;
  for (let j = 0; j < cw; j++) {
    for (let k = 0; k < ch; k++) {
      const i = W * H + (ch - 1 - k) * W + 2 * j;
      const o = W * H + j * H + 2 * k;
      out[o] = src[i];
      out[o + 1] = src[i + 1];
    }
  }
  return out;
}

module.exports = { seededRandom, placePhoto, bgrToNv21, bgrToPpm, drawMarks, turnNv21Clockwise };
