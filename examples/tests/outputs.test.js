'use strict';
// The demo's outputs put in place without a build (lib/moves.js through lib/outputs.js): never a mix
// of two runs (a failure puts the earlier ones back, with their times to the nanosecond where they
// were copied aside and their spelling where names fold case; a kill leaves each file under its
// name, also on a real exfat file system; an earlier symbolic link comes back a link; nothing is
// written, moved or removed in a folder a link or another folder put at the run folder's name leads
// to, whenever it is put there; a stop during the move, or a reader of the demo's output that
// leaves, ends the run), and a build folder named by bytes that are not UTF-8. The set-up is in
// setup.test.js, what is taken out of the output folder in takeout.test.js.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { isDeepStrictEqual } = require('util');
const outputs = require('../lib/outputs');
const {
  snapshot, OUTPUT_FILES, earlierRun, realName, nobody, finishedRun, movesSetUp, withFs, caseFolder, fsError, tree, atStep,
  relayFaults, RELAY_FAULTS,
} = require('./support');

// fn() run with fs.renameSync, fs.linkSync and fs.copyFileSync, the steps that put outputs in
// place, replaced by (from, to) => step(real, from, to) (real takes the call's other arguments).
function withSteps(step, fn) {
  const each = (real, from, to, ...rest) => step((a, b) => real(a, b, ...rest), from, to);
  return withFs('renameSync', each, () => withFs('linkSync', each, () => withFs('copyFileSync', each, fn)));
}

// The mode, owner and modification time (ms) of a file or folder.
const state = (file) => {
  const st = fs.lstatSync(file);
  return [st.mode, st.uid, st.gid, Math.floor(st.mtimeMs)];
};

test('outputs put in place: a link, copy or rename failing at any step leaves the earlier run\'s outputs as they were', async (t) => {
  // each case: where the outputs are and whether they take hard links there (exfat takes none); the
  // earlier frames/ may be renamed, or (as in an overlay's lower layer) not; the steps of a whole
  // put in place: 7 earlier files linked aside (where no link is taken each link fails and the file
  // is copied aside), summary.png (not made anew) and frames/ renamed aside, 8 outputs renamed in
  const cases = [
    { place: 'tmp', links: true, name: 'renamed whole', exdev: false, steps: 9 + 8 },
    // frames/ tried, then its 12 files moved one by one
    { place: 'tmp', links: true, name: 'frames/ that cannot be renamed away (EXDEV)', exdev: true, steps: 9 + 12 + 8 },
    { place: 'tmp', links: false, name: 'renamed whole', exdev: false, steps: 7 + 9 + 8 },
    { place: 'exfat', links: false, name: 'renamed whole', exdev: false, steps: 7 + 9 + 8 },
    { place: 'exfat', links: false, name: 'frames/ that cannot be renamed away (EXDEV)', exdev: true, steps: 7 + 9 + 12 + 8 },
  ];
  const owner = nobody();
  for (const c of cases) {
    const name = `${c.place}, ${c.links ? 'links' : 'no links'}, ${c.name}`;
    await t.test(name, (t) => {
      const root = caseFolder(t, c.place);
      if (!root) return;
      // the Nth step fails, for every N until one beyond the last
      for (let n = 1; ; n++) {
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        const earlier = earlierRun(out);
        // the earlier outputs' own mode, owner (where the user may give them away) and times
        const named = ['frames', 'report.json', ...OUTPUT_FILES];
        for (const file of named.map((f) => path.join(out, f))) {
          fs.chmodSync(file, file.endsWith('frames') ? 0o750 : 0o640);
          try {
            if (owner) fs.chownSync(file, owner.uid, owner.gid);
          } catch {
            // kept by the user
          }
          fs.utimesSync(file, 1e9, 1e9);
        }
        const states = named.map((f) => state(path.join(out, f)));
        const work = fs.mkdtempSync(`${out}.run-`);
        const fresh = finishedRun(work);
        const lower = c.exdev ? fs.statSync(path.join(out, 'frames')).ino : -1;
        let calls = 0;
        const line = withFs('linkSync', (link, from, to) => {
          if (!c.links && c.place === 'tmp') throw fsError('EPERM', from, to);
          return link(from, to);
        }, () => withSteps((real, from, to) => {
          if (++calls === n) throw fsError('EIO', from, to);
          if (fs.lstatSync(from).ino === lower) throw fsError('EXDEV', from, to);
          return real(from, to);
        }, () => outputs.putInPlace(work, out)));
        const where = `${name}, step ${n}`;
        assert.deepStrictEqual(fs.readdirSync(dir), ['out'], where);
        if (calls < n) {
          // every step passed: this run's outputs and the folder that is not the demo's
          assert.strictEqual(line, '', where);
          assert.deepStrictEqual(snapshot(out), { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] });
          assert.strictEqual(calls, c.steps, where);
          break;
        }
        assert.match(line, /^demo: the outputs were not put in place \(EIO: injected, [^\n]*\); the earlier run's outputs are as they were$/, where);
        assert.deepStrictEqual(snapshot(out), earlier, where);
        assert.deepStrictEqual(named.map((f) => state(path.join(out, f))), states, where);
      }
    });
  }
});

