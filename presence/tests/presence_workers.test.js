'use strict';
// One detector of the module (over the fake engines) used from several node worker threads: frame
// calls side by side, and a release while another worker streams. Each case runs in a child process
// so a crash shows as a failed child.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { runChild } = require('./presence_util');

const build = process.env.QM_BUILD_DIR;
const fakeLib = build ? path.join(build, 'presence', 'libpresence_fake.so') : '';
const opts = { skip: !build || !fs.existsSync(fakeLib) };
const env = { PRESENCE_LIB: fakeLib, PRESENCE_FAKE_RESULTS: '0,0,1,0,0,1' };

// Child code: `stream(h, frames, options)` runs a worker that sends frames and reports the codes it
// saw; it stops early at a code of `stopAt` and says 'streaming' after `signalAt` frames.
const WORKERS = `
  const { Worker } = require('worker_threads');
  const index = require.resolve(${JSON.stringify(path.join(__dirname, '..', 'index.js'))});
  const source = \`
    const { parentPort, workerData } = require('worker_threads');
    const presence = require(workerData.index);
    const W = 640, H = 480;
    const frame = new ArrayBuffer(W * H * 3 / 2);
    new Uint8Array(frame).fill(128);
    const codes = {};
    let stopped = false;
    for (let n = 0; n < workerData.frames && !stopped; n++) {
      // Record counts that differ from call to call and from worker to worker.
      const maxFaces = 1 + ((n * 7 + workerData.k * 13) % 64);
      const r = presence.qmFaceDetectTrack(workerData.h, frame, W, H, 0, 0, 0, 0, 1, 1000 + n * 33, 0, 0, 0, 0,
        maxFaces, 62);
      if (typeof r.faceCount !== 'number' || typeof r.nextStage !== 'number') throw new Error('bad result');
      const code = presence.getLastErrorCode();
      presence.qmPushIMUData(workerData.h, 0.1, 0.2, 0.3, 1000 + n * 33);
      if (n % 10 === 9) presence.qmGetLivingImageSample(workerData.h);
      codes[code] = (codes[code] || 0) + 1;
      if (n === workerData.signalAt) parentPort.postMessage('streaming');
      stopped = workerData.stopAt.includes(code);
    }
    parentPort.postMessage({ codes, stopped });\`;
  const create = () => presence.qmCreateDetector(0, '', '', '', '', '', 'detfolder', 'p2', 'p3',
    'models/fa_quality255.bin', 'models/live_attack119.bin');
  let workers = 0;
  function stream(h, frames, { signalAt = -1, stopAt = [], onStreaming = () => {} } = {}) {
    return new Promise((resolve, reject) => {
      const k = workers++;
      const w = new Worker(source, { eval: true, workerData: { index, h, frames, signalAt, stopAt, k } });
      w.on('message', (m) => (m === 'streaming' ? onStreaming() : resolve(m)));
      w.on('error', reject);
      w.on('exit', (code) => code !== 0 && reject(new Error('worker exit ' + code)));
    });
  }`;

test('two workers stream frames into one detector at once', opts, () => {
  const { result } = runChild(WORKERS + `
    const h = create();
    Promise.all([stream(h, 60), stream(h, 60), stream(h, 60)]).then((r) => {
      const released = presence.qmReleaseDetector(h);
      console.log(JSON.stringify({ r, released }));
    });`, env);
  for (const r of result.r) assert.deepStrictEqual(r.codes, { 0: 60 });
  assert.strictEqual(result.released, 0);
});

test('a release while other workers stream: they get 20015 or 20009, never a crash', opts, () => {
  const { result } = runChild(WORKERS + `
    const h = create();
    let asked = 0;
    const releaseOnce = () => {
      if (++asked !== 2) return;
      setImmediate(() => { released.push(presence.qmReleaseDetector(h)); released.push(presence.qmReleaseDetector(h)); });
    };
    const released = [];
    const opts = { signalAt: 5, stopAt: [20009], onStreaming: releaseOnce };
    Promise.all([stream(h, 100000, opts), stream(h, 100000, opts)]).then((r) => {
      // After the release the handle is stale: every call answers as for an unknown handle.
      const after = presence.qmFaceDetectTrack(h, new ArrayBuffer(640 * 480 * 3 / 2), 640, 480);
      console.log(JSON.stringify({ r, released, after, code: presence.getLastErrorCode(),
        version: presence.qmGetVersionInfo(h), sample: presence.qmGetLivingImageSample(h) }));
    });`, env);
  for (const r of result.r) {
    assert.strictEqual(r.stopped, true);
    for (const code of Object.keys(r.codes)) assert.ok(['0', '20009', '20015'].includes(code), code);
  }
  // The second release on the same number finds no live detector.
  assert.deepStrictEqual(result.released, [0, 20009]);
  assert.deepStrictEqual(result.after, { faceCount: 0, nextStage: 0 });
  assert.strictEqual(result.code, 20009);
  assert.strictEqual(result.version, '');
  assert.strictEqual(result.sample, '');
});
