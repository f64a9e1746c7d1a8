'use strict';
// The one recorder of the process driven from several node worker threads at once: starts, frames and
// releases side by side are taken one at a time; the process ends normally and the recording that
// started is a readable MP4 file.
const test = require('node:test');
const assert = require('node:assert');
// Node and the build's programs through the emulator of a cross build.
const { spawnSync, execFileSync } = require('../../tests/support/launch');
const fs = require('fs');
const os = require('os');
const path = require('path');

const haveBuild = !!process.env.QM_BUILD_DIR &&
  fs.existsSync(path.join(process.env.QM_BUILD_DIR, 'recorder', 'libclipwriter.so'));

const CHILD = `
  const { Worker } = require('worker_threads');
  const index = ${JSON.stringify(path.join(__dirname, '..', 'index.js'))};
  const source = \`
    const { workerData } = require('worker_threads');
    const cw = require(workerData.index);
    const W = 320, H = 240;
    const frame = new ArrayBuffer(W * H * 3 / 2);
    new Uint8Array(frame).fill(90 + workerData.k * 40);
    for (let round = 0; round < 3; round++) {
      cw.qmInitRecorder(W, H, 30, workerData.files[round]);
      for (let n = 0; n < 20; n++) cw.qmPushFrameData(frame, n * 33, 0);
      cw.qmPushFrameData(frame, 20 * 33, 1);
      cw.qmReleaseRecorder();
    }\`;
  const dir = process.argv[1];
  const runs = [0, 1, 2].map((k) => new Promise((resolve, reject) => {
    const files = [0, 1, 2].map((r) => dir + '/w' + k + '-' + r + '.mp4');
    const w = new Worker(source, { eval: true, workerData: { index, k, files } });
    w.on('error', reject);
    w.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('worker exit ' + code))));
  }));
  Promise.all(runs).then(() => console.log('done'));`;

test('three workers start, feed and release the recorder at once', { skip: !haveBuild }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'clipwriter-workers-'));
  const child = spawnSync(process.execPath, ['-e', CHILD, dir], {
    encoding: 'utf8', env: { ...process.env, HILOG_LEVEL: 'E' }, timeout: 60000,
  });
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout.trim(), 'done');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.mp4'));
  assert.ok(files.length >= 1);
  // Every file a start left behind is whole: ffprobe reads its one video stream.
  for (const f of files) {
    if (fs.statSync(path.join(dir, f)).size === 0) continue;
    const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width,height', '-of',
      'csv=p=0', path.join(dir, f)], { encoding: 'utf8' });
    assert.ok(out.trim().startsWith('h264,320,240'), f + ': ' + out);
  }
});
