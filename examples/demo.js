#!/usr/bin/env node
'use strict';
// The main job from JavaScript, as the phone application does it: a liveness attempt through the
// "presence" module, the same frames recorded by "clipwriter", and a card read by "glyphscan".
// Writes report.json, attempt.mp4 and JPEGs to the output folder and prints where they are.
const { execFile, spawn } = require('child_process');
const { promisify } = require('util');
const fs = require('fs');
const path = require('path');
const frames = require('./lib/frames');
const data = require('./lib/data');

const execFileAsync = promisify(execFile);

const ROOT = path.resolve(__dirname, '..');
const USAGE = `usage: node examples/demo.js [--data DIR] [--out DIR] [--models DIR] [--frames N] [--quick]
  --data DIR    demo data, made by the project's tools where missing (default build/demo/data)
  --out DIR     report.json, attempt.mp4 and the JPEGs (default build/demo)
  --models DIR  the application's own models instead of the demo data: det/, the face-analysis
                container named with "quality<mask>", the liveness pack named with
                "attack<mask>", card/, bank/ocr.json and id/ocr.json
  --frames N    frames of the attempt (default 90, at 30 frames per second)
  --quick       10 frames`;

const W = 640;
const H = 480;
const FPS = 30;
const SEED = 38;
// track, key points, quality, liveness (the constant key-point model cannot be aligned)
const FRAME_OPS = 2 | 4 | 16 | 32;
const STAGE_PREPARE = 1;
const STAGE_LEFT = 2;
const MIN_FACE = 40;

