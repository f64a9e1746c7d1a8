'use strict';
// Helpers of the demo's tests (demo.test.js, outputs.test.js): the demo's path, a folder's files by
// hash, an earlier run's outputs, a folder for mounts made as root, a held folder's path.
const { spawnSync } = require('child_process');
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

module.exports = { DEMO, snapshot, OUTPUT_FILES, earlierRun, mountFolder, realName };
