'use strict';
// The real libpresence on real model folders: the public cascade weights (fixed up), a face-analysis
// container of constant members and a liveness pack of small test models, fed a fixture photo
// placed in a 640 x 480 NV21 frame. The flow runs in a child node, whose standard output takes the
// library's own printing; the child hands its findings back as JSON.
const test = require('node:test');
const assert = require('node:assert');
// Node and the build's programs through the emulator of a cross build.
const { execFileSync } = require('../../tests/support/launch');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { jpegSize, decodeGray, runChild } = require('./presence_util');
const { missing, makeRealData, photoFaces, photoFrame } = require('./support/real_data');

const build = process.env.QM_BUILD_DIR;
const lib = build ? path.join(build, 'presence', 'libpresence.so') : '';
const msgguard = build ? path.join(build, 'bin', 'msgguard') : '';
const skip = !build ? 'no build folder (QM_BUILD_DIR)'
  : !fs.existsSync(lib) ? `no ${lib}`
    : !fs.existsSync(msgguard) ? `no ${msgguard}` : missing(build) || false;

// Track, key points, quality (+ liveness): the constant key-point member answers the same points for
// any face, which cannot be aligned, so no aligned-face bit.
const PLAIN = 2 | 4 | 16;
const LIVE = PLAIN | 32;

// [stage, op, maxFaces, expected faceCount]: both faces of the photo on a plain frame (two records
// allowed), the larger one alone on the action stages and whenever one record is offered.
const FRAMES = [
  [1, PLAIN, 2, 2],
  [1, PLAIN, 1, 1],
  [1, LIVE, 1, 1], [1, LIVE, 1, 1], [1, LIVE, 1, 1],
  [2, LIVE, 2, 1], [2, LIVE, 1, 1], [2, LIVE, 1, 1],
  [4, LIVE, 2, 1], [4, LIVE, 1, 1], [4, LIVE, 1, 1],
];

function iou(a, b) {
  const w = Math.min(a[0] + a[2], b[0] + b[2]) - Math.max(a[0], b[0]);
  const h = Math.min(a[1] + a[3], b[1] + b[3]) - Math.max(a[1], b[1]);
  if (w <= 0 || h <= 0) return 0;
  return (w * h) / (a[2] * a[3] + b[2] * b[3] - w * h);
}

test('the real detector on the fixture photo', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'presence-real-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const data = makeRealData(build, path.join(dir, 'models'));

  const { result: r } = runChild(`
    const { photoFrame } = require(${JSON.stringify(path.join(__dirname, 'support', 'real_data.js'))});
    const d = ${JSON.stringify(data)};
    const out = {};
    const h = presence.qmCreateDetector(0, '', '', '', '', '', d.detDir, '', '', d.analysisFile, d.livenessFile);
    out.created = [h !== 0, presence.getLastErrorCode()];
    out.set = [presence.qmSetParam(h, 'min_face_detect', 40), presence.qmSetParam(h, 'maxFaceNumPerImg', 2),
      presence.qmSetParam(h, 'quality_detection_quality_op', 143)];
    out.minFace = presence.qmGetParam(h, 'min_face_detect');
    const f = photoFrame(640, 480);
    out.frames = ${JSON.stringify(FRAMES)}.map(([stage, op, maxFaces], n) => {
      const res = presence.qmFaceDetectTrack(h, f.frame, 640, 480, 0, 0, 0, 0, stage, 1000 + 33 * n,
        0, 0, 0, 0, maxFaces, op);
      return [res.faceCount, res.nextStage, presence.getLastErrorCode()];
    });
    out.sample = presence.qmGetLivingImageSample(h);
    out.sampleError = presence.getLastErrorCode();
    out.message = presence.qmInfoToTheBackend(h, 0, 0, 0, 0, '{"order":"real-1"}').hackParams;
    out.messageError = presence.getLastErrorCode();
    out.release = [presence.qmReleaseDetector(h), presence.qmReleaseDetector(h)];
    console.log(JSON.stringify(out));
  `, { PRESENCE_LIB: lib }, 600000);  // the sanitizer build is slow

  assert.deepStrictEqual(r.created, [true, 0]);
  assert.deepStrictEqual(r.set, [0, 0, 0]);
  assert.strictEqual(r.minFace, 40);
  // A still photo passes no action: every next stage stays 0.
  assert.deepStrictEqual(r.frames, FRAMES.map(([, , , faces]) => [faces, 0, 0]));

  // The sample is the pushed frame: its grey matches the photo's luma (video range expanded).
  assert.strictEqual(r.sampleError, 0);
  const jpeg = Buffer.from(r.sample, 'base64');
  assert.deepStrictEqual(jpegSize(jpeg), { width: 640, height: 480 });
  const gray = decodeGray(jpeg);
  const { frame, left, top } = photoFrame(640, 480);
  const luma = new Uint8Array(frame);
  let diff = 0;
  let count = 0;
  for (let y = top; y < top + 344; y += 4) {
    for (let x = left; x < left + 450; x += 4) {
      diff += Math.abs(gray[y * 640 + x] - (luma[y * 640 + x] - 16) * 255 / 219);
      count++;
    }
  }
  assert.ok(diff / count < 8, `sample differs from the frame by ${diff / count} on average`);

  // The backend message opens; its stages are the pushed ones, unpassed, and its pictures show a
  // face of the photo.
  assert.strictEqual(r.messageError, 0);
  const opened = JSON.parse(execFileSync(msgguard, ['open'], { input: r.message, encoding: 'utf8' }));
  assert.deepStrictEqual(opened.action_list, [1, 2, 4]);
  assert.deepStrictEqual(opened.action_stage_result_list, [0, 0, 0]);
  assert.strictEqual(opened.json_string, '{"order":"real-1"}');
  const faces = photoFaces().map(([x, y, w, h]) => [x + left, y + top, w, h]);
  const pictures = Object.keys(opened).filter((k) => /^pictureAction\d+$/.test(k));
  assert.ok(pictures.length > 0);
  for (const k of pictures) {
    const p = opened[k];
    const box = [p.rect_x, p.rect_y, p.rect_width, p.rect_height];
    assert.ok(Math.max(...faces.map((f) => iou(box, f))) >= 0.4, `${k}: ${box} is on no face of the photo`);
  }

  assert.deepStrictEqual(r.release, [0, 20009]);
});
