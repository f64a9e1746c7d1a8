'use strict';
// Loads the "clipwriter" native module that "nativeLibrary" of package.json names: CLIPWRITER_LIB
// names the library directly; otherwise it is <QM_BUILD_DIR or ../build>/recorder/libclipwriter.so.
const path = require('path');

function libraryPath() {
  const { buildPath, env } = require('./package.json').nativeLibrary;
  if (process.env[env]) return process.env[env];
  const build = process.env.QM_BUILD_DIR || path.join(__dirname, '..', 'build');
  return path.join(build, buildPath);
}

const loaded = { exports: {} };
process.dlopen(loaded, libraryPath());
module.exports = loaded.exports;
