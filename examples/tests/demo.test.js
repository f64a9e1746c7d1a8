'use strict';
// The demo end to end on tool-made data: its report against the fixture faces and the expected
// card fields, the recording, and the same report from a second run.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const realData = require('../../presence/tests/support/real_data');

const DEMO = path.join(__dirname, '..', 'demo.js');
const build = process.env.QM_BUILD_DIR;
const skip = !build ? 'no build (QM_BUILD_DIR)'
  : !fs.existsSync(path.join(build, 'presence', 'libpresence.so')) ? 'no libpresence in the build'
    : !fs.existsSync(path.join(realData.fixturesDir(), 'mnn', 'mtcnn')) ? `no fixtures at ${realData.fixturesDir()}`
      : realData.missing(build) || false;
if (skip) console.log(`# demo test skipped: ${skip}`);

function runDemo(args) {
  const child = spawnSync(process.execPath, [DEMO, ...args], { encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.strictEqual(child.status, 0, `demo ${args.join(' ')}: ${child.stderr.slice(-2000)}`);
  return child.stdout;
}

function iou(a, b) {
  const w = Math.min(a[0] + a[2], b[0] + b[2]) - Math.max(a[0], b[0]);
  const h = Math.min(a[1] + a[3], b[1] + b[3]) - Math.max(a[1], b[1]);
  const inter = w > 0 && h > 0 ? w * h : 0;
  return inter / (a[2] * a[3] + b[2] * b[3] - inter);
}

// Lines "FIELD<TAB>TEXT" of an expected.txt as script properties; the module hands out no
// property for a field outside its table (such as "VALIDFROM").
const PROPERTY = {
  BankName: 'bankName', CardName: 'cardName', CardType: 'cardType', VALIDTHRU: 'expiryDate', num: 'cardNumber',
  authority: 'authority', date: 'validDate', address: 'address', birth: 'birth', gender: 'gender', id: 'idNumber',
  name: 'name', race: 'race', city: 'city', province: 'province',
};
function expectedFields(file) {
  const fields = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const tab = line.indexOf('\t');
    if (tab > 0 && PROPERTY[line.slice(0, tab)]) fields[PROPERTY[line.slice(0, tab)]] = line.slice(tab + 1);
  }
  return fields;
}

test('the quick demo: faces where the photo put them, a recording, a sealed message, the cards', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const data = path.join(dir, 'data');
  const out = path.join(dir, 'out');
  const stdout = runDemo(['--quick', '--data', data, '--out', out]);
  const report = JSON.parse(fs.readFileSync(path.join(out, 'report.json'), 'utf8'));

  // Every frame has a result and a line; on the upright ones both fixture faces are found where
  // the placement put them.
  assert.strictEqual(report.frames.length, 10);
  const reference = realData.photoFaces();
  let upright = 0;
  report.frames.forEach((f, i) => {
    assert.strictEqual(f.index, i);
    assert.ok(Number.isInteger(f.faceCount) && Number.isInteger(f.nextStage), JSON.stringify(f));
    assert.match(stdout, new RegExp(`^frame ${i} faces ${f.faceCount} stage ${f.stage} next ${f.nextStage}$`, 'm'));
    assert.ok(fs.statSync(path.join(out, 'frames', `frame-${String(i).padStart(3, '0')}.jpg`)).size > 0);
    if (f.placement.angle !== 0) return;
    upright++;
    assert.ok(f.faceCount >= 1, `frame ${i}: faceCount ${f.faceCount}`);
    for (const [x, y, w, h] of reference) {
      const want = [x + f.placement.left, y + f.placement.top, w, h];
      const best = Math.max(0, ...f.faces.map((face) => iou(face.box, want)));
      assert.ok(best >= 0.4, `frame ${i}: best IoU ${best.toFixed(2)} with ${want}`);
    }
  });
  assert.ok(upright >= 5, `${upright} upright frames`);
  // The stage follows the module: the frame after the one that names the next stage runs it.
  report.frames.forEach((f, i) => {
    const prev = report.frames[i - 1];
    if (prev && prev.stage === 1 && prev.nextStage > 0) assert.strictEqual(f.stage, prev.nextStage, `frame ${i}`);
  });
  assert.ok(report.frames.some((f) => f.stage !== 1 && f.placement.angle !== 0), 'no action acted out');

  assert.ok(report.sample.bytes > 0 && report.sample.width === 640 && report.sample.height === 480, JSON.stringify(report.sample));
  assert.strictEqual(report.message.opened, true);

  const probe = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', 'stream=codec_type,codec_name,nb_read_frames',
    '-of', 'json', path.join(out, 'attempt.mp4')], { encoding: 'utf8' });
  const streams = JSON.parse(probe).streams;
  assert.deepStrictEqual(streams.map((s) => [s.codec_type, s.codec_name, Number(s.nb_read_frames)]), [['video', 'h264', 10]]);

  // The card front of an ID card (with its portrait) and of a bank card; the fields of both
  // recognizers equal what the OCR tool drew.
  for (const kind of ['front', 'bank']) {
    const front = report.cards.front[kind];
    assert.strictEqual(front.errorCode, 0, kind);
    assert.deepStrictEqual([front.cardImageWidth, front.cardImageHeight], kind === 'front' ? [930, 600] : [632, 400]);
    assert.ok(fs.statSync(path.join(out, `card-${kind}.jpg`)).size > 0, kind);
  }
  assert.ok(report.cards.front.front.faceImageWidth > 0);
  assert.ok(fs.statSync(path.join(out, 'portrait-front.jpg')).size > 0);
  for (const kind of ['bank', 'id']) {
    const want = expectedFields(path.join(data, kind, 'expected.txt'));
    assert.ok(Object.keys(want).length >= 5, kind);
    assert.deepStrictEqual(report.cards.recognized[kind], want, kind);
    for (const [prop, text] of Object.entries(want)) assert.ok(stdout.includes(`${kind} ${prop} ${text}\n`), `${kind} ${prop}`);
  }

  // A second run on the same data gives the same report.
  const again = path.join(dir, 'again');
  runDemo(['--quick', '--data', data, '--out', again]);
  assert.strictEqual(fs.readFileSync(path.join(again, 'report.json'), 'utf8'), fs.readFileSync(path.join(out, 'report.json'), 'utf8'));
});

test('refusals: bad arguments exit 2, a missing model folder names the failing call', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const args of [['--frames', '1'], ['--frames', '10x'], ['--data'], ['--nope']]) {
    const child = spawnSync(process.execPath, [DEMO, ...args], { encoding: 'utf8' });
    assert.strictEqual(child.status, 2, args.join(' '));
  }
  // Application models whose detector folder is missing: creation fails with its code, nothing
  // is written beside the output folder.
  const models = path.join(dir, 'models');
  fs.mkdirSync(models);
  fs.writeFileSync(path.join(models, 'fa_quality255.bin'), 'x');
  fs.writeFileSync(path.join(models, 'live_attack119.pack'), 'x');
  const child = spawnSync(process.execPath, [DEMO, '--quick', '--models', models, '--data', path.join(dir, 'data'),
    '--out', path.join(dir, 'out')], { encoding: 'utf8' });
  assert.strictEqual(child.status, 1);
  assert.match(child.stderr, /demo: qmCreateDetector gave 20010/);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['data', 'models', 'out']);
});
