'use strict';
// Programs the node tests start. In a cross build under user-mode emulation (QM_EMULATOR, e.g.
// "qemu-aarch64 -L /sysroot") an emulated node cannot start another target program itself: node
// (process.execPath) and the build's programs (under QM_BUILD_DIR) then go through the emulator.
// Host programs (ffmpeg, ffprobe) start as they are. Emulated programs run several times slower:
// their timeouts are scaled.
const childProcess = require('child_process');
const path = require('path');

const emulator = (process.env.QM_EMULATOR || '').split(' ').filter((word) => word !== '');
const buildDir = process.env.QM_BUILD_DIR ? path.resolve(process.env.QM_BUILD_DIR) + path.sep : null;

const EMULATED_TIMEOUT_SCALE = 10;

/** @param {string} file */
function emulatedProgram(file) {
  return emulator.length > 0 &&
    (file === process.execPath || (buildDir !== null && path.resolve(file).startsWith(buildDir)));
}

/**
 * The file and arguments that start `file` with `args` here.
 * @param {string} file
 * @param {readonly string[]} args
 * @returns {[string, string[]]}
 */
function command(file, args) {
  if (!emulatedProgram(file)) return [file, [...args]];
  return [emulator[0], [...emulator.slice(1), file, ...args]];
}

/**
 * @template {{ timeout?: number }} T
 * @param {string} file
 * @param {T | undefined} options
 * @returns {T | undefined}
 */
function scaled(file, options) {
  if (!options || !options.timeout || !emulatedProgram(file)) return options;
  return { ...options, timeout: options.timeout * EMULATED_TIMEOUT_SCALE };
}

/**
 * child_process.spawnSync through `command`.
 * @param {string} file
 * @param {readonly string[]} args
 * @param {import('child_process').SpawnSyncOptions} [options]
 * @returns {any} as child_process.spawnSync with these options
 */
function spawnSync(file, args, options) {
  const [f, a] = command(file, args);
  return childProcess.spawnSync(f, a, scaled(file, options));
}

/**
 * child_process.execFileSync through `command`.
 * @param {string} file
 * @param {readonly string[]} args
 * @param {import('child_process').ExecFileSyncOptions} [options]
 * @returns {any} as child_process.execFileSync with these options
 */
function execFileSync(file, args, options) {
  const [f, a] = command(file, args);
  return childProcess.execFileSync(f, a, scaled(file, options));
}

/** Whether the tests run under an emulator. */
const emulated = emulator.length > 0;

module.exports = { command, spawnSync, execFileSync, emulated };
