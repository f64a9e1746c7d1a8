'use strict';
// The card-front methods of "glyphscan" on a cardfolder model folder and cardrender frames.
const test = require('node:test');
const assert = require('node:assert');
// Node and the build's programs through the emulator of a cross build.
const { execFileSync } = require('../../tests/support/launch');
const fs = require('fs');
const path = require('path');
const util = require('./glyphscan_util');
const { byteViews, shortViews } = require('../../tests/support/byte_views');

const fixtures = process.env.FIXTURES_DIR || path.join(__dirname, '..', '..', '..', 'shared', 'fixtures');
const photo = path.join(fixtures, 'images', 'test2.jpg');
const haveFixtures = fs.existsSync(photo) && fs.existsSync(path.join(fixtures, 'mnn', 'mtcnn', 'det3.mnn'));
const opts = { skip: !util.haveBuild };
const withModels = { skip: !util.haveBuild || !haveFixtures };
const glyphscan = util.haveBuild ? require('..') : null;

const IMAGE_KEYS = ['cardBgrData', 'cardImageData', 'faceImageData'];
const NUMBER_KEYS = ['cardImageWidth', 'cardImageHeight', 'qualityScore', 'faceImageWidth', 'faceImageHeight'];

// Model folders and frames, written once: the whole folder, one without the face detector, and
// NV21 frames of an ID front (a large card keeps the portrait crop tall enough after the chroma
// loss), a bank card and the front turned a clockwise quarter.
let data = null;
function setup() {
  if (data !== null) return data;
  const dir = util.tempDir('cardfront-');
  const models = path.join(dir, 'models');
  const noFace = path.join(dir, 'noface');
  execFileSync(util.tool('cardfolder'), [models, '--fixtures', fixtures]);
  execFileSync(util.tool('cardfolder'), [noFace, '--fixtures', fixtures]);
  fs.rmSync(path.join(noFace, 'faceDetector3_27_marlin'), { recursive: true });
  const frame = (name, args) => {
    const png = path.join(dir, `${name}.png`);
    const out = execFileSync(util.tool('cardrender'), [...args, png], { encoding: 'utf8' });
    const roi = out.match(/roi (\d+) (\d+) (\d+) (\d+)/).slice(1).map(Number);
    return { png, roi, nv21: util.arrayBuffer(util.rawFrame(png, 'nv21')) };
  };
  const front = frame('front', ['--layout', 'front', '--photo', photo, '--corners', '160,40,1120,40,160,660,1120,660']);
  const bank = frame('bank', ['--layout', 'bank']);
  const turnedPng = path.join(dir, 'turned.png');
  execFileSync('ffmpeg', ['-v', 'error', '-i', front.png, '-vf', 'transpose=1', turnedPng]);
  const turned = util.arrayBuffer(util.rawFrame(turnedPng, 'nv21'));
  data = { models, noFace, front, bank, turned };
  return data;
}

function handleFor(type) {
  const h = glyphscan.qmCreateCardHandle(setup().models, '', '', '');
  assert.strictEqual(glyphscan.qmGetLastErrorCode(), 0);
  assert.strictEqual(glyphscan.qmSetCardType(h, type), 0);
  return h;
}

/** @param {[number, number, number, number]} roi left, top, right, bottom */
function detect(h, frame, width, height, roi, rotation = 0, format = 4, save = '') {
  return glyphscan.qmDetectCard(h, frame, width, height, format, ...roi, rotation, save);
}

// No image properties and every number 0.
function assertRefused(result, code, what) {
  assert.strictEqual(result.errorCode, code, what);
  for (const k of IMAGE_KEYS) assert.ok(!(k in result), `${what}: ${k}`);
  for (const k of NUMBER_KEYS) assert.strictEqual(result[k], 0, `${what}: ${k}`);
}

test('version text', opts, () => {
  assert.strictEqual(glyphscan.qmGetCardFrontVersion(), '8.0.1.20240130');
});

test('ID front from NV21: card pixels, card and portrait JPEGs of the reported sizes', withModels, () => {
  const { front } = setup();
  const h = handleFor(0);
  const r = detect(h, front.nv21, 1280, 720, front.roi);
  assert.deepStrictEqual(Object.keys(r), [...IMAGE_KEYS, 'errorCode', ...NUMBER_KEYS]);
  assert.strictEqual(r.errorCode, 0);
  assert.strictEqual(r.cardImageWidth, 930);
  assert.strictEqual(r.cardImageHeight, 600);
  assert.strictEqual(Buffer.from(r.cardBgrData, 'base64').length, 930 * 600 * 3);
  const card = util.decodeJpeg(r.cardImageData);
  assert.deepStrictEqual([card.width, card.height], [930, 600]);
  const face = util.decodeJpeg(r.faceImageData);
  assert.deepStrictEqual([face.width, face.height], [r.faceImageWidth, r.faceImageHeight]);
  assert.ok(r.faceImageHeight >= 150 && r.faceImageWidth > 0);
  assert.ok(r.qualityScore > 0);

  // The capture quality sets the card JPEG's quality, not the portrait's.
  glyphscan.qmSetCaptureImgQuality(50);
  const low = detect(h, front.nv21, 1280, 720, front.roi);
  glyphscan.qmSetCaptureImgQuality(100);
  assert.strictEqual(low.errorCode, 0);
  assert.ok(low.cardImageData.length < r.cardImageData.length);
  assert.strictEqual(low.faceImageData, r.faceImageData);

  // Turned a clockwise quarter, given with rotation 1 and the region of the turned-back frame.
  const back = detect(h, setup().turned, 720, 1280, front.roi, 1);
  assert.strictEqual(back.errorCode, 0);
  assert.strictEqual(back.cardImageWidth, 930);
  glyphscan.qmDestroyCardHandle(h);
  assert.strictEqual(glyphscan.qmGetLastErrorCode(), 0);
});

