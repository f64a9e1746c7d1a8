'use strict';
// Model data for the real libpresence, made by the project's tools from the shared fixtures:
// the fixed-up cascade folder, a face-analysis container of constant members and a liveness pack
// of the small test models. Also the fixture photo as a 640 x 480 NV21 camera frame.
// A detector on this data wants "quality_detection_quality_op" 143 (key points from the container)
// and no aligned-face bit (8) in op: the constant key-point member cannot be aligned.
// The build's programs through the emulator of a cross build.
const { execFileSync } = require('../../../tests/support/launch');
const fs = require('fs');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..', '..');

// The shared fixture folder: FIXTURES_DIR, else ../shared/fixtures beside the checkout.
function fixturesDir() {
  const env = process.env.FIXTURES_DIR;
  return env ? env : path.join(ROOT, '..', 'shared', 'fixtures');
}

const TOOLS = ['mtcnnfixup', 'fakit', 'facontainer', 'livenessmodels', 'ldompack'];
const FIXTURES = ['mnn/mtcnn/det1.mnn', 'mnn/mtcnn/det2.mnn', 'mnn/mtcnn/det3.mnn', 'images/test1.bgr',
  'images/faces.json'];

// Why the data cannot be made here ('' when it can): a missing tool of the build or fixture.
function missing(buildDir) {
  if (!buildDir) return 'no build folder (QM_BUILD_DIR)';
  for (const t of TOOLS) {
    if (!fs.existsSync(path.join(buildDir, 'bin', t))) return `no ${t} in ${buildDir}/bin`;
  }
  for (const f of FIXTURES) {
    if (!fs.existsSync(path.join(fixturesDir(), f))) return `no fixture ${f} in ${fixturesDir()}`;
  }
  return '';
}

// The face-analysis members: name, input channels, height, width and constant outputs.
const ANALYSIS_MEMBERS = (() => {
  const ages = new Array(101).fill(0.1);
  ages[30] = 0.9;
  const emotion = new Array(7).fill(0.1);
  emotion[3] = 2.0;
  const pairs = (n) => new Array(n).fill([0, 1]);
  return [
    ['age', 1, 64, 64, { out: ages }],
    ['ageGroup', 1, 64, 64, { out: [0.1, 0.2, 0.6, 0.1] }],
    ['glass', 3, 48, 48, { out: [0.7, 0.2, 0.1] }],
    ['glassSunglass', 3, 32, 32, { out: [0.8, 0.1] }],
    ['glassBlackframe', 3, 32, 48, { out: [0.3, 0.7] }],
    ['procedureMask', 3, 64, 64, { out: [0.2] }],
    ['hat', 3, 64, 64, { out: [0.1] }],
    ['gender', 3, 48, 48, { out: [0.3] }],
    ['emotion', 1, 48, 48, { out: emotion }],
    ['faceconfidence', 1, 32, 32, { out: [0.9] }],
    ['occlusion', 3, 64, 64, { out: [0.1] }],
    ['pose', 3, 64, 64, { out: [2.0, 5.0, 1.0, 0.0, 0.1] }],
    ['skin', 3, 32, 32, { out: [0.4] }],
    ['eyesopen', 3, 56, 56, { out: [0.1, 0.9] }],
    ['mouthopen', 1, 32, 64, { out: [0.8, 0.2] }],
    ['clarity', 1, 32, 32, { out: [0.8, 0.2] }],
    ['photoquality', 3, 64, 64, { out: [0.7] }],
    ['glassMaskOcclusion', 3, 64, 64, { softmax_0: [2, 0, 0], softmax_1: [0, 0], softmax_2: [0, 1] }],
    ['landmark', 3, 64, 64, Object.fromEntries(pairs(5).map((v, i) => [`softmax_${i}`, v]))],
    ['keypoints', 3, 112, 112, { pts: new Array(212).fill(0.5) }],
    ['landmarkOcc', 3, 64, 64, { softmax_1: [1, 0], softmax_2: [1, 0], softmax_3: [1, 0] }],
    ['filter', 3, 128, 128, { out: [1, 0] }],
    ['motionBlur', 3, 64, 64, { out: [1, 0, 0] }],
  ];
})();

// The liveness pack's records: name and model file written by livenessmodels.
const LIVENESS_RECORDS = [['eye', 'meter'], ['mouth', 'meter'], ['opticalflow', 'flow_hi'],
  ['prepareflow', 'prepare_hi'], ['face', 'tint']];

