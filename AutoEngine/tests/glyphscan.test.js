'use strict';
const test = require('node:test');
const assert = require('node:assert');
// Node and the build's programs through the emulator of a cross build.
const { execFileSync } = require('../../tests/support/launch');
const fs = require('fs');
const path = require('path');
const util = require('./glyphscan_util');
const { byteViews, shortViews } = require('../../tests/support/byte_views');
const { checkModulePackage } = require('../../tests/support/module_package');

const BYTE_VIEWS = path.join(__dirname, '..', '..', 'tests', 'support', 'byte_views.js');

const opts = { skip: !util.haveBuild };
const glyphscan = util.haveBuild ? require('..') : null;

const METHODS = ['qmCreateCardHandle', 'qmSetCardType', 'qmDetectCard', 'qmGetCardFrontVersion',
  'qmDestroyCardHandle', 'qmInitBankCardRecognizer', 'qmBankCardRecognize', 'qmReleaseBankCardRecognizer',
  'qmInitIdCardRecognizer', 'qmIdCardRecognize', 'qmReleaseIdCardRecognizer', 'qmGetLastErrorCode',
  'qmClearLastErrorCode', 'qmGetBankCardOcrVersion', 'qmGetIdCardOcrVersion', 'qmSetCaptureImgQuality',
  'qmNV21ToJPG'];

test('defines the seventeen methods in table order, none enumerable', opts, () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(glyphscan), METHODS);
  assert.deepStrictEqual(Object.keys(glyphscan), []);
  for (const name of METHODS) assert.strictEqual(typeof glyphscan[name], 'function', name);
});

test('index.d.ts declares the seventeen methods; package.json carries the recognizers\' version', opts, () => {
  const pkg = checkModulePackage(path.join(__dirname, '..'), 'glyphscan', METHODS);
  assert.ok(glyphscan.qmGetBankCardOcrVersion().startsWith(`${pkg.version}.`));
  assert.ok(glyphscan.qmGetIdCardOcrVersion().startsWith(`${pkg.version}.`));
});

// A card OCR folder of the kind with its frame as NV21, written once per kind.
const folders = {};
function cardFolder(kind) {
  if (folders[kind]) return folders[kind];
  const dir = util.tempDir(`glyphscan-${kind}-`);
  execFileSync(util.tool('ocrkit'), ['card', dir, '--kind', kind]);
  const frame = path.join(dir, 'frame.png');
  const { width, height } = util.pngSize(frame);
  fs.writeFileSync(path.join(dir, 'frame.nv21'), util.rawFrame(frame, 'nv21'));
  const expected = {};
  for (const line of fs.readFileSync(path.join(dir, 'expected.txt'), 'utf8').split('\n')) {
    const tab = line.indexOf('\t');
    if (tab > 0) expected[line.slice(0, tab)] = line.slice(tab + 1);
  }
  folders[kind] = { dir, config: path.join(dir, 'ocr.json'), nv21: path.join(dir, 'frame.nv21'), width, height,
    expected };
  return folders[kind];
}
const bankFolder = () => cardFolder('bank');

// Child-side helper: the NV21 frame of the folder as an ArrayBuffer, cut or kept whole.
const LOAD_FRAME = `
  const fs = require('fs');
  const frameBytes = (file, cut = 0) => { const b = fs.readFileSync(file); return util.arrayBuffer(b.subarray(0, b.length - cut)); };`;