// The access and modification times of a file or folder in nanoseconds.
const times = (file) => {
  const st = fs.lstatSync(file, { bigint: true });
  return [st.atimeNs, st.mtimeNs];
};

test('outputs put in place where links are refused: the earlier outputs copied aside come back with their times to the nanosecond', async (t) => {
  // each case: where the outputs are (in the temporary folder links are refused by injection; a
  // real exfat file system takes none and holds times less finely: what it holds is compared), and
  // whether frames/ cannot be renamed away (then made anew as its files move, and again on the way
  // back)
  /** @type {[string, boolean][]} */
  const cases = [['tmp', false], ['tmp', true], ['exfat', false], ['exfat', true]];
  for (const [place, exdev] of cases) {
    const name = `${place}${exdev ? ', frames/ that cannot be renamed away (EXDEV)' : ''}`;
    await t.test(name, (t) => {
      const root = caseFolder(t, place);
      if (!root) return;
      const dir = fs.mkdtempSync(path.join(root, 'case-'));
      const out = path.join(dir, 'out');
      const earlier = earlierRun(out);
      // times with a nanosecond part, the access time apart from the modification time (both set
      // at once first: exfat-fuse sets nothing when given one alone)
      const named = ['frames', 'report.json', ...OUTPUT_FILES];
      named.forEach((f, i) => {
        const file = path.join(out, f);
        const [atime, mtime] = [1000000000 + 2 * i, 1000000001 + 2 * i];
        fs.utimesSync(file, atime, mtime);
        execFileSync('touch', ['-a', '-d', `@${atime}.987654321`, '--', file]);
        execFileSync('touch', ['-m', '-d', `@${mtime}.123456789`, '--', file]);
      });
      const before = named.map((f) => times(path.join(out, f)));
      const work = fs.mkdtempSync(`${out}.run-`);
      finishedRun(work);
      // the earlier frames/ (its inode number may serve a file made once it is gone)
      const frames = path.join(out, 'frames');
      const lower = exdev ? fs.statSync(frames).ino : -1;
      // the last step fails: report.json renamed in, once every other earlier file has been
      // copied aside and replaced
      const line = withFs('linkSync', (link, from, to) => {
        if (place === 'tmp') throw fsError('EPERM', from, to);
        return link(from, to);
      }, () => withFs('renameSync', (rename, from, to) => {
        if (realName(to) === path.join(out, 'report.json')) throw fsError('EIO', from, to);
        if (realName(from) === frames && fs.lstatSync(from).ino === lower) throw fsError('EXDEV', from, to);
        return rename(from, to);
      }, () => outputs.putInPlace(work, out)));
      // read before anything reads the files; report.json stayed, read by its copy (which may have
      // set its access time)
      const after = named.map((f) => times(path.join(out, f)));
      assert.match(line, /^demo: the outputs were not put in place \(EIO: injected, [^\n]*\); the earlier run's outputs are as they were$/);
      assert.deepStrictEqual(after.map(([atime, mtime], k) => [named[k] === 'report.json' ? before[k][0] : atime, mtime]), before);
      assert.deepStrictEqual(snapshot(out), earlier);
      assert.deepStrictEqual(fs.readdirSync(dir), ['out']);
    });
  }
});

test('outputs put in place: when putting the earlier run\'s back fails too, the line says where they are', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // every link and rename from the Nth on fails: the 3rd (the earlier attempt.mp4 aside), the 13th
  // (the fourth new output in)
  for (const n of [3, 13]) {
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const work = fs.mkdtempSync(`${out}.run-`);
    finishedRun(work);
    let calls = 0;
    const line = withSteps((real, from, to) => {
      if (++calls >= n) throw fsError('EIO', from, to);
      return real(from, to);
    }, () => outputs.putInPlace(work, out));
    const said = line.match(/^demo: the outputs were not put in place \(EIO: [^\n]*\), nor the earlier run's all put back \(EIO: [^\n]*\): those not in (.*) are in (.*)$/);
    assert.ok(said, `step ${n}: ${line}`);
    assert.strictEqual(said[1], out);
    assert.strictEqual(path.dirname(said[2]), work);
    // every earlier file is in one of the two, as it was
    const inOut = snapshot(out);
    const aside = snapshot(said[2]);
    for (const [file, hash] of Object.entries(earlier)) {
      assert.ok(inOut[file] === hash || aside[file] === hash, `step ${n}: ${file}`);
    }
  }
});
// The calls on names that the output handling may make.
const NAME_CALLS = ['renameSync', 'linkSync', 'copyFileSync', 'symlinkSync', 'unlinkSync', 'rmdirSync', 'rmSync', 'mkdirSync',
  'mkdtempSync', 'openSync', 'readdirSync', 'lstatSync', 'statSync', 'existsSync', 'readlinkSync', 'chmodSync', 'chownSync',
  'lchownSync', 'utimesSync', 'lutimesSync'];

test('outputs put in place: a link or another folder put at the run folder\'s name on entry to any call of the move, its undo or the removal changes nothing outside it', async (t) => {
  const real = Object.fromEntries(NAME_CALLS.map((name) => [name, fs[name]]));
  // each case: what is put at the run folder's name (a link to another folder, or that folder
  // itself; it holds files named as the outputs), whether links are refused (the earlier files are
  // then copied aside and given their times), and whether the last step (report.json renamed in)
  // fails, so that every step is taken back
  /** @type {['link' | 'folder', boolean, boolean][]} */
  const cases = [['link', true, false], ['folder', true, false], ['link', true, true], ['folder', true, true],
    ['link', false, true], ['folder', false, true]];
  for (const [kind, links, fails] of cases) {
    const name = `${kind}${links ? '' : ', links refused'}${fails ? ', the last step failing' : ''}`;
    await t.test(name, (t) => {
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
      t.after(() => fs.rmSync(root, { recursive: true, force: true }));
      // swapped on entry to the Nth call, for every N until one beyond the last
      for (let n = 1; ; n++) {
        const where = `${name}, call ${n}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        const earlier = earlierRun(out);
        // times in whole seconds, which a copy aside takes without touch
        for (const file of ['report.json', ...OUTPUT_FILES]) fs.utimesSync(path.join(out, file), 1e9, 1e9);
        const work = fs.mkdtempSync(`${out}.run-`);
        const fresh = finishedRun(work);
        const st = fs.lstatSync(work, { bigint: true });
        const other = fs.mkdtempSync(path.join(root, 'other-'));
        finishedRun(other);
        fs.chmodSync(path.join(other, 'report.json'), 0o600);
        const theirs = tree(other);
        const away = path.join(dir, 'away');
        let calls = 0;
        // whether the run's folder was held (open here) when it was swapped
        let held = null;
        const swap = () => {
          held = real.readdirSync('/proc/self/fd').some((fd) => {
            try {
              return real.readlinkSync(`/proc/self/fd/${fd}`) === work;
            } catch {
              return false;
            }
          });
          real.renameSync(work, away);
          if (kind === 'link') real.symlinkSync(other, work);
          else real.renameSync(other, work);
        };
        /** @type {string[]} */
        const said = [];
        // the test's own calls in a hooked call go straight through
        let inside = false;
        const hooked = (call) => (...args) => {
          if (inside) return real[call](...args);
          inside = true;
          let failing = false;
          try {
            if (++calls === n) swap();
            failing = call === 'renameSync' && fails && realName(args[1]) === path.join(out, 'report.json');
          } finally {
            inside = false;
          }
          if (failing) throw fsError('EIO', args[0], args[1]);
          if (call === 'linkSync' && !links) throw fsError('EPERM', args[0], args[1]);
          return real[call](...args);
        };
        const line = withFs('writeSync', (write, fd, text, ...rest) => (fd === 2 ? said.push(String(text)) : write(fd, text, ...rest)),
          () => {
            Object.assign(fs, Object.fromEntries(NAME_CALLS.map((call) => [call, hooked(call)])));
            try {
              return outputs.putInPlace(work, out, { dev: st.dev, ino: st.ino });
            } finally {
              Object.assign(fs, real);
            }
          });
        if (calls < n) {
          assert.ok(!fails || line !== '', where);
          break;
        }
        // the other folder as it was, wherever it is
        assert.deepStrictEqual(tree(kind === 'link' ? other : work), theirs, where);
        assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['away', 'out', path.basename(work)].sort(), where);
        if (kind === 'link') assert.strictEqual(fs.readlinkSync(work), other, where);
        // the outputs all new, or all as they were as the line says
        if (line === '') {
          assert.ok(!fails, where);
          assert.deepStrictEqual(snapshot(out), { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] }, where);
          assert.match(said.join(''), new RegExp(`^(demo: ${work.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} was not removed \\([^\\n]*\\)\\n)?$`), where);
        } else {
          assert.match(line, /^demo: the outputs were not put in place \([^\n]*\); the earlier run's outputs are as they were$/, where);
          assert.deepStrictEqual(snapshot(out), earlier, where);
        }
        // the run's folder, once held, is emptied wherever it went
        if (held) assert.deepStrictEqual(fs.readdirSync(away), [], where);
      }
    });
  }
});

test('outputs put in place where links are refused: an earlier output that is a symbolic link comes back a link to the same place', async (t) => {
  // each case: whether the move fails at its last step (report.json renamed in), and so is taken back
  for (const fails of [true, false]) {
    await t.test(fails ? 'a failed move' : 'a whole move', (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const out = path.join(dir, 'out');
      const earlier = earlierRun(out);
      // the earlier outputs' links: to a file beside (by a relative path), to one by its whole path,
      // and to nothing; the run makes each anew
      const elsewhere = path.join(dir, 'elsewhere.png');
      fs.writeFileSync(elsewhere, 'the file a link leads to');
      fs.chmodSync(elsewhere, 0o640);
      const links = { 'summary.png': '../elsewhere.png', 'sample.jpg': elsewhere, 'card-bank.jpg': 'gone.jpg' };
      for (const [name, target] of Object.entries(links)) {
        fs.rmSync(path.join(out, name));
        fs.symlinkSync(target, path.join(out, name));
        fs.lutimesSync(path.join(out, name), 1e9, 1e9);
      }
      const before = Object.keys(links).map((name) => state(path.join(out, name)));
      const work = fs.mkdtempSync(`${out}.run-`);
      finishedRun(work);
      fs.writeFileSync(path.join(work, 'summary.png'), 'new summary.png');
      const fresh = snapshot(work);
      const line = withFs('linkSync', (link, from, to) => {
        throw fsError('EPERM', from, to);
      }, () => withFs('renameSync', (rename, from, to) => {
        if (fails && realName(to) === path.join(out, 'report.json')) throw fsError('EIO', from, to);
        return rename(from, to);
      }, () => outputs.putInPlace(work, out)));
      assert.strictEqual(fs.readFileSync(elsewhere, 'utf8'), 'the file a link leads to');
      assert.strictEqual(fs.statSync(elsewhere).mode & 0o777, 0o640);
      assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['elsewhere.png', 'out']);
      if (!fails) {
        assert.strictEqual(line, '');
        assert.deepStrictEqual(snapshot(out), { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] });
        return;
      }
      assert.match(line, /^demo: the outputs were not put in place \(EIO: injected, [^\n]*\); the earlier run's outputs are as they were$/);
      for (const [name, target] of Object.entries(links)) {
        assert.ok(fs.lstatSync(path.join(out, name)).isSymbolicLink(), `${name} is no longer a link`);
        assert.strictEqual(fs.readlinkSync(path.join(out, name)), target, name);
      }
      assert.deepStrictEqual(Object.keys(links).map((name) => state(path.join(out, name))), before);
      // the other earlier outputs as they were
      assert.deepStrictEqual(fs.readdirSync(out).sort(), ['frames', 'other', 'report.json', ...OUTPUT_FILES].sort());
      for (const file of Object.keys(earlier).filter((f) => !Object.keys(links).includes(f))) {
        assert.strictEqual(crypto.createHash('sha1').update(fs.readFileSync(path.join(out, file))).digest('hex'), earlier[file], file);
      }
    });
  }
});
test('outputs put in place only from the folder the run made: a link put at its name is refused and left alone', (t) => {
  const { root, freshDir, fresh, kept } = movesSetUp(t);
  // each case: when the run's folder is renamed away and a link to another folder (holding files
  // named as the outputs) put at its name: by the run as it starts, before it writes (-1), or as it
  // ends (0), or after the first or the last (17th) step that puts the outputs in place; then whose
  // outputs are in the folder
  /** @type {[number, string][]} */
  const cases = [[-1, 'the earlier run'], [0, 'the earlier run'], [1, 'the earlier run'], [17, 'this run']];
  for (const [at, whose] of cases) {
    const where = `swapped after step ${at}`;
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const other = fs.mkdtempSync(path.join(root, 'other-'));
    finishedRun(other);
    // their own bytes, which no output of the run has
    for (const file of Object.keys(snapshot(other))) fs.appendFileSync(path.join(other, file), ', theirs');
    const theirs = snapshot(other);
    const listed = fs.readdirSync(other).sort();
    const run = relayFaults(['swap', String(at), freshDir, out, other, path.join(root, `away-${at}`)]);
    // the other folder as it was, and the link left at the run folder's name
    assert.deepStrictEqual(snapshot(other), theirs, where);
    assert.deepStrictEqual(fs.readdirSync(other).sort(), listed, where);
    const left = fs.readdirSync(dir).filter((f) => f !== 'out');
    assert.strictEqual(left.length, 1, where);
    const work = path.join(dir, left[0]);
    assert.strictEqual(fs.readlinkSync(work), other, where);
    if (whose === 'the earlier run') {
      assert.strictEqual(run.status, 1, `${where}: ${run.stderr}`);
      assert.strictEqual(run.stderr, `demo: the outputs were not put in place (the run's folder ${work} was replaced while the run wrote); ` +
        'the earlier run\'s outputs are as they were\n', where);
      assert.strictEqual(run.stdout, '', where);
      assert.deepStrictEqual(snapshot(out), earlier, where);
    } else {
      assert.strictEqual(run.status, 0, `${where}: ${run.stderr}`);
      assert.strictEqual(run.stderr, `demo: ${work} was not removed (it is no longer the folder the run made)\n`, where);
      assert.deepStrictEqual(snapshot(out), { ...fresh, [kept]: earlier[kept] }, where);
    }
  }
});

test('a build folder whose path is not UTF-8 reaches the run as that folder, whatever is put at the run folder\'s name', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // root/caf\xe9: the build folder, which a Node string cannot name
  const build = Buffer.concat([Buffer.from(`${root}/caf`), Buffer.from([0xe9])]);
  fs.mkdirSync(build);
  fs.writeFileSync(Buffer.concat([build, Buffer.from('/marker')]), 'the build');
  // another folder, with a build folder of its own where the run's folder might have had a link
  const other = path.join(root, 'other');
  fs.mkdirSync(path.join(other, '.build'), { recursive: true });
  fs.writeFileSync(path.join(other, '.build', 'marker'), 'another build');
  fs.writeFileSync(path.join(other, 'marker'), 'another build');
  const theirs = tree(other);
  const dir = fs.mkdtempSync(path.join(root, 'case-'));
  const out = path.join(dir, 'out');
  const earlier = earlierRun(out);
  const run = spawnSync('sh', ['-c', 'QM_BUILD_DIR="$(printf \'%scaf\\351\' "$ROOT_DIR/")" exec "$0" "$@"', process.execPath, RELAY_FAULTS,
    'build', out, other, path.join(root, 'away')], { encoding: 'utf8', env: { ...process.env, ROOT_DIR: root }, timeout: 60000, killSignal: 'SIGKILL' });
  assert.ifError(run.error);
  assert.strictEqual(run.stdout, 'the build\n', run.stderr);
  assert.strictEqual(run.status, 1, run.stderr);
  assert.doesNotMatch(run.stderr, /^\s+at /m);
  assert.deepStrictEqual(snapshot(out), earlier);
  // the other folder, now at the run folder's name, as it was
  const left = fs.readdirSync(dir).filter((f) => f !== 'out');
  assert.strictEqual(left.length, 1);
  assert.deepStrictEqual(tree(path.join(dir, left[0])), theirs);
});

// The demo's relay of a run that says a line, then waits for file go (see relay-faults.js), its
// standard output a pipe that is closed once the first line has come, as head -n 1 does.
function readerLeaves(args, go) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [RELAY_FAULTS, ...args, go], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    // a demo that hangs is killed and fails the test
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('\n') && !child.stdout.destroyed) {
        child.stdout.destroy();
        fs.writeFileSync(go, '');
      }
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

test('a reader of the demo\'s output that leaves while the run writes stops it as a signal does; once the run has ended it changes nothing', async (t) => {
  const { root, freshDir, fresh, kept } = movesSetUp(t);
  // each case: whether the run goes on writing lines (until stopped) or ends once the reader has
  // left; then the demo's status, its line and whose outputs are in the folder
  /** @type {['stop' | 'finish', number, (out: string) => string, string][]} */
  const cases = [
    ['stop', 141, (out) => `demo: stopped as its output was closed; the outputs in ${out} are the earlier run's\n`, 'the earlier run'],
    ['finish', 0, () => '', 'this run'],
  ];
  for (const [end, status, says, whose] of cases) {
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const run = await readerLeaves(['talk', end, freshDir, out], `${dir}.go`);
    assert.strictEqual(run.stdout, 'a first line\n', end);
    assert.strictEqual(run.stderr, says(out), end);
    assert.deepStrictEqual([run.status, run.signal], [status, null], end);
    assert.deepStrictEqual(fs.readdirSync(dir), ['out'], end);
    assert.deepStrictEqual(snapshot(out), whose === 'this run' ? { ...fresh, [kept]: earlier[kept] } : earlier, end);
  }
});

test('outputs put in place: a stop during the move lets it finish or be taken back, then the demo ends by the stop', (t) => {
  const { root, freshDir, fresh, kept } = movesSetUp(t);
  // each case: the signal, the step after which it comes (0: the run stops the demo before the
  // move; 17 is the last), the step that fails (0: none) and whose outputs are then in the folder
  /** @type {[string, number, number, string][]} */
  const cases = [
    ['SIGINT', 0, 0, 'the earlier run'],
    ['SIGTERM', 1, 0, 'this run'],
    ['SIGHUP', 10, 0, 'this run'],
    ['SIGTERM', 17, 0, 'this run'],
    ['SIGINT', 5, 6, 'the earlier run'],
  ];
  for (const [signal, at, failAt, whose] of cases) {
    const where = `${signal} after step ${at}${failAt ? `, step ${failAt} failing` : ''}`;
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const run = atStep(['relay', signal, String(at), String(failAt), freshDir, out]);
    assert.strictEqual(run.signal, signal, `${where}: ${run.status} ${run.stderr}`);
    assert.strictEqual(run.stdout, '', where);
    assert.deepStrictEqual(snapshot(out), whose === 'this run' ? { ...fresh, [kept]: earlier[kept] } : earlier, where);
    assert.deepStrictEqual(fs.readdirSync(dir), ['out'], where);
    if (failAt) {
      assert.match(run.stderr, new RegExp('^demo: the outputs were not put in place \\(EIO: injected, [^\\n]*\\); ' +
        `the earlier run's outputs are as they were\ndemo: stopped by ${signal}\n$`), where);
    } else assert.strictEqual(run.stderr, `demo: stopped by ${signal}; the outputs in ${out} are ${whose}'s\n`, where);
  }
});
test('outputs put in place: a kill at any step leaves every file output under its name, earlier or new', async (t) => {
  const frames = (files) => Object.fromEntries(Object.entries(files).filter(([f]) => f.startsWith(`frames${path.sep}`)));
  // each case: where the outputs are and the last step (on exfat each earlier file's link fails,
  // then it is copied aside)
  /** @type {[string, number][]} */
  const cases = [['tmp', 17], ['exfat', 7 + 17]];
  for (const [place, last] of cases) {
    await t.test(place, (t) => {
      const root = caseFolder(t, place);
      if (!root) return;
      // killed right after the Nth step, for every N until one beyond the last
      for (let n = 1; ; n++) {
        const where = `${place}, step ${n}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        const earlier = earlierRun(out);
        const work = fs.mkdtempSync(`${out}.run-`);
        const fresh = finishedRun(work);
        const run = atStep(['put', 'SIGKILL', String(n), '0', work, out]);
        if (run.signal !== 'SIGKILL') {
          assert.strictEqual(run.status, 0, `${where}: ${run.stderr}`);
          assert.strictEqual(run.stdout, '');
          assert.strictEqual(n - 1, last, place);
          break;
        }
        // summary.png, which the new run did not make, may be gone
        const now = snapshot(out);
        for (const name of ['report.json', ...OUTPUT_FILES]) {
          assert.ok([earlier[name], fresh[name]].includes(now[name]), `${where}: ${name} ${now[name] ? 'neither earlier nor new' : 'missing'}`);
        }
        // frames/ whole, earlier or new, or moved aside and not yet replaced
        if (fs.existsSync(path.join(out, 'frames'))) {
          assert.ok([frames(earlier), frames(fresh)].some((f) => isDeepStrictEqual(f, frames(now))), where);
        } else {
          const aside = fs.readdirSync(work).filter((f) => f.startsWith('.earlier-'));
          assert.strictEqual(aside.length, 1, where);
          assert.deepStrictEqual(frames(snapshot(path.join(work, aside[0]))), frames(earlier), where);
        }
      }
    });
  }
});

test('outputs put in place where names fold case: the earlier outputs put back keep their spelling', async (t) => {
  // a name as the folder holds it, whatever its case
  const fold = (file) => {
    let names = [];
    try {
      names = fs.readdirSync(path.dirname(file));
    } catch {
      return file;
    }
    const base = path.basename(file);
    return names.includes(base) ? file : path.join(path.dirname(file), names.find((f) => f.toLowerCase() === base.toLowerCase()) || base);
  };
  // the earlier outputs' spellings
  const SPELLED = { 'report.json': 'REPORT.JSON', 'summary.png': 'Summary.png', frames: 'FRAMES', 'attempt.mp4': 'Attempt.MP4' };
  // each case: where, and whether the file system takes hard links: in the temporary folder the
  // folding is played by lstat, link and rename, which look a name up whatever its case; a real
  // exfat file system folds case itself (each spelling there has an inode number of its own)
  /** @type {[string, boolean][]} */
  const cases = [['tmp', false], ['tmp', true], ['exfat', false]];
  for (const [place, links] of cases) {
    await t.test(`${place}, ${links ? 'links' : 'no links'}`, (t) => {
      const root = caseFolder(t, place);
      if (!root) return;
      const real = place === 'exfat';
      // the Nth rename fails, for every N until one beyond the last
      for (let n = 1; ; n++) {
        const where = `${place}, ${links ? 'links' : 'no links'}, rename ${n}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        earlierRun(out);
        for (const [name, spelled] of Object.entries(SPELLED)) fs.renameSync(path.join(out, name), path.join(out, spelled));
        const earlier = snapshot(out);
        const work = fs.mkdtempSync(`${out}.run-`);
        const fresh = finishedRun(work);
        let calls = 0;
        const renames = () => withFs('renameSync', (rename, from, to) => {
          if (++calls === n) throw fsError('EIO', from, to);
          return real ? rename(from, to) : rename(fold(from), fold(to));
        }, () => outputs.putInPlace(work, out));
        const line = real ? renames() : withFs('lstatSync', (lstat, file, ...rest) => lstat(fold(file), ...rest),
          () => withFs('linkSync', (link, from, to) => {
            if (!links) throw fsError('EPERM', from, to);
            return link(fold(from), fold(to));
          }, renames));
        if (calls < n) {
          assert.strictEqual(line, '', where);
          const now = Object.fromEntries(Object.entries(snapshot(out)).map(([f, hash]) => [f.toLowerCase(), hash]));
          assert.deepStrictEqual(now, { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] }, where);
          break;
        }
        assert.match(line, /the earlier run's outputs are as they were$/, where);
        assert.deepStrictEqual(snapshot(out), earlier, where);
      }
    });
  }
});
