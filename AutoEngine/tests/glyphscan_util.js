'use strict';
// Shared helpers of the glyphscan tests: the build's tools, frames in NV21, JPEG decoding and
// child processes with a fresh module.
// Node and the build's programs through the emulator of a cross build.
const { spawnSync, execFileSync } = require('../../tests/support/launch');
const fs = require('fs');
const os = require('os');
const path = require('path');

const buildDir = process.env.QM_BUILD_DIR || '';
const haveBuild = !!process.env.GLYPHSCAN_LIB ||
  (!!buildDir && fs.existsSync(path.join(buildDir, 'AutoEngine', 'libglyphscan.so')));

function tool(name) {
  return path.join(buildDir, 'bin', name);
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Width and height of a PNG from its header.
function pngSize(file) {
  const head = fs.readFileSync(file).subarray(0, 24);
  return { width: head.readUInt32BE(16), height: head.readUInt32BE(20) };
}

// The image file as raw bytes of an ffmpeg pixel format (nv21, bgr24, gray, ...).
function rawFrame(file, pixFmt) {
  return execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', pixFmt, '-'],
    { maxBuffer: 1 << 28 });
}

// A Node buffer as an ArrayBuffer of its own bytes.
function arrayBuffer(bytes) {
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
}

// Grey pixels of a JPEG (base64 text), decoded by ffmpeg, with its size from the frame header.
function decodeJpeg(text) {
  const jpeg = Buffer.from(text, 'base64');
  let off = 2;
  let size = null;
  while (off + 9 < jpeg.length && size === null) {
    if (jpeg[off] !== 0xff) throw new Error('bad JPEG marker');
    const marker = jpeg[off + 1];
    if (marker >= 0xc0 && marker <= 0xc3) {
      size = { height: jpeg.readUInt16BE(off + 5), width: jpeg.readUInt16BE(off + 7) };
    }
    off += 2 + jpeg.readUInt16BE(off + 2);
  }
  if (size === null) throw new Error('no JPEG frame header');
  const gray = execFileSync('ffmpeg', ['-v', 'error', '-f', 'image2pipe', '-c:v', 'mjpeg', '-i', 'pipe:0',
    '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { input: jpeg });
  return { ...size, gray };
}

// Runs code in a child node with the module loaded as `glyphscan` and the helpers of this file
// as `util`; the JSON of the last stdout line and standard error.
function runChild(code, env = {}) {
  const index = path.join(__dirname, '..', 'index.js');
  const child = spawnSync(process.execPath, ['-e',
    `const glyphscan = require(${JSON.stringify(index)});\n` +
    `const util = require(${JSON.stringify(__filename)});\n${code}`], {
    encoding: 'utf8',
    env: { ...process.env, HILOG_LEVEL: 'D', ...env },
    timeout: 120000,
    maxBuffer: 1 << 26,
  });
  if (child.status !== 0) throw new Error(`child failed (${child.status}): ${child.stderr}`);
  const lines = child.stdout.trim().split('\n');
  return { result: JSON.parse(lines[lines.length - 1]), log: child.stderr };
}

// The shared fixtures: the ID photo and whether the card-front models can be made from them.
const fixtures = process.env.FIXTURES_DIR || path.join(__dirname, '..', '..', '..', 'shared', 'fixtures');
const photo = path.join(fixtures, 'images', 'test2.jpg');
const haveCardFixtures = fs.existsSync(photo) && fs.existsSync(path.join(fixtures, 'mnn', 'mtcnn', 'det3.mnn'));

module.exports = { haveBuild, tool, tempDir, pngSize, rawFrame, arrayBuffer, decodeJpeg, runChild, fixtures, photo,
  haveCardFixtures };
