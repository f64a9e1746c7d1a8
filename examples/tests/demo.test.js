'use strict';
// The demo end to end on tool-made data: its report against the fixture faces and the expected
// card fields, the recording, the same report from a second run, an output folder that never
// mixes two runs (a failure while the outputs go into place puts the earlier ones back, with their
// times to the nanosecond where they were copied aside, a kill leaves each file under its name,
// also on a real exfat file system; nothing is moved from or into a folder put at the run folder's
// name; a stop from the set-up on ends the run), a run that cannot start or finds the disk full,
// an overlay or bind-mounted output folder, data a killed run cannot leave cut, and folder paths
// with a line break, bytes that are not UTF-8 or a last name of 255 bytes.
const test = require('node:test');
const { after } = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { isDeepStrictEqual } = require('util');
const realData = require('../../presence/tests/support/real_data');
const outputs = require('../lib/outputs');

const DEMO = path.join(__dirname, '..', 'demo.js');
const build = process.env.QM_BUILD_DIR;
const skip = !build ? 'no build (QM_BUILD_DIR)'
  : !fs.existsSync(path.join(build, 'presence', 'libpresence.so')) ? 'no libpresence in the build'
    : !fs.existsSync(path.join(realData.fixturesDir(), 'mnn', 'mtcnn')) ? `no fixtures at ${realData.fixturesDir()}`
      : realData.missing(build) || false;
if (skip) console.log(`# demo test skipped: ${skip}`);

// The demo data, made by the tools in the first run that needs them, serve every run of this file.
let sharedDir;
function demoData() {
  if (!sharedDir) sharedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-data-'));
  return path.join(sharedDir, 'data');
}
after(() => {
  if (sharedDir) fs.rmSync(sharedDir, { recursive: true, force: true });
});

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

// Every file under dir (relative path) with a hash of its bytes.
function snapshot(dir, rel = '') {
  const files = {};
  for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const name = path.join(rel, entry.name);
    if (entry.isDirectory()) Object.assign(files, snapshot(dir, name));
    else files[name] = crypto.createHash('sha1').update(fs.readFileSync(path.join(dir, name))).digest('hex');
  }
  return files;
}

