'use strict';
// The demo's outputs: the run happens in a child that writes into a fresh folder beside the output
// folder while its lines are relayed; once it has succeeded its outputs are put in place together.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

// The child's standard output and error (where the native libraries print their loading and
// progress lines) go to library.log; the demo's own lines come back on descriptors 3 (output) and
// 4 (errors).
const CHILD = process.env.QM_DEMO_CHILD === '1';
const say = (line) => fs.writeSync(CHILD ? 3 : 1, `${line}\n`);
const warn = (line) => fs.writeSync(CHILD ? 4 : 2, `${line}\n`);

// The fresh folder the child writes into ('' outside the child).
const childWork = () => process.env.QM_DEMO_WORK || '';

// What a run leaves in the output folder, report.json first; anything else there (such as the data
// folder of scripts/run.sh) is not the demo's and stays.
const OUTPUTS = ['report.json', 'summary.png', 'attempt.mp4', 'frames', 'sample.jpg', 'card-front.jpg', 'card-bank.jpg',
  'portrait-front.jpg', 'library.log'];

// Makes the folder dir and the folders on its way, as mkdir -p does, adding each folder it makes to
// made (outermost first); what fails says why (where a recursive fs.mkdirSync says ENOENT on a
// read-only file system).
function makeFolder(dir, made = []) {
  try {
    fs.mkdirSync(dir);
    made.push(dir);
    return;
  } catch (e) {
    if (e.code === 'EEXIST' && fs.statSync(dir).isDirectory()) return;
    if (e.code !== 'ENOENT' || path.dirname(dir) === dir) throw e;
  }
  makeFolder(path.dirname(dir), made);
  try {
    fs.mkdirSync(dir);
    made.push(dir);
  } catch (e) {
    if (e.code !== 'EEXIST' || !fs.statSync(dir).isDirectory()) throw e;
  }
}

const NAME_MAX = 255;
const RUN_SUFFIX = '.run-XXXXXX';

// name cut short, at a character, to at most bytes bytes of UTF-8.
function cutName(name, bytes) {
  let cut = '';
  for (const c of name) {
    if (Buffer.byteLength(cut + c) > bytes) break;
    cut += c;
  }
  return cut;
}

// Whether folder dir (a real path) is a mount point: on another device than its parent, or listed
// as one in /proc/self/mountinfo (its fifth field, space, tab, line break and backslash written as
// \ooo), as a bind mount of a folder of the same file system is. Nothing can be renamed into it
// from beside it.
function isMountPoint(dir) {
  const parent = path.dirname(dir);
  if (parent === dir || fs.statSync(parent).dev !== fs.statSync(dir).dev) return true;
  let info;
  try {
    info = fs.readFileSync('/proc/self/mountinfo', 'latin1');
  } catch {
    return false;
  }
  // compared as bytes, as mountinfo holds them
  const bytes = Buffer.from(dir).toString('latin1');
  return info.split('\n').some((line) =>
    (line.split(' ')[4] ?? '').replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8))) === bytes);
}

// A fresh folder for a run's outputs beside the output folder ("OUT.run-XXXXXX", OUT cut short so
// the name fits in 255 bytes), on its file system so they can be renamed into place; inside it when
// it is a mount point or its parent is not writable.
function workFolder(out) {
  if (!isMountPoint(out)) {
    try {
      return fs.mkdtempSync(path.join(path.dirname(out), `${cutName(path.basename(out), NAME_MAX - RUN_SUFFIX.length)}.run-`));
    } catch (e) {
      if (!['EACCES', 'EPERM', 'EROFS'].includes(e.code)) throw e;
    }
  }
  return fs.mkdtempSync(path.join(out, '.run-'));
}

const lstat = (file) => fs.lstatSync(file, { bigint: true, throwIfNoEntry: false });

/** @typedef {{dev: bigint, ino: bigint}} FolderId */

/**
 * The identity of folder dir as made: its device and inode numbers.
 * @param {string} dir
 * @returns {FolderId}
 */
function folderId(dir) {
  const st = lstat(dir);
  if (!st?.isDirectory()) throw new Error(`${dir} was replaced as it was made`);
  return { dev: st.dev, ino: st.ino };
}

