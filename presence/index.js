'use strict';
// Loads the "presence" native module. PRESENCE_LIB names the library directly; otherwise it is
// taken from <QM_BUILD_DIR or ../build>/presence/libpresence.so.
const path = require('path');

function libraryPath() {
  if (process.env.PRESENCE_LIB) return process.env.PRESENCE_LIB;
  const build = process.env.QM_BUILD_DIR || path.join(__dirname, '..', 'build');
  return path.join(build, 'presence', 'libpresence.so');
}

const loaded = { exports: {} };
process.dlopen(loaded, libraryPath());
module.exports = loaded.exports;
