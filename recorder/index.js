'use strict';
// Loads the "clipwriter" native module. CLIPWRITER_LIB names the library directly; otherwise it
// is taken from <QM_BUILD_DIR or ../build>/recorder/libclipwriter.so.
const path = require('path');

function libraryPath() {
  if (process.env.CLIPWRITER_LIB) return process.env.CLIPWRITER_LIB;
  const build = process.env.QM_BUILD_DIR || path.join(__dirname, '..', 'build');
  return path.join(build, 'recorder', 'libclipwriter.so');
}

const loaded = { exports: {} };
process.dlopen(loaded, libraryPath());
module.exports = loaded.exports;
