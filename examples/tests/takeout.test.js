'use strict';
// What the demo takes out of the output folder, without a build (lib/moves.js and lib/removal.js
// through lib/outputs.js): an earlier output swapped for another user's folder, a FIFO or an empty
// folder right after the demo looked at it is never taken (it stays where it was put, as it was, and
// the outputs stay all old); earlier outputs that a user other than root may not link come back as
// they were (their owner, their other links); the line that says how the move ended comes before
// those that say what stayed; /proc unmounted while the run goes on.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const outputs = require('../lib/outputs');
const {
  snapshot, earlierRun, realName, nobody, unreachable, finishedRun, movesSetUp, withFs, fsError, tree, relayFaults, putTheirs,
} = require('./support');

// The outputs as the demo names them.
const NAMES = ['report.json', 'summary.png', 'attempt.mp4', 'frames', 'sample.jpg', 'card-front.jpg', 'card-bank.jpg',
  'portrait-front.jpg', 'library.log'];

const quote = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What stands at file: its inode, mode and owner, and for a folder every entry under it with its
// mode, owner and bytes.
function standing(file) {
  const st = fs.lstatSync(file);
  const entries = {};
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(file, rel))) {
      const entry = path.join(rel, name);
      const s = fs.lstatSync(path.join(file, entry));
      entries[entry] = [s.uid, s.gid];
      if (s.isDirectory()) walk(entry);
    }
  };
  if (st.isDirectory()) walk('');
  return { ino: st.ino, mode: st.mode, uid: st.uid, gid: st.gid, entries, ...(st.isDirectory() ? { tree: tree(file) } : {}) };
}

// Every file under dir but name (which is never read: it may be a FIFO), with a hash of its bytes.
function filesBut(dir, name) {
  const files = {};
  for (const entry of fs.readdirSync(dir).filter((f) => f !== name)) {
    const file = path.join(dir, entry);
    if (!fs.lstatSync(file).isDirectory()) files[entry] = crypto.createHash('sha1').update(fs.readFileSync(file)).digest('hex');
    else for (const [f, hash] of Object.entries(snapshot(file))) files[path.join(entry, f)] = hash;
  }
  return files;
}

// files without name and what is under it.
const without = (files, name) =>
  Object.fromEntries(Object.entries(files).filter(([f]) => f !== name && !f.startsWith(`${name}${path.sep}`)));

test('an earlier output swapped right after the demo looked at it, for another user\'s folder, a FIFO or an empty folder, stays as it was put; the outputs stay all old', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  if (!nobody() || process.getuid?.() !== 0) t.diagnostic('the folder put there is the user\'s own: another owner needs root');
  // each case: whether links are refused (the earlier files are then copied aside), what is put at
  // the earlier output's name (a folder of user nobody with a file and a folder in it, a FIFO, an
  // empty folder), and the output
  for (const links of [true, false]) {
    for (const kind of ['folder', 'fifo', 'empty']) {
      for (const name of NAMES) {
        const where = `${name}, ${kind}${links ? '' : ', links refused'}`;
        const dir = fs.mkdtempSync(path.join(root, 'case-'));
        const out = path.join(dir, 'out');
        const earlier = earlierRun(out);
        const work = fs.mkdtempSync(`${out}.run-`);
        finishedRun(work);
        const away = path.join(dir, 'away');
        let theirs = null;
        /** @type {string[]} */
        const said = [];
        const line = withFs('writeSync', (write, fd, text, ...rest) => (fd === 2 ? said.push(String(text)) : write(fd, text, ...rest)),
          () => withFs('linkSync', (link, from, to) => {
            if (!links) throw fsError('EPERM', from, to);
            return link(from, to);
          }, () => withFs('lstatSync', (lstat, file, ...rest) => {
            const st = lstat(file, ...rest);
            if (!theirs && realName(file) === path.join(out, name)) {
              theirs = {};
              fs.renameSync(path.join(out, name), away);
              putTheirs(path.join(out, name), kind);
              theirs = standing(path.join(out, name));
            }
            return st;
          }, () => outputs.putInPlace(work, out))));
        assert.ok(theirs, where);
        assert.match(line, new RegExp(`^demo: the outputs were not put in place \\(${quote(path.join(out, name))} was replaced ` +
          '\\([^\\n]*\\)\\); the earlier run\'s outputs are as they were$'), where);
        assert.deepStrictEqual(said, [], where);
        assert.deepStrictEqual(standing(path.join(out, name)), theirs, where);
        assert.deepStrictEqual(filesBut(out, name), without(earlier, name), where);
        // the earlier output where it was moved to, and nothing beside the output folder
        if (name === 'frames') {
          const frames = Object.entries(earlier).filter(([f]) => f.startsWith(`frames${path.sep}`));
          assert.deepStrictEqual(snapshot(away), Object.fromEntries(frames.map(([f, hash]) => [path.relative('frames', f), hash])), where);
        }
        else assert.strictEqual(crypto.createHash('sha1').update(fs.readFileSync(away)).digest('hex'), earlier[name], where);
        assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['away', 'out'], where);
      }
    }
  }
});

