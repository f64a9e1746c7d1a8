#!/usr/bin/env node
'use strict';
// The main job from JavaScript, as the phone application does it: a liveness attempt through the
// "presence" module, the same frames recorded by "clipwriter", and a card read by "glyphscan".
// Writes report.json, attempt.mp4 and JPEGs into a fresh folder, moves them into the output folder
// together once the run has finished, and prints where they are.
const { execFile } = require('child_process');
const { promisify } = require('util');
const fs = require('fs');
const path = require('path');
const frames = require('./lib/frames');
const data = require('./lib/data');
const markers = require('./lib/markers');
const outputs = require('./lib/outputs');
const summary = require('./lib/summary');

const { CHILD, say, warn } = outputs;

const execFileAsync = promisify(execFile);

const ROOT = path.resolve(__dirname, '..');
const USAGE = `usage: node examples/demo.js [--data DIR] [--out DIR] [--models DIR] [--frames N] [--quick]
  --data DIR    demo data, made by the project's tools where missing (default build/demo/data)
  --out DIR     report.json, attempt.mp4 and the JPEGs (default build/demo)
  --models DIR  the application's own models instead of the demo data: det/, the face-analysis
                container named with "quality<mask>", the liveness pack named with
                "attack<mask>", card/, bank/ocr.json and id/ocr.json
  --frames N    the most frames of the two attempts together (default 240, at 30 frames
                per second); an attempt cut short is reported unfinished
  --quick       10 frames`;

const W = 640;
const H = 480;
const FPS = 30;
const SEED = 38;
// track, key points, quality, liveness (the constant key-point model cannot be aligned)
const FRAME_OPS = 2 | 4 | 16 | 32;
const STAGE_PREPARE = 1;
const MIN_FACE = 40;