test('bank card, grey frame and refused buffers', withModels, () => {
  const { bank } = setup();
  const h = handleFor(2);
  const r = detect(h, bank.nv21, 1280, 720, bank.roi);
  assert.strictEqual(r.errorCode, 0);
  assert.deepStrictEqual([r.cardImageWidth, r.cardImageHeight], [632, 400]);
  assert.ok(!('faceImageData' in r));
  assert.strictEqual(util.decodeJpeg(r.cardImageData).width, 632);

  const nv21 = Buffer.from(bank.nv21);
  /** @type {Array<[string, () => import('..').CardDetection, number]>} */
  const cases = [
    ['grey frame', () => detect(h, util.arrayBuffer(Buffer.alloc(1280 * 720 * 3 / 2, 128)), 1280, 720, bank.roi), -4],
    ['one byte short', () => detect(h, util.arrayBuffer(nv21.subarray(0, nv21.length - 1)), 1280, 720, bank.roi), -3],
    ['odd width', () => detect(h, bank.nv21, 1279, 720, bank.roi), -3],
    ['width 0', () => detect(h, bank.nv21, 0, 720, bank.roi), -3],
    // @ts-expect-error the frame and its sizes are left out on purpose
    ['no frame', () => glyphscan.qmDetectCard(h), -1],
    ['right = columns', () => detect(h, bank.nv21, 1280, 720, [bank.roi[0], bank.roi[1], 1280, bank.roi[3]]), -2],
    ['format 7', () => detect(h, bank.nv21, 1280, 720, bank.roi, 0, 7), -3],
  ];
  for (const [name, run, code] of cases) assertRefused(run(), code, name);
  glyphscan.qmDestroyCardHandle(h);
});

test('the frame is read from an ArrayBuffer, a Buffer, any typed array or DataView, within the view', withModels,
  () => {
    const { bank } = setup();
    const h = handleFor(2);
    const want = detect(h, bank.nv21, 1280, 720, bank.roi);
    assert.strictEqual(want.errorCode, 0);
    for (const { kind, value } of byteViews(bank.nv21)) {
      assert.deepStrictEqual(detect(h, value, 1280, 720, bank.roi), want, kind);
    }
    for (const { kind, value } of shortViews(bank.nv21)) assertRefused(detect(h, value, 1280, 720, bank.roi), -3, kind);
    glyphscan.qmDestroyCardHandle(h);
  });

test('handles: a failed load gives 0, destroyed, forged and zero handles their codes', withModels, () => {
  assert.strictEqual(glyphscan.qmCreateCardHandle(setup().noFace, '', '', ''), 0);
  assert.strictEqual(glyphscan.qmGetLastErrorCode(), -2);

  const h = handleFor(0);
  assert.strictEqual(typeof h, 'number');
  assert.notStrictEqual(h, 0);
  glyphscan.qmDestroyCardHandle(h);
  assert.strictEqual(glyphscan.qmGetLastErrorCode(), 0);
  const { bank } = setup();
  for (const bad of [h, 12345, 0]) {
    assert.strictEqual(glyphscan.qmSetCardType(bad, 2), -1, `set ${bad}`);
    assertRefused(detect(bad, bank.nv21, 1280, 720, bank.roi), -1, `detect ${bad}`);
    glyphscan.qmClearLastErrorCode();
    glyphscan.qmDestroyCardHandle(bad);
    assert.strictEqual(glyphscan.qmGetLastErrorCode(), -2, `destroy ${bad}`);
  }
  // A new handle never takes a destroyed one's id.
  const again = handleFor(2);
  assert.notStrictEqual(again, h);
  glyphscan.qmDestroyCardHandle(again);
});

test('card type 7 through the script becomes 0 (ID front)', withModels, () => {
  const { front } = setup();
  const h = handleFor(7);
  const r = detect(h, front.nv21, 1280, 720, front.roi);
  assert.strictEqual(r.errorCode, 0);
  assert.strictEqual(r.cardImageWidth, 930);
  glyphscan.qmDestroyCardHandle(h);
});
