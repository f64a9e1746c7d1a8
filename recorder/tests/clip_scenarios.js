'use strict';
// Recording scenarios, each run in a child process so that its log lines (stderr) and its
// open descriptors can be checked. Usage: node clip_scenarios.js <scenario> <folder>
// Prints one JSON line with what the scenario measured.
const fs = require('fs');
const path = require('path');
const clipwriter = require('..');
const { makeFrame } = require('./clip_frames');
const { byteViews, shortViews } = require('../../tests/support/byte_views');

const W = 320;
const H = 240;
const sleeper = new Int32Array(new SharedArrayBuffer(4));
const sleep = (ms) => Atomics.wait(sleeper, 0, 0, ms);
const openFds = () => fs.readdirSync('/proc/self/fd').length;
const arrayBuffer = (buf) => buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);

function record(file, frames, gapMs) {
  clipwriter.qmInitRecorder(W, H, 30, file);
  for (let n = 0; n < frames; n++) {
    sleep(gapMs);
    clipwriter.qmPushFrameData(arrayBuffer(makeFrame(n, W, H)), Date.now(), 0);
  }
  clipwriter.qmPushFrameData(new ArrayBuffer(0), Date.now(), 1);
  clipwriter.qmReleaseRecorder();
}

const scenarios = {
  main(dir) {
    const file = path.join(dir, 'main.mp4');
    record(file, 90, 33);
    return { file };
  },
  pause(dir) {
    // Nineteen frames, a pause of two seconds, the last frame.
    const file = path.join(dir, 'pause.mp4');
    clipwriter.qmInitRecorder(W, H, 30, file);
    for (let n = 0; n < 20; n++) {
      sleep(n === 19 ? 2000 : 20);
      clipwriter.qmPushFrameData(arrayBuffer(makeFrame(n, W, H)), Date.now(), 0);
    }
    clipwriter.qmPushFrameData(new ArrayBuffer(0), Date.now(), 1);
    clipwriter.qmReleaseRecorder();
    return { file };
  },
  cycles(dir) {
    openFds();
    const result = { files: [], before: [], after: [] };
    for (let c = 0; c < 2; c++) {
      const file = path.join(dir, `cycle${c}.mp4`);
      result.before.push(openFds());
      record(file, 10, 20);
      result.after.push(openFds());
      result.files.push(file);
    }
    return result;
  },
  badFrames(dir) {
    const file = path.join(dir, 'bad.mp4');
    clipwriter.qmInitRecorder(W, H, 30, file);
    sleep(20);
    clipwriter.qmPushFrameData(new ArrayBuffer(10), 0, 0);
    clipwriter.qmPushFrameData(new ArrayBuffer(W * H * 2), 0, 0);
    clipwriter.qmPushFrameData(undefined, 0, 0);
    clipwriter.qmInitRecorder(W, H, 30, path.join(dir, 'second.mp4'));
    for (let n = 0; n < 3; n++) {
      sleep(20);
      clipwriter.qmPushFrameData(arrayBuffer(makeFrame(n, W, H)), 0, 0);
    }
    clipwriter.qmPushFrameData(new ArrayBuffer(0), 0, 1);
    clipwriter.qmReleaseRecorder();
    clipwriter.qmReleaseRecorder();
    return { file, second: path.join(dir, 'second.mp4') };
  },
  viewKinds(dir) {
    // Frame n goes in the n-th form a script may pass; then one short view in a larger buffer.
    const file = path.join(dir, 'views.mp4');
    const kinds = [];
    clipwriter.qmInitRecorder(W, H, 30, file);
    for (let n = 0; n < 12; n++) {
      sleep(33);
      const views = byteViews(makeFrame(n, W, H));
      const view = views[n % views.length];
      kinds.push(view.kind);
      clipwriter.qmPushFrameData(view.value, Date.now(), 0);
    }
    for (const view of shortViews(makeFrame(0, W, H), 10)) clipwriter.qmPushFrameData(view.value, Date.now(), 0);
    clipwriter.qmPushFrameData(new ArrayBuffer(0), Date.now(), 1);
    clipwriter.qmReleaseRecorder();
    return { file, kinds };
  },
  looseArguments(dir) {
    // Missing or wrong-typed arguments read as 0 or empty; every method returns undefined.
    const results = [
      // @ts-expect-error no arguments
      clipwriter.qmInitRecorder(),
      // @ts-expect-error no arguments
      clipwriter.qmPushFrameData(),
      clipwriter.qmReleaseRecorder(),
      // @ts-expect-error arguments of the wrong types
      clipwriter.qmInitRecorder('320', {}, null, 42),
      // @ts-expect-error arguments of the wrong types
      clipwriter.qmPushFrameData(new Uint8Array(W * H * 3 / 2), 'x', '1'),
      // @ts-expect-error arguments the method does not take
      clipwriter.qmReleaseRecorder(1, 2, 3),
    ];
    return { undefinedResults: results.filter((r) => r === undefined).length, files: fs.readdirSync(dir) };
  },
  share(dir, role) {
    // One of two processes recording into dir/out/shared.mp4 at once, in turns told by marker files
    // in dir: "a" records frames 0 to 15, "b" then records frames 50 to 61 whole, "a" then adds
    // frames 16 to 19. At 1 frame per second each frame is large: "a" has written part of its file
    // before "b" records.
    const file = path.join(dir, 'out', 'shared.mp4');
    const mark = (name) => fs.writeFileSync(path.join(dir, name), '');
    const waitFor = (name) => {
      for (let waited = 0; !fs.existsSync(path.join(dir, name)) && waited < 60000; waited += 10) sleep(10);
    };
    const frames = (first, count) => {
      for (let n = first; n < first + count; n++) {
        sleep(33);
        clipwriter.qmPushFrameData(arrayBuffer(makeFrame(n, W, H)), Date.now(), 0);
      }
    };
    clipwriter.qmInitRecorder(W, H, 1, file);
    if (role === 'a') {
      frames(0, 16);
      mark('a-begun');
      waitFor('b-done');
      frames(16, 4);
    } else {
      waitFor('a-begun');
      frames(50, 12);
    }
    clipwriter.qmPushFrameData(new ArrayBuffer(0), Date.now(), 1);
    clipwriter.qmReleaseRecorder();
    if (role !== 'a') mark('b-done');
    return { file };
  },
  unwritable(dir) {
    openFds();
    const before = openFds();
    clipwriter.qmInitRecorder(W, H, 30, path.join(dir, 'no', 'such', 'folder', 'x.mp4'));
    for (let n = 0; n < 3; n++) {
      sleep(20);
      clipwriter.qmPushFrameData(arrayBuffer(makeFrame(n, W, H)), 0, 0);
    }
    clipwriter.qmPushFrameData(new ArrayBuffer(0), 0, 1);
    clipwriter.qmReleaseRecorder();
    return { before, after: openFds() };
  },
};

const [name, dir, ...rest] = process.argv.slice(2);
process.stdout.write(JSON.stringify(scenarios[name](dir, ...rest)) + '\n');
