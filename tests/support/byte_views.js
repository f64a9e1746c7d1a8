'use strict';
// The same bytes in each form a script may hand to a method that takes bytes: an ArrayBuffer, a
// Node Buffer, typed arrays and a DataView, whole or as a view into the middle of a larger
// buffer whose other bytes are 0xA5.

const FILL = 0xa5;

/**
 * A buffer of `before + bytes.length + after` bytes with `bytes` at `before`, the rest FILL.
 * @param {Uint8Array} bytes
 * @param {number} before
 * @param {number} after
 * @returns {ArrayBuffer}
 */
function inMiddle(bytes, before, after) {
  const whole = new ArrayBuffer(before + bytes.length + after);
  new Uint8Array(whole).fill(FILL);
  new Uint8Array(whole, before, bytes.length).set(bytes);
  return whole;
}

/**
 * @typedef {{ kind: string, value: ArrayBuffer | ArrayBufferView }} ByteView
 */

/**
 * Every form of the bytes; each must read exactly as the plain ArrayBuffer does.
 * @param {Uint8Array | ArrayBuffer} source
 * @returns {ByteView[]}
 */
function byteViews(source) {
  const bytes = source instanceof ArrayBuffer ? new Uint8Array(source) : source;
  const n = bytes.length;
  const plain = inMiddle(bytes, 0, 0);
  /** @type {ByteView[]} */
  const views = [
    { kind: 'ArrayBuffer', value: plain },
    { kind: 'Buffer', value: Buffer.from(bytes) },
    { kind: 'Uint8Array', value: new Uint8Array(inMiddle(bytes, 0, 0)) },
    { kind: 'DataView', value: new DataView(inMiddle(bytes, 0, 0)) },
    { kind: 'Buffer in the middle', value: Buffer.from(inMiddle(bytes, 40, 24), 40, n) },
    { kind: 'Uint8Array in the middle', value: new Uint8Array(inMiddle(bytes, 17, 5), 17, n) },
    { kind: 'DataView in the middle', value: new DataView(inMiddle(bytes, 33, 9), 33, n) },
  ];
  if (n % 4 === 0) {
    views.push({ kind: 'Float32Array in the middle', value: new Float32Array(inMiddle(bytes, 64, 16), 64, n / 4) });
  }
  if (n % 2 === 0) views.push({ kind: 'Uint16Array', value: new Uint16Array(inMiddle(bytes, 0, 0)) });
  return views;
}

/**
 * Views of all but the last `cut` bytes that lie at the start or in the middle of a buffer large
 * enough for all of them: a reader that looks past the view's own length would take them.
 * @param {Uint8Array | ArrayBuffer} source
 * @param {number} cut
 * @returns {ByteView[]}
 */
function shortViews(source, cut = 1) {
  const bytes = source instanceof ArrayBuffer ? new Uint8Array(source) : source;
  const n = bytes.length - cut;
  return [
    { kind: 'short ArrayBuffer', value: inMiddle(bytes.subarray(0, n), 0, 0) },
    { kind: 'short Buffer at the start', value: Buffer.from(inMiddle(bytes, 0, 64), 0, n) },
    { kind: 'short Uint8Array in the middle', value: new Uint8Array(inMiddle(bytes, 8, 64), 8, n) },
    { kind: 'short DataView in the middle', value: new DataView(inMiddle(bytes, 12, 64), 12, n) },
  ];
}

module.exports = { byteViews, shortViews };
