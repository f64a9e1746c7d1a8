'use strict';
// Shared helpers of the presence tests: NV21 frames, JPEG headers, child processes.
// Node and the build's programs through the emulator of a cross build.
const { spawnSync, execFileSync } = require('../../tests/support/launch');
const path = require('path');

/**
 * A W x H NV21 frame (luma from fn(x, y), neutral chroma) as an ArrayBuffer.
 * @param {number} W
 * @param {number} H
 * @param {(x: number, y: number) => number} [fn]
 * @returns {ArrayBuffer}
 */
function nv21Frame(W, H, fn = () => 128) {
  const buf = new Uint8Array(W * H * 3 / 2);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) buf[y * W + x] = fn(x, y);
  buf.fill(128, W * H);
  return buf.buffer;
}

// Width and height from the JPEG's start-of-frame header.
function jpegSize(jpeg) {
  let off = 2;
  while (off + 9 < jpeg.length) {
    if (jpeg[off] !== 0xff) throw new Error('bad JPEG marker');
    const marker = jpeg[off + 1];
    const len = jpeg.readUInt16BE(off + 2);
    if (marker >= 0xc0 && marker <= 0xc3) {
      return { height: jpeg.readUInt16BE(off + 5), width: jpeg.readUInt16BE(off + 7) };
    }
    off += 2 + len;
  }
  throw new Error('no frame header');
}

// Grey pixels of a JPEG, decoded by ffmpeg.
function decodeGray(jpeg) {
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'image2pipe', '-c:v', 'mjpeg', '-i', 'pipe:0',
    '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { input: jpeg });
}

// Runs code in a child node with the module loaded as `presence`; the JSON of the last stdout
// line (the library may print before it) and standard error.
function runChild(code, env = {}, timeout = 60000) {
  const index = path.join(__dirname, '..', 'index.js');
  const child = spawnSync(process.execPath, ['-e', `const presence = require(${JSON.stringify(index)});\n${code}`], {
    encoding: 'utf8',
    env: { ...process.env, HILOG_LEVEL: 'D', ...env },
    timeout,
  });
  if (child.status !== 0) throw new Error(`child failed (${child.status}): ${child.stderr}`);
  const lines = child.stdout.trim().split('\n');
  return { result: JSON.parse(lines[lines.length - 1]), log: child.stderr };
}

module.exports = { nv21Frame, jpegSize, decodeGray, runChild };
