'use strict';
// A finished run's outputs put in place: the earlier run's outputs go aside into the run's folder,
// each checked there to be what was looked at, the new ones move in; a failed step takes every step
// back.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const {
  at, PROC_GONE, procGone, hold, release, withNames, lstat, fstat, isFolder, same, keyOf, Replaced, releaseRun, holdRun,
} = require('./held');
const { removeRun } = require('./removal');

// What a run leaves in the output folder, report.json first; anything else there (such as the data
// folder of scripts/run.sh) is not the demo's and stays.
const OUTPUTS = ['report.json', 'summary.png', 'attempt.mp4', 'frames', 'sample.jpg', 'card-front.jpg', 'card-bank.jpg',
  'portrait-front.jpg', 'library.log'];

// A time in nanoseconds as touch -d takes it: "@SECONDS.NANOSECONDS".
function touchTime(ns) {
  const abs = ns < 0n ? -ns : ns;
  return `@${ns < 0n ? '-' : ''}${abs / 1000000000n}.${String(abs % 1000000000n).padStart(9, '0')}`;
}

// A time in nanoseconds as fs.utimesSync takes it: seconds, half a microsecond late, since the
// seconds are cut to the microsecond below; a time in whole microseconds is then set as it is.
function utimesTime(ns) {
  return Number(ns / 1000000000n) + (Number(ns % 1000000000n) + 500) / 1e9;
}

// An entry of a held folder; dir.fd changes when the folder is made anew on the way back. dir.run
// tells a folder of the run's own (its folder and those in it) from the output folder's.
class Place {
  /**
   * @param {{fd: number, run: boolean}} dir
   * @param {string} name
   */
  constructor(dir, name) {
    this.dir = dir;
    this.name = name;
  }

  get path() {
    return at(this.dir.fd, this.name);
  }
}