test('recognizer lifecycle, a fresh process per case', opts, async (t) => {
  const f = bankFolder();
  const cfg = JSON.stringify(f.config);
  const frame = `frameBytes(${JSON.stringify(f.nv21)})`;
  const size = `${f.width}, ${f.height}, 4`;
  const cases = [
    {
      name: 'recognize before any init or version call: -1 alone, cleared to 0',
      code: `
        const bank = glyphscan.qmBankCardRecognize(${frame}, ${size});
        const id = glyphscan.qmIdCardRecognize(${frame}, ${size});
        const last = glyphscan.qmGetLastErrorCode();
        glyphscan.qmClearLastErrorCode();
        console.log(JSON.stringify([bank, id, last, glyphscan.qmGetLastErrorCode()]));`,
      want: [{ errorCode: -1 }, { errorCode: -1 }, -1, 0],
    },
    {
      name: 'version call makes the recognizer unloaded; a later init still loads',
      code: `
        const version = glyphscan.qmGetBankCardOcrVersion();
        const empty = glyphscan.qmBankCardRecognize(${frame}, ${size});
        const init = glyphscan.qmInitBankCardRecognizer(${cfg}, 1);
        const read = glyphscan.qmBankCardRecognize(${frame}, ${size});
        console.log(JSON.stringify([version, empty, init, read.cardNumber, read.errorCode]));`,
      want: ['1.0.2.20240325.mobile.bank', { errorCode: 0 }, 0, f.expected.num, 0],
    },
    {
      name: 'second init with another configuration gives 0 and keeps the first',
      code: `
        const first = glyphscan.qmInitBankCardRecognizer(${cfg}, 2);
        const second = glyphscan.qmInitBankCardRecognizer('/nonexistent/ocr.json', 1);
        const read = glyphscan.qmBankCardRecognize(${frame}, ${size});
        console.log(JSON.stringify([first, second, read.cardNumber, glyphscan.qmGetLastErrorCode()]));`,
      want: [0, 0, f.expected.num, 0],
    },
    {
      name: 'failed load: its code on every init, ID recognize 26210, nothing loaded later',
      code: `
        const codes = [glyphscan.qmInitIdCardRecognizer('/nonexistent/ocr.json', 1),
                       glyphscan.qmInitIdCardRecognizer(${cfg}, 1),
                       glyphscan.qmInitBankCardRecognizer('/nonexistent/ocr.json', 1),
                       glyphscan.qmInitBankCardRecognizer(${cfg}, 1)];
        const id = glyphscan.qmIdCardRecognize(${frame}, ${size});
        const bank = glyphscan.qmBankCardRecognize(${frame}, ${size});
        console.log(JSON.stringify([codes, id, bank, glyphscan.qmGetLastErrorCode(),
                                    glyphscan.qmGetIdCardOcrVersion()]));`,
      want: [[26210, 26210, 26210, 26210], { errorCode: 26210 }, { errorCode: 26210 }, 26210,
        '1.0.2.20250714.mobile.Idcard'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { result } = util.runChild(LOAD_FRAME + c.code);
      assert.deepStrictEqual(result, c.want);
    });
  }
});

test('bank frame: the mapped fields, errorCode last; bad buffers give one code alone', opts, () => {
  const f = bankFolder();
  const frame = `frameBytes(${JSON.stringify(f.nv21)})`;
  const { result } = util.runChild(LOAD_FRAME + `
    glyphscan.qmInitBankCardRecognizer(${JSON.stringify(f.config)}, 1);
    const W = ${f.width}, H = ${f.height};
    const read = glyphscan.qmBankCardRecognize(${frame}, W, H, 4);
    const refused = [
      glyphscan.qmBankCardRecognize(frameBytes(${JSON.stringify(f.nv21)}, 1), W, H, 4),
      glyphscan.qmBankCardRecognize(${frame}, W - 1, H, 4),
      glyphscan.qmBankCardRecognize(${frame}, W, H - 1, 5),
      glyphscan.qmBankCardRecognize(${frame}, W, H, 1),
      glyphscan.qmBankCardRecognize(${frame}, W, H, 6),
      glyphscan.qmBankCardRecognize(${frame}, 0, H, 4),
      glyphscan.qmBankCardRecognize(${frame}, 40000, 40000, 4),
      glyphscan.qmBankCardRecognize(new Uint8Array(16), W, H, 4), // a typed array too short
      glyphscan.qmBankCardRecognize(undefined, W, H, 4),
    ];
    console.log(JSON.stringify([Object.keys(read), read, refused, glyphscan.qmGetLastErrorCode()]));`);
  const [keys, read, refused, last] = result;
  assert.deepStrictEqual(keys, ['bankName', 'cardName', 'cardType', 'expiryDate', 'cardNumber', 'errorCode']);
  assert.deepStrictEqual(read, {
    bankName: f.expected.BankName, cardName: f.expected.CardName, cardType: f.expected.CardType,
    expiryDate: '12/25', cardNumber: f.expected.num, errorCode: 0,
  });
  assert.deepStrictEqual(refused.map((o) => o.errorCode), [26211, 26211, 26211, 26211, 26211, 26211, 26211,
    26211, 26201]);
  for (const o of refused) assert.deepStrictEqual(Object.keys(o), ['errorCode']);
  assert.strictEqual(last, 26201);
});

