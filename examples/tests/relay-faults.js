'use strict';
// The demo's relay with something going wrong around it:
//   node relay-faults.js swap N FRESH OUT OTHER AWAY [F]
//                                                     a run that leaves the outputs in FRESH, its
//                                                     folder then renamed to AWAY and a link to
//                                                     OTHER put at its name: by the run as it ends
//                                                     (N 0) or as it starts, before it writes
//                                                     (N -1), or right after the Nth link, copy or
//                                                     rename that puts the outputs in place (or
//                                                     takes them back); the Fth fails with EIO
//   node relay-faults.js take NAME KIND FRESH OUT AWAY
//                                                     a run that leaves the outputs in FRESH; right
//                                                     after the demo first looks at OUT/NAME, that
//                                                     is renamed to AWAY and another user's KIND
//                                                     put there (putTheirs in support.js)
//   node relay-faults.js foreign FRESH OUT AWAY OUTSIDE
//                                                     a run that leaves the outputs in FRESH
//                                                     (report.json written through what stands at
//                                                     its name), its folder renamed to AWAY right
//                                                     as it is made and an empty folder of user
//                                                     nobody (when root) put at its name, in which
//                                                     report.json, a link to OUTSIDE, is put once
//                                                     the set-up has looked at it
//   node relay-faults.js noproc END FRESH OUT         a run that unmounts /proc (in a mount
//                                                     namespace of its own: unshare -m), then
//                                                     leaves the outputs in FRESH and ends (END
//                                                     finish) or fails (END fail)
//   node relay-faults.js build OUT OTHER AWAY         a run (with QM_BUILD_DIR) whose folder is
//                                                     renamed to AWAY and the folder OTHER put at
//                                                     its name, then says the line in the build
//                                                     folder's file "marker" and fails
//   node relay-faults.js talk END FRESH OUT GO        a run that says a line, waits for the file
//                                                     GO, then says a line every 10 ms until it is
//                                                     stopped (END stop), or leaves the outputs in
//                                                     FRESH and ends (END finish)
//   node relay-faults.js refuse CODE OUT              a run that cannot be started: spawn fails
//                                                     with CODE, by the child's 'error' event
//                                                     (ENOENT: no such program; EAGAIN: the same
//                                                     event with a process limit's code; EMFILE:
//                                                     every descriptor but one taken, the child
//                                                     then has no pipes) or thrown (ENOMEM)
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const [mode, ...rest] = process.argv.slice(2);
const { renameSync, symlinkSync } = fs;
// what someone who may write the output folder's parent can do to the run's folder
const swap = (work, other, away) => {
  renameSync(work, away);
  symlinkSync(other, work);
};

if (mode === 'refuse') {
  const [code] = rest;
  const { spawn } = childProcess;
  Object.assign(childProcess, {
    spawn: (command, args, options) => {
      if (code === 'ENOMEM') throw Object.assign(new Error('spawn ENOMEM'), { code, errno: -12, syscall: 'spawn' });
      if (code === 'EMFILE') {
        const taken = [];
        try {
          for (;;) taken.push(fs.openSync('/dev/null', 'r'));
        } catch {
          // all taken
        }
        fs.closeSync(taken.pop());
        try {
          return spawn(command, args, options);
        } finally {
          for (const fd of taken) fs.closeSync(fd);
        }
      }
      // a real child that fails to start, as one at a process limit does
      const child = spawn(path.join(__dirname, 'no-such-program'), args, options);
      if (code === 'EAGAIN') {
        const emit = child.emit.bind(child);
        const limit = Object.assign(new Error(`spawn ${command} EAGAIN`), { code, errno: -11, syscall: `spawn ${command}`, path: command });
        Object.assign(child, { emit: (name, ...values) => emit(name, ...(name === 'error' ? [limit] : values)) });
      }
      return child;
    },
  });
}
// loaded once spawn is replaced: the demo's output handling takes it when loaded
const outputs = require('../lib/outputs');
const { nobody, putTheirs, realName } = require('./support');

