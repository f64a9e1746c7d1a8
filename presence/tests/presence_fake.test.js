'use strict';
// Scripted flows through the module built over the fake engines (libpresence_fake).
const test = require('node:test');
const assert = require('node:assert');
// Node and the build's programs through the emulator of a cross build.
const { execFileSync } = require('../../tests/support/launch');
const fs = require('fs');
const path = require('path');
const { nv21Frame, jpegSize } = require('./presence_util');
const { byteViews } = require('../../tests/support/byte_views');

const build = process.env.QM_BUILD_DIR;
const fakeLib = build ? path.join(build, 'presence', 'libpresence_fake.so') : '';
const msgguard = build ? path.join(build, 'bin', 'msgguard') : '';
const haveBuild = !!build && fs.existsSync(fakeLib) && fs.existsSync(msgguard);

// The liveness engine's answers, one per frame: 0 stays, 1 moves on.
const RESULTS = [0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0];

test('a scripted detection flow over the fake engines', { skip: !haveBuild }, () => {
  process.env.PRESENCE_LIB = fakeLib;
  process.env.PRESENCE_FAKE_RESULTS = RESULTS.join(',');
  const presence = require('..');
  const h = presence.qmCreateDetector(0, '', '', '', '', '', 'detfolder', 'p2', 'p3', 'models/fa_quality255.bin',
    'models/live_attack119.bin');
  assert.notStrictEqual(h, 0);
  assert.strictEqual(presence.getLastErrorCode(), 0);

  assert.strictEqual(presence.qmSetParam(h, 'min_face_detect', 40), 0);
  assert.strictEqual(presence.qmGetParam(h, 'min_face_detect'), 40);
  assert.strictEqual(presence.qmGetParam(h, 'no_such_key'), undefined);
  assert.strictEqual(presence.getLastErrorCode(), 20005);

  assert.strictEqual(presence.qmGetLivingImageSample(h), '');
  assert.strictEqual(presence.getLastErrorCode(), 20000);

  const W = 640;
  const H = 480;
  const frame = nv21Frame(W, H, (x, y) => (((x >> 4) + (y >> 4)) % 2 ? 200 : 60));
  // Each frame goes in another of the forms a script may pass.
  const views = byteViews(frame);
  const run = (stage, n, maxFaces) => presence.qmFaceDetectTrack(h, views[n % views.length].value, W, H, 0, 0, 0, 0,
    stage, 1000 + n * 33, 0, 0, 0, 0, maxFaces, 62);

  // maxFaces 0 still runs the frame (it takes the first answer).
  assert.deepStrictEqual(run(1, 0, 0), { faceCount: 0, nextStage: 0 });
  assert.strictEqual(presence.getLastErrorCode(), 0);

  for (let n = 1; n <= 30; n++) {
    const stage = [1, 2, 4][Math.floor((n - 1) / 10)];
    const r = run(stage, n, 1);
    assert.deepStrictEqual(r, { faceCount: 1, nextStage: RESULTS[n] }, `frame ${n}, stage ${stage}`);
    assert.strictEqual(presence.getLastErrorCode(), 0);
  }

  // A refused frame leaves the sample size alone.
  assert.deepStrictEqual(presence.qmFaceDetectTrack(h, frame, 65536, 65536), { faceCount: 0, nextStage: 0 });
  assert.strictEqual(presence.getLastErrorCode(), 20001);
  const sample = Buffer.from(presence.qmGetLivingImageSample(h), 'base64');
  assert.strictEqual(presence.getLastErrorCode(), 0);
  assert.deepStrictEqual(jpegSize(sample), { width: W, height: H });

  const message = presence.qmInfoToTheBackend(h, 0, 0, 0, 0, '{"order":"fake-1"}');
  assert.strictEqual(presence.getLastErrorCode(), 0);
  assert.ok(message.hackParams.length > 0);
  const opened = JSON.parse(execFileSync(msgguard, ['open'], { input: message.hackParams, encoding: 'utf8' }));
  assert.ok(Object.keys(opened).length > 0);

  assert.ok(presence.qmGetVersionInfo(h).includes('FakeLiveness 1.0'));
  // package.json carries the detector's version.
  assert.ok(presence.qmGetVersionInfo(h).startsWith(`FaceDetTrack v: ${require('../package.json').version}.`));
  assert.strictEqual(presence.qmReleaseDetector(h), 0);
  assert.strictEqual(presence.qmReleaseDetector(h), 20009);
});

test('a stage flag that is not one stage bit or 0 gives 20009 and starts no stage', { skip: !haveBuild }, () => {
  process.env.PRESENCE_LIB = fakeLib;
  process.env.PRESENCE_FAKE_RESULTS = '1';
  const presence = require('..');
  const h = presence.qmCreateDetector(0, '', '', '', '', '', 'detfolder', 'p2', 'p3', 'models/fa_quality255.bin',
    'models/live_attack119.bin');
  assert.notStrictEqual(h, 0);
  const W = 640;
  const H = 480;
  const frame = nv21Frame(W, H);
  const run = (stage, n) => presence.qmFaceDetectTrack(h, frame, W, H, 0, 0, 0, 0, stage, 1000 + n * 33, 0, 0, 0, 0,
    1, 62);
  [-1, 2 ** 31 - 1, -(2 ** 31), 3, 2048].forEach((stage, n) => {
    presence.clearLastErrorCode();
    assert.deepStrictEqual(run(stage, n), { faceCount: 0, nextStage: 0 }, `stage ${stage}`);
    assert.strictEqual(presence.getLastErrorCode(), 20009, `stage ${stage}`);
  });
  // Nothing was started: the first good frame starts the stage and takes the engine's first answer.
  assert.deepStrictEqual(run(2, 9), { faceCount: 1, nextStage: 1 });
  assert.strictEqual(presence.getLastErrorCode(), 0);
  assert.strictEqual(presence.qmReleaseDetector(h), 0);
});
