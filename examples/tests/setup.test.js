'use strict';
// The demo's set-up without a build (lib/held.js through lib/outputs.js, and the demo where it fails
// before any data is made): an output folder or the run's fresh folder that cannot be made, the
// fresh folder beside a last name of up to 255 bytes or inside a mount point, a run that cannot
// start, a stop during the set-up; a fresh folder swapped for another user's on a FUSE file system
// that keeps owners (bindfs), the folders made on the way removed only where they still stand, and
// nothing left beside the output folder where descriptors run short.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const outputs = require('../lib/outputs');
const {
  DEMO, snapshot, earlierRun, mountFolder, realName, nobody, unreachable, finishedRun, movesSetUp, withFs, atStep, relayFaults,
  tree, putTheirs,
} = require('./support');

test('an output folder that cannot be made: one line naming it and the reason, exit 1, nothing made', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  const mounted = [];
  t.after(() => {
    for (const m of mounted) spawnSync('umount', ['-l', m]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  fs.chmodSync(dir, 0o755);
  fs.writeFileSync(path.join(dir, 'file'), 'a file');
  fs.mkdirSync(path.join(dir, 'locked'), 0o555);
  fs.chmodSync(path.join(dir, 'locked'), 0o555);
  const root = process.getuid && process.getuid() === 0;
  const user = root ? nobody() : {};
  const readOnly = path.join(dir, 'ro');
  fs.mkdirSync(readOnly);
  if (root && spawnSync('mount', ['-t', 'tmpfs', '-o', 'ro', 'none', readOnly]).status === 0) mounted.push(readOnly);
  const cases = [
    { name: 'under a file', out: path.join(dir, 'file', 'out'), code: 'ENOTDIR' },
    // root may write anywhere: the run is then nobody's
    { name: 'in a folder the user may not write', out: path.join(dir, 'locked', 'out'), code: 'EACCES', as: user },
    { name: 'on a read-only file system', out: path.join(readOnly, 'a', 'out'), code: 'EROFS', skip: !mounted.length },
  ];
  for (const c of cases) {
    const why = c.skip ? 'no read-only mount without root' : !c.as && c.code === 'EACCES' ? 'no user nobody'
      : c.as && c.as.uid !== undefined ? unreachable(c.as, dir) : '';
    if (why) {
      t.diagnostic(`${c.name}: left out (${why})`);
      continue;
    }
    const child = spawnSync(process.execPath, [DEMO, '--quick', '--data', path.join(dir, 'data'), '--out', c.out],
      { encoding: 'utf8', ...c.as });
    assert.strictEqual(child.status, 1, `${c.name}: ${child.stderr}`);
    assert.match(child.stderr, new RegExp(`^demo: cannot make ${c.out.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: ${c.code}: [^\n]*\n$`), c.name);
    assert.strictEqual(child.stdout, '', c.name);
  }
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['file', 'locked', 'ro']);
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'locked')), []);
  assert.deepStrictEqual(fs.readdirSync(readOnly), []);
});