if (mode === 'run') {
  const [at, fresh, other, away] = rest;
  if (Number(at) === -1) swap(process.env.QM_DEMO_WORK, other, away);
  fs.cpSync(fresh, outputs.childWork(), { recursive: true });
  if (Number(at) === 0) swap(process.env.QM_DEMO_WORK, other, away);
} else if (mode === 'copy-run') {
  fs.cpSync(rest[0], outputs.childWork(), { recursive: true });
} else if (mode === 'write-run') {
  // report.json written as the demo writes it, through whatever stands at its name
  fs.writeFileSync(path.join(outputs.childWork(), 'report.json'), fs.readFileSync(path.join(rest[0], 'report.json')));
  fs.cpSync(rest[0], outputs.childWork(), { recursive: true, force: false });
} else if (mode === 'noproc-run') {
  const [end, fresh] = rest;
  childProcess.execFileSync('umount', ['-l', '/proc']);
  fs.cpSync(fresh, outputs.childWork(), { recursive: true });
  if (end === 'fail') process.exitCode = 1;
} else if (mode === 'take') {
  const [name, kind, fresh, out, away] = rest;
  const { lstatSync } = fs;
  let taken = false;
  Object.assign(fs, {
    lstatSync: (file, ...options) => {
      const st = lstatSync(file, ...options);
      if (!taken && realName(file) === path.join(out, name)) {
        taken = true;
        renameSync(path.join(out, name), away);
        putTheirs(path.join(out, name), kind);
      }
      return st;
    },
  });
  outputs.relay(__filename, ['copy-run', fresh], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
} else if (mode === 'foreign') {
  const [fresh, out, away, outside] = rest;
  const { mkdtempSync, openSync } = fs;
  let made = '';
  let linked = false;
  Object.assign(fs, {
    mkdtempSync: (prefix, options) => {
      const folder = mkdtempSync(prefix, options);
      if (made) return folder;
      made = realName(folder);
      renameSync(made, away);
      fs.mkdirSync(made);
      const owner = nobody();
      if (owner && process.getuid?.() === 0) fs.chownSync(made, owner.uid, owner.gid);
      return folder;
    },
    // once the set-up has looked at the run's folder, as its library.log is opened
    openSync: (file, flags, mode) => {
      if (made && !linked && path.basename(String(file)) === 'library.log') {
        linked = true;
        symlinkSync(outside, path.join(made, 'report.json'));
      }
      return openSync(file, flags, mode);
    },
  });
  outputs.relay(__filename, ['write-run', fresh], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
} else if (mode === 'noproc') {
  const [end, fresh, out] = rest;
  outputs.relay(__filename, ['noproc-run', end, fresh], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
} else if (mode === 'build-run') {
  const [other, away] = rest;
  renameSync(process.env.QM_DEMO_WORK, away);
  renameSync(other, process.env.QM_DEMO_WORK);
  outputs.say(fs.readFileSync(path.join(process.env.QM_BUILD_DIR, 'marker'), 'utf8'));
  process.exitCode = 1;
} else if (mode === 'talk-run') {
  const [end, fresh, go] = rest;
  outputs.say('a first line');
  const wait = setInterval(() => {
    if (!fs.existsSync(go)) return;
    clearInterval(wait);
    if (end === 'finish') fs.cpSync(fresh, outputs.childWork(), { recursive: true });
    // a demo that is gone ends its run by the failed write
    else setInterval(() => fs.writeSync(3, 'a line\n'), 10);
  }, 10);
} else if (mode === 'build') {
  const [out, other, away] = rest;
  outputs.relay(__filename, ['build-run', other, away], { out, buildDir: process.env.QM_BUILD_DIR })
    .then((code) => { process.exitCode = code; });
} else if (mode === 'talk') {
  const [end, fresh, out, go] = rest;
  outputs.relay(__filename, ['talk-run', end, fresh, go], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
} else if (mode === 'swap') {
  const [at, fresh, out, other, away, failAt] = rest;
  // the run's folder: the first folder the relay makes with mkdtemp
  let work = '';
  const { mkdtempSync } = fs;
  Object.assign(fs, {
    mkdtempSync: (prefix, options) => {
      const made = mkdtempSync(prefix, options);
      work = work || made;
      return made;
    },
  });
  let steps = 0;
  for (const name of ['renameSync', 'linkSync', 'copyFileSync']) {
    const real = fs[name];
    Object.assign(fs, {
      [name]: (...args) => {
        try {
          if (steps + 1 === Number(failAt)) {
            throw Object.assign(new Error(`EIO: injected, ${name} '${args[0]}' -> '${args[1]}'`), { code: 'EIO' });
          }
          return real(...args);
        } finally {
          if (++steps === Number(at)) swap(work, other, away);
        }
      },
    });
  }
  outputs.relay(__filename, ['run', at, fresh, other, away], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
} else if (mode === 'refuse') {
  const [, out] = rest;
  outputs.relay(__filename, ['run'], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
}
