'use strict';
const test = require('node:test');
const assert = require('node:assert');
// Node and the build's programs through the emulator of a cross build.
const { spawnSync, execFileSync, command, emulated } = require('../../tests/support/launch');
const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { makeFrame, readNumber, lumaPsnr } = require('./clip_frames');
const { checkModulePackage } = require('../../tests/support/module_package');

const W = 320;
const H = 240;
const haveBuild = !!process.env.QM_BUILD_DIR &&
  fs.existsSync(path.join(process.env.QM_BUILD_DIR, 'recorder', 'libclipwriter.so'));

test('index.d.ts declares the three methods; package.json names the module and its library', { skip: !haveBuild },
  () => {
    checkModulePackage(path.join(__dirname, '..'), 'clipwriter', ['qmInitRecorder', 'qmPushFrameData',
      'qmReleaseRecorder']);
  });

function runScenario(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'clipwriter-'));
  const child = spawnSync(process.execPath, [path.join(__dirname, 'clip_scenarios.js'), name, dir], {
    encoding: 'utf8',
    env: { ...process.env, HILOG_LEVEL: 'D' },
    timeout: 15000,
  });
  assert.strictEqual(child.status, 0, `scenario ${name} failed: ${child.stderr}`);
  return { dir, result: JSON.parse(child.stdout), log: child.stderr };
}

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_packets',
    '-show_entries', 'stream=codec_type,codec_name,width,height:stream_side_data:packet=pts',
    '-of', 'json', file], { encoding: 'utf8' });
  return JSON.parse(out);
}

// Luma planes of every decoded frame, unrotated and without frame-rate conversion.
function decodeLuma(file) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-noautorotate', '-i', file, '-fps_mode', 'passthrough',
    '-enc_time_base', '-1',
    '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { maxBuffer: 64 * 1024 * 1024 });
  const frames = [];
  for (let off = 0; off + W * H <= raw.length; off += W * H) frames.push(raw.subarray(off, off + W * H));
  return frames;
}

const logLines = (log, tag) => log.split('\n').filter((l) => l.includes(`F103/${tag}:`));

