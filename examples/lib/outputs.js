'use strict';
// The demo's outputs: the run happens in a child that writes into a fresh folder beside the output
// folder while its lines are relayed; once it has succeeded its outputs are put in place together.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

// The child's standard output and error (where the native libraries print their loading and
// progress lines) go to library.log; the demo's own lines come back on descriptors 3 (output) and
// 4 (errors). A line to a reader that has left (EPIPE) is dropped.
const CHILD = process.env.QM_DEMO_CHILD === '1';
function put(fd, line) {
  try {
    fs.writeSync(fd, `${line}\n`);
  } catch (e) {
    if (e.code !== 'EPIPE') throw e;
  }
}
const say = (line) => put(CHILD ? 3 : 1, line);
const warn = (line) => put(CHILD ? 4 : 2, line);

// The child's working folder is the run's fresh folder, held by the demo: the child names what it
// writes relative to it ('.'; '' outside the child). QM_DEMO_WORK is that folder's path as the
// demo made it, for messages only.
const childWork = () => (CHILD && process.env.QM_DEMO_WORK ? '.' : '');

// A file the child names relative to its working folder, as its messages name it.
const shown = (file) => (path.isAbsolute(file) || !process.env.QM_DEMO_WORK ? file : path.join(process.env.QM_DEMO_WORK, file));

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

// Every step in the run's folder and the output folder goes through a descriptor held on it: on
// Linux a path call on /proc/self/fd/N/NAME acts on entry NAME of the folder descriptor N holds,
// whatever stands at that folder's name meanwhile (a link or another folder put there).
const DIR_FLAGS = fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW;

// Entry name (no '/') of the folder held by descriptor fd; without name, the folder itself.
const at = (fd, name) => (name === undefined ? `/proc/self/fd/${fd}` : `/proc/self/fd/${fd}/${name}`);

// The folders held, by descriptor, with their paths as messages name them.
/** @type {Map<number, string>} */
const heldNames = new Map();

// Opens folder file (a link at its last name is refused), named shownAs in messages.
function hold(file, shownAs) {
  const fd = fs.openSync(file, DIR_FLAGS);
  heldNames.set(fd, shownAs);
  return fd;
}

function release(fd) {
  heldNames.delete(fd);
  fs.closeSync(fd);
}

// text with the path of each held folder's descriptor in it replaced by the folder's path.
const withNames = (text) => String(text).replace(/\/proc\/self\/fd\/(\d+)/g, (whole, fd) => heldNames.get(Number(fd)) ?? whole);

const lstat = (file) => fs.lstatSync(file, { bigint: true, throwIfNoEntry: false });

/** @typedef {{dev: bigint, ino: bigint}} FolderId */

// Whether st (BigInt stats, or undefined) is the folder of identity id.
const isFolder = (st, id) => !!st && st.isDirectory() && st.dev === id.dev && st.ino === id.ino;

// File systems whose files all show the mount's owner and mode (vfat, exfat, ntfs, ntfs3, and FUSE
// ones such as exfat-fuse): a folder made there cannot be told from another by them.
const NO_OWNERS = new Set([0x4d44, 0x2011bab0, 0x5346544e, 0x7366746e, 0x65735546]);