test('ID frame: the ten mapped fields in field-name order, errorCode last', opts, () => {
  const f = cardFolder('id');
  const { result } = util.runChild(LOAD_FRAME + `
    const init = glyphscan.qmInitIdCardRecognizer(${JSON.stringify(f.config)}, 2);
    const W = ${f.width}, H = ${f.height};
    const read = glyphscan.qmIdCardRecognize(frameBytes(${JSON.stringify(f.nv21)}), W, H, 4);
    const short = glyphscan.qmIdCardRecognize(frameBytes(${JSON.stringify(f.nv21)}, 1), W, H, 4);
    const odd = glyphscan.qmIdCardRecognize(frameBytes(${JSON.stringify(f.nv21)}), W - 1, H - 1, 4);
    console.log(JSON.stringify([init, Object.keys(read), read, short, odd]));`);
  const [init, keys, read, short, odd] = result;
  assert.strictEqual(init, 0);
  assert.deepStrictEqual(keys, ['address', 'authority', 'birth', 'city', 'validDate', 'gender', 'idNumber', 'name',
    'province', 'race', 'errorCode']);
  const e = f.expected;
  assert.deepStrictEqual(read, {
    address: e.address, authority: e.authority, birth: e.birth, city: e.city, validDate: e.date,
    gender: e.gender, idNumber: e.id, name: e.name, province: e.province, race: e.race, errorCode: 0,
  });
  assert.deepStrictEqual([short, odd], [{ errorCode: 26211 }, { errorCode: 26211 }]);
});

test('recognition reads the frame from an ArrayBuffer, a Buffer, any typed array or DataView, within the view', opts,
  () => {
    for (const kind of ['bank', 'id']) {
      const f = cardFolder(kind);
      const method = kind === 'bank' ? 'qmBankCardRecognize' : 'qmIdCardRecognize';
      const init = kind === 'bank' ? 'qmInitBankCardRecognizer' : 'qmInitIdCardRecognizer';
      const { result } = util.runChild(`
        const { byteViews, shortViews } = require(${JSON.stringify(BYTE_VIEWS)});
        const frame = require('fs').readFileSync(${JSON.stringify(f.nv21)});
        glyphscan.${init}(${JSON.stringify(f.config)}, 1);
        const W = ${f.width}, H = ${f.height};
        const read = (v) => glyphscan.${method}(v.value, W, H, 4);
        console.log(JSON.stringify({ whole: byteViews(frame).map((v) => [v.kind, read(v)]),
                                     short: shortViews(frame).map((v) => [v.kind, read(v)]) }));`);
      const want = result.whole[0][1];
      assert.strictEqual(want.errorCode, 0, kind);
      assert.ok(Object.keys(want).length > 1, kind);
      for (const [view, got] of result.whole) assert.deepStrictEqual(got, want, `${kind}: ${view}`);
      for (const [view, got] of result.short) assert.deepStrictEqual(got, { errorCode: 26211 }, `${kind}: ${view}`);
    }
  });

test('NV21 to JPEG reads the frame from every kind of buffer, within the view', opts, () => {
  const frame = quadrantFrame(64, 48);
  const want = glyphscan.qmNV21ToJPG(frame, 64, 48, 90, 270);
  assert.notStrictEqual(want, '');
  for (const { kind, value } of byteViews(frame)) assert.strictEqual(glyphscan.qmNV21ToJPG(value, 64, 48, 90, 270), want, kind);
  for (const { kind, value } of shortViews(frame)) assert.strictEqual(glyphscan.qmNV21ToJPG(value, 64, 48, 90, 270), '', kind);
});