test('records 90 frames that read back in order with good quality', { skip: !haveBuild }, () => {
  const { dir, result, log } = runScenario('main');
  try {
    const info = probe(result.file);
    assert.strictEqual(info.streams.length, 1);
    const stream = info.streams[0];
    assert.strictEqual(stream.codec_type, 'video');
    assert.strictEqual(stream.codec_name, 'h264');
    assert.strictEqual(stream.width, W);
    assert.strictEqual(stream.height, H);
    // The display matrix states the counter-clockwise angle: 90 is the muxer's 270 clockwise.
    const matrix = (stream.side_data_list || []).find((s) => 'rotation' in s);
    assert.ok(matrix, 'no display matrix');
    assert.strictEqual((360 - matrix.rotation) % 360, 270);
    const pts = info.packets.map((p) => Number(p.pts));
    assert.strictEqual(pts.length, 90);
    for (let i = 1; i < pts.length; i++) assert.ok(pts[i] > pts[i - 1], `pts ${pts[i]} after ${pts[i - 1]}`);

    const frames = decodeLuma(result.file);
    assert.strictEqual(frames.length, 90);
    frames.forEach((luma, i) => {
      assert.strictEqual(readNumber(luma, W), i, `frame ${i} reads ${readNumber(luma, W)}`);
      const psnr = lumaPsnr(luma, makeFrame(i, W, H), W * H);
      assert.ok(psnr > 30, `frame ${i}: PSNR ${psnr.toFixed(2)} dB`);
    });
    assert.deepStrictEqual(logLines(log, 'QmPushFrameData'), []);
    assert.deepStrictEqual(logLines(log, 'OnNeedOutputData').filter((l) => !l.includes('info.flags')), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a recording whose last frame comes after a pause ends one frame after it', { skip: !haveBuild }, () => {
  const { dir, result } = runScenario('pause');
  try {
    const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=duration:packet=pts',
      '-of', 'json', result.file], { encoding: 'utf8' });
    const info = JSON.parse(out);
    const pts = info.packets.map((p) => Number(p.pts));
    assert.strictEqual(pts.length, 20);
    assert.ok(pts[19] - pts[18] >= 2000000, `the pause: ${pts[18]} to ${pts[19]}`);
    // The last frame lasts the median gap of the recording (the lower middle one), never the pause
    // before it; the track starts at the first frame.
    const gaps = pts.slice(1).map((p, i) => p - pts[i]).sort((a, b) => a - b);
    const end = pts[19] + gaps[Math.floor((gaps.length - 1) / 2)];
    assert.strictEqual(Math.round(Number(info.format.duration) * 1e6), end);
    assert.strictEqual(Math.round(Number(info.streams[0].duration) * 1e6), end - pts[0]);
    assert.strictEqual(decodeLuma(result.file).length, 20);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('two recordings in one process give two files and close their descriptors', { skip: !haveBuild }, () => {
  const { dir, result } = runScenario('cycles');
  try {
    assert.deepStrictEqual(result.after, result.before);
    for (const file of result.files) {
      assert.strictEqual(decodeLuma(file).length, 10);
      assert.strictEqual(probe(file).streams[0].codec_name, 'h264');
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('bad frames and a second init are logged, the recording goes on', { skip: !haveBuild }, () => {
  const { dir, result, log } = runScenario('badFrames');
  try {
    const dropped = logLines(log, 'QmPushFrameData').filter((l) => l.includes('dropped'));
    assert.strictEqual(dropped.length, 3, log);
    assert.ok(dropped[0].includes('10 bytes'));
    assert.strictEqual(logLines(log, 'QmInitRecorder').filter((l) => l.endsWith('videoEnc is not nullptr')).length, 1);
    assert.ok(!fs.existsSync(result.second));
    const frames = decodeLuma(result.file);
    assert.strictEqual(frames.length, 3);
    frames.forEach((luma, i) => assert.strictEqual(readNumber(luma, W), i));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('frames are read from an ArrayBuffer, a Buffer, any typed array or DataView, within the view',
  { skip: !haveBuild }, () => {
    const { dir, result, log } = runScenario('viewKinds');
    try {
      assert.ok(result.kinds.length >= 9);
      const frames = decodeLuma(result.file);
      assert.strictEqual(frames.length, 12);
      frames.forEach((luma, i) => {
        assert.strictEqual(readNumber(luma, W), i, `${result.kinds[i]}: frame ${i} reads ${readNumber(luma, W)}`);
        const psnr = lumaPsnr(luma, makeFrame(i, W, H), W * H);
        assert.ok(psnr > 30, `${result.kinds[i]}: PSNR ${psnr.toFixed(2)} dB`);
      });
      // The short views are dropped with their own length, not their buffer's.
      const dropped = logLines(log, 'QmPushFrameData').filter((l) => l.includes('dropped'));
      assert.strictEqual(dropped.length, 4, log);
      for (const line of dropped) assert.ok(line.includes(`${W * H * 3 / 2 - 10} bytes`), line);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

// Runs a scenario in a child process without waiting for it: resolves to its exit status and stderr.
function startScenario(name, dir, ...args) {
  const [file, argv] = command(process.execPath, [path.join(__dirname, 'clip_scenarios.js'), name, dir, ...args]);
  return new Promise((resolve) => {
    const child = childProcess.spawn(file, argv, {
      env: { ...process.env, HILOG_LEVEL: 'E' }, timeout: (emulated ? 10 : 1) * 30000,
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (status) => resolve({ status, stderr }));
  });
}

test('two processes recording into one file leave one of the recordings whole', { skip: !haveBuild }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'clipwriter-'));
  try {
    fs.mkdirSync(path.join(dir, 'out'));
    const ends = await Promise.all(['a', 'b'].map((role) => startScenario('share', dir, role)));
    for (const end of ends) assert.strictEqual(end.status, 0, end.stderr);
    assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'out')), ['shared.mp4']);
    const numbers = decodeLuma(path.join(dir, 'out', 'shared.mp4')).map((luma) => readNumber(luma, W));
    const range = (first, count) => Array.from({ length: count }, (_, n) => first + n).join(' ');
    assert.ok([range(0, 20), range(50, 12)].includes(numbers.join(' ')), `frames read: ${numbers.join(' ')}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an unwritable path is logged and leaves no descriptor open', { skip: !haveBuild }, () => {
  const { dir, result, log } = runScenario('unwritable');
  try {
    const init = logLines(log, 'QmInitRecorder');
    assert.ok(init.some((l) => /open:\d+/.test(l)), log);
    assert.ok(init.some((l) => /OH_AVMuxer_AddTrack:\d+/.test(l)), log);
    assert.ok(init.some((l) => /OH_AVMuxer_Start:\d+/.test(l)), log);
    assert.strictEqual(result.after, result.before);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('missing and wrong-typed arguments are read as 0 or empty', { skip: !haveBuild }, () => {
  const { dir, result, log } = runScenario('looseArguments');
  try {
    assert.strictEqual(result.undefinedResults, 6);
    assert.deepStrictEqual(result.files, []);
    const init = logLines(log, 'QmInitRecorder');
    // Both starts are refused before the encoder or the output path is touched.
    assert.strictEqual(init.filter((l) => /start refused: width and height/.test(l)).length, 2, log);
    assert.deepStrictEqual(init.filter((l) => /OH_VideoEncoder_Configure:\d+|open:\d+/.test(l)), [], log);
    assert.deepStrictEqual(logLines(log, 'QmPushFrameData'), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