// The demo started, then sent signal once a line of its output matches pattern; a run that prints
// no such line in time is killed and fails the test.
function stopDemo(args, pattern, signal) {
  const child = spawn(process.execPath, [DEMO, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  let sent = false;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no line matching ${pattern} in 120 s: ${stdout.slice(-500)}${stderr.slice(-500)}`));
    }, 120000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (!sent && pattern.test(stdout)) {
        sent = true;
        child.kill(signal);
      }
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (code, ended) => {
      clearTimeout(timer);
      resolve({ sent, code, signal: ended, stdout, stderr });
    });
  });
}

// An earlier run's outputs as the demo names them, with 12 frames, and a folder that is not the
// demo's (scripts/run.sh keeps its detector and data in the output folder); returns its snapshot.
const OUTPUT_FILES = ['summary.png', 'attempt.mp4', 'sample.jpg', 'card-front.jpg', 'card-bank.jpg', 'portrait-front.jpg',
  'library.log'];
function earlierRun(out) {
  fs.mkdirSync(path.join(out, 'frames'), { recursive: true });
  fs.mkdirSync(path.join(out, 'other'));
  fs.writeFileSync(path.join(out, 'other', 'kept.txt'), 'not the demo\'s');
  const frames = [];
  for (let i = 0; i < 12; i++) {
    fs.writeFileSync(path.join(out, 'frames', `frame-${String(i).padStart(3, '0')}.jpg`), `earlier frame ${i}`);
    frames.push({ index: i });
  }
  fs.writeFileSync(path.join(out, 'report.json'), JSON.stringify({ frames }));
  for (const name of OUTPUT_FILES) fs.writeFileSync(path.join(out, name), `earlier ${name}`);
  return snapshot(out);
}

// dir/models: application models without a detector folder, at which the run fails first.
function modelsWithoutDetector(dir) {
  const models = path.join(dir, 'models');
  fs.mkdirSync(models);
  fs.writeFileSync(path.join(models, 'fa_quality255.bin'), 'x');
  fs.writeFileSync(path.join(models, 'live_attack119.pack'), 'x');
  return models;
}

// The files of frames/ against the report's frames.
function assertFramesMatch(out) {
  const report = JSON.parse(fs.readFileSync(path.join(out, 'report.json'), 'utf8'));
  assert.deepStrictEqual(fs.readdirSync(path.join(out, 'frames')).sort(),
    report.frames.map((f) => `frame-${String(f.index).padStart(3, '0')}.jpg`));
  return report;
}

test('the demo: a passing attempt, a refused one, the opened message, the photographed ID card', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const data = demoData();
  const out = path.join(dir, 'out');
  const stdout = runDemo(['--data', data, '--out', out]);
  const report = JSON.parse(fs.readFileSync(path.join(out, 'report.json'), 'utf8'));

  // The passing attempt runs every stage to 1; the refused one ends with the strict check's -100
  // (the mouth opened while a blink was asked for) in the blink stage.
  const [passing, refused] = report.attempts;
  assert.deepStrictEqual(passing.stages.map((st) => [st.name, st.result]), [['prepare', 1], ['left', 1], ['blink', 1], ['mouth', 1]]);
  assert.strictEqual(passing.outcome.result, 1);
  assert.match(stdout, /^passing attempt: passed \(stages prepare, left, blink, mouth\)$/m);
  assert.deepStrictEqual(refused.stages.map((st) => st.name), ['prepare', 'blink']);
  assert.deepStrictEqual([refused.outcome.result, refused.outcome.stage], [-100, 8]);
  assert.match(stdout, /^refused attempt: refused with -100 in the blink stage at frame \d+$/m);

  // Every frame has a result and a line; the face is found where the placement put the photo; the
  // frame after one whose answer is 1 runs the attempt's next stage.
  const reference = realData.photoFaces('images/test2.jpg')[0];
  report.frames.forEach((f, i) => {
    assert.strictEqual(f.index, i);
    assert.match(stdout, new RegExp(`^frame ${i} faces ${f.faceCount} stage ${f.stage} next ${f.nextStage}$`, 'm'));
    assert.ok(fs.statSync(path.join(out, 'frames', `frame-${String(i).padStart(3, '0')}.jpg`)).size > 0);
    assert.strictEqual(f.faceCount, 1, `frame ${i}`);
    const want = [reference[0] + f.placement.left, reference[1] + f.placement.top, reference[2], reference[3]];
    const best = Math.max(0, ...f.faces.map((face) => iou(face.box, want)));
    assert.ok(best >= 0.5, `frame ${i}: best IoU ${best.toFixed(2)} with ${want}`);
  });
  for (const attempt of report.attempts) {
    attempt.stages.forEach((st, k) => {
      const frames = report.frames.slice(st.firstFrame, st.firstFrame + st.frames);
      assert.ok(frames.every((f) => f.stage === st.stage && f.attempt === attempt.name), `${attempt.name} ${st.name}`);
      assert.ok(frames.slice(0, -1).every((f) => f.nextStage !== 1 && f.nextStage >= 0), `${attempt.name} ${st.name}`);
      if (k + 1 < attempt.stages.length) assert.strictEqual(attempt.stages[k + 1].firstFrame, st.firstFrame + st.frames);
    });
  }

  // The passing attempt's best sample and backend message, opened by msgguard.
  assert.ok(report.sample.bytes > 0 && report.sample.width === 640 && report.sample.height === 480, JSON.stringify(report.sample));
  assert.strictEqual(report.message.opened, true);
  assert.deepStrictEqual([report.message.stages, report.message.results], [['P', 'L', 'E', 'M'], [1, 1, 1, 1]]);
  assert.match(stdout, /^backend message opened \(msgguard open\): \d+ pictures, stages \["P","L","E","M"\], results \[1,1,1,1\]$/m);

  const probe = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', 'stream=codec_type,codec_name,nb_read_frames',
    '-of', 'json', path.join(out, 'attempt.mp4')], { encoding: 'utf8' });
  const streams = JSON.parse(probe).streams;
  assert.deepStrictEqual(streams.map((s) => [s.codec_type, s.codec_name, Number(s.nb_read_frames)]),
    [['video', 'h264', report.frames.length]]);

  // The card front of the photographed ID card (with its portrait) and of a bank card; the ID
  // recognizer reads the straightened ID card, the bank recognizer the OCR tool's frame; both give
  // the drawn fields.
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

  // The summary picture.
  const png = fs.readFileSync(path.join(out, 'summary.png'));
  assert.strictEqual(png.toString('latin1', 12, 16), 'IHDR');
  assert.strictEqual(png.readUInt32BE(16), 1280);

  // A second run on the same data gives the same report.
  const again = path.join(dir, 'again');
  runDemo(['--data', data, '--out', again]);
  assert.strictEqual(fs.readFileSync(path.join(again, 'report.json'), 'utf8'), fs.readFileSync(path.join(out, 'report.json'), 'utf8'));
});

// A --quick run's outputs in out in place of the earlier run's: the earlier frames 10 and 11 are
// gone with the rest of its outputs, the folder that is not the demo's stays.
function assertQuickRunReplaced(out, earlier) {
  const report = assertFramesMatch(out);
  assert.strictEqual(report.frames.length, 10);
  const now = snapshot(out);
  assert.deepStrictEqual(Object.keys(now).filter((f) => !f.startsWith('frames')).sort(),
    Object.keys(earlier).filter((f) => !f.startsWith('frames')).sort());
  for (const [file, hash] of Object.entries(now)) {
    assert.strictEqual(hash === earlier[file], file === path.join('other', 'kept.txt'), file);
  }
  return report;
}

test('a short run over a longer earlier one into a folder of a 255-byte name: the attempt cut off is reported unfinished, every output is replaced', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // the longest name a folder may have: the run's fresh folder beside it has a shorter one
  const name = 'o'.repeat(255);
  const out = path.join(dir, name);
  const earlier = earlierRun(out);
  runDemo(['--quick', '--data', demoData(), '--out', out]);
  const report = assertQuickRunReplaced(out, earlier);
  assert.deepStrictEqual(report.attempts.map((a) => a.outcome.result), ['unfinished', 'unfinished']);
  assert.deepStrictEqual(fs.readdirSync(dir), [name]);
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
  const models = modelsWithoutDetector(dir);
  const child = spawnSync(process.execPath, [DEMO, '--quick', '--models', models, '--data', path.join(dir, 'data'),
    '--out', path.join(dir, 'out')], { encoding: 'utf8' });
  assert.strictEqual(child.status, 1);
  assert.match(child.stderr, /demo: qmCreateDetector gave 20010/);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['data', 'models', 'out']);
});

// The uid and gid of user nobody, or null.
function nobody() {
  try {
    return { uid: Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' })),
      gid: Number(execFileSync('id', ['-g', 'nobody'], { encoding: 'utf8' })) };
  } catch {
    return null;
  }
}

// Why user cannot run the demo on folder dir ('' when it can): a checkout or a temporary folder
// inside one only its owner may enter is out of its reach.
function unreachable(user, dir) {
  if (spawnSync(process.execPath, [DEMO, '--help'], { stdio: 'ignore', ...user }).status !== 0) {
    return `user ${user.uid} cannot load ${DEMO}`;
  }
  const enter = spawnSync(process.execPath, ['-e', 'require("fs").accessSync(process.argv[1], 1)', dir], { stdio: 'ignore', ...user });
  return enter.status === 0 ? '' : `user ${user.uid} cannot enter ${dir}`;
}

test('an output folder that cannot be made: one line naming it and the reason, exit 1, nothing made', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  const mounted = [];
  t.after(() => {
    for (const m of mounted) spawnSync('umount', ['-l', m]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  fs.chmodSync(dir, 0o755);
  fs.writeFileSync(path.join(dir, 'file'), 'a file');
  fs.mkdirSync(path.join(dir, 'locked'), 0o555);
  fs.chmodSync(path.join(dir, 'locked'), 0o555);
  const root = process.getuid && process.getuid() === 0;
  const user = root ? nobody() : {};
  const readOnly = path.join(dir, 'ro');
  fs.mkdirSync(readOnly);
  if (root && spawnSync('mount', ['-t', 'tmpfs', '-o', 'ro', 'none', readOnly]).status === 0) mounted.push(readOnly);
  const cases = [
    { name: 'under a file', out: path.join(dir, 'file', 'out'), code: 'ENOTDIR' },
    // root may write anywhere: the run is then nobody's
    { name: 'in a folder the user may not write', out: path.join(dir, 'locked', 'out'), code: 'EACCES', as: user },
    { name: 'on a read-only file system', out: path.join(readOnly, 'a', 'out'), code: 'EROFS', skip: !mounted.length },
  ];
  for (const c of cases) {
    const why = c.skip ? 'no read-only mount without root' : !c.as && c.code === 'EACCES' ? 'no user nobody'
      : c.as && c.as.uid !== undefined ? unreachable(c.as, dir) : '';
    if (why) {
      t.diagnostic(`${c.name}: left out (${why})`);
      continue;
    }
    const child = spawnSync(process.execPath, [DEMO, '--quick', '--data', path.join(dir, 'data'), '--out', c.out],
      { encoding: 'utf8', ...c.as });
    assert.strictEqual(child.status, 1, `${c.name}: ${child.stderr}`);
    assert.match(child.stderr, new RegExp(`^demo: cannot make ${c.out.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: ${c.code}: [^\n]*\n$`), c.name);
    assert.strictEqual(child.stdout, '', c.name);
  }
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['file', 'locked', 'ro']);
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'locked')), []);
  assert.deepStrictEqual(fs.readdirSync(readOnly), []);
});

test('a run stopped part way leaves the earlier run\'s outputs as they were and nothing beside them', { skip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const data = demoData();
  const out = path.join(dir, 'out');
  const earlier = earlierRun(out);
  // application models without a detector folder: the run fails at its first call
  const models = modelsWithoutDetector(dir);

  // each case: how the run is stopped, then how it ends (its signal or exit status) and what it says
  /** @type {[string, () => Promise<{signal: string, status: number, stderr: string}>, string | number, RegExp][]} */
  const cases = [
    ['SIGINT after the first frame', async () => {
      const run = await stopDemo(['--data', data, '--out', out], /^frame 0 /m, 'SIGINT');
      assert.ok(run.sent, run.stderr);
      return { signal: run.signal, status: run.code, stderr: run.stderr };
    }, 'SIGINT', /^demo: stopped by SIGINT; the outputs in .* are the earlier run's$/m],
    ['a failing call', async () => {
      const run = spawnSync(process.execPath, [DEMO, '--models', models, '--data', data, '--out', out],
        { encoding: 'utf8', timeout: 120000 });
      return { signal: run.signal, status: run.status, stderr: run.stderr };
    }, 1, /^demo: qmCreateDetector gave 20010$/m],
  ];
  for (const [name, stop, ending, says] of cases) {
    const run = await stop();
    assert.deepStrictEqual(snapshot(out), earlier, name);
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['models', 'out'], name);
    assert.strictEqual(typeof ending === 'string' ? run.signal : run.status, ending, `${name}: ${run.stderr}`);
    assert.match(run.stderr, says, name);
  }
});

// A finished run's outputs in folder work as the demo's run leaves them, without summary.png (a
// run without the font makes none); returns its snapshot.
function finishedRun(work) {
  fs.mkdirSync(path.join(work, 'frames'));
  for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(work, 'frames', `frame-00${i}.jpg`), `new frame ${i}`);
  for (const name of ['report.json', ...OUTPUT_FILES.filter((f) => f !== 'summary.png')]) {
    fs.writeFileSync(path.join(work, name), `new ${name}`);
  }
  return snapshot(work);
}

// fn() run with fs[name], which the demo's output handling goes through, replaced by
// (...args) => replace(real, ...args).
function withFs(name, replace, fn) {
  const real = fs[name];
  Object.assign(fs, { [name]: (...args) => replace(real, ...args) });
  try {
    return fn();
  } finally {
    Object.assign(fs, { [name]: real });
  }
}

// fn() run with fs.renameSync, fs.linkSync and fs.copyFileSync, the steps that put outputs in
// place, replaced by (from, to) => step(real, from, to) (real takes the call's other arguments).
function withSteps(step, fn) {
  const each = (real, from, to, ...rest) => step((a, b) => real(a, b, ...rest), from, to);
  return withFs('renameSync', each, () => withFs('linkSync', each, () => withFs('copyFileSync', each, fn)));
}

// A folder for test t's cases, removed after it: a temporary one ('tmp'), or one on a real exfat
// file system ('exfat': names fold case, no hard links) mounted for t; '' with t skipped where
// none mounts here.
const EXFAT_MOUNT = path.join(__dirname, '..', '..', 'tests', 'support', 'exfat-mount.sh');
function caseFolder(t, place) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  if (place === 'tmp') {
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
  }
  t.after(() => {
    spawnSync('bash', [EXFAT_MOUNT, 'unmount', dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const mount = spawnSync('bash', [EXFAT_MOUNT, 'mount', dir], { encoding: 'utf8' });
  if (mount.status === 77) {
    t.skip(mount.stderr.trim());
    return '';
  }
  assert.strictEqual(mount.status, 0, mount.stderr);
  return mount.stdout.trim();
}

const fsError = (code, from, to) => Object.assign(new Error(`${code}: injected, rename '${from}' -> '${to}'`), { code });

// The mode, owner and modification time (ms) of a file or folder.
const state = (file) => {
  const st = fs.lstatSync(file);
  return [st.mode, st.uid, st.gid, Math.floor(st.mtimeMs)];
};

test('outputs put in place: a link, copy or rename failing at any step leaves the earlier run\'s outputs as they were', async (t) => {
  // each case: where the outputs are and whether they take hard links there (exfat takes none); the
  // earlier frames/ may be renamed, or (as in an overlay's lower layer) not; the steps of a whole
  // put in place: 7 earlier files linked aside (where no link is taken each link fails and the file
  // is copied aside), summary.png (not made anew) and frames/ renamed aside, 8 outputs renamed in
  const cases = [
    { place: 'tmp', links: true, name: 'renamed whole', exdev: false, steps: 9 + 8 },
    // frames/ tried, then its 12 files moved one by one
    { place: 'tmp', links: true, name: 'frames/ that cannot be renamed away (EXDEV)', exdev: true, steps: 9 + 12 + 8 },
    { place: 'tmp', links: false, name: 'renamed whole', exdev: false, steps: 7 + 9 + 8 },
    { place: 'exfat', links: false, name: 'renamed whole', exdev: false, steps: 7 + 9 + 8 },
    { place: 'exfat', links: false, name: 'frames/ that cannot be renamed away (EXDEV)', exdev: true, steps: 7 + 9 + 12 + 8 },
  ];
  const owner = nobody();
  for (const c of cases) {
    const name = `${c.place}, ${c.links ? 'links' : 'no links'}, ${c.name}`;
    await t.test(name, (t) => {
      const root = caseFolder(t, c.place);
      if (!root) return;
      // the Nth step fails, for every N until one beyond the last
      for (let n = 1; ; n++) {
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        const earlier = earlierRun(out);
        // the earlier outputs' own mode, owner (where the user may give them away) and times
        const named = ['frames', 'report.json', ...OUTPUT_FILES];
        for (const file of named.map((f) => path.join(out, f))) {
          fs.chmodSync(file, file.endsWith('frames') ? 0o750 : 0o640);
          try {
            if (owner) fs.chownSync(file, owner.uid, owner.gid);
          } catch {
            // kept by the user
          }
          fs.utimesSync(file, 1e9, 1e9);
        }
        const states = named.map((f) => state(path.join(out, f)));
        const work = fs.mkdtempSync(`${out}.run-`);
        const fresh = finishedRun(work);
        const lower = c.exdev ? fs.statSync(path.join(out, 'frames')).ino : -1;
        let calls = 0;
        const line = withFs('linkSync', (link, from, to) => {
          if (!c.links && c.place === 'tmp') throw fsError('EPERM', from, to);
          return link(from, to);
        }, () => withSteps((real, from, to) => {
          if (++calls === n) throw fsError('EIO', from, to);
          if (fs.lstatSync(from).ino === lower) throw fsError('EXDEV', from, to);
          return real(from, to);
        }, () => outputs.putInPlace(work, out)));
        const where = `${name}, step ${n}`;
        assert.deepStrictEqual(fs.readdirSync(dir), ['out'], where);
        if (calls < n) {
          // every step passed: this run's outputs and the folder that is not the demo's
          assert.strictEqual(line, '', where);
          assert.deepStrictEqual(snapshot(out), { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] });
          assert.strictEqual(calls, c.steps, where);
          break;
        }
        assert.match(line, /^demo: the outputs were not put in place \(EIO: injected, [^\n]*\); the earlier run's outputs are as they were$/, where);
        assert.deepStrictEqual(snapshot(out), earlier, where);
        assert.deepStrictEqual(named.map((f) => state(path.join(out, f))), states, where);
      }
    });
  }
});

// The access and modification times of a file or folder in nanoseconds.
const times = (file) => {
  const st = fs.lstatSync(file, { bigint: true });
  return [st.atimeNs, st.mtimeNs];
};

test('outputs put in place where links are refused: the earlier outputs copied aside come back with their times to the nanosecond', async (t) => {
  // each case: where the outputs are (in the temporary folder links are refused by injection; a
  // real exfat file system takes none and holds times less finely: what it holds is compared), and
  // whether frames/ cannot be renamed away (then made anew as its files move, and again on the way
  // back)
  /** @type {[string, boolean][]} */
  const cases = [['tmp', false], ['tmp', true], ['exfat', false], ['exfat', true]];
  for (const [place, exdev] of cases) {
    const name = `${place}${exdev ? ', frames/ that cannot be renamed away (EXDEV)' : ''}`;
    await t.test(name, (t) => {
      const root = caseFolder(t, place);
      if (!root) return;
      const dir = fs.mkdtempSync(path.join(root, 'case-'));
      const out = path.join(dir, 'out');
      const earlier = earlierRun(out);
      // times with a nanosecond part, the access time apart from the modification time (both set
      // at once first: exfat-fuse sets nothing when given one alone)
      const named = ['frames', 'report.json', ...OUTPUT_FILES];
      named.forEach((f, i) => {
        const file = path.join(out, f);
        const [atime, mtime] = [1000000000 + 2 * i, 1000000001 + 2 * i];
        fs.utimesSync(file, atime, mtime);
        execFileSync('touch', ['-a', '-d', `@${atime}.987654321`, '--', file]);
        execFileSync('touch', ['-m', '-d', `@${mtime}.123456789`, '--', file]);
      });
      const before = named.map((f) => times(path.join(out, f)));
      const work = fs.mkdtempSync(`${out}.run-`);
      finishedRun(work);
      // the earlier frames/ (its inode number may serve a file made once it is gone)
      const frames = path.join(out, 'frames');
      const lower = exdev ? fs.statSync(frames).ino : -1;
      // the last step fails: report.json renamed in, once every other earlier file has been
      // copied aside and replaced
      const line = withFs('linkSync', (link, from, to) => {
        if (place === 'tmp') throw fsError('EPERM', from, to);
        return link(from, to);
      }, () => withFs('renameSync', (rename, from, to) => {
        if (to === path.join(out, 'report.json')) throw fsError('EIO', from, to);
        if (from === frames && fs.lstatSync(from).ino === lower) throw fsError('EXDEV', from, to);
        return rename(from, to);
      }, () => outputs.putInPlace(work, out)));
      // read before anything reads the files; report.json stayed, read by its copy (which may have
      // set its access time)
      const after = named.map((f) => times(path.join(out, f)));
      assert.match(line, /^demo: the outputs were not put in place \(EIO: injected, [^\n]*\); the earlier run's outputs are as they were$/);
      assert.deepStrictEqual(after.map(([atime, mtime], k) => [named[k] === 'report.json' ? before[k][0] : atime, mtime]), before);
      assert.deepStrictEqual(snapshot(out), earlier);
      assert.deepStrictEqual(fs.readdirSync(dir), ['out']);
    });
  }
});

test('outputs put in place: when putting the earlier run\'s back fails too, the line says where they are', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // every link and rename from the Nth on fails: the 3rd (the earlier attempt.mp4 aside), the 13th
  // (the fourth new output in)
  for (const n of [3, 13]) {
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const work = fs.mkdtempSync(`${out}.run-`);
    finishedRun(work);
    let calls = 0;
    const line = withSteps((real, from, to) => {
      if (++calls >= n) throw fsError('EIO', from, to);
      return real(from, to);
    }, () => outputs.putInPlace(work, out));
    const said = line.match(/^demo: the outputs were not put in place \(EIO: [^\n]*\), nor the earlier run's all put back \(EIO: [^\n]*\): those not in (.*) are in (.*)$/);
    assert.ok(said, `step ${n}: ${line}`);
    assert.strictEqual(said[1], out);
    assert.strictEqual(path.dirname(said[2]), work);
    // every earlier file is in one of the two, as it was
    const inOut = snapshot(out);
    const aside = snapshot(said[2]);
    for (const [file, hash] of Object.entries(earlier)) {
      assert.ok(inOut[file] === hash || aside[file] === hash, `step ${n}: ${file}`);
    }
  }
});

// The demo's output handling in a node child, each link and rename a step (see signal-at-step.js).
const SIGNAL_AT_STEP = path.join(__dirname, 'signal-at-step.js');
function atStep(args) {
  // a child that hangs is killed and fails the test, never taken for one stopped
  const run = spawnSync(process.execPath, [SIGNAL_AT_STEP, ...args], { encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' });
  assert.ifError(run.error);
  return run;
}

// The demo's relay with its run's folder swapped or its run refused (see relay-faults.js), with at
// most 64 file descriptors (which the refusal with EMFILE takes).
const RELAY_FAULTS = path.join(__dirname, 'relay-faults.js');
function relayFaults(args) {
  const run = spawnSync('sh', ['-c', 'ulimit -n 64 && exec "$0" "$@"', process.execPath, RELAY_FAULTS, ...args],
    { encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' });
  assert.ifError(run.error);
  return run;
}

test('outputs put in place only from the folder the run made: a link put at its name is refused and left alone', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const freshDir = fs.mkdtempSync(path.join(root, 'fresh-'));
  const fresh = finishedRun(freshDir);
  const kept = path.join('other', 'kept.txt');
  // each case: when the run's folder is renamed away and a link to another folder (holding files
  // named as the outputs) put at its name: by the run as it ends (0), or after the first or the
  // last (17th) step that puts the outputs in place; then whose outputs are in the folder
  /** @type {[number, string][]} */
  const cases = [[0, 'the earlier run'], [1, 'the earlier run'], [17, 'this run']];
  for (const [at, whose] of cases) {
    const where = `swapped after step ${at}`;
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const other = fs.mkdtempSync(path.join(root, 'other-'));
    const theirs = finishedRun(other);
    const listed = fs.readdirSync(other).sort();
    const run = relayFaults(['swap', String(at), freshDir, out, other, path.join(root, `away-${at}`)]);
    // the other folder as it was, and the link left at the run folder's name
    assert.deepStrictEqual(snapshot(other), theirs, where);
    assert.deepStrictEqual(fs.readdirSync(other).sort(), listed, where);
    const left = fs.readdirSync(dir).filter((f) => f !== 'out');
    assert.strictEqual(left.length, 1, where);
    const work = path.join(dir, left[0]);
    assert.strictEqual(fs.readlinkSync(work), other, where);
    if (whose === 'the earlier run') {
      assert.strictEqual(run.status, 1, `${where}: ${run.stderr}`);
      assert.strictEqual(run.stderr, `demo: the outputs were not put in place (the run's folder ${work} was replaced while the run wrote); ` +
        'the earlier run\'s outputs are as they were\n', where);
      assert.strictEqual(run.stdout, '', where);
      assert.deepStrictEqual(snapshot(out), earlier, where);
    } else {
      assert.strictEqual(run.status, 0, `${where}: ${run.stderr}`);
      assert.strictEqual(run.stderr, `demo: ${work} was not removed (it is no longer the folder the run made)\n`, where);
      assert.deepStrictEqual(snapshot(out), { ...fresh, [kept]: earlier[kept] }, where);
    }
  }
});

