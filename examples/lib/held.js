'use strict';
// The demo's folders held by descriptors: the output folder and the folders made on its way, each
// reached through the one it was made in, and the run's fresh folder, checked to be the one made.
const fs = require('fs');
const path = require('path');

// Every step in the run's folder and the output folder goes through a descriptor held on it: on
// Linux a path call on /proc/self/fd/N/NAME acts on entry NAME of the folder descriptor N holds,
// whatever stands at that folder's name meanwhile (a link or another folder put there).
const DIR_FLAGS = fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW;

// Entry name (no '/') of the folder held by descriptor fd; without name, the folder itself.
const at = (fd, name) => (name === undefined ? `/proc/self/fd/${fd}` : `/proc/self/fd/${fd}/${name}`);

// What a step says once /proc is no longer mounted (its paths lead nowhere).
const PROC_GONE = '/proc/self/fd is no longer there';
const procGone = () => !fs.existsSync('/proc/self/fd');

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
const fstat = (fd) => fs.fstatSync(fd, { bigint: true });

/** @typedef {{dev: bigint, ino: bigint}} FolderId */

// Whether st (BigInt stats, or undefined) is the folder of identity id.
const isFolder = (st, id) => !!st && st.isDirectory() && st.dev === id.dev && st.ino === id.ino;

const S_IFMT = 0o170000n;

// Whether a and b (BigInt stats, or undefined) are one file: its device, inode and type.
const same = (a, b) => !!a && !!b && a.dev === b.dev && a.ino === b.ino && (a.mode & S_IFMT) === (b.mode & S_IFMT);

// A file's identity as a key.
const keyOf = (st) => `${st.dev}:${st.ino}:${st.mode & S_IFMT}`;

// A folder of the run found replaced: a link or another folder at its name.
class Replaced extends Error {}

/**
 * Makes the folder dir and the folders on its way, as mkdir -p does, adding each folder it makes to
 * made (outermost first); what fails says why (where a recursive fs.mkdirSync says ENOENT on a
 * read-only file system). For the data folder, by path.
 * @param {string} dir
 * @param {string[]} [made]
 */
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

/**
 * A folder the demo made on the way to the output folder (the output folder too, out): its name in
 * the folder held by parent, and its identity right after it was made.
 * @typedef {{parent: number, name: string, id: FolderId, out: boolean}} Made
 */

// Opens the folder dir (a path as named, resolved as such), making it and the folders on its way
// that are missing, as mkdir -p does: each in the folder above it, held, and added to made
// (outermost first), whose entries keep the descriptors of the folders they were made in.
function holdFolder(dir, made, out = true) {
  const up = path.dirname(dir);
  if (up === dir) return hold(dir, dir);
  let parent;
  try {
    parent = hold(fs.realpathSync(up), up);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
    parent = holdFolder(up, made, false);
  }
  const name = path.basename(dir);
  const count = made.length;
  try {
    try {
      fs.mkdirSync(at(parent, name));
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      // there already, or made meanwhile by someone else; a link there is followed, as a path is
      try {
        return hold(at(parent, name), dir);
      } catch (link) {
        if (link.code !== 'ELOOP') throw link;
        return hold(fs.realpathSync(at(parent, name)), dir);
      }
    }
    const replaced = () => new Error(`${dir} was replaced as it was made`);
    const id = lstat(at(parent, name));
    if (!id) throw replaced();
    made.push({ parent, name, id: { dev: id.dev, ino: id.ino }, out });
    const fd = hold(at(parent, name), dir);
    if (!isFolder(fstat(fd), id)) {
      release(fd);
      // which of the two was made is not known: neither is removed
      made.pop();
      throw replaced();
    }
    return fd;
  } catch (e) {
    e.message = withNames(e.message);
    throw e;
  } finally {
    // the folder above is kept only to remove what was made in it
    if (made.length === count) release(parent);
  }
}

// Removes the folders in made that are still empty, innermost first, each in the folder it was made
// in and only while its name there holds the folder made; then lets their folders go.
function removeMade(made) {
  for (const { parent, name, id } of [...made].reverse()) {
    if (parent < 0) continue;
    try {
      if (isFolder(lstat(at(parent, name)), id)) fs.rmdirSync(at(parent, name));
    } catch {
      // made by the demo, but no longer empty: someone else's now
    }
  }
  releaseMade(made);
}

