'use strict';
// Helpers of the demo's tests: the demo's path, a folder's files by hash, an earlier run's outputs
// and a finished run's, a folder for mounts made as root or on exfat, a held folder's path, calls
// replaced, the demo's output handling driven in a child (signal-at-step.js, relay-faults.js), and
// what another user may put in the output folder.
const assert = require('node:assert');
const { spawnSync, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const DEMO = path.join(__dirname, '..', 'demo.js');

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

// A path as the demo names it through a folder it holds (/proc/self/fd/N/NAME), by that folder's
// path now.
function realName(file) {
  const held = /^\/proc\/self\/fd\/(\d+)(\/.*)?$/.exec(String(file));
  if (!held) return String(file);
  try {
    return `${fs.readlinkSync(`/proc/self/fd/${held[1]}`)}${held[2] ?? ''}`;
  } catch {
    return String(file);
  }
}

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

// A test's folder (removed after it), a finished run's outputs in it and their snapshot, and the
// file that earlierRun puts in a folder of its own inside the output folder.
function movesSetUp(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const freshDir = fs.mkdtempSync(path.join(root, 'fresh-'));
  return { root, freshDir, fresh: finishedRun(freshDir), kept: path.join('other', 'kept.txt') };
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

// Every file and folder under dir (relative path) with its mode and, for a file, a hash of its
// bytes or, for a link, where it leads.
function tree(dir) {
  const entries = {};
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel))) {
      const file = path.join(rel, name);
      const st = fs.lstatSync(path.join(dir, file));
      entries[file] = [st.mode, st.isSymbolicLink() ? fs.readlinkSync(path.join(dir, file)) : ''];
      if (st.isDirectory()) walk(file);
    }
  };
  walk('');
  return { ...entries, ...snapshot(dir) };
}

// The demo's output handling in a node child, each link and rename a step (see signal-at-step.js).
const SIGNAL_AT_STEP = path.join(__dirname, 'signal-at-step.js');
function atStep(args) {
  // a child that hangs is killed and fails the test, never taken for one stopped
  const run = spawnSync(process.execPath, [SIGNAL_AT_STEP, ...args], { encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' });
  assert.ifError(run.error);
  return run;
}

// The demo's relay with its run's folder swapped or its run refused (see relay-faults.js), with at
// most limit file descriptors (64: what the refusal with EMFILE takes); with prefix (such as
// unshare -m) before it.
const RELAY_FAULTS = path.join(__dirname, 'relay-faults.js');
function relayFaults(args, limit = 64, prefix = []) {
  const run = spawnSync('sh', ['-c', `ulimit -n ${limit} && exec "$0" "$@"`, ...prefix, process.execPath, RELAY_FAULTS, ...args],
    { encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' });
  assert.ifError(run.error);
  return run;
}

// What another user may put at a name in the output folder, kind: a folder of user nobody holding
// a file ('theirs', owned by root where nobody does not exist or the user is not root), a FIFO
// ('fifo') or an empty folder ('empty').
function putTheirs(file, kind) {
  if (kind === 'fifo') {
    execFileSync('mkfifo', ['--', file]);
    return;
  }
  fs.mkdirSync(file);
  if (kind === 'empty') return;
  fs.writeFileSync(path.join(file, 'theirs.txt'), 'not the demo\'s');
  fs.mkdirSync(path.join(file, 'inner'));
  const owner = nobody();
  if (!owner || process.getuid?.() !== 0) return;
  for (const f of [file, path.join(file, 'theirs.txt'), path.join(file, 'inner')]) fs.chownSync(f, owner.uid, owner.gid);
}

module.exports = {
  DEMO, snapshot, OUTPUT_FILES, earlierRun, mountFolder, realName, nobody, unreachable, finishedRun, movesSetUp, withFs,
  caseFolder, fsError, tree, atStep, relayFaults, RELAY_FAULTS, putTheirs,
};