// Writes the three model inputs of a detector into outDir and returns their paths:
// { detDir, analysisFile, livenessFile }. Throws with the tool's message when a tool fails.
// standIns replaces members and pack records by "fakit patch" models: { NAME: [fakit arguments
// after the output file] }, for the analysis member or liveness record of that name; names gives
// the container and pack file names.
function makeRealData(buildDir, outDir, standIns = {}, names = {}) {
  const bin = (t) => path.join(buildDir, 'bin', t);
  const run = (t, args) => execFileSync(bin(t), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  fs.mkdirSync(outDir, { recursive: true });

  const detDir = path.join(outDir, 'det');
  run('mtcnnfixup', [path.join(fixturesDir(), 'mnn', 'mtcnn'), detDir]);

  const models = path.join(outDir, 'liveness');
  run('livenessmodels', [models]);

  // Every member and stand-in model from one fakit run (its commands joined by --then).
  const members = path.join(outDir, 'members');
  fs.mkdirSync(members, { recursive: true });
  const fakit = [];
  const standIn = (name, dir) => {
    const file = path.join(dir, `${name}_patch.marlin`);
    fakit.push(['patch', file, ...standIns[name]]);
    return file;
  };
  const records = [];
  for (const [name, c, h, w, outputs] of ANALYSIS_MEMBERS) {
    let file = path.join(members, `${name}.marlin`);
    if (standIns[name]) {
      file = standIn(name, members);
    } else {
      const values = Object.entries(outputs).map(([k, v]) => `${k}=${v.join(',')}`);
      fakit.push(['const', file, '--input', `${c},${h},${w}`, ...values]);
    }
    records.push(`${name}=${file}`);
  }
  const livenessRecords = LIVENESS_RECORDS.map(([n, m]) =>
    `${n}=${standIns[n] ? standIn(n, models) : path.join(models, `${m}.marlin`)}`);
  run('fakit', fakit.flatMap((command, i) => (i > 0 ? ['--then', ...command] : command)));

  const analysisFile = path.join(outDir, names.analysis || 'fa_quality255.bin');
  run('facontainer', ['pack', analysisFile, ...records]);
  const livenessFile = path.join(outDir, names.liveness || 'live_attack119.pack');
  run('ldompack', [livenessFile, ...livenessRecords]);
  return { detDir, analysisFile, livenessFile };
}

const PHOTO = { file: 'images/test1.bgr', width: 450, height: 344 };

// A fixture photo's reference face boxes [x, y, w, h] (in its own pixels).
function photoFaces(image = 'images/test1.jpg') {
  const json = JSON.parse(fs.readFileSync(path.join(fixturesDir(), 'images', 'faces.json'), 'utf8'));
  return json.faces[image].map((f) => f.box_xywh);
}

// The photo centred on a mid-grey W x H canvas as NV21 (BT.601 video range, chroma averaged over
// each 2 x 2 block); the photo's offset on the canvas comes with it.
function photoFrame(W = 640, H = 480) {
  const bgr = fs.readFileSync(path.join(fixturesDir(), PHOTO.file));
  if (bgr.length !== PHOTO.width * PHOTO.height * 3) throw new Error(`${PHOTO.file}: unexpected size`);
  const left = (W - PHOTO.width) >> 1;
  const top = (H - PHOTO.height) >> 1;
  const pixel = (x, y) => {
    const px = x - left;
    const py = y - top;
    if (px < 0 || py < 0 || px >= PHOTO.width || py >= PHOTO.height) return [128, 128, 128];
    const o = (py * PHOTO.width + px) * 3;
    return [bgr[o + 2], bgr[o + 1], bgr[o]];  // R, G, B
  };
  const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);
  const frame = new Uint8Array(W * H * 3 / 2);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const [r, g, b] = pixel(x, y);
      frame[y * W + x] = clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (let y = 0; y < H; y += 2) {
    for (let x = 0; x < W; x += 2) {
      let r = 0;
      let g = 0;
      let b = 0;
      for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
        const p = pixel(x + dx, y + dy);
        r += p[0];
        g += p[1];
        b += p[2];
      }
      r /= 4;
      g /= 4;
      b /= 4;
      const o = W * H + (y >> 1) * W + x;
      frame[o] = clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);  // V
      frame[o + 1] = clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);  // U
    }
  }
  return { frame: frame.buffer, width: W, height: H, left, top };
}

module.exports = { fixturesDir, missing, makeRealData, photoFaces, photoFrame };