function parseArgs(argv) {
  const opts = { data: path.join('build', 'demo', 'data'), out: path.join('build', 'demo'), models: '', frames: 90 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new UsageError(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--data') opts.data = value();
    else if (a === '--out') opts.out = value();
    else if (a === '--models') opts.models = value();
    else if (a === '--frames') {
      const v = value();
      if (!/^[0-9]+$/.test(v) || Number(v) < 2 || Number(v) > 3000) throw new UsageError(`--frames: 2 to 3000, not ${v}`);
      opts.frames = Number(v);
    } else if (a === '--quick') opts.frames = 10;
    else if (a === '-h' || a === '--help') opts.help = true;
    else throw new UsageError(`unknown argument ${a}`);
  }
  return opts;
}

class UsageError extends Error {}

// The run itself happens in a child whose standard output and error (where the native libraries
// print their loading and progress lines) go to library.log; the demo's own lines come back on
// descriptors 3 (output) and 4 (errors).
const CHILD = process.env.QM_DEMO_CHILD === '1';
const say = (line) => fs.writeSync(CHILD ? 3 : 1, `${line}\n`);
const warn = (line) => fs.writeSync(CHILD ? 4 : 2, `${line}\n`);

// A module call that did not give what the demo needs ends the run, naming it.
function check(ok, method, code, where = '') {
  if (!ok) throw new data.DemoError(`${method} gave ${code}${where ? ` at ${where}` : ''}`);
}

function writeBase64(file, text, method, where) {
  check(typeof text === 'string' && text.length > 0, method, 'no image', where);
  fs.writeFileSync(file, Buffer.from(text, 'base64'));
}

const round3 = (v) => Math.round(v * 1000) / 1000;

// Where the photo stands in frame i: while the prepare stage runs it moves sideways (upright);
// from the frame the action starts it turns back and forth.
function placement(photo, i, stage, actionStart) {
  const left0 = (W - photo.width) >> 1;
  const top0 = (H - photo.height) >> 1;
  if (stage === STAGE_PREPARE) {
    return { stage, left: left0 + Math.round(24 * Math.sin((2 * Math.PI * i) / FPS)), top: top0, angle: 0 };
  }
  const k = i - actionStart;
  return { stage, left: left0, top: top0, angle: round3(12 * Math.sin((2 * Math.PI * k) / FPS)) };
}

// The faces the cascade detector finds in each frame (the detector tool on the same folder, a few
// frames at a time), largest first, with the five key points.
async function detectFaces(buildDir, detDir, files) {
  const bin = path.join(buildDir, 'bin', 'detectfaces');
  const parse = (out) => out.split('\n').filter((l) => l.startsWith('face ')).map((l) => {
    const v = l.split(/\s+/).slice(1).map(Number);
    const points = [];
    for (let p = 5; p + 1 < v.length; p += 2) points.push([round3(v[p]), round3(v[p + 1])]);
    return { box: v.slice(0, 4).map(round3), score: round3(v[4]), points };
  });
  const results = new Array(files.length);
  let next = 0;
  const worker = async () => {
    while (next < files.length) {
      const i = next++;
      try {
        const { stdout } = await execFileAsync(bin, [detDir, files[i], '--min-face', String(MIN_FACE), '--max-faces', '4']);
        results[i] = parse(stdout);
      } catch (e) {
        throw new data.DemoError(`detectfaces gave ${e.code} at frame ${i}`);
      } finally {
        fs.rmSync(files[i], { force: true });
      }
    }
  };
  await Promise.all([worker(), worker(), worker()]);
  return results;
}

/** @typedef {typeof import('../presence')} Presence */
/** @typedef {typeof import('../recorder')} Clipwriter */
/** @typedef {typeof import('../AutoEngine')} Glyphscan */
/** @typedef {{ presence: Presence, clipwriter: Clipwriter, glyphscan: Glyphscan, models: any, opts: any, buildDir: string }} Context */

// An NV21 frame with marks as an upright JPEG through the "presence" conversion.
/** @param {Presence} presence */
function annotatedJpeg(presence, nv21, faces, file, where) {
  const marked = frames.drawMarks(Uint8Array.from(nv21), W, H, faces.map((f) => f.box), faces.flatMap((f) => f.points));
  const turned = frames.turnNv21Clockwise(marked, W, H);
  writeBase64(file, presence.qmNV21ToJPG(turned.buffer, H, W, 90), 'qmNV21ToJPG', where);
}

/** @param {Context} ctx */
async function runAttempt(ctx) {
  const { presence, clipwriter, models, opts, buildDir } = ctx;
  const photo = { width: 450, height: 344 };
  const bgrPhoto = fs.readFileSync(path.join(data.fixturesDir(), 'images', 'test1.bgr'));
  check(bgrPhoto.length === photo.width * photo.height * 3, 'test1.bgr', 'an unexpected size');

  const h = presence.qmCreateDetector(0, '', '', '', '', '', models.detDir, '', '', models.analysisFile,
    models.livenessFile);
  check(h !== 0, 'qmCreateDetector', presence.getLastErrorCode());
  const report = { frames: [] };
  let recording = false;
  let finished = false;
  try {
    // both faces of the photo; quality with the container's key points
    /** @type {Array<[string, number]>} */
    const params = [['min_face_detect', MIN_FACE], ['maxFaceNumPerImg', 2], ['quality_detection_quality_op', 143]];
    for (const [key, value] of params) {
      const set = presence.qmSetParam(h, key, value);
      check(set === 0, `qmSetParam ${key}`, set);
    }

    const framesDir = path.join(opts.out, 'frames');
    fs.mkdirSync(framesDir, { recursive: true });
    const video = path.join(opts.out, 'attempt.mp4');
    fs.rmSync(video, { force: true });
    clipwriter.qmInitRecorder(W, H, FPS, video);
    recording = true;
    const random = frames.seededRandom(SEED);
    const shots = [];
    let time = 0;
    // The stage follows the module as the application does: prepare until it names the next
    // stage (after two thirds of the frames the action starts anyway, so that the attempt shows one).
    let stage = STAGE_PREPARE;
    let actionStart = opts.frames;
    for (let i = 0; i < opts.frames; i++) {
      time = Math.round((i * 1000) / FPS);
      const where = `frame ${i}`;
      const place = placement(photo, i, stage, actionStart);
      const bgr = frames.placePhoto(bgrPhoto, photo.width, photo.height, W, H, place.left, place.top, place.angle);
      const nv21 = frames.bgrToNv21(bgr, W, H);
      // two motion samples per frame: a hand-held phone's small tremor
      for (const dt of [-16, 0]) {
        presence.qmPushIMUData(h, round3(random() * 0.2 - 0.1), round3(random() * 0.2 - 0.1), round3(9.8 + random() * 0.1),
          Math.max(0, time + dt));
      }
      const r = presence.qmFaceDetectTrack(h, nv21.buffer, W, H, 0, 0, 0, 0, place.stage, time, 0, 0, 0, 0, 4, FRAME_OPS);
      const code = presence.getLastErrorCode();
      check(r && code === 0, 'qmFaceDetectTrack', code, where);
      clipwriter.qmPushFrameData(nv21.buffer, time, 0);

      const ppm = path.join(framesDir, `.frame-${i}.ppm`);
      fs.writeFileSync(ppm, frames.bgrToPpm(bgr, W, H));
      shots.push({ nv21, ppm });
      report.frames.push({ index: i, time, stage: place.stage, placement: { left: place.left, top: place.top, angle: place.angle },
        faceCount: r.faceCount, nextStage: r.nextStage, faces: [] });
      say(`frame ${i} faces ${r.faceCount} stage ${place.stage} next ${r.nextStage}`);
      if (stage === STAGE_PREPARE && (r.nextStage > 0 || i + 1 >= Math.ceil((2 * opts.frames) / 3))) {
        stage = r.nextStage > 0 ? r.nextStage : STAGE_LEFT;
        actionStart = i + 1;
      }
    }
    clipwriter.qmPushFrameData(new ArrayBuffer(0), time, 1);
    clipwriter.qmReleaseRecorder();
    recording = false;

    const found = await detectFaces(buildDir, models.detDir, shots.map((s) => s.ppm));
    shots.forEach((shot, i) => {
      report.frames[i].faces = found[i];
      annotatedJpeg(presence, shot.nv21, found[i], path.join(framesDir, `frame-${String(i).padStart(3, '0')}.jpg`), `frame ${i}`);
    });

    const sample = presence.qmGetLivingImageSample(h);
    check(presence.getLastErrorCode() === 0 && sample.length > 0, 'qmGetLivingImageSample', presence.getLastErrorCode());
    const sampleJpeg = Buffer.from(sample, 'base64');
    fs.writeFileSync(path.join(opts.out, 'sample.jpg'), sampleJpeg);
    report.sample = { bytes: sampleJpeg.length, ...jpegSize(sampleJpeg) };

    const message = presence.qmInfoToTheBackend(h, 0, 0, 0, 0, JSON.stringify({ order: `demo-${SEED}` }));
    check(presence.getLastErrorCode() === 0 && message.hackParams.length > 0, 'qmInfoToTheBackend',
      presence.getLastErrorCode());
    // The message carries the library's own random picture marks and stage clock times: its length
    // goes to the console; the report keeps what does not change from run to run.
    say(`backend message: ${message.hackParams.length} characters`);
    report.message = { opened: false };
    try {
      const json = JSON.parse(data.tool(buildDir, 'msgguard', ['open'], { input: message.hackParams, maxBuffer: 1 << 28 }));
      report.message = { opened: true, pictureNums: json.picture_nums, stages: json.action_stage_list,
        results: json.action_stage_result_list };
    } catch (e) {
      if (!(e instanceof data.DemoError || e instanceof SyntaxError)) throw e;
    }
    finished = true;
  } finally {
    if (recording) clipwriter.qmReleaseRecorder();
    const released = presence.qmReleaseDetector(h);
    // a failure before this one is the one to report
    if (finished) check(released === 0, 'qmReleaseDetector', released);
  }
  return report;
}

// Width and height from a JPEG's start-of-frame header.
function jpegSize(jpeg) {
  for (let off = 2; off + 9 < jpeg.length;) {
    if (jpeg[off] !== 0xff) break;
    const marker = jpeg[off + 1];
    if (marker >= 0xc0 && marker <= 0xc3) return { width: jpeg.readUInt16BE(off + 7), height: jpeg.readUInt16BE(off + 5) };
    off += 2 + jpeg.readUInt16BE(off + 2);
  }
  return { width: 0, height: 0 };
}

// Script property of each bank and ID field name (as the recognizers name them).
const BANK_FIELDS = { BankName: 'bankName', CardName: 'cardName', CardType: 'cardType', VALIDTHRU: 'expiryDate',
  num: 'cardNumber' };
const ID_FIELDS = { authority: 'authority', date: 'validDate', address: 'address', birth: 'birth', gender: 'gender',
  id: 'idNumber', name: 'name', race: 'race', city: 'city', province: 'province' };

function nv21File(frame) {
  const bytes = fs.readFileSync(frame.file);
  check(bytes.length === frame.width * frame.height * 3 / 2, path.basename(frame.file), 'an unexpected size');
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

/** @param {Context} ctx */
function runCards(ctx) {
  const { glyphscan, opts, buildDir } = ctx;
  const cards = data.cardData(buildDir, opts.data);
  const models = opts.models ? ctx.models : { cardFolder: cards.folder, bankConfig: path.join(opts.data, 'bank', 'ocr.json'),
    idConfig: path.join(opts.data, 'id', 'ocr.json') };
  const report = { front: {}, recognized: {} };

  const h = glyphscan.qmCreateCardHandle(models.cardFolder, '', '', '');
  check(h !== 0, 'qmCreateCardHandle', glyphscan.qmGetLastErrorCode());
  try {
    /** @type {Array<[string, number]>} */
    const kinds = [['front', 0], ['bank', 2]];
    for (const [kind, type] of kinds) {
      const frame = cards.frames[kind];
      const set = glyphscan.qmSetCardType(h, type);
      check(set === 0, 'qmSetCardType', set, `${kind} card`);
      const [l, t, r, b] = frame.roi;
      const res = glyphscan.qmDetectCard(h, nv21File(frame), frame.width, frame.height, 4, l, t, r, b, 0, '');
      check(res && res.errorCode === 0, 'qmDetectCard', res ? res.errorCode : 'nothing', `${kind} card`);
      writeBase64(path.join(opts.out, `card-${kind}.jpg`), res.cardImageData, 'qmDetectCard', `${kind} card`);
      if (type === 0) writeBase64(path.join(opts.out, `portrait-${kind}.jpg`), res.faceImageData, 'qmDetectCard', `${kind} card`);
      report.front[kind] = { errorCode: res.errorCode, cardImageWidth: res.cardImageWidth, cardImageHeight: res.cardImageHeight,
        qualityScore: round3(res.qualityScore), faceImageWidth: res.faceImageWidth, faceImageHeight: res.faceImageHeight };
      say(`card ${kind} code ${res.errorCode} card ${res.cardImageWidth}x${res.cardImageHeight}` +
        (type === 0 ? ` portrait ${res.faceImageWidth}x${res.faceImageHeight}` : ''));
    }
  } finally {
    glyphscan.qmDestroyCardHandle(h);
  }

  const readers = [
    ['bank', models.bankConfig, 'qmInitBankCardRecognizer', 'qmBankCardRecognize', BANK_FIELDS],
    ['id', models.idConfig, 'qmInitIdCardRecognizer', 'qmIdCardRecognize', ID_FIELDS],
  ];
  for (const [kind, config, init, recognize, table] of readers) {
    const loaded = glyphscan[init](config, 1);
    check(loaded === 0, init, loaded);
    const frame = cards.ocr[kind].frame;
    const res = glyphscan[recognize](nv21File(frame), frame.width, frame.height, 4);
    check(res && res.errorCode === 0, recognize, res ? res.errorCode : 'nothing', `${kind} frame`);
    const fields = {};
    for (const prop of Object.values(table)) if (typeof res[prop] === 'string') fields[prop] = res[prop];
    report.recognized[kind] = fields;
    for (const [prop, text] of Object.entries(fields)) say(`${kind} ${prop} ${text}`);
  }
  return report;
}

// The report as JSON with one line per frame and per card entry.
function formatReport(report) {
  const lines = Object.entries(report).map(([key, value]) => {
    const text = Array.isArray(value) && value.some((v) => typeof v === 'object')
      ? `[\n${value.map((v) => `  ${JSON.stringify(v)}`).join(',\n')}\n ]`
      : JSON.stringify(value);
    return ` ${JSON.stringify(key)}: ${text}`;
  });
  return `{\n${lines.join(',\n')}\n}\n`;
}

function loadModules() {
  /** @type {Presence} */
  const presence = require(path.join(ROOT, 'presence'));
  /** @type {Clipwriter} */
  const clipwriter = require(path.join(ROOT, 'recorder'));
  /** @type {Glyphscan} */
  const glyphscan = require(path.join(ROOT, 'AutoEngine'));
  return { presence, clipwriter, glyphscan };
}

// Runs the demo in a child and relays its lines; the exit status is the child's.
function relay(opts) {
  fs.mkdirSync(opts.out, { recursive: true });
  const logFile = path.join(opts.out, 'library.log');
  const log = fs.openSync(logFile, 'w');
  const child = spawn(process.execPath, [__filename, ...process.argv.slice(2)], {
    env: { ...process.env, QM_DEMO_CHILD: '1' },
    stdio: ['ignore', log, log, 'pipe', 'pipe'],
  });
  fs.closeSync(log);
  child.stdio[3].pipe(process.stdout);
  child.stdio[4].pipe(process.stderr);
  return new Promise((resolve) => {
    child.on('close', (code, signal) => {
      if (code !== 0) warn(`demo: ${signal ? `ended by ${signal}` : `exit ${code}`}; the libraries' lines are in ${logFile}`);
      resolve(code === null ? 1 : code);
    });
  });
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    warn(`demo: ${e.message}\n${USAGE}`);
    return 2;
  }
  if (opts.help) {
    say(USAGE);
    return 0;
  }
  const buildDir = path.resolve(process.env.QM_BUILD_DIR || path.join(ROOT, 'build'));
  process.env.QM_BUILD_DIR = buildDir;
  opts.out = path.resolve(opts.out);
  opts.data = path.resolve(opts.data);
  if (!CHILD) return relay(opts);
  try {
    fs.mkdirSync(opts.out, { recursive: true });
    fs.mkdirSync(opts.data, { recursive: true });
    let mods;
    try {
      mods = loadModules();
    } catch (e) {
      throw new data.DemoError(`a module did not load: ${e.message}`);
    }
    const models = opts.models ? data.appModels(path.resolve(opts.models)) : data.presenceData(buildDir, opts.data);
    const ctx = { ...mods, models, opts, buildDir };
    /** @type {Record<string, any>} */
    const report = { frameSize: [W, H], fps: FPS, seed: SEED, ...(await runAttempt(ctx)) };
    report.cards = runCards(ctx);
    const reportFile = path.join(opts.out, 'report.json');
    fs.writeFileSync(reportFile, formatReport(report));
    say(`report: ${reportFile}`);
    say(`recording: ${path.join(opts.out, 'attempt.mp4')}`);
    say(`annotated frames: ${path.join(opts.out, 'frames')}/`);
    say(`best liveness sample: ${path.join(opts.out, 'sample.jpg')}`);
    say(`cards and portrait: ${path.join(opts.out, 'card-front.jpg')}, card-bank.jpg, portrait-front.jpg`);
    say(`library messages: ${path.join(opts.out, 'library.log')}`);
    return 0;
  } catch (e) {
    warn(`demo: ${e instanceof data.DemoError ? e.message : `unexpected error: ${e.stack || e}`}`);
    return 1;
  }
}

main().then((code) => { process.exitCode = code; });
