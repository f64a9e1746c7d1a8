'use strict';
// Outputs put in place with each link and rename counted as a step: this process sends itself
// SIGNAL right after step N, and step F fails with EIO (0: none).
//   node signal-at-step.js put SIGNAL N F WORK OUT     putInPlace(WORK, OUT), its line on stdout
//   node signal-at-step.js relay SIGNAL N F FRESH OUT  the demo's relay of a run that leaves the
//                                                      outputs in FRESH; with N 0 the run sends the
//                                                      demo SIGNAL instead and waits to be stopped
const fs = require('fs');
const outputs = require('../lib/outputs');

const [mode, signal, at, failAt, from, out] = process.argv.slice(2);
if (mode === 'run') {
  if (Number(at) === 0) {
    process.kill(process.ppid, signal);
    setInterval(() => {}, 1000);
  } else fs.cpSync(from, outputs.childWork(), { recursive: true });
} else {
  let steps = 0;
  for (const name of ['renameSync', 'linkSync']) {
    const real = fs[name];
    Object.assign(fs, {
      [name]: (a, b) => {
        if (++steps === Number(failAt)) throw Object.assign(new Error(`EIO: injected, ${name} '${a}' -> '${b}'`), { code: 'EIO' });
        real(a, b);
        if (steps === Number(at)) process.kill(process.pid, signal);
      },
    });
  }
  if (mode === 'put') fs.writeSync(1, outputs.putInPlace(from, out));
  else {
    outputs.relay(__filename, ['run', signal, at, '0', from], { out, buildDir: '' }).then((code) => { process.exitCode = code; });
  }
}