test('outputs put in place: a stop during the move lets it finish or be taken back, then the demo ends by the stop', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const freshDir = fs.mkdtempSync(path.join(root, 'fresh-'));
  const fresh = finishedRun(freshDir);
  const kept = path.join('other', 'kept.txt');
  // each case: the signal, the step after which it comes (0: the run stops the demo before the
  // move; 17 is the last), the step that fails (0: none) and whose outputs are then in the folder
  /** @type {[string, number, number, string][]} */
  const cases = [
    ['SIGINT', 0, 0, 'the earlier run'],
    ['SIGTERM', 1, 0, 'this run'],
    ['SIGHUP', 10, 0, 'this run'],
    ['SIGTERM', 17, 0, 'this run'],
    ['SIGINT', 5, 6, 'the earlier run'],
  ];
  for (const [signal, at, failAt, whose] of cases) {
    const where = `${signal} after step ${at}${failAt ? `, step ${failAt} failing` : ''}`;
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const run = atStep(['relay', signal, String(at), String(failAt), freshDir, out]);
    assert.strictEqual(run.signal, signal, `${where}: ${run.status} ${run.stderr}`);
    assert.strictEqual(run.stdout, '', where);
    assert.deepStrictEqual(snapshot(out), whose === 'this run' ? { ...fresh, [kept]: earlier[kept] } : earlier, where);
    assert.deepStrictEqual(fs.readdirSync(dir), ['out'], where);
    if (failAt) {
      assert.match(run.stderr, new RegExp('^demo: the outputs were not put in place \\(EIO: injected, [^\\n]*\\); ' +
        `the earlier run's outputs are as they were\ndemo: stopped by ${signal}\n$`), where);
    } else assert.strictEqual(run.stderr, `demo: stopped by ${signal}; the outputs in ${out} are ${whose}'s\n`, where);
  }
});

