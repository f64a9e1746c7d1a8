'use strict';
// The removal of a run's folder: through its descriptor, only what the run made or took out of the
// output folder and checked; the folder itself by name while that name still holds it.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { at, PROC_GONE, procGone, hold, release, withNames, lstat, fstat, same, isFolder, keyOf } = require('./held');

/**
 * What in a run's folder is the run's once the move has begun and anything may have been taken out
 * of the output folder (taken; until then all of it is): the identities (keyOf) of what it took out of that folder and
 * checked, or linked or copied aside, and of its child's outputs (whole: removed with everything in
 * them), and of the folders it made (made: removed once what is the run's in them is).
 * @typedef {{whole: Set<string>, made: Set<string>, taken: boolean}} Own
 */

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

// Removes what is the run's (own) in the folder held by fd, shown as shownAs; what is not is left
// and its path added to left.
function clear(fd, shownAs, own, left) {
  for (const name of fs.readdirSync(at(fd))) {
    const st = lstat(at(fd, name));
    if (!st) continue;
    const key = keyOf(st);
    if (!own.whole.has(key) && !(st.isDirectory() && own.made.has(key))) {
      left.push(path.join(shownAs, name));
      continue;
    }
    if (!st.isDirectory()) {
      fs.unlinkSync(at(fd, name));
      continue;
    }
    const sub = hold(at(fd, name), withNames(at(fd, name)));
    const before = left.length;
    try {
      if (!same(fstat(sub), st)) throw new Error(`${withNames(at(fd, name))} was replaced as it was removed`);
      if (own.whole.has(key)) empty(sub);
      else clear(sub, path.join(shownAs, name), own, left);
    } finally {
      release(sub);
    }
    if (left.length === before) fs.rmdirSync(at(fd, name));
  }
}

// Without /proc: the run's folder emptied and removed by perl (perl-base), from the descriptors
// handed to it (3: the folder it is in, 4: the folder), and only while its name holds it. Exit 3
// where the name holds something else.
const WITHOUT_PROC = `
use strict;
use Fcntl qw(O_RDONLY O_DIRECTORY O_NOFOLLOW);
my ($name, $dev, $ino) = @ARGV;
open(my $parent, '<&=', 3) or die "$!\\n";
open(my $work, '<&=', 4) or die "$!\\n";
sub empty {
  my ($dir) = @_;
  chdir($dir) or die "$!\\n";
  opendir(my $list, '.') or die "$!\\n";
  my @names = grep { $_ ne '.' && $_ ne '..' } readdir($list);
  closedir($list);
  for my $entry (@names) {
    next if unlink($entry);
    sysopen(my $sub, $entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or die "$entry: $!\\n";
    empty($sub);
    chdir($dir) or die "$!\\n";
    rmdir($entry) or die "$entry: $!\\n";
  }
}
empty($work);
chdir($parent) or die "$!\\n";
my @st = lstat($name);
exit 3 unless @st && -d _ && "$st[0]" eq $dev && "$st[1]" eq $ino;
rmdir($name) or die "$!\\n";
`;

// Removes the run's folder without /proc (see WITHOUT_PROC); what stays is said.
function removeWithoutProc(run, quiet) {
  // perl as the system has it: not under a sanitizer runtime preloaded into the demo
  const env = { ...process.env };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) delete env[name];
  const perl = spawnSync('perl', ['-e', WITHOUT_PROC, run.name, String(run.id.dev), String(run.id.ino)],
    { stdio: ['ignore', 'ignore', 'pipe', run.parent, run.workFd], encoding: 'utf8', env });
  if (perl.status === 0) return [];
  if (perl.status === 3) return quiet ? [] : [`demo: ${run.work} was not removed (it is no longer the folder the run made)`];
  const why = perl.error ? `${PROC_GONE}, and perl cannot run: ${perl.error.message}` : `${PROC_GONE}; ${perl.stderr.trim()}`;
  return [`demo: ${run.work} was not removed (${why})`];
}

/**
 * Removes the run's folder: of its entries through its descriptor what is the run's (own; all of
 * them without own), then the folder itself at its name while that name still holds it. Anything
 * else is left; the lines returned say what stayed and where (that its name holds something else
 * only unless quiet).
 * @param {import('./held').Run} run
 * @param {Own | null} [own]
 * @param {boolean} [quiet]
 * @returns {string[]}
 */
function removeRun(run, own = null, quiet = false) {
  try {
    const all = !own || !own.taken;
    if (procGone()) return all ? removeWithoutProc(run, quiet) : [`demo: ${run.work} was not removed (${PROC_GONE})`];
    /** @type {string[]} */
    const left = [];
    if (!all) clear(run.workFd, run.work, own, left);
    else empty(run.workFd);
    if (left.length) {
      return [`demo: ${run.work} was not removed (it holds ${left.join(', ')}, which the run did not make or take out)`];
    }
    const there = lstat(at(run.parent, run.name));
    if (isFolder(there, run.id)) fs.rmdirSync(at(run.parent, run.name));
    else if (there && !quiet) return [`demo: ${run.work} was not removed (it is no longer the folder the run made)`];
    return [];
  } catch (e) {
    return [`demo: ${run.work} was not removed (${procGone() ? PROC_GONE : withNames(e.message)})`];
  }
}

module.exports = { removeRun };