function parseArgs(argv) {
  const opts = { data: path.join('build', 'demo', 'data'), out: path.join('build', 'demo'), work: '', models: '', frames: 240 };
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

// A module call that did not give what the demo needs ends the run, naming it.
function check(ok, method, code, where = '') {
  if (!ok) throw new data.DemoError(`${method} gave ${code}${where ? ` at ${where}` : ''}`);
}

function writeBase64(file, text, method, where) {
  check(typeof text === 'string' && text.length > 0, method, 'no image', where);
  data.writeFile(file, Buffer.from(text, 'base64'));
}

const round3 = (v) => Math.round(v * 1000) / 1000;

const STAGE_NAMES = { 1: 'prepare', 2: 'left', 4: 'right', 8: 'blink', 16: 'mouth', 32: 'nod' };
const stageName = (stage) => STAGE_NAMES[stage] || String(stage);
// Frames a stage may take before the demo gives the attempt up.
const STAGE_LIMIT = 60;

// What the person in front of the camera does, frame k of a stage: the head's yaw in degrees and
// the marker levels of the eyes and the mouth.
const ACTS = {
  still: () => ({ yaw: 0, eyes: markers.LEVEL.eyeOpen, mouth: markers.LEVEL.mouthClosed }),
  // the head turns to the left by 4 degrees a frame up to 36 degrees
  turnLeft: (k) => ({ yaw: Math.min(36, Math.max(0, 4 * (k - 2))), eyes: markers.LEVEL.eyeOpen, mouth: markers.LEVEL.mouthClosed }),
  // eyes open for three frames, closed for three, then open again
  blink: (k) => ({ yaw: 0, eyes: k >= 3 && k < 6 ? markers.LEVEL.eyeClosed : markers.LEVEL.eyeOpen, mouth: markers.LEVEL.mouthClosed }),
  // the mouth opens on the fourth frame and stays open
  openMouth: (k) => ({ yaw: 0, eyes: markers.LEVEL.eyeOpen, mouth: k >= 3 ? markers.LEVEL.mouthOpen : markers.LEVEL.mouthClosed }),
};

// The two attempts: the stage the application asks for and what the person does meanwhile. The
// second asks for a blink and gets an open mouth, which the module's strict check refuses.
/** @type {{name: string, stages: [number, string][]}[]} */
const ATTEMPTS = [
  { name: 'passing', stages: [[STAGE_PREPARE, 'still'], [2, 'turnLeft'], [8, 'blink'], [16, 'openMouth']] },
  { name: 'refused', stages: [[STAGE_PREPARE, 'still'], [8, 'openMouth']] },
];

// Where the photo stands: centred, moved sideways with the head's turn (a head turning to its left
// moves to the image's right for a front camera).
function placement(photo, yaw) {
  return { left: ((W - photo.width) >> 1) + Math.round(yaw / 3), top: (H - photo.height) >> 1, angle: 0 };
}

// The faces the cascade detector finds in each frame (the detector tool on the same folder, the
// frames split among three runs), largest first, with the five key points. The files, all in one
// folder, are named to the tool from there: its "image PATH" lines hold a path on one line, and the
// folder's path may hold a line break. The files are removed.
async function detectFaces(buildDir, detDir, files) {
  const bin = path.join(buildDir, 'bin', 'detectfaces');
  const parseFace = (line) => {
    const v = line.split(/\s+/).slice(1).map(Number);
    const points = [];
    for (let p = 5; p + 1 < v.length; p += 2) points.push([round3(v[p]), round3(v[p + 1])]);
    return { box: v.slice(0, 4).map(round3), score: round3(v[4]), points };
  };
  const results = new Array(files.length);
  const folder = path.dirname(files[0]);
  const names = files.map((file) => path.relative(folder, file));
  const models = path.resolve(detDir);
  // One run on files[first] to files[end - 1]: with several, each file's face lines follow a line
  // "image NAME".
  const detectShare = async (first, end) => {
    const share = names.slice(first, end);
    const where = share.length === 1 ? `frame ${first}` : `frames ${first} to ${end - 1}`;
    try {
      let stdout;
      try {
        ({ stdout } = await execFileAsync(bin, [models, ...share, '--min-face', String(MIN_FACE), '--max-faces', '4'],
          { cwd: folder }));
      } catch (e) {
        throw new data.DemoError(`detectfaces gave ${e.code} at ${where}`);
      }
      const found = share.map(() => []);
      let k = share.length === 1 ? 0 : -1;
      for (const line of stdout.split('\n')) {
        if (share.length > 1 && line.startsWith('image ')) {
          k++;
          check(k < share.length && line.slice(6) === share[k], 'detectfaces', `"${line}"`, where);
        } else if (line.startsWith('face ')) {
          check(k >= 0, 'detectfaces', 'a face before its image', where);
          found[k].push(parseFace(line));
        }
      }
      check(k === share.length - 1, 'detectfaces', `${k + 1} of ${share.length} images`, where);
      found.forEach((faces, j) => { results[first + j] = faces; });
    } finally {
      for (const file of files.slice(first, end)) fs.rmSync(file, { force: true });
    }
  };
  const runs = Math.min(3, files.length);
  const shares = [];
  for (let r = 0; r < runs; r++) {
    shares.push(detectShare(Math.floor((r * files.length) / runs), Math.floor(((r + 1) * files.length) / runs)));
  }
  await Promise.all(shares);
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

// The face box the markers are painted on, relative to the photo: the detector's largest face on
// the centred photo.
async function markerBox(ctx, photo) {
  const place = placement(photo, 0);
  const ppm = path.join(ctx.opts.work, '.marker-box.ppm');
  data.writeFile(ppm, frames.bgrToPpm(frames.placePhoto(photo.bgr, photo.width, photo.height, W, H, place.left, place.top, 0), W, H));
  const [faces] = await detectFaces(ctx.buildDir, ctx.models.detDir, [ppm]);
  check(faces.length > 0, 'detectfaces', 'no face', 'the attempt photo');
  const [x, y, w, h] = faces[0].box;
  return [x - place.left, y - place.top, w, h];
}

/**
 * One attempt: frames until every stage passed, one was refused, or a stage ran out of frames.
 * @param {object} ctx the run: modules, options, photo, marker box, random source, shots, report
 * @param {number} h the detector handle
 * @param {{name: string, stages: [number, string][]}} attempt stages asked for and what is acted
 * @param {{frame: number}} clock the next frame's index, shared by the attempts
 * @returns {{name: string, stages: object[], outcome: {result: number|string, stage: number, frame: number}}}
 */
function runOneAttempt(ctx, h, attempt, clock) {
  const { presence, clipwriter, photo, box, random } = ctx;
  const result = { name: attempt.name, stages: [], outcome: null };
  for (const [stage, act] of attempt.stages) {
    const entry = { stage, name: stageName(stage), act, firstFrame: clock.frame, frames: 0, result: 0 };
    result.stages.push(entry);
    for (let k = 0; ; k++) {
      if (clock.frame >= ctx.opts.frames) {
        result.outcome = { result: 'unfinished', stage, frame: clock.frame };
        say(`${attempt.name} attempt: unfinished in the ${entry.name} stage (--frames ${ctx.opts.frames})`);
        return result;
      }
      const i = clock.frame++;
      const time = Math.round((i * 1000) / FPS);
      const where = `frame ${i}`;
      const pose = ACTS[act](k);
      const place = placement(photo, pose.yaw);
      const bgr = frames.placePhoto(photo.bgr, photo.width, photo.height, W, H, place.left, place.top, 0);
      markers.paint(bgr, W, H, [place.left + box[0], place.top + box[1], box[2], box[3]],
        { eyes: pose.eyes, mouth: pose.mouth, yaw: markers.yawLevel(pose.yaw) });
      const nv21 = frames.bgrToNv21(bgr, W, H);
      // two motion samples per frame: a hand-held phone's small tremor
      for (const dt of [-16, 0]) {
        presence.qmPushIMUData(h, round3(random() * 0.2 - 0.1), round3(random() * 0.2 - 0.1), round3(9.8 + random() * 0.1),
          Math.max(0, time + dt));
      }
      const r = presence.qmFaceDetectTrack(h, nv21.buffer, W, H, 0, 0, 0, 0, stage, time, 0, 0, 0, 0, 4, FRAME_OPS);
      const code = presence.getLastErrorCode();
      check(r && code === 0, 'qmFaceDetectTrack', code, where);
      clipwriter.qmPushFrameData(nv21.buffer, time, 0);
      ctx.shots.push({ nv21, bgr });
      ctx.report.frames.push({ index: i, attempt: attempt.name, time, stage, act, yaw: pose.yaw, eyes: pose.eyes, mouth: pose.mouth,
        placement: place, faceCount: r.faceCount, nextStage: r.nextStage, faces: [] });
      say(`frame ${i} faces ${r.faceCount} stage ${stage} next ${r.nextStage}`);
      entry.frames++;
      entry.result = r.nextStage;
      if (r.nextStage === 1) {
        say(`${attempt.name} attempt: ${entry.name} passed at frame ${i}`);
        break;
      }
      if (r.nextStage < 0) {
        result.outcome = { result: r.nextStage, stage, frame: i };
        say(`${attempt.name} attempt: refused with ${r.nextStage} in the ${entry.name} stage at frame ${i}`);
        return result;
      }
      if (k + 1 >= STAGE_LIMIT) {
        result.outcome = { result: 'timeout', stage, frame: i };
        say(`${attempt.name} attempt: the ${entry.name} stage did not pass in ${STAGE_LIMIT} frames`);
        return result;
      }
    }
  }
  result.outcome = { result: 1, stage: attempt.stages[attempt.stages.length - 1][0], frame: clock.frame - 1 };
  say(`${attempt.name} attempt: passed (stages ${attempt.stages.map(([s]) => stageName(s)).join(', ')})`);
  return result;
}

// The backend message of the attempt, opened with msgguard: its head's stages and results.
function backendMessage(ctx, h) {
  const { presence, buildDir } = ctx;
  const message = presence.qmInfoToTheBackend(h, 0, 0, 0, 0, JSON.stringify({ order: `demo-${SEED}` }));
  check(presence.getLastErrorCode() === 0 && message.hackParams.length > 0, 'qmInfoToTheBackend',
    presence.getLastErrorCode());
  // The message carries the library's own random picture marks and stage clock times: its length
  // goes to the console; the report keeps what does not change from run to run.
  say(`backend message: ${message.hackParams.length} characters`);
  let json;
  try {
    json = JSON.parse(data.tool(buildDir, 'msgguard', ['open'], { input: message.hackParams, maxBuffer: 1 << 28 }));
  } catch (e) {
    // a build whose message alphabet differs from the application models' server
    if (!(e instanceof data.DemoError || e instanceof SyntaxError)) throw e;
    say(`backend message: msgguard open refused it (${e.message})`);
    return { opened: false };
  }
  const opened = { opened: true, pictureNums: json.picture_nums, stages: json.action_stage_list,
    results: json.action_stage_result_list };
  say(`backend message opened (msgguard open): ${opened.pictureNums} pictures, stages ${JSON.stringify(opened.stages)}, ` +
    `results ${JSON.stringify(opened.results)}`);
  return opened;
}

async function runAttempts(ctx) {
  const { presence, clipwriter, models, opts, buildDir } = ctx;
  const photo = data.photo(opts.data);
  const h = presence.qmCreateDetector(0, '', '', '', '', '', models.detDir, '', '', models.analysisFile,
    models.livenessFile);
  check(h !== 0, 'qmCreateDetector', presence.getLastErrorCode());
  const report = { frames: [], markerBox: [] };
  let recording = false;
  let finished = false;
  try {
    const box = await markerBox(ctx, photo);
    report.markerBox = box.map(round3);
    // key points from the container; faces from 40 pixels; the liveness face size limit for a
    // face of this photo in a 640x480 frame; strict checking: an action other than the one asked
    // for refuses the attempt
    for (const [key, value] of [['min_face_detect', MIN_FACE], ['maxFaceNumPerImg', 2], ['quality_detection_quality_op', 143],
      ['min_face', 100], ['strict_action', 1]]) {
      const set = presence.qmSetParam(h, key, value);
      check(set === 0, `qmSetParam ${key}`, set);
    }

    const framesDir = path.join(opts.work, 'frames');
    try {
      fs.mkdirSync(framesDir);
    } catch (e) {
      throw new data.DemoError(`cannot make ${outputs.shown(framesDir)}: ${data.why(e)}`);
    }
    const video = path.join(opts.work, 'attempt.mp4');
    clipwriter.qmInitRecorder(W, H, FPS, video);
    recording = true;
    const run = { ...ctx, photo, box, random: frames.seededRandom(SEED), shots: [], report };
    const clock = { frame: 0 };
    report.attempts = [];
    for (const attempt of ATTEMPTS) {
      const result = runOneAttempt(run, h, attempt, clock);
      report.attempts.push(result);
      if (attempt === ATTEMPTS[0]) {
        const sample = presence.qmGetLivingImageSample(h);
        check(presence.getLastErrorCode() === 0 && sample.length > 0, 'qmGetLivingImageSample', presence.getLastErrorCode());
        const sampleJpeg = Buffer.from(sample, 'base64');
        data.writeFile(path.join(opts.work, 'sample.jpg'), sampleJpeg);
        report.sample = { bytes: sampleJpeg.length, ...jpegSize(sampleJpeg) };
        report.message = backendMessage(ctx, h);
      }
      // the next attempt starts afresh, as the application does between two attempts
      presence.qmResetLivenessTarget(h);
    }
    clipwriter.qmPushFrameData(new ArrayBuffer(0), Math.round((clock.frame * 1000) / FPS), 1);
    clipwriter.qmReleaseRecorder();
    recording = false;

    const ppms = run.shots.map((shot, i) => {
      const ppm = path.join(framesDir, `.frame-${i}.ppm`);
      data.writeFile(ppm, frames.bgrToPpm(shot.bgr, W, H));
      return ppm;
    });
    const found = await detectFaces(buildDir, models.detDir, ppms);
    run.shots.forEach((shot, i) => {
      report.frames[i].faces = found[i];
      annotatedJpeg(presence, shot.nv21, found[i], path.join(framesDir, `frame-${String(i).padStart(3, '0')}.jpg`), `frame ${i}`);
    });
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
      writeBase64(path.join(opts.work, `card-${kind}.jpg`), res.cardImageData, 'qmDetectCard', `${kind} card`);
      if (type === 0) writeBase64(path.join(opts.work, `portrait-${kind}.jpg`), res.faceImageData, 'qmDetectCard', `${kind} card`);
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
    let buffer;
    let frame;
    if (kind === 'id') {
      // the straightened card of the photographed ID card front
      const front = report.front.front;
      frame = data.jpegToNv21(path.join(opts.work, 'card-front.jpg'), front.cardImageWidth, front.cardImageHeight);
      buffer = frame.nv21.buffer.slice(frame.nv21.byteOffset, frame.nv21.byteOffset + frame.nv21.byteLength);
    } else {
      frame = cards.ocr[kind].frame;
      buffer = nv21File(frame);
    }
    const res = glyphscan[recognize](buffer, frame.width, frame.height, 4);
    check(res && res.errorCode === 0, recognize, res ? res.errorCode : 'nothing', `${kind} frame`);
    const fields = {};
    for (const prop of Object.values(table)) if (typeof res[prop] === 'string') fields[prop] = res[prop];
    report.recognized[kind] = fields;
    for (const [prop, text] of Object.entries(fields)) say(`${kind} ${prop} ${text}`);
  }
  return report;
}

// What an attempt ended with, in words.
function outcomeText(attempt) {
  const o = attempt.outcome;
  if (o.result === 1) return `${attempt.name}: passed (${attempt.stages.map((st) => st.name).join(', ')})`;
  if (typeof o.result === 'number') return `${attempt.name}: refused with ${o.result} in ${stageName(o.stage)}`;
  return `${attempt.name}: ${o.result} in ${stageName(o.stage)}`;
}

// The summary's tiles: per stage the frame on which the module answered, and for an action one
// frame while it is acted out.
function summaryParts(report, out) {
  const tiles = [];
  for (const attempt of report.attempts) {
    for (const st of attempt.stages.filter((entry) => entry.frames > 0)) {
      const last = st.firstFrame + st.frames - 1;
      const shown = st.act === 'still' || st.frames < 6 ? [last] : [st.firstFrame + 4, last];
      for (const i of shown) {
        const f = report.frames[i];
        tiles.push({ file: path.join(out, 'frames', `frame-${String(i).padStart(3, '0')}.jpg`),
          label: `#${i} ${attempt.name}\n${st.name}: next ${f.nextStage}` });
      }
    }
  }
  const fields = [];
  for (const [kind, values] of Object.entries(report.cards.recognized)) {
    for (const [prop, text] of Object.entries(values)) fields.push(`${kind} ${prop}: ${text}`);
  }
  const message = report.message.opened ? `message: ${report.message.pictureNums} pictures, stages ${report.message.stages.join(' ')}`
    : 'message: not opened';
  return {
    title: `${report.attempts.map(outcomeText).join('  |  ')}  |  ${message}`,
    tiles: tiles.slice(0, 10),
    bottom: [
      { file: path.join(out, 'sample.jpg'), label: 'best liveness sample', w: 256 },
      { file: path.join(out, 'card-front.jpg'), label: 'ID card front, straightened', w: 372 },
      { file: path.join(out, 'card-bank.jpg'), label: 'bank card, straightened\n(fields: from a flat frame)', w: 300 },
    ],
    fields,
  };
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

// Environment variables that name a file or folder: the fixtures, and the modules' libraries.
const WHOLE_PATHS = ['FIXTURES_DIR', ...['presence', 'recorder', 'AutoEngine'].map((m) => require(`../${m}/package.json`).nativeLibrary.env)];

function loadModules() {
  /** @type {Presence} */
  const presence = require(path.join(ROOT, 'presence'));
  /** @type {Clipwriter} */
  const clipwriter = require(path.join(ROOT, 'recorder'));
  /** @type {Glyphscan} */
  const glyphscan = require(path.join(ROOT, 'AutoEngine'));
  return { presence, clipwriter, glyphscan };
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
  if (!CHILD) {
    // the run works from its own folder: every path it is given is whole
    for (const name of WHOLE_PATHS) if (process.env[name]) process.env[name] = path.resolve(process.env[name]);
    const args = ['--data', opts.data, '--out', opts.out, '--frames', String(opts.frames),
      ...(opts.models ? ['--models', path.resolve(opts.models)] : [])];
    return outputs.relay(__filename, args, { out: opts.out, buildDir });
  }
  // the child writes into the fresh folder the demo made for this run
  opts.work = outputs.childWork();
  try {
    if (!opts.work) throw new data.DemoError('no folder for the outputs (QM_DEMO_WORK)');
    try {
      outputs.makeFolder(opts.data);
    } catch (e) {
      throw new data.DemoError(`cannot make ${opts.data}: ${e.message}`);
    }
    let mods;
    try {
      mods = loadModules();
    } catch (e) {
      throw new data.DemoError(`a module did not load: ${e.message}`);
    }
    const models = opts.models ? data.appModels(path.resolve(opts.models)) : data.presenceData(buildDir, opts.data);
    const ctx = { ...mods, models, opts, buildDir };
    /** @type {Record<string, any>} */
    const report = { frameSize: [W, H], fps: FPS, seed: SEED, ...(await runAttempts(ctx)) };
    report.cards = runCards(ctx);
    data.writeFile(path.join(opts.work, 'report.json'), formatReport(report));
    summary.writeSummary(opts.work, summaryParts(report, opts.work));
    return 0;
  } catch (e) {
    warn(`demo: ${e instanceof data.DemoError ? e.message : `unexpected error: ${e.stack || e}`}`);
    return 1;
  }
}

main().then((code) => { process.exitCode = code; });