// Whether dir is still the folder of identity id: a link put at its name, or another folder, is not.
// Node cannot work from a folder's descriptor, so each step in the run's folder asks this first.
function sameFolder(dir, id) {
  const st = lstat(dir);
  return !!st && st.isDirectory() && st.dev === id.dev && st.ino === id.ino;
}

// Removes the folders in made (outermost first) that are still empty, innermost first.
function removeMade(made) {
  for (const dir of [...made].reverse()) {
    try {
      fs.rmdirSync(dir);
    } catch {
      // made by the demo, but no longer empty: someone else's now
    }
  }
}

/**
 * Makes the output folder (as named) and a fresh folder for the run's outputs. When either fails,
 * the folders made on the way are removed again and the error is thrown.
 * @param {string} named
 * @param {string[]} [made] the folders made on the way to the output folder are added to it
 *   (outermost first)
 * @returns {{out: string, work: string, id: FolderId}} the output folder's real path, the fresh
 *   folder and its identity
 */
function outputFolders(named, made = []) {
  try {
    makeFolder(named, made);
    const out = fs.realpathSync(named);
    const work = workFolder(out);
    return { out, work, id: folderId(work) };
  } catch (e) {
    removeMade(made);
    throw e;
  }
}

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

// Gives file or folder file the mode, owner and times in st (BigInt stats), the times to the
// nanosecond: fs.utimesSync sets both at once (some file systems, such as exfat-fuse, set nothing
// when given one alone) but to the microsecond; touch then sets a time that is still off from its
// nanoseconds.
function settle(file, st) {
  try {
    fs.chownSync(file, Number(st.uid), Number(st.gid));
  } catch {
    // a user other than root keeps what it makes
  }
  fs.chmodSync(file, Number(st.mode & 0o7777n));
  fs.utimesSync(file, utimesTime(st.atimeNs), utimesTime(st.mtimeNs));
  const now = fs.lstatSync(file, { bigint: true });
  for (const [which, want, got] of [['-a', st.atimeNs, now.atimeNs], ['-m', st.mtimeNs, now.mtimeNs]]) {
    if (got === want) continue;
    try {
      execFileSync('touch', [which, '-d', touchTime(want), '--', file], { stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8' });
    } catch (e) {
      // without touch, to the microsecond
      if (e.code === 'ENOENT') return;
      throw new Error(String(e.stderr || '').trim().split('\n').pop() || e.message);
    }
  }
}

/**
 * How putInPlace guards its steps: check() throws unless the run's folder (and the one the earlier
 * outputs go aside into, once made) is still the folder made; later(step) adds step to the undo,
 * where it is checked the same way first.
 * @typedef {{check: () => void, later: (step: () => void) => void}} Steps
 */

/**
 * Moves from to to, adding to the undo how each step is taken back. A folder that cannot be
 * renamed there (EXDEV, as for a folder in an overlay's lower layer) is made anew at to and its
 * entries are moved one by one, as mv does.
 * @param {string} from
 * @param {string} to
 * @param {Steps} steps
 */
function move(from, to, steps) {
  const { check, later } = steps;
  check();
  try {
    fs.renameSync(from, to);
    later(() => fs.renameSync(to, from));
    return;
  } catch (e) {
    if (e.code !== 'EXDEV' || !lstat(from)?.isDirectory()) throw e;
  }
  const st = fs.lstatSync(from, { bigint: true });
  check();
  fs.mkdirSync(to, 0o700);
  later(() => fs.rmdirSync(to));
  // taken back once the entries are back
  later(() => settle(from, st));
  for (const name of fs.readdirSync(from)) move(path.join(from, name), path.join(to, name), steps);
  check();
  fs.rmdirSync(from);
  later(() => fs.mkdirSync(from, 0o700));
  later(() => fs.chmodSync(to, 0o700));
  check();
  settle(to, st);
}

// Link errors of a file system that takes no hard links (exfat) or no more to a file: the earlier
// file is copied aside instead.
const NO_LINKS = ['EPERM', 'EXDEV', 'ENOTSUP', 'EOPNOTSUPP', 'EMLINK'];

// Copies file from to to, a new file, and gives the copy from's mode, owner and times (st).
function copyAside(from, to, st) {
  fs.copyFileSync(from, to, fs.constants.COPYFILE_EXCL);
  settle(to, st);
}

// The spelling under which a folder whose entries are listed holds name: name itself, or where
// names fold case (exfat) the entry that is name but for case. A file system may give each spelling
// of a file an inode number of its own (exfat-fuse), so the entry is found by its name alone.
function spelling(listed, name) {
  if (listed.includes(name)) return name;
  const folded = name.toLowerCase();
  return listed.find((entry) => entry.toLowerCase() === folded) ?? name;
}

// Removes the run's folder dir when it is still the folder made (identity id); says so on failure.
// Anything else at its name (a link put there leads elsewhere) is left alone.
function removeFolder(dir, id) {
  if (!sameFolder(dir, id)) {
    if (lstat(dir)) warn(`demo: ${dir} was not removed (it is no longer the folder the run made)`);
    return;
  }
  try {
    fs.rmSync(dir, { recursive: true, force: true });
  } catch (e) {
    warn(`demo: ${dir} was not removed (${e.message})`);
  }
}

// A folder of the run found replaced: a link or another folder at its name.
class Replaced extends Error {}

/**
 * A finished run's outputs from work into the output folder: the earlier run's go aside into work
 * (report.json first), this run's move in (report.json last). An earlier file that a new one
 * replaces is linked aside (copied where the file system takes no links) and the new one renamed
 * over it, so its name is never missing; frames/ is replaced whole, and an output this run did not
 * make (summary.png without the font) does not stay. When a step fails, every step done is taken
 * back, so the earlier run's outputs are as they were, each under the name it had. Before each step
 * work (and the folder made in it) must still be the folder made, or the step fails: nothing is
 * moved from or into a folder put at its name.
 * work is removed, unless it holds earlier outputs that could not be put back.
 * @param {string} work
 * @param {string} out
 * @param {FolderId} [id] work's identity when it was made
 * @returns {string} '' when the outputs are in place, else the line that says what happened
 */
function putInPlace(work, out, id = folderId(work)) {
  /** @type {(() => void)[]} */
  const undo = [];
  // the folders made, each with what its replacement is called
  const held = [{ dir: work, id, what: `the run's folder ${work} was replaced while the run wrote` }];
  const intact = () => held.every((f) => sameFolder(f.dir, f.id));
  const check = () => {
    const replaced = held.find((f) => !sameFolder(f.dir, f.id));
    if (replaced) throw new Replaced(replaced.what);
  };
  /** @type {Steps} */
  const steps = { check, later: (step) => undo.push(() => { check(); step(); }) };
  // the earlier files linked or copied aside, by name, and whether the new one is renamed over it yet
  /** @type {Map<string, {over: boolean}>} */
  const linked = new Map();
  let aside = '';
  try {
    check();
    aside = fs.mkdtempSync(path.join(work, '.earlier-'));
    held.push({ dir: aside, id: folderId(aside), what: `the folder ${aside} was replaced while the outputs moved` });
    // the earlier outputs' spellings (as named where the folder cannot be listed)
    let listed = [];
    try {
      listed = fs.readdirSync(out);
    } catch {
      // taken as named
    }
    for (const name of OUTPUTS) {
      const st = lstat(path.join(out, name));
      if (!st) continue;
      const from = path.join(out, spelling(listed, name));
      const to = path.join(aside, path.basename(from));
      check();
      const fresh = lstat(path.join(work, name));
      if (!st.isDirectory() && fresh && !fresh.isDirectory()) {
        try {
          fs.linkSync(from, to);
        } catch (e) {
          if (!NO_LINKS.includes(e.code)) throw e;
          check();
          copyAside(from, to, st);
        }
        const link = { over: false };
        linked.set(name, link);
        undo.push(() => {
          if (link.over) {
            // the earlier file renamed back over the new one
            check();
            fs.renameSync(to, from);
          } else if (intact()) {
            // its link or copy removed (where the run's folder was replaced, it went with it)
            fs.unlinkSync(to);
          }
        });
        continue;
      }
      move(from, to, steps);
    }
    for (const name of [...OUTPUTS].reverse()) {
      check();
      if (!lstat(path.join(work, name))) continue;
      const link = linked.get(name);
      if (!link) {
        move(path.join(work, name), path.join(out, name), steps);
        continue;
      }
      fs.renameSync(path.join(work, name), path.join(out, name));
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
    const failure = `demo: the outputs were not put in place (${e.message})`;
    if (back) {
      return `${failure}, nor the earlier run's all put back (${back.message}): those not in ${out} ` +
        `${back instanceof Replaced ? 'went with the run\'s folder' : `are in ${aside}`}`;
    }
    // a folder put at the run folder's name is not the demo's to remove; the line says why
    if (sameFolder(work, id)) removeFolder(work, id);
    return `${failure}; the earlier run's outputs are as they were`;
  }
  removeFolder(work, id);
  return '';
}

// The last lines of a failed run's library.log (which goes with the run's folder).
function logTail(file, count = 20) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter((line) => line.length > 0).slice(-count).join('\n');
  } catch {
    return '';
  }
}

// The bytes of environment variable name as the process got them (null when unset or unknown).
function environBytes(name) {
  let environ;
  try {
    environ = fs.readFileSync('/proc/self/environ');
  } catch {
    return null;
  }
  const key = Buffer.from(`${name}=`);
  for (let at = 0; at < environ.length;) {
    const nul = environ.indexOf(0, at);
    const end = nul < 0 ? environ.length : nul;
    if (environ.subarray(at, at + key.length).equals(key)) return environ.subarray(at + key.length, end);
    at = end + 1;
  }
  return null;
}

// The build folder as the child names it: buildDir, or, when the bytes of QM_BUILD_DIR are not
// UTF-8 (a Node string holds U+FFFD in their place, which names no file), a link to them in work.
function childBuildDir(work, buildDir) {
  const bytes = environBytes('QM_BUILD_DIR');
  if (!bytes || Buffer.from(bytes.toString('utf8')).equals(bytes)) return buildDir;
  const target = bytes[0] === 0x2f ? bytes : Buffer.concat([Buffer.from(`${process.cwd()}/`), bytes]);
  const link = path.join(work, '.build');
  fs.symlinkSync(target, link);
  return link;
}

const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// Two turns of the event loop: the second comes after a poll, in which a signal that came while the
// loop was busy reaches its listeners.
const twoTurns = () => new Promise((resolve) => { setImmediate(() => setImmediate(resolve)); });

// Says line and ends the demo by signal; the status it would have is returned.
function endBy(signal, line) {
  warn(line);
  process.kill(process.pid, signal);
  return 128 + os.constants.signals[signal];
}

/**
 * Runs script in a child that writes into a fresh folder beside the output folder, and relays its
 * lines. When the child succeeds its outputs are put in place together; when it fails or a signal
 * stops the demo before that (from before the folders are made on), the child is ended, the folder
 * is removed and the earlier run's outputs stay as they were. A set-up that fails or is stopped
 * (or a stopped run) also removes the output folder and those on its way where it made them. A
 * signal while the outputs go into place lets the move finish (or be taken back) first. The exit
 * status is the child's; after a signal the demo ends by that signal.
 * @param {string} script the demo, run again as the child with args
 * @param {string[]} args
 * @param {{out: string, buildDir: string}} opts the output folder (as named) and the build folder
 * @returns {Promise<number>}
 */
function relay(script, args, opts) {
  let stopped = '';
  /** @type {import('child_process').ChildProcess | null} */
  let child = null;
  // Listened for before anything is made: a signal during the set-up reaches the listener once it
  // is over, and ends the child it started. Once the child has ended, kill does nothing.
  const stop = (signal) => {
    stopped = signal;
    if (child) child.kill(signal);
  };
  for (const signal of SIGNALS) process.on(signal, stop);
  /** @type {string[]} */
  const made = [];
  let work = '';
  /** @type {FolderId} */
  let id = null;
  // a run that puts nothing in place and keeps no folder it made: its folder and the empty folders
  // made on the way to the output folder (the output folder too) are removed
  const takeBack = () => {
    if (work) removeFolder(work, id);
    removeMade(made);
  };
  // what a stop's line says of the output folder when nothing was put in place
  const untouched = () => {
    if (!made.includes(opts.out)) return `the outputs in ${opts.out} are the earlier run's`;
    return lstat(opts.out) ? `no outputs were put in ${opts.out}` : `nothing was written (${opts.out} was not made)`;
  };
  // a set-up that failed: its line, then after a stop that came meanwhile the stop's
  const failed = async (line) => {
    warn(line);
    await twoTurns();
    for (const s of SIGNALS) process.off(s, stop);
    return stopped ? endBy(stopped, `demo: stopped by ${stopped}; ${untouched()}`) : 1;
  };
  let out;
  try {
    ({ out, work, id } = outputFolders(opts.out, made));
  } catch (e) {
    return failed(`demo: cannot make ${opts.out}: ${e.message}`);
  }
  const logFile = path.join(work, 'library.log');
  try {
    const env = { ...process.env, QM_DEMO_CHILD: '1', QM_DEMO_WORK: work, QM_BUILD_DIR: childBuildDir(work, opts.buildDir) };
    const log = fs.openSync(logFile, 'w');
    try {
      child = spawn(process.execPath, [script, ...args], { env, stdio: ['ignore', log, log, 'pipe', 'pipe'] });
    } finally {
      fs.closeSync(log);
    }
  } catch (e) {
    takeBack();
    return failed(`demo: cannot start the run: ${e.message}`);
  }
  // A child that could not be started (EAGAIN at the process limit, EMFILE...) says so by an
  // 'error' event instead, then closes; without its pipes where no descriptor was left for them.
  /** @type {Error | null} */
  let notStarted = null;
  let started = false;
  child.on('spawn', () => { started = true; });
  child.on('error', (e) => {
    if (!started) notStarted = notStarted || e;
  });
  child.stdio?.[3]?.pipe(process.stdout);
  child.stdio?.[4]?.pipe(process.stderr);
  return new Promise((resolve) => {
    child.on('close', async (code, signal) => {
      if (notStarted) {
        takeBack();
        resolve(failed(`demo: cannot start the run: ${notStarted.message}`));
        return;
      }
      // the folder is dealt with first: a message to a closed terminal may fail
      let status = code === null ? 1 : code;
      let failure = '';
      // library.log is read only from the folder the run made
      const tail = !stopped && status !== 0 && sameFolder(work, id) ? logTail(logFile) : '';
      const placing = !stopped && status === 0;
      if (placing) {
        failure = putInPlace(work, out, id);
        if (failure) status = 1;
        // the listeners stay until a stop that came during the moves has reached them
        await twoTurns();
      } else if (stopped) takeBack();
      else removeFolder(work, id);
      for (const s of SIGNALS) process.off(s, stop);
      if (stopped) {
        // after a failed move its line says where the earlier outputs are
        if (failure) warn(failure);
        resolve(endBy(stopped, `demo: stopped by ${stopped}${failure ? ''
          : `; ${placing ? `the outputs in ${opts.out} are this run's` : untouched()}`}`));
        return;
      }
      if (failure) warn(failure);
      else if (status !== 0) {
        warn(`demo: ${signal ? `ended by ${signal}` : `exit ${code}`}${tail ? `; the libraries' last lines:\n${tail}` : ''}`);
      }
      if (status === 0) {
        say(`report: ${path.join(opts.out, 'report.json')}`);
        if (fs.existsSync(path.join(out, 'summary.png'))) say(`summary: ${path.join(opts.out, 'summary.png')}`);
        say(`recording: ${path.join(opts.out, 'attempt.mp4')}`);
        say(`annotated frames: ${path.join(opts.out, 'frames')}/`);
        say(`best liveness sample: ${path.join(opts.out, 'sample.jpg')}`);
        say(`cards and portrait: ${path.join(opts.out, 'card-front.jpg')}, card-bank.jpg, portrait-front.jpg`);
        say(`library messages: ${path.join(opts.out, 'library.log')}`);
      }
      resolve(status);
    });
  });
}

module.exports = { CHILD, say, warn, childWork, makeFolder, outputFolders, putInPlace, relay };