test('a stop while the demo sets its run up removes the run\'s folder (and the output folder it made) and ends the run, then the demo ends by the stop', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  /** @type {number[]} */
  const started = [];
  t.after(() => {
    // a run the demo left running is ended here
    for (const pid of started) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended
      }
    }
    fs.rmSync(root, { recursive: true, force: true });
  });
  const running = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch (e) {
      return e.code !== 'ESRCH';
    }
  };
  // each call right after which the stop comes: making the output folder (there already, or the
  // first try at a new one on a new folder's way), making the run's folder, opening its
  // library.log, starting the run (which waits to be stopped)
  for (const call of ['mkdirSync', 'mkdtempSync', 'openSync', 'spawn']) {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      for (const existed of [true, false]) {
        const where = `${signal} at ${call}, ${existed ? 'an earlier run' : 'no output folder'}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = existed ? path.join(dir, 'out') : path.join(dir, 'new', 'out');
        const earlier = existed ? earlierRun(out) : {};
        const pids = `${dir}.pids`;
        fs.writeFileSync(pids, '');
        const run = atStep(['setup', signal, call, pids, out]);
        const runs = fs.readFileSync(pids, 'utf8').split('\n').filter((line) => line).map(Number);
        started.push(...runs);
        assert.strictEqual(run.signal, signal, `${where}: ${run.status} ${run.stderr}`);
        // where the demo made the output folder, it makes none
        assert.strictEqual(run.stderr, `demo: stopped by ${signal}; ${existed ? `the outputs in ${out} are the earlier run's`
          : `nothing was written (${out} was not made)`}\n`, where);
        assert.strictEqual(run.stdout, '', where);
        assert.deepStrictEqual(fs.readdirSync(dir), existed ? ['out'] : [], where);
        if (existed) assert.deepStrictEqual(snapshot(out), earlier, where);
        assert.strictEqual(runs.length, 1, where);
        assert.ok(!running(runs[0]), `${where}: the run (${runs[0]}) still runs`);
      }
    }
  }
});

test('a run that cannot be started: one line, exit 1, and nothing made is left', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // each case: how starting the run fails (ENOENT, EAGAIN and EMFILE, which leaves the child no
  // pipes, by the child's 'error' event; ENOMEM thrown), and whether the output folder holds an
  // earlier run or is made on a new folder's way
  for (const code of ['ENOENT', 'EAGAIN', 'EMFILE', 'ENOMEM']) {
    for (const existed of [true, false]) {
      const where = `${code}, ${existed ? 'an earlier run' : 'no output folder'}`;
      const dir = fs.mkdtempSync(path.join(root, 'case-'));
      const out = existed ? path.join(dir, 'out') : path.join(dir, 'new', 'out');
      const earlier = existed ? earlierRun(out) : {};
      const run = relayFaults(['refuse', code, out]);
      assert.strictEqual(run.status, 1, `${where}: ${run.stderr}`);
      assert.match(run.stderr, new RegExp(`^demo: cannot start the run: spawn [^\\n]*${code}\n$`), where);
      assert.strictEqual(run.stdout, '', where);
      assert.deepStrictEqual(fs.readdirSync(dir), existed ? ['out'] : [], where);
      if (existed) assert.deepStrictEqual(snapshot(out), earlier, where);
    }
  }
});

test('outputs put in place: a kill at any step leaves every file output under its name, earlier or new', async (t) => {
  const frames = (files) => Object.fromEntries(Object.entries(files).filter(([f]) => f.startsWith(`frames${path.sep}`)));
  // each case: where the outputs are and the last step (on exfat each earlier file's link fails,
  // then it is copied aside)
  /** @type {[string, number][]} */
  const cases = [['tmp', 17], ['exfat', 7 + 17]];
  for (const [place, last] of cases) {
    await t.test(place, (t) => {
      const root = caseFolder(t, place);
      if (!root) return;
      // killed right after the Nth step, for every N until one beyond the last
      for (let n = 1; ; n++) {
        const where = `${place}, step ${n}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        const earlier = earlierRun(out);
        const work = fs.mkdtempSync(`${out}.run-`);
        const fresh = finishedRun(work);
        const run = atStep(['put', 'SIGKILL', String(n), '0', work, out]);
        if (run.signal !== 'SIGKILL') {
          assert.strictEqual(run.status, 0, `${where}: ${run.stderr}`);
          assert.strictEqual(run.stdout, '');
          assert.strictEqual(n - 1, last, place);
          break;
        }
        // summary.png, which the new run did not make, may be gone
        const now = snapshot(out);
        for (const name of ['report.json', ...OUTPUT_FILES]) {
          assert.ok([earlier[name], fresh[name]].includes(now[name]), `${where}: ${name} ${now[name] ? 'neither earlier nor new' : 'missing'}`);
        }
        // frames/ whole, earlier or new, or moved aside and not yet replaced
        if (fs.existsSync(path.join(out, 'frames'))) {
          assert.ok([frames(earlier), frames(fresh)].some((f) => isDeepStrictEqual(f, frames(now))), where);
        } else {
          const aside = fs.readdirSync(work).filter((f) => f.startsWith('.earlier-'));
          assert.strictEqual(aside.length, 1, where);
          assert.deepStrictEqual(frames(snapshot(path.join(work, aside[0]))), frames(earlier), where);
        }
      }
    });
  }
});

