'use strict';
// The demo end to end on tool-made data: its report against the fixture faces and the expected
// card fields, the recording, the same report from a second run, refused arguments, an output
// folder that never mixes two runs (a short run replaces every output of a longer one; a run
// stopped part way, by a signal or by its output's reader leaving, one whose outputs cannot be put
// in place or one that finds the disk full leaves the earlier ones as they were), an overlay or bind-mounted output folder, data a killed
// run cannot leave cut, and folder paths with a line break, bytes that are not UTF-8 or a last
// name of 255 bytes. The output handling without a build is in setup.test.js, outputs.test.js and
// takeout.test.js.
const test = require('node:test');
const { after } = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const realData = require('../../presence/tests/support/real_data');
const { DEMO, snapshot, OUTPUT_FILES, earlierRun, mountFolder } = require('./support');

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

test('a reader of the demo\'s output that leaves after the first line (| head -n 1): the run stops as for a signal, no stack trace, nothing beside the output folder', { skip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'out');
  const earlier = earlierRun(out);
  const child = spawn(process.execPath, [DEMO, '--data', demoData(), '--out', out], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  const run = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the demo did not end in 120 s: ${stdout.slice(-500)}${stderr.slice(-500)}`));
    }, 120000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('\n')) child.stdout.destroy();
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
  assert.match(stdout, /^frame 0 /);
  assert.strictEqual(stderr, `demo: stopped as its output was closed; the outputs in ${out} are the earlier run's\n`);
  assert.deepStrictEqual(run, { code: 141, signal: null });
  assert.deepStrictEqual(snapshot(out), earlier);
  assert.deepStrictEqual(fs.readdirSync(dir), ['out']);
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
