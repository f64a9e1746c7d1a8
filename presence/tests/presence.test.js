'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { nv21Frame, jpegSize, decodeGray, runChild } = require('./presence_util');
const { byteViews, shortViews } = require('../../tests/support/byte_views');
const { checkModulePackage } = require('../../tests/support/module_package');

const haveBuild = !!process.env.PRESENCE_LIB || (!!process.env.QM_BUILD_DIR &&
  fs.existsSync(path.join(process.env.QM_BUILD_DIR, 'presence', 'libpresence.so')));
const presence = haveBuild ? require('..') : null;
const opts = { skip: !haveBuild };

const METHODS = ['qmCreateDetector', 'qmGetParam', 'qmSetParam', 'setLogAndSaveImage', 'qmFaceDetectTrack',
  'qmGetLivingImageSample', 'qmGetVersionInfo', 'getLastErrorCode', 'clearLastErrorCode',
  'qmResetLivenessTarget', 'qmReleaseDetector', 'qmInfoToTheBackend', 'qmSm3Enc', 'qmNV21ToJPG',
  'qmPushIMUData'];

test('defines the fifteen methods in order with default attributes', opts, () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(presence), METHODS);
  assert.deepStrictEqual(Object.keys(presence), []);
});

test('index.d.ts declares the fifteen methods; package.json names the module and its library', opts, () => {
  checkModulePackage(path.join(__dirname, '..'), 'presence', METHODS);
});

test('last error is -1 at load and after clearing', opts, () => {
  const { result } = runChild(`
    const first = presence.getLastErrorCode();
    presence.qmReleaseDetector(12345);
    const afterRelease = presence.getLastErrorCode();
    presence.clearLastErrorCode();
    console.log(JSON.stringify([first, afterRelease, presence.getLastErrorCode()]));`);
  assert.deepStrictEqual(result, [-1, 20009, -1]);
});

test('create with a missing detector folder gives 0 and logs the code; backend logs opt', opts, () => {
  const { result, log } = runChild(`
    const h = presence.qmCreateDetector(0, '', '', '', '', '', '/nonexistent/presence-models', '', '', '', '');
    const err = presence.getLastErrorCode();
    presence.qmInfoToTheBackend(0, 0, 0, 0, 5, '{}');
    console.log(JSON.stringify([h, err]));`);
  assert.deepStrictEqual(result, [0, 20010]);
  assert.ok(log.includes('I FF00/QmCreateDetector: _last_errcode_t = 20010'), log);
  assert.ok(log.includes('I FF00/QmInfoToTheBackend: opt = 5'), log);
});

test('handles that are not live give failure values without crashing', opts, () => {
  assert.strictEqual(presence.qmReleaseDetector(0), -1);
  assert.strictEqual(presence.getLastErrorCode(), -1);
  assert.deepStrictEqual(presence.qmInfoToTheBackend(0, 0, 0, 0, 0, '{}'), { hackParams: '' });
  assert.strictEqual(presence.getLastErrorCode(), 20009);
  for (const h of [0, 123456, 0x7fff12345678, -8]) {
    presence.clearLastErrorCode();
    assert.deepStrictEqual(presence.qmFaceDetectTrack(h, nv21Frame(64, 48), 64, 48, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 32),
      { faceCount: 0, nextStage: 0 });
    assert.strictEqual(presence.getLastErrorCode(), 20009);
    assert.strictEqual(presence.qmGetParam(h, 'min_face_detect'), undefined);
    assert.strictEqual(presence.getLastErrorCode(), 20009);
    assert.strictEqual(presence.qmSetParam(h, 'min_face_detect', 40), 20009);
    assert.strictEqual(presence.qmGetLivingImageSample(h), '');
    assert.strictEqual(presence.getLastErrorCode(), 20009);
    assert.strictEqual(presence.qmGetVersionInfo(h), '');
    assert.strictEqual(presence.qmResetLivenessTarget(h), undefined);
    assert.strictEqual(presence.setLogAndSaveImage(h, true, '/tmp', true), undefined);
    assert.strictEqual(presence.qmPushIMUData(h, 1, 2, 3, 4), undefined);
    if (h !== 0) assert.strictEqual(presence.qmReleaseDetector(h), 20009);
  }
});