// Gives the file, link or folder at place the mode, owner and times in st (BigInt stats), the times
// to the nanosecond: fs.utimesSync sets both at once (some file systems, such as exfat-fuse, set
// nothing when given one alone) but to the microsecond; touch, working from the held folder, then
// sets a time that is still off from its nanoseconds. A link keeps its own mode.
function settle(place, st) {
  const file = place.path;
  const link = st.isSymbolicLink();
  try {
    (link ? fs.lchownSync : fs.chownSync)(file, Number(st.uid), Number(st.gid));
  } catch {
    // a user other than root keeps what it makes
  }
  if (!link) fs.chmodSync(file, Number(st.mode & 0o7777n));
  (link ? fs.lutimesSync : fs.utimesSync)(file, utimesTime(st.atimeNs), utimesTime(st.mtimeNs));
  const now = fs.lstatSync(file, { bigint: true });
  for (const [which, want, got] of [['-a', st.atimeNs, now.atimeNs], ['-m', st.mtimeNs, now.mtimeNs]]) {
    if (got === want) continue;
    try {
      execFileSync('touch', [which, ...(link ? ['-h'] : []), '-d', touchTime(want), '--', `./${place.name}`],
        { cwd: at(place.dir.fd), stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8' });
    } catch (e) {
      // without touch, to the microsecond
      if (e.code === 'ENOENT') return;
      throw new Error(String(e.stderr || '').trim().split('\n').pop() || e.message);
    }
  }
}

/**
 * How putInPlace guards its steps: check() throws unless the run's folder is still at its name;
 * later(step) adds step to the undo; hold(file) opens a folder, closed once the outputs are placed;
 * own(st, whole) counts st as the run's, to be removed with its folder (whole: with what is in it).
 * @typedef {{check: () => void, later: (step: () => void) => void, hold: (file: string) => number,
 *   own: (st: import('fs').BigIntStats, whole: boolean) => void}} Steps
 */

// Link errors of a file system that takes no hard links (exfat) or no more to a file, or of a link
// refused (protected_hardlinks): the earlier file is copied or moved aside instead.
const NO_LINKS = ['EPERM', 'EXDEV', 'ENOTSUP', 'EOPNOTSUPP', 'EMLINK'];

// What st (BigInt stats, or undefined) is, as a line says it.
function kind(st) {
  if (!st) return 'nothing';
  if (st.isDirectory()) return 'a folder';
  if (st.isFile()) return 'a file';
  if (st.isSymbolicLink()) return 'a symbolic link';
  if (st.isFIFO()) return 'a FIFO';
  return st.isSocket() ? 'a socket' : 'a device';
}

// Why a step stops: place held got, not st, the entry looked at there.
function replaced(place, st, got) {
  const found = got && kind(got) === kind(st) ? kind(got).replace(/^an? /, 'another ') : kind(got);
  return new Error(`${withNames(place.path)} was replaced (${found} found where ${kind(st)} was looked at)`);
}

// Puts the entry at from to to, where nothing stands: a file, link or anything else not a folder by
// a hard link, then the name at from removed, so that nothing at to is ever replaced; a folder, or
// where no link is taken, by a rename once to is found free.
function putAt(from, to, folder) {
  if (!folder) {
    try {
      fs.linkSync(from.path, to.path);
      fs.unlinkSync(from.path);
      return;
    } catch (e) {
      if (!NO_LINKS.includes(e.code)) throw e;
    }
  }
  if (lstat(to.path)) throw new Error(`${withNames(to.path)} is taken`);
  fs.renameSync(from.path, to.path);
}

// Checks that what a rename from from has just put at to, a place of the run's own where nothing
// else reaches it, is st, what was looked at, and counts it as the run's; else it goes back to from
// (never over anything put there since) and the step fails, saying where it is if it stays.
function taken(from, to, st, steps) {
  const got = lstat(to.path);
  if (same(got, st)) {
    steps.own(st, true);
    return;
  }
  const failure = replaced(from, st, got);
  try {
    putAt(to, from, !got || got.isDirectory());
  } catch (e) {
    failure.message += `; it is in ${withNames(to.path)} (${withNames(e.message)})`;
  }
  throw failure;
}

// Moves the entry at from, which was st, to to, adding to the undo how the step is taken back: into
// the run's folder by a rename, checked there (taken); into the output folder without replacing
// anything (putAt). A folder that cannot be renamed there (EXDEV, as for a folder in an overlay's
// lower layer) is made anew at to and its entries are moved one by one, as mv does, each folder held
// on the way.
function move(from, to, steps, st) {
  steps.check();
  if (to.dir.run) {
    try {
      fs.renameSync(from.path, to.path);
    } catch (e) {
      if (e.code !== 'EXDEV' || !st.isDirectory()) throw e;
      moveEntries(from, to, steps, st);
      return;
    }
    taken(from, to, st, steps);
  } else {
    try {
      putAt(from, to, st.isDirectory());
    } catch (e) {
      if (e.code !== 'EXDEV' || !st.isDirectory()) throw e;
      moveEntries(from, to, steps, st);
      return;
    }
  }
  steps.later(() => {
    if (!from.dir.run) {
      putAt(to, from, st.isDirectory());
      return;
    }
    fs.renameSync(to.path, from.path);
    taken(to, from, st, steps);
  });
}

// Moves folder from, which was st, entry by entry (see move).
function moveEntries(from, to, steps, st) {
  const { check, later } = steps;
  const source = { fd: steps.hold(from.path), run: from.dir.run };
  if (!isFolder(fstat(source.fd), st)) throw replaced(from, st, fstat(source.fd));
  check();
  fs.mkdirSync(to.path, 0o700);
  const target = { fd: steps.hold(to.path), run: to.dir.run };
  const made = fstat(target.fd);
  steps.own(made, false);
  later(() => {
    if (isFolder(lstat(to.path), made)) fs.rmdirSync(to.path);
  });
  // taken back once the entries are back
  later(() => settle(from, st));
  for (const name of fs.readdirSync(at(source.fd))) {
    const entry = lstat(at(source.fd, name));
    if (entry) move(new Place(source, name), new Place(target, name), steps, entry);
  }
  check();
  if (!isFolder(lstat(from.path), st)) throw replaced(from, st, lstat(from.path));
  fs.rmdirSync(from.path);
  later(() => {
    fs.mkdirSync(from.path, 0o700);
    source.fd = steps.hold(from.path);
    steps.own(fstat(source.fd), false);
  });
  later(() => fs.chmodSync(to.path, 0o700));
  check();
  settle(to, st);
}

// Whether a copy of a file of stats st can be the file itself once it comes back: it has no other
// link, and its owner and group are ones the copy can be given.
function copyable(st) {
  const uid = process.geteuid();
  if (!st.isFile() || st.nlink !== 1n) return false;
  if (uid === 0) return true;
  return st.uid === BigInt(uid) && [process.getegid(), ...process.getgroups()].some((gid) => st.gid === BigInt(gid));
}

// O_PATH (Linux): a descriptor that names a file without opening it.
const O_PATH = 0o10000000;

// Copies the file or symbolic link at from, which was st, to to, a new one, and gives it from's
// mode, owner and times; returns the copy's stats, or null, with nothing made, where the copy would
// not be the file as it was (another link to it, an owner the copy cannot take) or it is not a file
// (it is moved aside instead).
function copyAside(from, to, st) {
  if (st.isSymbolicLink()) {
    // read from the link looked at: the name holds it before and after
    let target = null;
    try {
      target = fs.readlinkSync(from.path, { encoding: 'buffer' });
    } catch (e) {
      if (e.code !== 'EINVAL' && e.code !== 'ENOENT') throw e;
    }
    const now = lstat(from.path);
    if (!target || !same(now, st)) throw replaced(from, st, now);
    fs.symlinkSync(target, to.path);
  } else {
    if (!copyable(st)) return null;
    // copied from the file looked at, whatever is put at its name meanwhile
    const fd = fs.openSync(from.path, O_PATH | fs.constants.O_NOFOLLOW);
    try {
      const got = fstat(fd);
      if (!same(got, st)) throw replaced(from, st, got);
      fs.copyFileSync(at(fd), to.path, fs.constants.COPYFILE_EXCL);
    } finally {
      fs.closeSync(fd);
    }
  }
  settle(to, st);
  const copy = lstat(to.path);
  if (st.isSymbolicLink() || (copy.uid === st.uid && copy.gid === st.gid)) return copy;
  fs.unlinkSync(to.path);
  return null;
}

// Links or copies the earlier file at from, which was st, aside to to, checked to be that file, and
// returns the stats of what is aside; null, with nothing made, where it is to be moved aside instead
// (a link that is not the file looked at, as where a file system shows a link as another file, is
// taken away again, and the move checks).
function sideBy(from, to, st, steps) {
  try {
    fs.linkSync(from.path, to.path);
  } catch (e) {
    if (!NO_LINKS.includes(e.code)) throw e;
    steps.check();
    return copyAside(from, to, st);
  }
  if (same(lstat(to.path), st)) return st;
  fs.unlinkSync(to.path);
  return null;
}

// The spelling under which a folder whose entries are listed holds name: name itself, or where
// names fold case (exfat) the entry that is name but for case. A file system may give each spelling
// of a file an inode number of its own (exfat-fuse), so the entry is found by its name alone.
function spelling(listed, name) {
  if (listed.includes(name)) return name;
  const folded = name.toLowerCase();
  return listed.find((entry) => entry.toLowerCase() === folded) ?? name;
}

/**
 * A finished run's outputs from its folder into the output folder: the earlier run's go aside into
 * the run's folder (report.json first), this run's move in (report.json last). An earlier file that
 * a new one replaces is linked aside (copied where no link is taken and the copy is the file as it
 * was, a symbolic link as a link; else moved aside) and the new one renamed over it; frames/ is
 * replaced whole, and an output this run did not make (summary.png without the font) does not stay.
 * Whatever is taken out of the output folder is checked, right after, to be what was looked at, or
 * it goes back and the step fails. When a step fails, every step done is taken back, so the earlier
 * run's outputs are as they were, each under the name it had. Every step goes through the folders'
 * descriptors; before each the run's folder must still be at its name, or the step fails (a link or
 * folder put there is not the run's). The run's folder is removed, but for what is not the run's,
 * unless it holds earlier outputs that could not be put back.
 * @param {import('./held').Run} run
 * @returns {{line: string, notes: string[]}} line: '' when the outputs are in place, else what
 *   happened; notes: what the removal of the run's folder left, to follow it
 */
function place(run) {
  const { out, outFd, work, workFd } = run;
  /** @type {(() => void)[]} */
  const undo = [];
  /** @type {number[]} */
  const opened = [];
  /** @type {import('./removal').Own} */
  const own = { whole: new Set(), made: new Set(), taken: false };
  const check = () => {
    if (isFolder(lstat(at(run.parent, run.name)), run.id)) return;
    throw procGone() ? new Error(PROC_GONE) : new Replaced(`the run's folder ${work} was replaced while the run wrote`);
  };
  /** @type {Steps} */
  const steps = {
    check,
    later: (step) => undo.push(step),
    hold: (file) => {
      const fd = hold(file, withNames(file));
      opened.push(fd);
      return fd;
    },
    own: (st, whole) => (whole ? own.whole : own.made).add(keyOf(st)),
  };
  const outDir = { fd: outFd, run: false };
  const workDir = { fd: workFd, run: true };
  // the earlier files linked or copied aside, by name, as looked at, and whether the new one (fresh)
  // is renamed over it yet
  /** @type {Map<string, {st: import('fs').BigIntStats, spelled: string, fresh: import('fs').BigIntStats, over: boolean}>} */
  const linked = new Map();
  let aside = '';
  try {
    // the run's outputs, as it left them
    for (const name of fs.readdirSync(at(workFd))) {
      const st = lstat(at(workFd, name));
      if (st) own.whole.add(keyOf(st));
    }
    check();
    own.taken = true;
    const asideName = path.basename(fs.mkdtempSync(at(workFd, '.earlier-')));
    aside = path.join(work, asideName);
    const asideDir = { fd: steps.hold(at(workFd, asideName)), run: true };
    own.made.add(keyOf(fstat(asideDir.fd)));
    // the earlier outputs' spellings (as named where the folder cannot be listed)
    let listed = [];
    try {
      listed = fs.readdirSync(at(outFd));
    } catch {
      // taken as named
    }
    for (const name of OUTPUTS) {
      const spelled = spelling(listed, name);
      // the earlier output as looked at: what goes aside is checked to be it
      const st = lstat(at(outFd, spelled));
      if (!st) continue;
      const from = new Place(outDir, spelled);
      const to = new Place(asideDir, spelled);
      check();
      const fresh = lstat(at(workFd, name));
      const kept = !st.isDirectory() && fresh && !fresh.isDirectory() ? sideBy(from, to, st, steps) : null;
      if (kept) {
        steps.own(kept, true);
        const link = { st, spelled, fresh, over: false };
        linked.set(name, link);
        // the earlier file renamed back over the new one, or its link or copy removed
        undo.push(() => {
          if (!link.over) fs.unlinkSync(to.path);
          else if (!same(lstat(at(outFd, name)), fresh)) throw replaced(new Place(outDir, name), fresh, lstat(at(outFd, name)));
          else fs.renameSync(to.path, from.path);
        });
        continue;
      }
      move(from, to, steps, st);
    }
    for (const name of [...OUTPUTS].reverse()) {
      check();
      const fresh = lstat(at(workFd, name));
      if (!fresh) continue;
      const link = linked.get(name);
      if (!link) {
        move(new Place(workDir, name), new Place(outDir, name), steps, fresh);
        continue;
      }
      // over the earlier file linked aside, while its name still holds it
      const there = lstat(at(outFd, link.spelled));
      if (!same(there, link.st)) throw replaced(new Place(outDir, link.spelled), link.st, there);
      fs.renameSync(at(workFd, name), at(outFd, name));
      link.over = true;
    }
  } catch (e) {
    // every step is tried, so that as much as can be is back
    let back = null;
    for (const step of undo.reverse()) {
      try {
        step();
      } catch (failed) {
        back = back || failed;
      }
    }
    const failure = `demo: the outputs were not put in place (${procGone() ? PROC_GONE : withNames(e.message)})`;
    const notBack = back && (procGone() ? PROC_GONE : withNames(back.message));
    for (const fd of opened) release(fd);
    if (back) {
      return { line: `${failure}, nor the earlier run's all put back (${notBack}): those not in ${out} are in ${aside}`, notes: [] };
    }
    // a folder put at the run folder's name is not the demo's to remove; the line says why
    return { line: `${failure}; the earlier run's outputs are as they were`, notes: removeRun(run, own, e instanceof Replaced) };
  }
  for (const fd of opened) release(fd);
  return { line: '', notes: removeRun(run, own) };
}

/**
 * putInPlace of a run's folder given by its path (with out and id), or of a held run: place's line,
 * its notes said on standard error.
 * @param {import('./held').Run | string} run the run, or the path of its folder (with out and id)
 * @param {string} [out] the output folder, with a path
 * @param {import('./held').FolderId} [id] the identity of the folder at that path when it was made
 * @returns {string} '' when the outputs are in place, else the line that says what happened
 */
function putInPlace(run, out, id) {
  let held;
  if (typeof run !== 'string') held = run;
  else {
    try {
      held = holdRun(run, out, id);
    } catch (e) {
      return `demo: the outputs were not put in place (${withNames(e.message)}); the earlier run's outputs are as they were`;
    }
  }
  try {
    const { line, notes } = place(held);
    for (const note of notes) fs.writeSync(2, `${note}\n`);
    return line;
  } finally {
    if (held !== run) releaseRun(held);
  }
}

module.exports = { place, putInPlace };
