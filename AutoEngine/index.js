'use strict';
// Loads the "glyphscan" native module. GLYPHSCAN_LIB names the library directly; otherwise it is
// taken from <QM_BUILD_DIR or ../build>/AutoEngine/libglyphscan.so.
const path = require('path');

function libraryPath() {
  if (process.env.GLYPHSCAN_LIB) return process.env.GLYPHSCAN_LIB;
  const build = process.env.QM_BUILD_DIR || path.join(__dirname, '..', 'build');
  return path.join(build, 'AutoEngine', 'libglyphscan.so');
}

const loaded = { exports: {} };
process.dlopen(loaded, libraryPath());
module.exports = loaded.exports;
