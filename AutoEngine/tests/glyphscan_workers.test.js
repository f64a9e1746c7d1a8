'use strict';
// The module used from several node worker threads: the process-wide bank and ID recognizers (first
// init racing, recognitions side by side), two workers detecting on one card handle, and a card
// handle destroyed while another worker detects on it. Each case runs in a child process so a crash
// shows as a failed child.
const test = require('node:test');
const assert = require('node:assert');
// Node and the build's programs through the emulator of a cross build.
const { execFileSync } = require('../../tests/support/launch');
const fs = require('fs');
const path = require('path');
const util = require('./glyphscan_util');

const { fixtures, photo } = util;
const opts = { skip: !util.haveBuild };
const withModels = { skip: !util.haveBuild || !util.haveCardFixtures };

// Child code: `run(job, data)` starts a worker whose `job` body sees `glyphscan`, `workerData`,
// `say(message)` (to the parent) and `frameOf(file)`; it resolves with the body's result.
const WORKERS = `
  const fs = require('fs');
  const { Worker } = require('worker_threads');
  const index = require.resolve(${JSON.stringify(path.join(__dirname, '..', 'index.js'))});
  function run(job, data, onMessage = () => {}) {
    const source = \`
      const { parentPort, workerData } = require('worker_threads');
      const fs = require('fs');
      const glyphscan = require(workerData.index);
      const say = (m) => parentPort.postMessage({ say: m });
      const frameOf = (file) => { const b = fs.readFileSync(file); return b.buffer.slice(b.byteOffset, b.byteOffset + b.length); };
      parentPort.postMessage({ done: (() => { \${job} })() });\`;
    return new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { index, ...data } });
      w.on('message', (m) => ('say' in m ? onMessage(m.say) : resolve(m.done)));
      w.on('error', reject);
      w.on('exit', (code) => code !== 0 && reject(new Error('worker exit ' + code)));
    });
  }`;

function ocrFolder(kind) {
  const dir = util.tempDir(`glyphscan-workers-${kind}-`);
  execFileSync(util.tool('ocrkit'), ['card', dir, '--kind', kind]);
  const frame = path.join(dir, 'frame.png');
  const { width, height } = util.pngSize(frame);
  fs.writeFileSync(path.join(dir, 'frame.nv21'), util.rawFrame(frame, 'nv21'));
  return { config: path.join(dir, 'ocr.json'), nv21: path.join(dir, 'frame.nv21'), width, height };
}

test('bank and ID recognizers from several workers: loads race, recognitions serialise', opts, () => {
  const bank = ocrFolder('bank');
  const id = ocrFolder('id');
  const job = `
    const f = workerData.folder;
    const init = f.kind === 'bank' ? glyphscan.qmInitBankCardRecognizer : glyphscan.qmInitIdCardRecognizer;
    const read = f.kind === 'bank' ? glyphscan.qmBankCardRecognize : glyphscan.qmIdCardRecognize;
    const version = f.kind === 'bank' ? glyphscan.qmGetBankCardOcrVersion : glyphscan.qmGetIdCardOcrVersion;
    const loaded = init(f.config, 1);
    const frame = frameOf(f.nv21);
    const results = [];
    for (let n = 0; n < 4; n++) { version(); results.push(JSON.stringify(read(frame, f.width, f.height, 4))); }
    return { loaded, results };`;
  const { result } = util.runChild(WORKERS + `
    const bank = { kind: 'bank', ...${JSON.stringify(bank)} };
    const id = { kind: 'id', ...${JSON.stringify(id)} };
    const job = ${JSON.stringify(job)};
    Promise.all([bank, id, bank, id].map((folder) => run(job, { folder }))).then((r) => {
      const frame = (f) => util.arrayBuffer(fs.readFileSync(f.nv21));
      const alone = [bank, id].map((f) => JSON.stringify((f.kind === 'bank' ? glyphscan.qmBankCardRecognize
        : glyphscan.qmIdCardRecognize)(frame(f), f.width, f.height, 4)));
      console.log(JSON.stringify({ r, alone }));
    });`);
  const [bankAlone, idAlone] = result.alone;
  assert.strictEqual(JSON.parse(bankAlone).errorCode, 0);
  assert.strictEqual(JSON.parse(idAlone).errorCode, 0);
  result.r.forEach((r, k) => {
    assert.strictEqual(r.loaded, 0, `worker ${k}`);
    // Every recognition in a worker reads what one alone on the main thread reads.
    for (const text of r.results) assert.strictEqual(text, k % 2 === 0 ? bankAlone : idAlone, `worker ${k}`);
  });
});

