'use strict';
// Demo data made by the project's tools (only what is missing), and the model paths the demo
// hands to the modules: from the demo data, or from the application's own model folder.
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const util = require('util');
const realData = require('../../presence/tests/support/real_data');
const markers = require('./markers');
const { shown } = require('./outputs');

const fixturesDir = realData.fixturesDir;

class DemoError extends Error {}

// A system error in words and its code, as "no space left on device (ENOSPC)".
function why(e) {
  const known = typeof e.errno === 'number' ? util.getSystemErrorMap().get(e.errno) : undefined;
  return known ? `${known[1]} (${known[0]})` : e.message;
}

// Writes bytes to file; a failure (a full disk) names the file and why.
function writeFile(file, bytes) {
  try {
    fs.writeFileSync(file, bytes);
  } catch (e) {
    throw new DemoError(`cannot write ${shown(file)}: ${why(e)}`);
  }
}

function tool(buildDir, name, args, opts = {}) {
  const bin = path.join(buildDir, 'bin', name);
  try {
    return execFileSync(bin, args, { stdio: [opts.input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'], encoding: 'utf8', ...opts });
  } catch (e) {
    const why = e.stderr ? String(e.stderr).trim().split('\n').pop() : e.message;
    throw new DemoError(`${name} ${args[0]}: ${why}`);
  }
}

// Makes file whole: make(fresh) writes a fresh file beside it (with file's extension, which ffmpeg
// goes by), then renamed into place. When make fails the fresh file is removed and file stays as it
// was; a run killed meanwhile leaves it (".NAME.XXXXXXXX.part.EXT"), and nothing reads it.
function writeWhole(file, make) {
  const ext = path.extname(file);
  const fresh = path.join(path.dirname(file), `.${path.basename(file, ext)}.${crypto.randomBytes(4).toString('hex')}.part${ext}`);
  fs.closeSync(fs.openSync(fresh, 'wx'));
  try {
    make(fresh);
    fs.renameSync(fresh, file);
  } catch (e) {
    fs.rmSync(fresh, { force: true });
    throw e;
  }
}

// Width and height from a PNG's header.
function pngSize(file) {
  const head = Buffer.alloc(24);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, head, 0, 24, 0);
  } finally {
    fs.closeSync(fd);
  }
  if (head.toString('latin1', 12, 16) !== 'IHDR') throw new DemoError(`${file}: not a PNG`);
  return { width: head.readUInt32BE(16), height: head.readUInt32BE(20) };
}

// An image file as an NV21 file beside it (ffmpeg); returns { file, width, height }.
function toNv21(png) {
  const { width, height } = pngSize(png);
  const file = png.replace(/\.png$/, '.nv21');
  if (!fs.existsSync(file)) {
    writeWhole(file, (fresh) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', png, '-pix_fmt', 'nv21', '-f', 'rawvideo', fresh]));
  }
  return { file, width, height };
}

// The detector folder, face-analysis container and liveness pack: constant members, but the head
// pose and the liveness eye and mouth networks are stand-ins that read the painted markers.
const NAMES = { analysis: 'demo_quality255.bin', liveness: 'demo_attack119.pack' };
function presenceData(buildDir, dataDir) {
  const want = { detDir: path.join(dataDir, 'det'), analysisFile: path.join(dataDir, NAMES.analysis),
    livenessFile: path.join(dataDir, NAMES.liveness) };
  if (Object.values(want).every((f) => fs.existsSync(f))) return want;
  const why = realData.missing(buildDir);
  if (why) throw new DemoError(`cannot make the liveness data: ${why}`);
  return realData.makeRealData(buildDir, dataDir, markers.standInArgs(), NAMES);
}

// The attempt's photo (the second fixture photo, one face) as BGR bytes: { bgr, width, height }.
function photo(dataDir) {
  const src = path.join(fixturesDir(), 'images', 'test2.jpg');
  const file = path.join(dataDir, 'test2.bgr');
  const [width, height] = [450, 431];
  if (!fs.existsSync(file)) {
    writeWhole(file, (fresh) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', src, '-pix_fmt', 'bgr24', '-f', 'rawvideo', fresh]));
  }
  const bgr = fs.readFileSync(file);
  if (bgr.length !== width * height * 3) throw new DemoError(`${file}: not a ${width}x${height} BGR image`);
  return { bgr, width, height };
}

// Where the ID card lies in its photograph: a 1920x1080 frame, the card seen a little from the side.
const ID_PHOTO_CORNERS = '470,190,1450,150,500,800,1430,830';

// The card-front folder, two card frames and the two OCR folders with their frames and expected
// fields. The ID card is a photograph: its printed lines (real font, laid out as the straightened
// 930x600 card shows them) on a card with the second fixture photo as its portrait, seen in
// perspective on a busy background under uneven light. The bank card keeps drawn lines, and its
// recognizer reads the OCR tool's flat frame.
function cardData(buildDir, dataDir) {
  const cards = path.join(dataDir, 'cards');
  fs.mkdirSync(cards, { recursive: true });
  const folder = path.join(dataDir, 'card');
  if (!fs.existsSync(path.join(folder, 'multi_card_detection.mnn'))) {
    tool(buildDir, 'cardfolder', [folder, '--fixtures', fixturesDir()]);
  }
  const ocr = {};
  /** @type {[string, string[]][]} */
  const kinds = [['bank', []], ['id', ['--size', '930x600', '--inset', '30', '--layout', 'front']]];
  for (const [kind, extra] of kinds) {
    const dir = path.join(dataDir, kind);
    if (!fs.existsSync(path.join(dir, 'expected.txt'))) {
      fs.mkdirSync(dir, { recursive: true });
      tool(buildDir, 'ocrkit', ['card', dir, '--kind', kind, '--text', 'real', ...extra]);
    }
    ocr[kind] = { dir, frame: toNv21(path.join(dir, 'frame.png')) };
  }
  // the portrait: the second fixture photo cut around its face
  const portrait = path.join(cards, 'portrait.png');
  if (!fs.existsSync(portrait)) {
    writeWhole(portrait, (fresh) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', path.join(fixturesDir(), 'images', 'test2.jpg'),
      '-vf', 'crop=260:300:130:20', fresh]));
  }
  const frames = {};
  for (const [kind, args] of [
    ['front', ['--layout', 'front', '--photo', portrait, '--text', path.join(dataDir, 'id', 'card.png'), '--frame', '1920x1080',
      '--corners', ID_PHOTO_CORNERS, '--light', '0.25']],
    ['bank', ['--layout', 'bank']]]) {
    const png = path.join(cards, `${kind}.png`);
    const meta = path.join(cards, `${kind}.txt`);
    if (!fs.existsSync(png) || !fs.existsSync(meta)) {
      writeWhole(meta, (fresh) => writeFile(fresh, tool(buildDir, 'cardrender', [...args, '--seed', '7', png])));
    }
    const roi = /roi (-?\d+) (-?\d+) (-?\d+) (-?\d+)/.exec(fs.readFileSync(meta, 'utf8'));
    if (!roi) throw new DemoError(`${meta}: no roi line`);
    frames[kind] = { ...toNv21(png), roi: roi.slice(1, 5).map(Number) };
  }
  return { folder, frames, ocr };
}

// A JPEG as an NV21 buffer of its size (ffmpeg): { nv21, width, height }.
function jpegToNv21(file, width, height) {
  const nv21 = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-pix_fmt', 'nv21', '-f', 'rawvideo', '-'], { maxBuffer: 1 << 26 });
  if (nv21.length !== (width * height * 3) / 2) throw new DemoError(`${shown(file)}: not a ${width}x${height} image`);
  return { nv21, width, height };
}

// Model paths in the application's own folder: "det/", the face-analysis container named with
// "quality<mask>", the liveness pack named with "attack<mask>", "card/", "bank/ocr.json" and
// "id/ocr.json".
function appModels(dir) {
  const names = fs.readdirSync(dir);
  const pick = (re, what) => {
    const name = names.filter((n) => re.test(n)).sort()[0];
    if (!name) throw new DemoError(`${dir}: no ${what}`);
    return path.join(dir, name);
  };
  return {
    detDir: path.join(dir, 'det'),
    analysisFile: pick(/quality\d+/, 'face-analysis container (…quality<mask>…)'),
    livenessFile: pick(/attack\d+/, 'liveness pack (…attack<mask>…)'),
    cardFolder: path.join(dir, 'card'),
    bankConfig: path.join(dir, 'bank', 'ocr.json'),
    idConfig: path.join(dir, 'id', 'ocr.json'),
  };
}

module.exports = { DemoError, why, writeFile, fixturesDir, presenceData, photo, jpegToNv21, cardData, appModels, tool };
