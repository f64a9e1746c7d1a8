'use strict';
// summary.png: one picture of the run, composed by ffmpeg: a title line, a strip of annotated
// frames labelled with their attempt, stage and the module's answer, then the best liveness sample,
// the straightened cards and the fields read from them.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { DemoError, why, writeFile } = require('./data');
const { shown } = require('./outputs');

const FONT = '/usr/share/fonts/truetype/wqy/wqy-microhei.ttc';
const WIDTH = 1280;
const TILE = { w: 256, h: 192 };

// A value inside a filter graph option: backslash, colon and quote escaped (twice: the option
// value, then the graph).
const escape = (v) => v.replace(/[\\:']/g, (c) => `\\\\\\${c}`);

/**
 * Writes summary.png into out.
 * @param {string} out the output folder (holds the images named below)
 * @param {{title: string, tiles: {file: string, label: string}[], bottom: {file: string, label: string, w: number}[],
 *   fields: string[]}} parts
 * @returns {string} the summary's path, or '' when ffmpeg or the font is missing
 */
function writeSummary(out, parts) {
  if (!fs.existsSync(FONT)) return '';
  let work;
  try {
    work = fs.mkdtempSync(path.join(out, '.summary-'));
  } catch (e) {
    throw new DemoError(`cannot make a folder in ${shown(out)}: ${why(e)}`);
  }
  try {
    const inputs = [];
    const graph = [];
    let n = 0;
    const textFile = (text) => {
      const file = path.join(work, `text-${n++}.txt`);
      writeFile(file, text);
      return escape(file);
    };
    const label = (text, size = 14) =>
      `drawtext=fontfile=${escape(FONT)}:textfile=${textFile(text)}:fontsize=${size}:fontcolor=white:x=6:y=6:box=1:` +
      'boxcolor=black@0.6:boxborderw=4';
    const image = (file, w, h, text) => {
      const i = inputs.length / 2;
      inputs.push('-i', file);
      graph.push(`[${i}:v]scale=${w}:${h}:force_original_aspect_ratio=decrease,pad=${w}:${h}:(ow-iw)/2:(oh-ih)/2:color=0x202020,` +
        `${label(text)}[v${i}]`);
      return `[v${i}]`;
    };
    const panel = (w, h, lines, size, name) => {
      graph.push(`color=c=0x202020:s=${w}x${h}:d=1,drawtext=fontfile=${escape(FONT)}:textfile=${textFile(lines.join('\n'))}:` +
        `fontsize=${size}:fontcolor=white:x=10:y=10:line_spacing=6[${name}]`);
      return `[${name}]`;
    };

    const rows = [panel(WIDTH, 40, [parts.title], 18, 'title')];
    const perRow = Math.floor(WIDTH / TILE.w);
    for (let r = 0; r * perRow < parts.tiles.length; r++) {
      const row = parts.tiles.slice(r * perRow, (r + 1) * perRow).map((t) => image(t.file, TILE.w, TILE.h, t.label));
      while (row.length < perRow) row.push(panel(TILE.w, TILE.h, [''], 14, `blank${r}_${row.length}`));
      graph.push(`${row.join('')}hstack=inputs=${row.length}[row${r}]`);
      rows.push(`[row${r}]`);
    }
    const bottom = parts.bottom.map((b) => image(b.file, b.w, TILE.h + 96, b.label));
    const used = parts.bottom.reduce((sum, b) => sum + b.w, 0);
    bottom.push(panel(WIDTH - used, TILE.h + 96, parts.fields, 14, 'fields'));
    graph.push(`${bottom.join('')}hstack=inputs=${bottom.length}[bottom]`);
    rows.push('[bottom]');
    graph.push(`${rows.join('')}vstack=inputs=${rows.length}[all]`);

    const file = path.join(out, 'summary.png');
    const part = path.join(work, 'summary.png');
    try {
      execFileSync('ffmpeg', ['-v', 'error', '-y', ...inputs, '-filter_complex', graph.join(';'), '-map', '[all]', '-frames:v', '1', part],
        { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (e) {
      // its last line says why (a full disk: "No space left on device")
      throw new DemoError(`ffmpeg could not make ${shown(part)}: ${String(e.stderr || '').trim().split('\n').pop() || e.message}`);
    }
    fs.renameSync(part, file);
    return file;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { writeSummary };