test('card handles from several workers: detections on one handle, a destroy during detections', withModels,
  () => {
    const dir = util.tempDir('glyphscan-workers-card-');
    const models = path.join(dir, 'models');
    execFileSync(util.tool('cardfolder'), [models, '--fixtures', fixtures]);
    const png = path.join(dir, 'front.png');
    const out = execFileSync(util.tool('cardrender'), ['--layout', 'front', '--photo', photo, '--corners',
      '160,40,1120,40,160,660,1120,660', png], { encoding: 'utf8' });
    const roi = out.match(/roi (\d+) (\d+) (\d+) (\d+)/).slice(1).map(Number);
    const nv21 = path.join(dir, 'front.nv21');
    fs.writeFileSync(nv21, util.rawFrame(png, 'nv21'));
    const job = `
      const frame = frameOf(workerData.nv21);
      const codes = [];
      for (let n = 0; n < workerData.calls; n++) {
        const r = glyphscan.qmDetectCard(workerData.h, frame, 1280, 720, 4, ...workerData.roi, 0, '');
        codes.push(r.errorCode === 0 ? r.cardImageWidth + 'x' + r.cardImageHeight + ' ' + r.faceImageWidth : r.errorCode);
        if (n === 0) say('detecting');
        if (r.errorCode === -1) break;
      }
      return codes;`;
    const { result } = util.runChild(WORKERS + `
      const models = ${JSON.stringify(models)};
      const data = { nv21: ${JSON.stringify(nv21)}, roi: ${JSON.stringify(roi)} };
      const job = ${JSON.stringify(job)};
      const handle = () => { const h = glyphscan.qmCreateCardHandle(models, '', '', ''); glyphscan.qmSetCardType(h, 0); return h; };
      const shared = handle();
      const alone = glyphscan.qmDetectCard(shared, util.arrayBuffer(fs.readFileSync(data.nv21)), 1280, 720, 4, ...data.roi, 0, '');
      const side = Promise.all([run(job, { ...data, h: shared, calls: 3 }), run(job, { ...data, h: shared, calls: 3 })]);
      side.then((sideBySide) => {
        glyphscan.qmDestroyCardHandle(shared);
        const doomed = handle();
        const destroyed = [];
        const onMessage = () => {
          if (destroyed.length > 0) return;
          glyphscan.qmDestroyCardHandle(doomed);
          destroyed.push(glyphscan.qmGetLastErrorCode());
          glyphscan.qmDestroyCardHandle(doomed);
          destroyed.push(glyphscan.qmGetLastErrorCode());
          destroyed.push(glyphscan.qmSetCardType(doomed, 1));
        };
        return Promise.all([run(job, { ...data, h: doomed, calls: 1000 }, onMessage),
          run(job, { ...data, h: doomed, calls: 1000 }, onMessage)]).then((during) => {
          console.log(JSON.stringify({ alone: alone.errorCode, size: alone.cardImageWidth + 'x' +
            alone.cardImageHeight + ' ' + alone.faceImageWidth, sideBySide, during, destroyed }));
        });
      });`);
    assert.strictEqual(result.alone, 0);
    for (const codes of result.sideBySide) assert.deepStrictEqual(codes, [result.size, result.size, result.size]);
    // The destroy waited for the running detections; later calls find no handle.
    assert.deepStrictEqual(result.destroyed, [0, -2, -1]);
    for (const codes of result.during) {
      assert.strictEqual(codes[codes.length - 1], -1);
      for (const c of codes.slice(0, -1)) assert.strictEqual(c, result.size);
    }
  });
