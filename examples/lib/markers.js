'use strict';
// The markers the demo paints on the face, and the windows the stand-in models read them through.
// Each marker is a flat grey square at a fixed place of the detector's face box; its level (0 black
// to 1 white) sets the value a stand-in answers: the head's yaw for the face-analysis "pose" member,
// the opening of each eye for the liveness "eye" network and of the mouth for its "mouth" network.

// Marker squares in fractions of the face box: centre and side. They sit on the forehead above
// each eye and on the cheeks, where they change little of what the face detector looks at, and
// their levels stay near the skin's brightness for the same reason.
const MARKERS = {
  eye1: { cx: 0.27, cy: 0.13, side: 0.16 },
  eye2: { cx: 0.73, cy: 0.13, side: 0.16 },
  mouth: { cx: 0.22, cy: 0.64, side: 0.16 },
  yaw: { cx: 0.78, cy: 0.64, side: 0.16 },
};
// The part of a marker a model reads: its middle, so that a box some pixels off still reads it.
const READ = 0.2;

// Eye and mouth openings are OPEN_GAIN x (level - OPEN_ZERO); the yaw in degrees is
// YAW_GAIN x (level - YAW_ZERO), positive to the left.
const OPEN_ZERO = 0.35;
const OPEN_GAIN = 2.5;
const YAW_ZERO = 0.55;
const YAW_GAIN = 150;

// Levels for the values the demo acts out: openings 1.0 and 0.1.
const LEVEL = {
  eyeOpen: 0.75,
  eyeClosed: 0.39,
  mouthClosed: 0.39,
  mouthOpen: 0.75,
};

const yawLevel = (degrees) => Math.min(1, Math.max(0, YAW_ZERO + degrees / YAW_GAIN));

// The window a model reads of marker m, in box fractions.
function readWindow(m) {
  const half = (m.side * READ) / 2;
  return { x0: m.cx - half, y0: m.cy - half, x1: m.cx + half, y1: m.cy + half };
}

// Box fractions to the model input of each network (see the crops of the face-analysis pose member
// and of the liveness eye and mouth networks): the pose member sees the box itself; the eye network
// the upper half resized to 128 x 64 cut to rows and columns 4 to 59; the mouth network the lower half.
const toEye = (w) => ({ x0: (w.x0 * 128 - 4) / 56, y0: (w.y0 * 128 - 4) / 56, x1: (w.x1 * 128 - 4) / 56, y1: (w.y1 * 128 - 4) / 56 });
const toMouth = (w) => ({ x0: w.x0, y0: (w.y0 - 0.5) / 0.5, x1: w.x1, y1: (w.y1 - 0.5) / 0.5 });
const text = (w) => [w.x0, w.y0, w.x1, w.y1].map((v) => v.toFixed(4)).join(',');

// fakit arguments of the three stand-ins (after "patch OUT.marlin"); an output is BIAS:GAIN on
// the window's mean level.
function standInArgs() {
  const open = [`${-OPEN_GAIN * OPEN_ZERO}:${OPEN_GAIN}`, `${1 + OPEN_GAIN * OPEN_ZERO}:${-OPEN_GAIN}`];
  return {
    // pitch 0, yaw from the level, roll 0
    pose: ['--input', '3,32,32', '--window', text(readWindow(MARKERS.yaw)), '0:0', `${-YAW_GAIN * YAW_ZERO}:${YAW_GAIN}`, '0:0'],
    // closed score, open score (the networks' score is the second value)
    eye: ['--input', '3,28,28', '--window', text(toEye(readWindow(MARKERS.eye1))), open[1], open[0]],
    mouth: ['--input', '3,16,32', '--window', text(toMouth(readWindow(MARKERS.mouth))), open[1], open[0]],
  };
}

/**
 * Paints the markers of one frame into a BGR canvas.
 * @param {Buffer} bgr the canvas, W x H, rows of W * 3 bytes
 * @param {number} W canvas width
 * @param {number} H canvas height
 * @param {number[]} box the face box [x, y, w, h]
 * @param {{eyes: number, mouth: number, yaw: number}} levels marker levels, 0 to 1
 * @returns {Buffer} the canvas
 */
function paint(bgr, W, H, box, levels) {
  const [bx, by, bw, bh] = box;
  const square = (m, level) => {
    const v = Math.round(level * 255);
    const x0 = Math.round(bx + (m.cx - m.side / 2) * bw);
    const y0 = Math.round(by + (m.cy - m.side / 2) * bh);
    const x1 = Math.round(bx + (m.cx + m.side / 2) * bw);
    const y1 = Math.round(by + (m.cy + m.side / 2) * bh);
    for (let y = Math.max(0, y0); y < Math.min(H, y1); y++) {
      bgr.fill(v, (y * W + Math.max(0, x0)) * 3, (y * W + Math.min(W, x1)) * 3);
    }
  };
  square(MARKERS.eye1, levels.eyes);
  square(MARKERS.eye2, levels.eyes);
  square(MARKERS.mouth, levels.mouth);
  square(MARKERS.yaw, levels.yaw);
  return bgr;
}

module.exports = { MARKERS, LEVEL, yawLevel, standInArgs, paint };