test('a frame buffer that does not fit gives 20001 before the detector is asked', opts, () => {
  /** @type {Array<[ArrayBuffer, number, number]>} */
  const cases = [
    [nv21Frame(64, 48).slice(0, 64 * 48), 64, 48],  // short
    [nv21Frame(64, 48), 63, 48],                   // odd width
    [nv21Frame(64, 48), 64, 47],                   // odd height
    [nv21Frame(64, 48), 0, 48],
    [nv21Frame(4, 2), 65536, 65536],               // size overflowing 32 bits
  ];
  for (const [frame, w, h] of cases) {
    presence.clearLastErrorCode();
    assert.deepStrictEqual(presence.qmFaceDetectTrack(123456, frame, w, h), { faceCount: 0, nextStage: 0 });
    assert.strictEqual(presence.getLastErrorCode(), 20001, `${w}x${h}`);
  }
});

test('qmSm3Enc gives the standard digests in lower-case hex', opts, () => {
  assert.strictEqual(presence.qmSm3Enc('abc'), '66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0');
  assert.strictEqual(presence.qmSm3Enc(''), '1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b');
  // Digested up to the first zero byte.
  assert.strictEqual(presence.qmSm3Enc('abc\u0000def'), presence.qmSm3Enc('abc'));
});

test('qmNV21ToJPG turns the frame a quarter counter-clockwise', opts, () => {
  const small = Buffer.from(presence.qmNV21ToJPG(nv21Frame(4, 2), 4, 2, 90), 'base64');
  assert.deepStrictEqual(jpegSize(small), { width: 2, height: 4 });
  const frame = nv21Frame(8, 4, (x, y) => (x < 4 && y < 2 ? 235 : 16));
  const jpeg = Buffer.from(presence.qmNV21ToJPG(frame, 8, 4, 100), 'base64');
  assert.deepStrictEqual(jpegSize(jpeg), { width: 4, height: 8 });
  const gray = decodeGray(jpeg);
  const mean = (x0, y0) => (gray[y0 * 4 + x0] + gray[y0 * 4 + x0 + 1] + gray[(y0 + 1) * 4 + x0] +
    gray[(y0 + 1) * 4 + x0 + 1]) / 4;
  // Quadrants of the 4 x 8 output: the bright one is bottom-left.
  assert.ok(mean(0, 5) > 180, `bottom-left ${mean(0, 5)}`);
  for (const [x, y] of [[0, 1], [2, 1], [2, 5]]) assert.ok(mean(x, y) < 80, `${x},${y}: ${mean(x, y)}`);
});

test('qmNV21ToJPG refuses frames it cannot convert', opts, () => {
  /** @type {Array<[ArrayBuffer, number, number]>} */
  const cases = [
    [nv21Frame(4, 2), 0, 2],
    [nv21Frame(4, 2), 4, 0],
    [nv21Frame(4, 2).slice(0, 11), 4, 2],
    [nv21Frame(6, 3), 6, 3],
    [nv21Frame(5, 2), 5, 2],
    [undefined, 4, 2],
    [nv21Frame(4, 2), 32768, 2],
    [nv21Frame(4, 2), -4, -2],
  ];
  for (const [frame, w, h] of cases) assert.strictEqual(presence.qmNV21ToJPG(frame, w, h, 90), '', `${w}x${h}`);
});

test('frames are read from an ArrayBuffer, a Buffer, any typed array or DataView, within the view', opts, () => {
  const W = 16;
  const H = 8;
  const frame = nv21Frame(W, H, (x, y) => (x < 8 ? 40 + 10 * y : 220 - 5 * x));
  const want = presence.qmNV21ToJPG(frame, W, H, 90);
  assert.notStrictEqual(want, '');
  for (const { kind, value } of byteViews(frame)) {
    assert.strictEqual(presence.qmNV21ToJPG(value, W, H, 90), want, kind);
    // The frame fits, so the forged handle is what is refused.
    presence.clearLastErrorCode();
    assert.deepStrictEqual(presence.qmFaceDetectTrack(123456, value, W, H), { faceCount: 0, nextStage: 0 }, kind);
    assert.strictEqual(presence.getLastErrorCode(), 20009, kind);
  }
  for (const { kind, value } of shortViews(frame)) {
    assert.strictEqual(presence.qmNV21ToJPG(value, W, H, 90), '', kind);
    presence.clearLastErrorCode();
    assert.deepStrictEqual(presence.qmFaceDetectTrack(123456, value, W, H), { faceCount: 0, nextStage: 0 }, kind);
    assert.strictEqual(presence.getLastErrorCode(), 20001, kind);
  }
});