test('a stop while the demo sets its run up removes the run\'s folder (and the output folder it made) and ends the run, then the demo ends by the stop', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  /** @type {number[]} */
  const started = [];
  t.after(() => {
    // a run the demo left running is ended here
    for (const pid of started) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended
      }
    }
    fs.rmSync(root, { recursive: true, force: true });
  });
  const running = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch (e) {
      return e.code !== 'ESRCH';
    }
  };
  // each call right after which the stop comes: making the output folder (there already, or the
  // first try at a new one on a new folder's way), making the run's folder, opening its
  // library.log, starting the run (which waits to be stopped)
  for (const call of ['mkdirSync', 'mkdtempSync', 'openSync', 'spawn']) {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      for (const existed of [true, false]) {
        const where = `${signal} at ${call}, ${existed ? 'an earlier run' : 'no output folder'}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = existed ? path.join(dir, 'out') : path.join(dir, 'new', 'out');
        const earlier = existed ? earlierRun(out) : {};
        const pids = `${dir}.pids`;
        fs.writeFileSync(pids, '');
        const run = atStep(['setup', signal, call, pids, out]);
        const runs = fs.readFileSync(pids, 'utf8').split('\n').filter((line) => line).map(Number);
        started.push(...runs);
        assert.strictEqual(run.signal, signal, `${where}: ${run.status} ${run.stderr}`);
        // where the demo made the output folder, it makes none
        assert.strictEqual(run.stderr, `demo: stopped by ${signal}; ${existed ? `the outputs in ${out} are the earlier run's`
          : `nothing was written (${out} was not made)`}\n`, where);
        assert.strictEqual(run.stdout, '', where);
        assert.deepStrictEqual(fs.readdirSync(dir), existed ? ['out'] : [], where);
        if (existed) assert.deepStrictEqual(snapshot(out), earlier, where);
        assert.strictEqual(runs.length, 1, where);
        assert.ok(!running(runs[0]), `${where}: the run (${runs[0]}) still runs`);
      }
    }
  }
});

test('a run that cannot be started: one line, exit 1, and nothing made is left', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // each case: how starting the run fails (ENOENT, EAGAIN and EMFILE, which leaves the child no
  // pipes, by the child's 'error' event; ENOMEM thrown), and whether the output folder holds an
  // earlier run or is made on a new folder's way
  for (const code of ['ENOENT', 'EAGAIN', 'EMFILE', 'ENOMEM']) {
    for (const existed of [true, false]) {
      const where = `${code}, ${existed ? 'an earlier run' : 'no output folder'}`;
      const dir = fs.mkdtempSync(path.join(root, 'case-'));
      const out = existed ? path.join(dir, 'out') : path.join(dir, 'new', 'out');
      const earlier = existed ? earlierRun(out) : {};
      const run = relayFaults(['refuse', code, out]);
      assert.strictEqual(run.status, 1, `${where}: ${run.stderr}`);
      assert.match(run.stderr, new RegExp(`^demo: cannot start the run: spawn [^\\n]*${code}\n$`), where);
      assert.strictEqual(run.stdout, '', where);
      assert.deepStrictEqual(fs.readdirSync(dir), existed ? ['out'] : [], where);
      if (existed) assert.deepStrictEqual(snapshot(out), earlier, where);
    }
  }
});

test('the fresh folder beside an output folder whose last name is up to 255 bytes', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // each case: the output folder's last name and how much of it the fresh folder's name keeps
  // (244 bytes with ".run-XXXXXX", cut at a character)
  const cases = [
    ['o', 'o'],
    ['o'.repeat(244), 'o'.repeat(244)],
    ['o'.repeat(250), 'o'.repeat(244)],
    ['o'.repeat(255), 'o'.repeat(244)],
    [`o${'é'.repeat(127)}`, `o${'é'.repeat(121)}`],
  ];
  for (const [name, kept] of cases) {
    const named = path.join(dir, name);
    const { out, work } = outputs.outputFolders(named);
    assert.strictEqual(out, named);
    assert.strictEqual(path.dirname(work), dir);
    assert.match(path.basename(work), new RegExp(`^${kept}\\.run-[0-9A-Za-z]{6}$`), `${Buffer.byteLength(name)} bytes`);
    fs.rmSync(out, { recursive: true });
    fs.rmSync(work, { recursive: true });
  }
});

test('a fresh folder that cannot be made leaves no output folder the demo made', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'there'));
  // each case: the output folder and what is left in dir
  /** @type {[string, string[]][]} */
  const cases = [
    [path.join(dir, 'new', 'deeper', 'out'), ['there']],
    [path.join(dir, 'there'), ['there']],
    [path.join(dir, 'there', 'out'), ['there']],
  ];
  for (const [named, left] of cases) {
    withFs('mkdtempSync', (real, prefix) => {
      throw Object.assign(new Error(`ENOSPC: injected, mkdtemp '${prefix}'`), { code: 'ENOSPC' });
    }, () => assert.throws(() => outputs.outputFolders(named), { code: 'ENOSPC' }, named));
    assert.deepStrictEqual(fs.readdirSync(dir), left, named);
    assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'there')), [], named);
  }
});

test('the run\'s folder inside an output folder that is a mount point, a bind mount of a folder of the same file system too', (t) => {
  const { dir, mounted } = mountFolder(t);
  if (!dir) return;
  const source = path.join(dir, 'source');
  const points = path.join(dir, 'points');
  fs.mkdirSync(source);
  fs.mkdirSync(points);
  // each case: the mount point's name (mountinfo writes a space, tab, line break or backslash as
  // \ooo) and what is mounted there
  const cases = [['out', 'bind'], ['o u t', 'bind'], ['o\tut', 'bind'], ['o\nut', 'bind'], ['o\\ut', 'bind'], ['tmp', 'tmpfs']];
  const names = [];
  for (const [name, kind] of cases) {
    names.push(name);
    const out = path.join(points, name);
    fs.mkdirSync(out);
    const mount = kind === 'bind' ? spawnSync('mount', ['--bind', source, out], { encoding: 'utf8' })
      : spawnSync('mount', ['-t', 'tmpfs', 'none', out], { encoding: 'utf8' });
    if (mount.status !== 0) {
      t.skip(`no ${kind} mount here: ${mount.stderr.trim()}`);
      return;
    }
    mounted.push(out);
    const made = outputs.outputFolders(out);
    assert.strictEqual(made.out, out, JSON.stringify(name));
    assert.strictEqual(path.dirname(made.work), out, JSON.stringify(name));
    fs.rmSync(made.work, { recursive: true });
    // nothing beside it
    assert.deepStrictEqual(fs.readdirSync(points).sort(), names.sort(), JSON.stringify(name));
  }
});

// A folder on a real file system of kind (exfat, ntfs, bindfs, sshfs) mounted for test t by
// tests/support/fuse-mount.sh, removed after it; '' with t skipped where none mounts here.
const FUSE_MOUNT = path.join(__dirname, '..', '..', 'tests', 'support', 'fuse-mount.sh');
function fuseFolder(t, kind) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => {
    spawnSync('bash', [FUSE_MOUNT, kind, 'unmount', dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const mount = spawnSync('bash', [FUSE_MOUNT, kind, 'mount', dir], { encoding: 'utf8' });
  if (mount.status === 77) {
    t.skip(mount.stderr.trim());
    return '';
  }
  assert.strictEqual(mount.status, 0, mount.stderr);
  return mount.stdout.trim();
}

test('the run\'s fresh folder swapped for another user\'s as it is made is refused on a FUSE file system that keeps owners; where all show one owner and mode the demo runs', async (t) => {
  // each case: the file system, and whether the run's folder is renamed away as it is made and an
  // empty folder of user nobody put at its name, holding report.json, a link to a file outside
  const cases = [['bindfs', true], ['sshfs', true], ['bindfs', false], ['sshfs', false], ['exfat', false], ['ntfs', false]];
  for (const [kind, swapped] of cases) {
    await t.test(`${kind}${swapped ? ', swapped' : ''}`, (t) => {
      if (swapped && (!nobody() || process.getuid?.() !== 0)) {
        t.skip('another owner needs root and user nobody');
        return;
      }
      const mount = fuseFolder(t, kind);
      if (!mount) return;
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
      t.after(() => fs.rmSync(root, { recursive: true, force: true }));
      const freshDir = fs.mkdtempSync(path.join(root, 'fresh-'));
      const fresh = finishedRun(freshDir);
      const outside = path.join(root, 'outside.json');
      fs.writeFileSync(outside, 'outside the output folder');
      const dir = fs.mkdtempSync(path.join(mount, 'case-'));
      const out = path.join(dir, 'out');
      const earlier = earlierRun(out);
      const away = path.join(dir, 'away');
      const run = relayFaults(swapped ? ['foreign', freshDir, out, away, outside]
        : ['swap', '1000', freshDir, out, path.join(root, 'other'), away]);
      assert.strictEqual(fs.readFileSync(outside, 'utf8'), 'outside the output folder');
      if (!swapped) {
        assert.strictEqual(run.stderr, '');
        assert.strictEqual(run.status, 0);
        assert.deepStrictEqual(snapshot(out), { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] });
        assert.deepStrictEqual(fs.readdirSync(dir), ['out']);
        return;
      }
      assert.match(run.stderr, new RegExp(`^demo: cannot make ${out}: ${out}\\.run-[0-9A-Za-z]{6} was replaced as it was made\n$`));
      assert.strictEqual(run.status, 1);
      assert.deepStrictEqual(snapshot(out), earlier);
      // the other user's folder left as it was (nothing was written in it), and the run's where it went
      const theirs = fs.readdirSync(dir).filter((f) => f.startsWith('out.run-'));
      assert.strictEqual(theirs.length, 1);
      assert.deepStrictEqual(fs.readdirSync(path.join(dir, theirs[0])), []);
      assert.deepStrictEqual(fs.readdirSync(away), []);
    });
  }
});

test('the folders made on the way to the output folder are removed after a failed set-up only where their names still hold them', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const owner = nobody();
  // each case: what is put at the first folder made (new/) once the output folder is made in it,
  // before the run's folder fails to be made: a link to another user's folders of the same names
  // (empty), or those folders themselves
  for (const kind of ['link', 'folder']) {
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const other = path.join(root, `other-${kind}`);
    fs.mkdirSync(path.join(other, 'deeper', 'out'), { recursive: true });
    if (owner && process.getuid?.() === 0) {
      for (const f of [other, path.join(other, 'deeper'), path.join(other, 'deeper', 'out')]) fs.chownSync(f, owner.uid, owner.gid);
    }
    const theirs = tree(other);
    const named = path.join(dir, 'new', 'deeper', 'out');
    withFs('mkdtempSync', (real, prefix) => {
      fs.renameSync(path.join(dir, 'new'), path.join(dir, 'away'));
      if (kind === 'link') fs.symlinkSync(other, path.join(dir, 'new'));
      else fs.renameSync(other, path.join(dir, 'new'));
      throw Object.assign(new Error(`ENOSPC: injected, mkdtemp '${prefix}'`), { code: 'ENOSPC' });
    }, () => assert.throws(() => outputs.outputFolders(named), { code: 'ENOSPC' }, kind));
    assert.deepStrictEqual(tree(kind === 'link' ? other : path.join(dir, 'new')), theirs, kind);
    // the folders made, wherever they went, removed but for the one whose name holds another
    assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'away')), [], kind);
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['away', 'new'], kind);
  }
});

test('a fresh folder made but not opened or listed (too many open files) is removed where it is still the one made; nothing is left beside the output folder', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // each case: the call on the fresh folder that fails with EMFILE, whether another user's empty
  // folder was put at its name right as it was made (it stays, and the run's where it went), and
  // whether the output folder was there (else it is made, and removed again)
  /** @type {[string, boolean, boolean][]} */
  const cases = [['openSync', false, true], ['openSync', false, false], ['readdirSync', false, true], ['readdirSync', false, false],
    ['openSync', true, true]];
  for (const [call, swapped, existed] of cases) {
    const where = `${call}${swapped ? ', swapped' : ''}, ${existed ? 'an earlier run' : 'no output folder'}`;
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = existed ? path.join(dir, 'out') : path.join(dir, 'new', 'out');
    const earlier = existed ? earlierRun(out) : {};
    let made = '';
    withFs('mkdtempSync', (real, prefix, ...rest) => {
      made = real(prefix, ...rest);
      if (swapped) {
        fs.renameSync(made, path.join(dir, 'away'));
        putTheirs(made, 'folder');
        for (const name of fs.readdirSync(made)) fs.rmSync(path.join(made, name), { recursive: true });
      }
      return made;
    }, () => withFs(call, (real, file, ...rest) => {
      if (made && realName(file) === realName(made)) {
        throw Object.assign(new Error(`EMFILE: injected, ${call} '${file}'`), { code: 'EMFILE' });
      }
      return real(file, ...rest);
    }, () => assert.throws(() => outputs.outputFolders(out), { code: 'EMFILE' }, where)));
    const left = fs.readdirSync(dir).sort();
    if (swapped) {
      assert.deepStrictEqual(left, ['away', 'out', path.basename(realName(made))].sort(), where);
      assert.deepStrictEqual(fs.readdirSync(path.join(dir, path.basename(realName(made)))), [], where);
    } else assert.deepStrictEqual(left, existed ? ['out'] : [], where);
    if (existed) assert.deepStrictEqual(snapshot(out), earlier, where);
  }
});

test('under a tight limit of open files the demo leaves nothing beside the output folder; a set-up that fails says so in one line', (t) => {
  const { root, freshDir, fresh, kept } = movesSetUp(t);
  for (let limit = 16; limit <= 32; limit++) {
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const run = relayFaults(['swap', '1000', freshDir, out, path.join(root, 'other'), path.join(root, 'away')], limit);
    const where = `ulimit -n ${limit}: ${run.status ?? run.signal} ${run.stderr.slice(0, 400)}`;
    assert.deepStrictEqual(fs.readdirSync(dir), ['out'], where);
    if (run.status === 0) {
      assert.deepStrictEqual(snapshot(out), { ...fresh, [kept]: earlier[kept] }, where);
      continue;
    }
    if (!run.stderr.startsWith('demo: ')) {
      t.diagnostic(`ulimit -n ${limit}: node did not reach the demo (${run.status ?? run.signal})`);
      continue;
    }
    if (/^demo: cannot (make|start)/.test(run.stderr)) assert.match(run.stderr, /^demo: [^\n]*\n$/, where);
    assert.deepStrictEqual(snapshot(out), earlier, where);
  }
});