// A 640 x 480 NV21 frame of four quadrants with distinct grey levels and colours.
const QUADS = [[40, 90, 200], [100, 200, 80], [160, 60, 110], [220, 170, 170]];  // Y, U, V: TL TR BL BR
function quadrantFrame(W, H) {
  const buf = new Uint8Array(W * H * 3 / 2);
  const quad = (x, y) => (y < H / 2 ? 0 : 2) + (x < W / 2 ? 0 : 1);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) buf[y * W + x] = QUADS[quad(x, y)][0];
  for (let y = 0; y < H / 2; y++) {
    for (let x = 0; x < W / 2; x++) {
      const q = QUADS[quad(2 * x, 2 * y)];
      buf[W * H + y * W + 2 * x] = q[2];
      buf[W * H + y * W + 2 * x + 1] = q[1];
    }
  }
  return buf.buffer;
}

test('NV21 to JPEG: each angle puts the quadrants where its turn does', opts, () => {
  // Quadrant order TL, TR, BL, BR of the result, as indices into the source's quadrants.
  const cases = [
    { angle: 0, width: 640, height: 480, order: [0, 1, 2, 3] },
    { angle: 90, width: 480, height: 640, order: [2, 0, 3, 1] },
    { angle: 180, width: 640, height: 480, order: [3, 2, 1, 0] },
    { angle: 270, width: 480, height: 640, order: [1, 3, 0, 2] },
  ];
  const frame = quadrantFrame(640, 480);
  const centres = (text) => {
    const img = util.decodeJpeg(text);
    const at = (x, y) => img.gray[y * img.width + x];
    return { size: [img.width, img.height],
      grey: [[1, 1], [3, 1], [1, 3], [3, 3]].map(([qx, qy]) => at(qx * img.width / 4, qy * img.height / 4)) };
  };
  // The unturned picture gives each source quadrant's decoded grey level.
  const reference = centres(glyphscan.qmNV21ToJPG(frame, 640, 480, 95, 0)).grey;
  const nearest = (v) => reference.reduce((best, r, i) => (Math.abs(v - r) < Math.abs(v - reference[best]) ? i : best), 0);
  reference.forEach((r, i) => assert.ok(Math.abs(r - QUADS[i][0]) < 20, `quadrant ${i}: ${r}`));
  for (const c of cases) {
    const got = centres(glyphscan.qmNV21ToJPG(frame, 640, 480, 95, c.angle));
    assert.deepStrictEqual(got.size, [c.width, c.height], `angle ${c.angle}`);
    assert.deepStrictEqual(got.grey.map(nearest), c.order, `angle ${c.angle}`);
  }
});

test('NV21 to JPEG refuses bad frames with "" and a log line', opts, () => {
  const { result, log } = util.runChild(`
    const frame = new Uint8Array(640 * 480 * 3 / 2).fill(128).buffer;
    const out = [
      glyphscan.qmNV21ToJPG(frame, 640, 480, 90, 45),
      glyphscan.qmNV21ToJPG(frame, 0, 480, 90, 0),
      glyphscan.qmNV21ToJPG(frame, 639, 480, 90, 90),
      glyphscan.qmNV21ToJPG(frame, 640, 479, 90, 0),
      glyphscan.qmNV21ToJPG(frame.slice(1), 640, 480, 90, 180),
      glyphscan.qmNV21ToJPG(frame, 65536, 65536, 90, 270),
      glyphscan.qmNV21ToJPG(undefined, 640, 480, 90, 90),
      glyphscan.qmNV21ToJPG('text', 640, 480, 90, 0),
    ];
    console.log(JSON.stringify(out));`);
  assert.deepStrictEqual(result, ['', '', '', '', '', '', '', '']);
  const lines = log.split('\n').filter((l) => l.startsWith('E F102/QmNV21ToJPG: '));
  assert.strictEqual(lines.length, 8, log);
});
