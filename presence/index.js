'use strict';
// Loads the "presence" native module that "nativeLibrary" of package.json names: PRESENCE_LIB
// names the library directly; otherwise it is <QM_BUILD_DIR or ../build>/presence/libpresence.so.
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
