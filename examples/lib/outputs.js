'use strict';
// The demo's outputs: the run happens in a child that writes into a fresh folder beside the output
// folder while its lines are relayed; once it has succeeded its outputs are put in place together
// (lib/held.js holds the folders, lib/moves.js puts the outputs in place, lib/removal.js removes the
// run's folder).
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { at, withNames, lstat, makeFolder, outputFolders, removeMade, releaseMade, releaseRun } = require('./held');
const { place, putInPlace } = require('./moves');
const { removeRun } = require('./removal');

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

// Says line, then notes, and ends the demo by the stop's signal; the status it would have is
// returned. A closed output gives 141, as SIGPIPE would (Node ignores SIGPIPE).
function endBy(stop, line, notes = []) {
  warn(line);
  for (const note of notes) warn(note);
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
  /** @type {import('./held').Made[]} */
  const made = [];
  /** @type {import('./held').Run | null} */
  let run = null;
  // the run's folders and those made on the way let go
  const releaseHeld = () => {
    if (run) releaseRun(run);
    run = null;
    releaseMade(made);
  };
  // a run that puts nothing in place and keeps no folder it made: its folder and the empty folders
  // made on the way to the output folder (the output folder too) are removed; the lines that say
  // what stayed are returned
  const takeBack = () => {
    const notes = run ? removeRun(run) : [];
    if (run) releaseRun(run);
    run = null;
    removeMade(made);
    return notes;
  };
  // what a stop's line says of the output folder when nothing was put in place
  const untouched = () => {
    if (!made.some((m) => m.out)) return `the outputs in ${opts.out} are the earlier run's`;
    return lstat(opts.out) ? `no outputs were put in ${opts.out}` : `nothing was written (${opts.out} was not made)`;
  };
  // a set-up that failed: its line, then after a stop that came meanwhile the stop's, then notes
  const failed = async (line, notes = []) => {
    warn(line);
    await twoTurns();
    for (const s of SIGNALS) process.off(s, stop);
    if (stopped) return endBy(stopped, `demo: ${stopWords(stopped)}; ${untouched()}`, notes);
    for (const note of notes) warn(note);
    return 1;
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
    return failed(`demo: cannot start the run: ${e.message}`, takeBack());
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
        resolve(failed(`demo: cannot start the run: ${notStarted.message}`, takeBack()));
        return;
      }
      // the folder is dealt with first: a message to a closed terminal may fail
      let status = code === null ? 1 : code;
      let failure = '';
      // read from the folder the run made, whatever is at its name
      const tail = !stopped && status !== 0 ? logTail(logFile) : '';
      const placing = !stopped && status === 0;
      let summary = false;
      // what the removal of the run's folder left, said after the line that says how the run ended
      /** @type {string[]} */
      let notes = [];
      if (placing) {
        ({ line: failure, notes } = place(run));
        if (failure) status = 1;
        summary = fs.existsSync(at(run.outFd, 'summary.png'));
        releaseHeld();
        // the listeners stay until a stop that came during the moves has reached them
        await twoTurns();
      } else if (stopped) notes = takeBack();
      else {
        notes = removeRun(run);
        releaseHeld();
      }
      for (const s of SIGNALS) process.off(s, stop);
      if (stopped) {
        // after a failed move its line says where the earlier outputs are
        if (failure) warn(failure);
        resolve(endBy(stopped, `demo: ${stopWords(stopped)}${failure ? ''
          : `; ${placing ? `the outputs in ${opts.out} are this run's` : untouched()}`}`, notes));
        return;
      }
      if (failure) warn(failure);
      else if (status !== 0) {
        warn(`demo: ${signal ? `ended by ${signal}` : `exit ${code}`}${tail ? `; the libraries' last lines:\n${tail}` : ''}`);
      }
      for (const note of notes) warn(note);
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