// Closes the descriptors kept with the folders in made.
function releaseMade(made) {
  for (const entry of made) {
    if (entry.parent >= 0) release(entry.parent);
    entry.parent = -1;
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

// File systems that may show every file with the mount's one owner and mode (vfat, exfat, ntfs,
// ntfs3, and FUSE ones such as exfat-fuse and ntfs-3g; FUSE ones such as bindfs and sshfs keep
// owners and modes, under the same type).
const NO_OWNERS = new Set([0x4d44, 0x2011bab0, 0x5346544e, 0x7366746e, 0x65735546]);

// Whether st, a folder made by mkdtemp in the folder held by parent, shows as this user's own: the
// user's and open to no one else (mkdtemp's 0700), so that no one else can have made it or can
// change it; or, on a file system that may show one owner and mode for all, exactly the owner, group
// and mode of the folder it was made in (the mount's one presentation).
function ownMade(st, parent) {
  if (st.uid === BigInt(process.geteuid()) && (st.mode & 0o077n) === 0n) return true;
  const above = fstat(parent);
  return NO_OWNERS.has(fs.statfsSync(at(parent)).type) && st.uid === above.uid && st.gid === above.gid &&
    (st.mode & 0o7777n) === (above.mode & 0o7777n);
}

// Removes the folder name that mkdtemp has just made in the folder held by parent, and that could
// not be held: only where its name still holds the folder looked at right after it was made (made),
// and that folder shows as the user's own; rmdir takes it only while it is empty.
function dropMade(parent, name, made) {
  try {
    if (made?.isDirectory() && ownMade(made, parent) && isFolder(lstat(at(parent, name)), made)) fs.rmdirSync(at(parent, name));
  } catch {
    // left as it is
  }
}

// Opens folder name, just made with mkdtemp in the folder held by parent, and checks that it is
// the one made: the folder its name held right after it was made, empty, and shown as the user's
// own (ownMade). A folder that cannot be held is removed again where it is the one made.
function holdMade(parent, name, shownAs) {
  const replaced = () => new Error(`${shownAs} was replaced as it was made`);
  const made = lstat(at(parent, name));
  let fd;
  try {
    fd = hold(at(parent, name), shownAs);
  } catch (e) {
    dropMade(parent, name, made);
    throw ['ELOOP', 'ENOTDIR', 'ENOENT'].includes(e.code) ? replaced() : e;
  }
  try {
    const st = fstat(fd);
    if (!isFolder(made, st) || !ownMade(st, parent) || fs.readdirSync(at(fd)).length > 0) throw replaced();
    return { fd, id: { dev: st.dev, ino: st.ino } };
  } catch (e) {
    release(fd);
    dropMade(parent, name, made);
    throw e;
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
 * @param {Made[]} [made] the folders made on the way to the output folder are added to it
 *   (outermost first), with the descriptors of the folders they were made in (releaseMade)
 * @returns {Run}
 */
function outputFolders(named, made = []) {
  /** @type {number[]} */
  const fds = [];
  try {
    if (procGone()) throw new Error('the demo works through /proc/self/fd, which is not there');
    const outFd = holdFolder(named, made);
    fds.push(outFd);
    const out = fs.realpathSync(at(outFd));
    heldNames.set(outFd, out);
    let parent = outFd;
    let name = '';
    if (!isMountPoint(out)) {
      let up = -1;
      try {
        up = hold(at(outFd, '..'), path.dirname(out));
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
    const st = fstat(workFd);
    if (id && !isFolder(st, id)) throw new Replaced(`the run's folder ${work} was replaced while the run wrote`);
    const outFd = hold(out, out);
    return { out, outFd, work, workFd, parent, name, id: { dev: st.dev, ino: st.ino } };
  } catch (e) {
    e.message = withNames(e.message);
    for (const fd of fds) release(fd);
    throw e;
  }
}

module.exports = {
  at, PROC_GONE, procGone, hold, release, withNames, lstat, fstat, isFolder, same, keyOf, Replaced, makeFolder,
  removeMade, releaseMade, outputFolders, releaseRun, holdRun,
};