test('outputs put in place where names fold case: the earlier outputs put back keep their spelling', async (t) => {
  // a name as the folder holds it, whatever its case
  const fold = (file) => {
    let names = [];
    try {
      names = fs.readdirSync(path.dirname(file));
    } catch {
      return file;
    }
    const base = path.basename(file);
    return names.includes(base) ? file : path.join(path.dirname(file), names.find((f) => f.toLowerCase() === base.toLowerCase()) || base);
  };
  // the earlier outputs' spellings
  const SPELLED = { 'report.json': 'REPORT.JSON', 'summary.png': 'Summary.png', frames: 'FRAMES', 'attempt.mp4': 'Attempt.MP4' };
  // each case: where, and whether the file system takes hard links: in the temporary folder the
  // folding is played by lstat, link and rename, which look a name up whatever its case; a real
  // exfat file system folds case itself (each spelling there has an inode number of its own)
  /** @type {[string, boolean][]} */
  const cases = [['tmp', false], ['tmp', true], ['exfat', false]];
  for (const [place, links] of cases) {
    await t.test(`${place}, ${links ? 'links' : 'no links'}`, (t) => {
      const root = caseFolder(t, place);
      if (!root) return;
      const real = place === 'exfat';
      // the Nth rename fails, for every N until one beyond the last
      for (let n = 1; ; n++) {
        const where = `${place}, ${links ? 'links' : 'no links'}, rename ${n}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        earlierRun(out);
        for (const [name, spelled] of Object.entries(SPELLED)) fs.renameSync(path.join(out, name), path.join(out, spelled));
        const earlier = snapshot(out);
        const work = fs.mkdtempSync(`${out}.run-`);
        const fresh = finishedRun(work);
        let calls = 0;
        const renames = () => withFs('renameSync', (rename, from, to) => {
          if (++calls === n) throw fsError('EIO', from, to);
          return real ? rename(from, to) : rename(fold(from), fold(to));
        }, () => outputs.putInPlace(work, out));
        const line = real ? renames() : withFs('lstatSync', (lstat, file, ...rest) => lstat(fold(file), ...rest),
          () => withFs('linkSync', (link, from, to) => {
            if (!links) throw fsError('EPERM', from, to);
            return link(fold(from), fold(to));
          }, renames));
        if (calls < n) {
          assert.strictEqual(line, '', where);
          const now = Object.fromEntries(Object.entries(snapshot(out)).map(([f, hash]) => [f.toLowerCase(), hash]));
          assert.deepStrictEqual(now, { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] }, where);
          break;
        }
        assert.match(line, /the earlier run's outputs are as they were$/, where);
        assert.deepStrictEqual(snapshot(out), earlier, where);
      }
    });
  }
});

test('a real run whose outputs cannot be put in place: the earlier run\'s stay as they were, one line, exit 1', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  const out = path.join(dir, 'out');
  const frames = path.join(out, 'frames');
  let mounted = false;
  t.after(() => {
    if (mounted) spawnSync('umount', ['-l', frames]);
    if (fs.existsSync(frames)) fs.chmodSync(frames, 0o755);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  // frames/ cannot be moved aside: a mount point (EBUSY) for root, else a folder the user may not
  // write (moving a folder rewrites its "..")
  fs.mkdirSync(frames, { recursive: true });
  const root = process.getuid && process.getuid() === 0;
  mounted = root && spawnSync('mount', ['-t', 'tmpfs', 'none', frames]).status === 0;
  if (root && !mounted) {
    t.skip('no tmpfs mount');
    return;
  }
  const earlier = earlierRun(out);
  if (!root) fs.chmodSync(frames, 0o555);
  const run = spawnSync(process.execPath, [DEMO, '--quick', '--data', demoData(), '--out', out], { encoding: 'utf8' });
  assert.strictEqual(run.status, 1, run.stderr);
  assert.match(run.stderr, new RegExp(`^demo: the outputs were not put in place \\(${root ? 'EBUSY' : 'EACCES'}: [^\\n]*\\); ` +
    'the earlier run\'s outputs are as they were\n$'));
  assert.deepStrictEqual(snapshot(out), earlier);
  assert.deepStrictEqual(fs.readdirSync(dir), ['out']);
});

test('an earlier run in an overlay\'s lower layer, whose folders cannot be renamed, is written over', { skip }, (t) => {
  if (!process.getuid || process.getuid() !== 0) {
    t.skip('an overlay mount needs root');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  const layers = path.join(dir, 'layers');
  const merged = path.join(dir, 'merged');
  const mounted = [];
  t.after(() => {
    for (const m of mounted.reverse()) spawnSync('umount', ['-l', m]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  // the layers on a tmpfs: an overlay's upper layer cannot lie on an overlay
  fs.mkdirSync(layers);
  fs.mkdirSync(merged);
  if (spawnSync('mount', ['-t', 'tmpfs', 'none', layers]).status === 0) mounted.push(layers);
  const [lower, upper, scratch] = ['lower', 'upper', 'scratch'].map((name) => path.join(layers, name));
  for (const d of [lower, upper, scratch, path.join(lower, 'probe')]) fs.mkdirSync(d);
  const earlier = earlierRun(path.join(lower, 'out'));
  // without redirect_dir a folder of the lower layer cannot be renamed (EXDEV)
  const options = `lowerdir=${lower},upperdir=${upper},workdir=${scratch},redirect_dir=off`;
  if (mounted.length && spawnSync('mount', ['-t', 'overlay', 'overlay', '-o', options, merged]).status === 0) mounted.push(merged);
  if (mounted.length < 2) {
    t.skip('no tmpfs or overlay mount');
    return;
  }
  assert.throws(() => fs.renameSync(path.join(merged, 'probe'), path.join(merged, 'renamed')), { code: 'EXDEV' });
  const out = path.join(merged, 'out');
  runDemo(['--quick', '--data', demoData(), '--out', out]);
  assertQuickRunReplaced(out, earlier);
  assert.deepStrictEqual(fs.readdirSync(merged).sort(), ['out', 'probe']);
});

// A folder for test t and the list of mount points in it, which are unmounted (last first) before
// it is removed after t; the folder is '' with t skipped when not root.
function mountFolder(t) {
  if (!process.getuid || process.getuid() !== 0) {
    t.skip('a mount needs root');
    return { dir: '', mounted: [] };
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  /** @type {string[]} */
  const mounted = [];
  t.after(() => {
    for (const m of mounted.reverse()) spawnSync('umount', ['-l', m]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { dir, mounted };
}

test('a real run into an output folder that is a bind mount of a folder of the same file system', { skip }, (t) => {
  const { dir, mounted } = mountFolder(t);
  if (!dir) return;
  const source = path.join(dir, 'source', 'outputs');
  const out = path.join(dir, 'place', 'out');
  fs.mkdirSync(out, { recursive: true });
  const earlier = earlierRun(source);
  const mount = spawnSync('mount', ['--bind', source, out], { encoding: 'utf8' });
  if (mount.status !== 0) {
    t.skip(`no bind mount here: ${mount.stderr.trim()}`);
    return;
  }
  mounted.push(out);
  assert.strictEqual(fs.statSync(out).dev, fs.statSync(path.dirname(out)).dev);
  runDemo(['--quick', '--data', demoData(), '--out', out]);
  assertQuickRunReplaced(out, earlier);
  assert.deepStrictEqual(fs.readdirSync(out).sort(), [...OUTPUT_FILES, 'frames', 'other', 'report.json'].sort());
  assert.deepStrictEqual(fs.readdirSync(path.dirname(out)), ['out']);
});

test('a full disk while the run writes: one line naming the file and why, exit 1, the earlier run\'s outputs as they were', { skip }, (t) => {
  const { dir, mounted } = mountFolder(t);
  if (!dir) return;
  // a file system too small for the run's first picture
  const place = path.join(dir, 'place');
  fs.mkdirSync(place);
  const mount = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=512k', 'none', place], { encoding: 'utf8' });
  if (mount.status !== 0) {
    t.skip(`no tmpfs mount here: ${mount.stderr.trim()}`);
    return;
  }
  mounted.push(place);
  const out = path.join(place, 'out');
  const earlier = earlierRun(out);
  const run = spawnSync(process.execPath, [DEMO, '--quick', '--data', demoData(), '--out', out], { encoding: 'utf8' });
  assert.strictEqual(run.status, 1, run.stderr);
  const escaped = out.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.match(run.stderr, new RegExp(`^demo: cannot write ${escaped}\\.run-[^/\n]+/[^\n]+: no space left on device \\(ENOSPC\\)\n`));
  assert.doesNotMatch(run.stderr, /unexpected error|^\s+at /m);
  assert.strictEqual(run.stdout, '');
  assert.deepStrictEqual(snapshot(out), earlier);
  assert.deepStrictEqual(fs.readdirSync(place), ['out']);
});

test('the fresh folder beside an output folder whose last name is up to 255 bytes', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // each case: the output folder's last name and how much of it the fresh folder's name keeps
  // (244 bytes with ".run-XXXXXX", cut at a character)
  const cases = [
    ['o', 'o'],
    ['o'.repeat(244), 'o'.repeat(244)],
    ['o'.repeat(250), 'o'.repeat(244)],
    ['o'.repeat(255), 'o'.repeat(244)],
    [`o${'é'.repeat(127)}`, `o${'é'.repeat(121)}`],
  ];
  for (const [name, kept] of cases) {
    const named = path.join(dir, name);
    const { out, work } = outputs.outputFolders(named);
    assert.strictEqual(out, named);
    assert.strictEqual(path.dirname(work), dir);
    assert.match(path.basename(work), new RegExp(`^${kept}\\.run-[0-9A-Za-z]{6}$`), `${Buffer.byteLength(name)} bytes`);
    fs.rmSync(out, { recursive: true });
    fs.rmSync(work, { recursive: true });
  }
});

test('a fresh folder that cannot be made leaves no output folder the demo made', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'there'));
  // each case: the output folder and what is left in dir
  /** @type {[string, string[]][]} */
  const cases = [
    [path.join(dir, 'new', 'deeper', 'out'), ['there']],
    [path.join(dir, 'there'), ['there']],
    [path.join(dir, 'there', 'out'), ['there']],
  ];
  for (const [named, left] of cases) {
    withFs('mkdtempSync', (real, prefix) => {
      throw Object.assign(new Error(`ENOSPC: injected, mkdtemp '${prefix}'`), { code: 'ENOSPC' });
    }, () => assert.throws(() => outputs.outputFolders(named), { code: 'ENOSPC' }, named));
    assert.deepStrictEqual(fs.readdirSync(dir), left, named);
    assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'there')), [], named);
  }
});

test('the run\'s folder inside an output folder that is a mount point, a bind mount of a folder of the same file system too', (t) => {
  const { dir, mounted } = mountFolder(t);
  if (!dir) return;
  const source = path.join(dir, 'source');
  const points = path.join(dir, 'points');
  fs.mkdirSync(source);
  fs.mkdirSync(points);
  // each case: the mount point's name (mountinfo writes a space, tab, line break or backslash as
  // \ooo) and what is mounted there
  const cases = [['out', 'bind'], ['o u t', 'bind'], ['o\tut', 'bind'], ['o\nut', 'bind'], ['o\\ut', 'bind'], ['tmp', 'tmpfs']];
  const names = [];
  for (const [name, kind] of cases) {
    names.push(name);
    const out = path.join(points, name);
    fs.mkdirSync(out);
    const mount = kind === 'bind' ? spawnSync('mount', ['--bind', source, out], { encoding: 'utf8' })
      : spawnSync('mount', ['-t', 'tmpfs', 'none', out], { encoding: 'utf8' });
    if (mount.status !== 0) {
      t.skip(`no ${kind} mount here: ${mount.stderr.trim()}`);
      return;
    }
    mounted.push(out);
    const made = outputs.outputFolders(out);
    assert.strictEqual(made.out, out, JSON.stringify(name));
    assert.strictEqual(path.dirname(made.work), out, JSON.stringify(name));
    fs.rmSync(made.work, { recursive: true });
    // nothing beside it
    assert.deepStrictEqual(fs.readdirSync(points).sort(), names.sort(), JSON.stringify(name));
  }
});

// An ffmpeg on PATH that, for an output named *EXT, writes half of what ffmpeg writes and kills its
// caller, the demo's run; every other call goes to ffmpeg. Returns the folder to put first on PATH.
function cuttingFfmpeg(dir, ext) {
  const real = execFileSync('sh', ['-c', 'command -v ffmpeg'], { encoding: 'utf8' }).trim();
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'ffmpeg'), `#!/bin/sh
for out; do :; done
case "$out" in
  *'${ext}') '${real}' "$@" || exit; truncate -s $(($(wc -c < "$out") / 2)) "$out"; kill -KILL $PPID; exit 1 ;;
esac
exec '${real}' "$@"
`, { mode: 0o755 });
  return bin;
}

test('a run killed while ffmpeg writes the demo data leaves no cut file for a later run', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const bin = cuttingFfmpeg(dir, '.nv21');
  // the shared data (when made) without what ffmpeg makes: the photo and the card frames as NV21
  const data = path.join(dir, 'data');
  if (fs.existsSync(demoData())) {
    fs.cpSync(demoData(), data, { recursive: true, filter: (file) => !/\.(bgr|nv21)$/.test(file) });
  }
  const args = ['--frames', '2', '--data', data, '--out', path.join(dir, 'out')];
  const run = spawnSync(process.execPath, [DEMO, ...args], { encoding: 'utf8',
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
  assert.strictEqual(run.status, 1);
  assert.match(run.stderr, /^demo: ended by SIGKILL/m);
  runDemo(args);
  const report = JSON.parse(fs.readFileSync(path.join(dir, 'out', 'report.json'), 'utf8'));
  for (const kind of ['bank', 'id']) {
    assert.deepStrictEqual(report.cards.recognized[kind], expectedFields(path.join(data, kind, 'expected.txt')), kind);
  }
});

test('output and data folders whose path holds a line break', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const base = path.join(dir, 'line\nbreak');
  const out = path.join(base, 'out');
  runDemo(['--quick', '--data', demoData(), '--out', out]);
  const report = assertFramesMatch(out);
  assert.strictEqual(report.frames.length, 10);
  report.frames.forEach((f) => assert.strictEqual(f.faces.length, 1, `frame ${f.index}`));
  assert.deepStrictEqual(fs.readdirSync(base), ['out']);
});

test('a build folder whose path is not UTF-8, named whole or from the working folder', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // dir/caf\xe9/build: a link to the build folder (a Node string cannot name it)
  const cafe = Buffer.concat([Buffer.from(`${dir}/caf`), Buffer.from([0xe9])]);
  fs.mkdirSync(cafe);
  fs.symlinkSync(path.resolve(build), Buffer.concat([cafe, Buffer.from('/build')]));
  const models = modelsWithoutDetector(dir);
  const out = path.join(dir, 'out');
  // each case: QM_BUILD_DIR's start, the demo's arguments and how it ends: a whole run, or the
  // modules loaded and the detector refused for its missing folder
  /** @type {[string, string[], RegExp][]} */
  const cases = [
    [`${dir}/`, ['--data', demoData()], /^report: /m],
    ['', ['--models', models, '--data', path.join(dir, 'data')], /^demo: qmCreateDetector gave 20010$/m],
  ];
  for (const [prefix, args, says] of cases) {
    const run = spawnSync('sh', ['-c', 'QM_BUILD_DIR="$(printf \'%scaf\\351/build\' "$PREFIX")" exec "$0" "$@"', process.execPath,
      DEMO, '--quick', ...args, '--out', out], { encoding: 'utf8', cwd: dir, env: { ...process.env, PREFIX: prefix } });
    assert.match(`${run.stdout}${run.stderr}`, says, `"${prefix}": ${run.stderr.slice(-2000)}`);
  }
  assert.strictEqual(assertFramesMatch(out).frames.length, 10);
  assert.deepStrictEqual(fs.readdirSync(dir, { encoding: 'buffer' }).map(String).sort(), ['caf\ufffd', 'data', 'models', 'out']);
});