test('the demo\'s relay: an earlier output swapped as it is looked at fails the move with one line, exit 1', (t) => {
  const { root, freshDir } = movesSetUp(t);
  // each case: the output and what is put at its name
  for (const [name, kind] of [['report.json', 'fifo'], ['frames', 'folder'], ['summary.png', 'empty']]) {
    const where = `${name}, ${kind}`;
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const away = path.join(dir, 'away');
    const run = relayFaults(['take', name, kind, freshDir, out, away]);
    assert.strictEqual(run.status, 1, `${where}: ${run.stderr}`);
    assert.match(run.stderr, new RegExp(`^demo: the outputs were not put in place \\(${quote(path.join(out, name))} was replaced ` +
      '\\([^\\n]*\\)\\); the earlier run\'s outputs are as they were\\n$'), where);
    assert.strictEqual(run.stdout, '', where);
    assert.deepStrictEqual(filesBut(out, name), without(earlier, name), where);
    const there = fs.lstatSync(path.join(out, name));
    assert.ok(kind === 'fifo' ? there.isFIFO() : there.isDirectory(), where);
    if (kind === 'folder') assert.strictEqual(fs.readFileSync(path.join(out, name, 'theirs.txt'), 'utf8'), 'not the demo\'s', where);
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['away', 'out'], where);
  }
});

test('a failed move whose run folder is swapped as it is taken back: the line that says how the move ended comes first', (t) => {
  const { root, freshDir } = movesSetUp(t);
  const dir = fs.mkdtempSync(path.join(root, 'case-'));
  const out = path.join(dir, 'out');
  const earlier = earlierRun(out);
  const other = fs.mkdtempSync(path.join(root, 'other-'));
  finishedRun(other);
  const theirs = tree(other);
  // step 10 (library.log renamed in, the first new output) fails; at step 11 (frames/ put back)
  // the run's folder is renamed away and a link to the other folder put at its name
  const run = relayFaults(['swap', '11', freshDir, out, other, path.join(root, 'away'), '10']);
  const left = fs.readdirSync(dir).filter((f) => f !== 'out');
  assert.strictEqual(left.length, 1, run.stderr);
  const work = path.join(dir, left[0]);
  assert.strictEqual(run.status, 1, run.stderr);
  assert.match(run.stderr, new RegExp('^demo: the outputs were not put in place \\(EIO: injected, [^\\n]*\\); the earlier run\'s ' +
    `outputs are as they were\\ndemo: ${quote(work)} was not removed \\(it is no longer the folder the run made\\)\\n$`));
  assert.strictEqual(fs.readlinkSync(work), other);
  assert.deepStrictEqual(tree(other), theirs);
  assert.deepStrictEqual(snapshot(out), earlier);
});

test('/proc unmounted while the run goes on: the lines say what happened, and nothing is left beside the output folder', (t) => {
  if (process.getuid?.() !== 0) {
    t.skip('unmounting /proc needs root');
    return;
  }
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c', 'umount -l /proc && ! test -e /proc/self/fd'],
    { encoding: 'utf8' });
  if (probe.status !== 0) {
    t.skip(`no mount namespace here to unmount /proc in: ${probe.error?.message ?? probe.stderr.trim()}`);
    return;
  }
  if (spawnSync('perl', ['-e', '1']).status !== 0) {
    t.skip('no perl, which removes the run\'s folder without /proc');
    return;
  }
  const { root, freshDir } = movesSetUp(t);
  // each case: whether the run, once it has unmounted /proc, finishes or fails, and what the demo says
  const cases = [
    ['finish', 'demo: the outputs were not put in place (/proc/self/fd is no longer there); the earlier run\'s outputs are as they were\n'],
    ['fail', 'demo: exit 1\n'],
  ];
  for (const [end, says] of cases) {
    const dir = fs.mkdtempSync(path.join(root, 'case-'));
    const out = path.join(dir, 'out');
    const earlier = earlierRun(out);
    const run = relayFaults(['noproc', end, freshDir, out], 64, ['unshare', '-m', '--propagation', 'private']);
    assert.strictEqual(run.stderr, says, end);
    assert.strictEqual(run.status, 1, end);
    assert.deepStrictEqual(fs.readdirSync(dir), ['out'], end);
    assert.deepStrictEqual(snapshot(out), earlier, end);
  }
});

