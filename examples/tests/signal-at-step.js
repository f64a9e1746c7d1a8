'use strict';
// Outputs put in place with each link, copy and rename counted as a step: this process sends itself
// SIGNAL right after step N (done or failed), and step F fails with EIO (0: none).
//   node signal-at-step.js put SIGNAL N F WORK OUT     putInPlace(WORK, OUT), its line on stdout
//   node signal-at-step.js relay SIGNAL N F FRESH OUT  the demo's relay of a run that leaves the
//                                                      outputs in FRESH; with N 0 the run sends the
//                                                      demo SIGNAL instead and waits to be stopped
// Or the demo's set-up stopped: SIGNAL sent right after its first call to CALL (mkdirSync,
// mkdtempSync or openSync of a file, not a folder, on a path in OUT's folder, or spawn), the run
// waiting to be stopped and the pid of each child it starts written to PIDS, one a line.
//   node signal-at-step.js setup SIGNAL CALL PIDS OUT
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { realName } = require('./support');

const [mode, signal, at, failAt, from, out] = process.argv.slice(2);
if (mode === 'setup') {
  const [call, pids, folder] = [at, failAt, from];
  let sent = false;
  const after = (name, first, made) => {
    if (name === 'openSync' && !(typeof made === 'number' && fs.fstatSync(made).isFile())) return;
    if (!sent && call === name && (name === 'spawn' || path.dirname(realName(first)).startsWith(path.dirname(folder)))) {
      sent = true;
      process.kill(process.pid, signal);
    }
  };
  for (const name of ['mkdirSync', 'mkdtempSync', 'openSync']) {
    const real = fs[name];
    Object.assign(fs, {
      [name]: (first, ...rest) => {
        let made;
        try {
          made = real(first, ...rest);
          return made;
        } finally {
          after(name, first, made);
        }
      },
    });
  }
  const { spawn } = childProcess;
  Object.assign(childProcess, {
    spawn: (command, args, options) => {
      const child = spawn(command, args, options);
      fs.appendFileSync(pids, `${child.pid}\n`);
      after('spawn', '');
      return child;
    },
  });
}
// loaded once spawn is replaced: the demo's output handling takes it when loaded
const outputs = require('../lib/outputs');

if (mode === 'run') {
  if (Number(at) === 0) {
    process.kill(process.ppid, signal);
    setInterval(() => {}, 1000);
  } else fs.cpSync(from, outputs.childWork(), { recursive: true });
} else if (mode === 'wait') setInterval(() => {}, 1000);
else if (mode === 'setup') {
  outputs.relay(__filename, ['wait'], { out: from, buildDir: '' }).then((code) => { process.exitCode = code; });
} else {
  let steps = 0;
  for (const name of ['renameSync', 'linkSync', 'copyFileSync']) {
    const real = fs[name];
    Object.assign(fs, {
      [name]: (a, b, ...rest) => {
        if (++steps === Number(failAt)) throw Object.assign(new Error(`EIO: injected, ${name} '${a}' -> '${b}'`), { code: 'EIO' });
        try {
          real(a, b, ...rest);
        } finally {
          if (steps === Number(at)) process.kill(process.pid, signal);
        }
      },
    });
  }
  if (mode === 'put') fs.writeSync(1, outputs.putInPlace(from, out));
  else {
    outputs.relay(__filename, ['run', signal, at, '0', from], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
  }
}