// Opens folder name, just made with mkdtemp in the folder held by parent, and checks that it is
// the one made: the folder its name held right after it was made, empty, and, where the file
// system keeps owners, the user's and open to no one else (mkdtemp's 0700), so that no one else can
// have made it or can change it.
function holdMade(parent, name, shownAs) {
  const replaced = () => new Error(`${shownAs} was replaced as it was made`);
  const made = lstat(at(parent, name));
  let fd;
  try {
    fd = hold(at(parent, name), shownAs);
  } catch (e) {
    throw ['ELOOP', 'ENOTDIR', 'ENOENT'].includes(e.code) ? replaced() : e;
  }
  try {
    const st = fs.fstatSync(fd, { bigint: true });
    const owned = NO_OWNERS.has(fs.statfsSync(at(fd)).type) ||
      (st.uid === BigInt(process.geteuid()) && (st.mode & 0o077n) === 0n);
    if (!isFolder(made, st) || !owned || fs.readdirSync(at(fd)).length > 0) throw replaced();
    return { fd, id: { dev: st.dev, ino: st.ino } };
  } catch (e) {
    release(fd);
    throw e;
  }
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
 * A run's folders, held: the output folder (its real path), the run's fresh folder (its path, its
 * name in the folder held by parent, and its identity as made).
 * @typedef {{out: string, outFd: number, work: string, workFd: number, parent: number, name: string, id: FolderId}} Run
 */

// Closes a run's descriptors.
function releaseRun(run) {
  for (const fd of new Set([run.workFd, run.parent, run.outFd])) release(fd);
}

/**
 * Makes the output folder (as named) and a fresh folder for the run's outputs beside it
 * ("OUT.run-XXXXXX", OUT cut short so the name fits in 255 bytes), on its file system so they can
 * be renamed into place; inside it when it is a mount point or its parent is not writable. Both
 * are held from then on. When anything fails, the folders made on the way are removed again and the
 * error is thrown.
 * @param {string} named
 * @param {string[]} [made] the folders made on the way to the output folder are added to it
 *   (outermost first)
 * @returns {Run}
 */
function outputFolders(named, made = []) {
  /** @type {number[]} */
  const fds = [];
  try {
    makeFolder(named, made);
    const out = fs.realpathSync(named);
    const outFd = hold(out, out);
    fds.push(outFd);
    if (!fs.existsSync(at(outFd))) throw new Error('the demo works through /proc/self/fd, which is not there');
    let parent = outFd;
    let name = '';
    if (!isMountPoint(out)) {
      let up = -1;
      try {
        up = hold(path.dirname(out), path.dirname(out));
        name = path.basename(fs.mkdtempSync(at(up, `${cutName(path.basename(out), NAME_MAX - RUN_SUFFIX.length)}.run-`)));
        parent = up;
        fds.push(up);
      } catch (e) {
        if (up >= 0) release(up);
        if (!['EACCES', 'EPERM', 'EROFS'].includes(e.code)) throw e;
      }
    }
    if (!name) name = path.basename(fs.mkdtempSync(at(outFd, '.run-')));
    const work = path.join(heldNames.get(parent), name);
    const { fd: workFd, id } = holdMade(parent, name, work);
    return { out, outFd, work, workFd, parent, name, id };
  } catch (e) {
    e.message = withNames(e.message);
    for (const fd of fds) release(fd);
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

// An entry of a held folder; dir.fd changes when the folder is made anew on the way back.
class Place {
  /**
   * @param {{fd: number}} dir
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
 * later(step) adds step to the undo; hold(file) opens a folder, closed once the outputs are placed.
 * @typedef {{check: () => void, later: (step: () => void) => void, hold: (file: string) => number}} Steps
 */

/**
 * Moves from to to, adding to the undo how each step is taken back. A folder that cannot be
 * renamed there (EXDEV, as for a folder in an overlay's lower layer) is made anew at to and its
 * entries are moved one by one, as mv does, each folder held on the way.
 * @param {Place} from
 * @param {Place} to
 * @param {Steps} steps
 */
function move(from, to, steps) {
  const { check, later } = steps;
  check();
  try {
    fs.renameSync(from.path, to.path);
    later(() => fs.renameSync(to.path, from.path));
    return;
  } catch (e) {
    if (e.code !== 'EXDEV' || !lstat(from.path)?.isDirectory()) throw e;
  }
  const st = fs.lstatSync(from.path, { bigint: true });
  const source = { fd: steps.hold(from.path) };
  if (!isFolder(fs.fstatSync(source.fd, { bigint: true }), st)) throw new Error(`${withNames(from.path)} was replaced as it moved`);
  check();
  fs.mkdirSync(to.path, 0o700);
  later(() => fs.rmdirSync(to.path));
  const target = { fd: steps.hold(to.path) };
  // taken back once the entries are back
  later(() => settle(from, st));
  for (const name of fs.readdirSync(at(source.fd))) move(new Place(source, name), new Place(target, name), steps);
  check();
  fs.rmdirSync(from.path);
  later(() => {
    fs.mkdirSync(from.path, 0o700);
    source.fd = steps.hold(from.path);
  });
  later(() => fs.chmodSync(to.path, 0o700));
  check();
  settle(to, st);
}

// Link errors of a file system that takes no hard links (exfat) or no more to a file, or of a link
// refused (protected_hardlinks): the earlier file is copied aside instead.
const NO_LINKS = ['EPERM', 'EXDEV', 'ENOTSUP', 'EOPNOTSUPP', 'EMLINK'];

// Copies the file or symbolic link at from (stats st) to to, a new one, and gives it from's mode,
// owner and times; false, with nothing made, for anything else (it is moved aside instead).
function copyAside(from, to, st) {
  if (st.isFile()) fs.copyFileSync(from.path, to.path, fs.constants.COPYFILE_EXCL);
  else if (st.isSymbolicLink()) fs.symlinkSync(fs.readlinkSync(from.path, { encoding: 'buffer' }), to.path);
  else return false;
  settle(to, st);
  return true;
}

// The spelling under which a folder whose entries are listed holds name: name itself, or where
// names fold case (exfat) the entry that is name but for case. A file system may give each spelling
// of a file an inode number of its own (exfat-fuse), so the entry is found by its name alone.
function spelling(listed, name) {
  if (listed.includes(name)) return name;
  const folded = name.toLowerCase();
  return listed.find((entry) => entry.toLowerCase() === folded) ?? name;
}

// Removes every entry of the folder held by fd: each is unlinked there, a folder opened from it (a
// link is never followed), emptied the same way and removed.
function empty(fd) {
  for (const name of fs.readdirSync(at(fd))) {
    try {
      fs.unlinkSync(at(fd, name));
      continue;
    } catch (e) {
      if (e.code !== 'EISDIR' && e.code !== 'EPERM') throw e;
    }
    const sub = hold(at(fd, name), withNames(at(fd, name)));
    try {
      empty(sub);
    } finally {
      release(sub);
    }
    fs.rmdirSync(at(fd, name));
  }
}

// Removes the run's folder: its entries through its descriptor, then the folder itself at its name
// while that name still holds it (anything else there is left alone: said unless quiet).
function removeRun(run, quiet = false) {
  try {
    empty(run.workFd);
    const there = lstat(at(run.parent, run.name));
    if (isFolder(there, run.id)) fs.rmdirSync(at(run.parent, run.name));
    else if (there && !quiet) warn(`demo: ${run.work} was not removed (it is no longer the folder the run made)`);
  } catch (e) {
    warn(`demo: ${run.work} was not removed (${withNames(e.message)})`);
  }
}

// A folder of the run found replaced: a link or another folder at its name.
class Replaced extends Error {}

// The run of folder work, whose identity is id, and output folder out, held (putInPlace by path).
function holdRun(work, out, id) {
  /** @type {number[]} */
  const fds = [];
  try {
    const parent = hold(path.dirname(work), path.dirname(work));
    fds.push(parent);
    const name = path.basename(work);
    const workFd = hold(at(parent, name), work);
    fds.push(workFd);
    const st = fs.fstatSync(workFd, { bigint: true });
    if (id && !isFolder(st, id)) throw new Replaced(`the run's folder ${work} was replaced while the run wrote`);
    const outFd = hold(out, out);
    return { out, outFd, work, workFd, parent, name, id: { dev: st.dev, ino: st.ino } };
  } catch (e) {
    e.message = withNames(e.message);
    for (const fd of fds) release(fd);
    throw e;
  }
}

/**
 * A finished run's outputs from its folder into the output folder: the earlier run's go aside into
 * the run's folder (report.json first), this run's move in (report.json last). An earlier file that
 * a new one replaces is linked aside (copied where the file system takes no links, a symbolic link
 * as a link) and the new one renamed over it, so its name is never missing; frames/ is replaced
 * whole, and an output this run did not make (summary.png without the font) does not stay. When a
 * step fails, every step done is taken back, so the earlier run's outputs are as they were, each
 * under the name it had. Every step goes through the folders' descriptors; before each the run's
 * folder must still be at its name, or the step fails (a link or folder put there is not the run's).
 * The run's folder is removed, unless it holds earlier outputs that could not be put back.
 * @param {Run | string} run the run, or the path of its folder (with out and id)
 * @param {string} [out] the output folder, with a path
 * @param {FolderId} [id] the identity of the folder at that path when it was made
 * @returns {string} '' when the outputs are in place, else the line that says what happened
 */
function putInPlace(run, out, id) {
  if (typeof run !== 'string') return place(run);
  let held;
  try {
    held = holdRun(run, out, id);
  } catch (e) {
    return `demo: the outputs were not put in place (${withNames(e.message)}); the earlier run's outputs are as they were`;
  }
  try {
    return place(held);
  } finally {
    releaseRun(held);
  }
}

/** @param {Run} run */
function place(run) {
  const { out, outFd, work, workFd } = run;
  /** @type {(() => void)[]} */
  const undo = [];
  /** @type {number[]} */
  const opened = [];
  const check = () => {
    if (!isFolder(lstat(at(run.parent, run.name)), run.id)) throw new Replaced(`the run's folder ${work} was replaced while the run wrote`);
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
  };
  const outDir = { fd: outFd };
  const workDir = { fd: workFd };
  // the earlier files linked or copied aside, by name, and whether the new one is renamed over it yet
  /** @type {Map<string, {over: boolean}>} */
  const linked = new Map();
  let aside = '';
  try {
    check();
    const asideName = path.basename(fs.mkdtempSync(at(workFd, '.earlier-')));
    aside = path.join(work, asideName);
    const asideDir = { fd: steps.hold(at(workFd, asideName)) };
    // the earlier outputs' spellings (as named where the folder cannot be listed)
    let listed = [];
    try {
      listed = fs.readdirSync(at(outFd));
    } catch {
      // taken as named
    }
    for (const name of OUTPUTS) {
      const st = lstat(at(outFd, name));
      if (!st) continue;
      const spelled = spelling(listed, name);
      const from = new Place(outDir, spelled);
      const to = new Place(asideDir, spelled);
      check();
      const fresh = lstat(at(workFd, name));
      if (!st.isDirectory() && fresh && !fresh.isDirectory()) {
        let kept = true;
        try {
          fs.linkSync(from.path, to.path);
        } catch (e) {
          if (!NO_LINKS.includes(e.code)) throw e;
          check();
          kept = copyAside(from, to, st);
        }
        if (kept) {
          const link = { over: false };
          linked.set(name, link);
          // the earlier file renamed back over the new one, or its link or copy removed
          undo.push(() => (link.over ? fs.renameSync(to.path, from.path) : fs.unlinkSync(to.path)));
          continue;
        }
      }
      move(from, to, steps);
    }
    for (const name of [...OUTPUTS].reverse()) {
      check();
      if (!lstat(at(workFd, name))) continue;
      const link = linked.get(name);
      if (!link) {
        move(new Place(workDir, name), new Place(outDir, name), steps);
        continue;
      }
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
    const failure = `demo: the outputs were not put in place (${withNames(e.message)})`;
    const notBack = back && withNames(back.message);
    for (const fd of opened) release(fd);
    if (back) return `${failure}, nor the earlier run's all put back (${notBack}): those not in ${out} are in ${aside}`;
    // a folder put at the run folder's name is not the demo's to remove; the line says why
    removeRun(run, e instanceof Replaced);
    return `${failure}; the earlier run's outputs are as they were`;
  }
  for (const fd of opened) release(fd);
  removeRun(run);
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

// The child's descriptor for the build folder, when it gets one.
const BUILD_FD = 5;

// The build folder as the child names it: buildDir, or, when the bytes of QM_BUILD_DIR are not
// UTF-8 (a Node string holds U+FFFD in their place, which names no file), the folder opened by those
// bytes and handed to the child as its descriptor 5 (fd here, -1 when none).
function childBuild(buildDir) {
  const bytes = environBytes('QM_BUILD_DIR');
  if (!bytes || Buffer.from(bytes.toString('utf8')).equals(bytes)) return { dir: buildDir, fd: -1 };
  try {
    return { dir: `/proc/self/fd/${BUILD_FD}`, fd: fs.openSync(bytes, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY) };
  } catch {
    // the child says which module it cannot load
    return { dir: buildDir, fd: -1 };
  }
}

const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// The stop of a reader that left: the demo's output or error stream closed (EPIPE).
const CLOSED = 'closed';

// A stop as its line says it.
const stopWords = (stop) => (stop === CLOSED ? 'stopped as its output was closed' : `stopped by ${stop}`);

// Two turns of the event loop: the second comes after a poll, in which a signal that came while the
// loop was busy reaches its listeners.
const twoTurns = () => new Promise((resolve) => { setImmediate(() => setImmediate(resolve)); });

// Says line and ends the demo by the stop's signal; the status it would have is returned. A closed
// output gives 141, as SIGPIPE would (Node ignores SIGPIPE).
function endBy(stop, line) {
  warn(line);
  if (stop === CLOSED) return 128 + os.constants.signals.SIGPIPE;
  process.kill(process.pid, stop);
  return 128 + os.constants.signals[stop];
}

/**
 * Runs script in a child that writes into a fresh folder beside the output folder, and relays its
 * lines. The child works from that folder, which the demo holds: it gets it as its working folder
 * (and a build folder named by bytes that are not UTF-8 as a descriptor). When the child succeeds
 * its outputs are put in place together; when it fails or a signal stops the demo before that (from
 * before the folders are made on), or the reader of its output leaves meanwhile, the child is ended,
 * the folder is removed and the earlier run's outputs stay as they were. A set-up that fails or is
 * stopped (or a stopped run) also removes the output folder and those on its way where it made them.
 * A signal while the outputs go into place lets the move finish (or be taken back) first; a reader
 * that leaves once the child has ended changes nothing. The exit status is the child's; after a
 * signal the demo ends by that signal, after a closed output with 141.
 * @param {string} script the demo, run again as the child with args (every path in them whole)
 * @param {string[]} args
 * @param {{out: string, buildDir: string}} opts the output folder (as named) and the build folder
 * @returns {Promise<number>}
 */
function relay(script, args, opts) {
  let stopped = '';
  // whether the child has ended: a reader that leaves after that stops nothing
  let ended = false;
  /** @type {import('child_process').ChildProcess | null} */
  let child = null;
  // Listened for before anything is made: a signal during the set-up reaches the listener once it
  // is over, and ends the child it started. Once the child has ended, kill does nothing.
  const stop = (signal) => {
    stopped = signal;
    if (child) child.kill(signal);
  };
  for (const signal of SIGNALS) process.on(signal, stop);
  // A write to a reader that has left fails (EPIPE) on the stream, never thrown: the run stops as
  // for SIGTERM, and the child's lines go nowhere.
  const closed = () => {
    if (ended || stopped) return;
    stopped = CLOSED;
    if (child) {
      child.kill('SIGTERM');
      for (const lines of [child.stdio?.[3], child.stdio?.[4]]) /** @type {import('stream').Readable} */ (lines)?.resume();
    }
  };
  process.stdout.on('error', closed);
  process.stderr.on('error', closed);
  /** @type {string[]} */
  const made = [];
  /** @type {Run | null} */
  let run = null;
  const releaseHeld = () => {
    if (run) releaseRun(run);
    run = null;
  };
  // a run that puts nothing in place and keeps no folder it made: its folder and the empty folders
  // made on the way to the output folder (the output folder too) are removed
  const takeBack = () => {
    if (run) removeRun(run);
    releaseHeld();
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
    return stopped ? endBy(stopped, `demo: ${stopWords(stopped)}; ${untouched()}`) : 1;
  };
  try {
    run = outputFolders(opts.out, made);
  } catch (e) {
    return failed(`demo: cannot make ${opts.out}: ${withNames(e.message)}`);
  }
  const logFile = at(run.workFd, 'library.log');
  try {
    const build = childBuild(opts.buildDir);
    try {
      const env = { ...process.env, QM_DEMO_CHILD: '1', QM_DEMO_WORK: run.work, QM_BUILD_DIR: build.dir };
      const log = fs.openSync(logFile, 'wx');
      try {
        // the child's working folder is resolved in it before its program starts, while the
        // descriptor is still open there
        child = spawn(process.execPath, [script, ...args], { env, cwd: at(run.workFd),
          stdio: ['ignore', log, log, 'pipe', 'pipe', ...(build.fd >= 0 ? [build.fd] : [])] });
      } finally {
        fs.closeSync(log);
      }
    } finally {
      if (build.fd >= 0) fs.closeSync(build.fd);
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
      ended = true;
      if (notStarted) {
        takeBack();
        resolve(failed(`demo: cannot start the run: ${notStarted.message}`));
        return;
      }
      // the folder is dealt with first: a message to a closed terminal may fail
      let status = code === null ? 1 : code;
      let failure = '';
      // read from the folder the run made, whatever is at its name
      const tail = !stopped && status !== 0 ? logTail(logFile) : '';
      const placing = !stopped && status === 0;
      let summary = false;
      if (placing) {
        failure = putInPlace(run);
        if (failure) status = 1;
        summary = fs.existsSync(at(run.outFd, 'summary.png'));
        releaseHeld();
        // the listeners stay until a stop that came during the moves has reached them
        await twoTurns();
      } else if (stopped) takeBack();
      else {
        removeRun(run);
        releaseHeld();
      }
      for (const s of SIGNALS) process.off(s, stop);
      if (stopped) {
        // after a failed move its line says where the earlier outputs are
        if (failure) warn(failure);
        resolve(endBy(stopped, `demo: ${stopWords(stopped)}${failure ? ''
          : `; ${placing ? `the outputs in ${opts.out} are this run's` : untouched()}`}`));
        return;
      }
      if (failure) warn(failure);
      else if (status !== 0) {
        warn(`demo: ${signal ? `ended by ${signal}` : `exit ${code}`}${tail ? `; the libraries' last lines:\n${tail}` : ''}`);
      }
      if (status === 0) {
        say(`report: ${path.join(opts.out, 'report.json')}`);
        if (summary) say(`summary: ${path.join(opts.out, 'summary.png')}`);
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

module.exports = { CHILD, say, warn, childWork, shown, makeFolder, outputFolders, putInPlace, relay };
