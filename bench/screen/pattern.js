'use strict';
// Reading what screen_draw stamps on the screen, from RGBA pixels (a canvas's
// ImageData): the frame counter in its block pattern and the flip region's
// state. Each function stands alone, so the supporter page gets it as text.

// The counter in the 12x3 pattern of 16 px blocks at (0, 0) of `rgba`
// (`width` pixels a row), or -1 when the picture is not one update's (the
// check row disagrees) or holds no pattern. Each block is read as the mean
// luma of its middle 8x8 pixels, so blurred edges do not matter.
function decodePattern(rgba, width) {
  const BLOCK = 16;
  const rows = [0, 0, 0];
  for (let r = 0; r < 3; r++) {
    for (let c = 0; c < 12; c++) {
      let sum = 0;
      for (let y = r * BLOCK + 4; y < r * BLOCK + 12; y++) {
        for (let x = c * BLOCK + 4; x < c * BLOCK + 12; x++) {
          const i = (y * width + x) * 4;
          sum += 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
        }
      }
      const mean = sum / 64;
      if (mean > 64 && mean < 192) return -1;  // neither black nor white
      if (mean >= 192) rows[r] |= 1 << c;
    }
  }
  if (rows[2] !== (~(rows[0] ^ rows[1]) & 0xfff)) return -1;
  return rows[0] | (rows[1] << 12);
}

// Where the flip region is sampled (8x8 pixels from there) on a screen of
// width x height: inside it, clear of where the clicks put the pointer.
function flipPoint(width, height) {
  return [width - 360 - 40 + 24, height - 240 - 40 + 24];
}

// 0 or 1 for the flip region's two colours (blue, orange) from the mean of
// 8x8 RGBA pixels; -1 for anything else.
function flipState(rgba) {
  let r = 0;
  let b = 0;
  for (let i = 0; i < 64 * 4; i += 4) {
    r += rgba[i];
    b += rgba[i + 2];
  }
  r /= 64;
  b /= 64;
  if (b > 128 && r < 96) return 0;
  if (r > 160 && b < 96) return 1;
  return -1;
}

module.exports = { decodePattern, flipPoint, flipState };
