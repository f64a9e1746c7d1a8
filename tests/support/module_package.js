'use strict';
// Checks of a script module's package.json and index.d.ts against the module as loaded.
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

/**
 * Asserts that index.d.ts declares exactly `methods` in their order and that package.json names
 * the module, its entry files, its engines and a native library the build holds; returns package.json.
 * @param {string} dir the module's folder
 * @param {string} name the module's name
 * @param {string[]} methods the methods the module defines, in order
 * @returns {{ name: string, version: string, main: string, types: string,
 *             nativeLibrary: { buildPath: string, env: string }, engines: { node: string } }}
 */
function checkModulePackage(dir, name, methods) {
  const declarations = fs.readFileSync(path.join(dir, 'index.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export function (\w+)\(/gm)].map((m) => m[1]);
  assert.deepStrictEqual(declared, methods);
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  assert.strictEqual(pkg.name, name);
  assert.match(pkg.version, /^\d+\.\d+\.\d+$/);
  assert.strictEqual(pkg.main, 'index.js');
  assert.strictEqual(pkg.types, 'index.d.ts');
  assert.match(pkg.engines.node, /^>=\d+/);
  assert.ok(Number(process.versions.node.split('.')[0]) >= Number(pkg.engines.node.match(/\d+/)[0]));
  assert.match(pkg.nativeLibrary.env, /^[A-Z]+_LIB$/);
  if (process.env.QM_BUILD_DIR) {
    assert.ok(fs.existsSync(path.join(process.env.QM_BUILD_DIR, pkg.nativeLibrary.buildPath)), pkg.nativeLibrary.buildPath);
  }
  return pkg;
}

module.exports = { checkModulePackage };