// Puts the outputs of run folder WORK in place in OUT (putInPlace), its line on standard output; the
// first link or rename to FAILING fails with EIO.
const PUT = `
const fs = require('fs');
const outputs = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'outputs'))});
const { realName } = require(${JSON.stringify(path.join(__dirname, 'support'))});
let [work, out, failing] = process.argv.slice(1);
for (const name of ['renameSync', 'linkSync']) {
  const real = fs[name];
  fs[name] = (from, to, ...rest) => {
    if (!failing || realName(to) !== failing) return real(from, to, ...rest);
    failing = '';
    throw Object.assign(new Error('EIO: injected'), { code: 'EIO' });
  };
}
process.stdout.write(outputs.putInPlace(work, out));
`;

test('a user other than root whose links are refused (protected_hardlinks): earlier outputs of another owner, or with another link, come back as they were', async (t) => {
  const user = nobody();
  if (process.getuid?.() !== 0 || !user) {
    t.skip('another owner needs root and user nobody');
    return;
  }
  if (fs.readFileSync('/proc/sys/fs/protected_hardlinks', 'utf8').trim() !== '1') {
    t.skip('links to another user\'s files are not refused here (protected_hardlinks is off)');
    return;
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  fs.chmodSync(root, 0o755);
  const why = unreachable(user, root);
  if (why) {
    t.skip(why);
    return;
  }
  const give = (dir) => {
    fs.chownSync(dir, user.uid, user.gid);
    if (!fs.lstatSync(dir).isDirectory()) return;
    for (const name of fs.readdirSync(dir)) give(path.join(dir, name));
  };
  // the inode, owner and link count of the earlier outputs the user may not link (root's, one with
  // a second link) and of one of its own with a second link
  const ids = (out) => ['report.json', 'attempt.mp4', 'card-bank.jpg'].map((name) => {
    const st = fs.lstatSync(path.join(out, name));
    return [name, st.ino, st.uid, st.gid, st.nlink];
  });
  // each case: whether the move fails at its last step (report.json put in), and so is taken back
  for (const fails of [true, false]) {
    await t.test(fails ? 'a failed move' : 'a whole move', () => {
      const home = fs.mkdtempSync(path.join(root, 'home-'));
      const out = path.join(home, 'out');
      earlierRun(out);
      give(home);
      for (const name of ['report.json', 'attempt.mp4']) fs.chownSync(path.join(out, name), 0, 0);
      fs.linkSync(path.join(out, 'report.json'), path.join(home, 'report.link'));
      fs.linkSync(path.join(out, 'card-bank.jpg'), path.join(home, 'card.link'));
      const earlier = snapshot(out);
      const before = ids(out);
      const work = fs.mkdtempSync(`${out}.run-`);
      const fresh = finishedRun(work);
      give(work);
      const run = spawnSync(process.execPath, ['-e', PUT, work, out, fails ? path.join(out, 'report.json') : ''],
        { encoding: 'utf8', uid: user.uid, gid: user.gid });
      assert.strictEqual(run.stderr, '');
      assert.deepStrictEqual(fs.readdirSync(home).sort(), ['card.link', 'out', 'report.link']);
      if (fails) {
        assert.match(run.stdout, /^demo: the outputs were not put in place \(EIO: injected\); the earlier run's outputs are as they were$/);
        assert.deepStrictEqual(snapshot(out), earlier);
        assert.deepStrictEqual(ids(out), before);
        return;
      }
      assert.strictEqual(run.stdout, '');
      assert.deepStrictEqual(snapshot(out), { ...fresh, [path.join('other', 'kept.txt')]: earlier[path.join('other', 'kept.txt')] });
      assert.strictEqual(snapshot(home)['report.link'], earlier['report.json']);
    });
  }
});
