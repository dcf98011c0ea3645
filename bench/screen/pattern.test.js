'use strict';
// The screen benchmark's readings: the frame counter and the flip region read
// back from screens screen_draw really draws (on an Xvfb of the test's own),
// also when a picture is blurred and noisy as a decoder's is, or mixes two
// updates; and the bitrate hold put into Chromium's offer.
//
// DESKHELP_BUILD_DIR: the build holding screen_draw (default build/).

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const xw = require(path.join(ROOT, 'tools', 'signaling-server', 'tests', 'console', 'x_world'));
const { decodePattern, flipPoint, flipState } = require('./pattern');
const { holdBitrate } = require('./screen_bench');

const DRAW = path.join(process.env.DESKHELP_BUILD_DIR || path.join(ROOT, 'build'), 'screen_draw');

// The top-left 192x48 pixels and the flip sample of update n, as RGBA.
function render(env, dir, width, height, mode, n, flip) {
  const out = path.join(dir, 'frame.raw');
  execFileSync(DRAW, ['--render', mode, String(n), String(flip), out], { env });
  const bgrx = fs.readFileSync(out);
  assert.strictEqual(bgrx.length, width * height * 4);
  const rgba = (x0, y0, w, h) => {
    const px = new Uint8ClampedArray(w * h * 4);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const i = ((y0 + y) * width + x0 + x) * 4;
        const o = (y * w + x) * 4;
        px.set([bgrx[i + 2], bgrx[i + 1], bgrx[i], 255], o);
      }
    }
    return px;
  };
  const [fx, fy] = flipPoint(width, height);
  return { corner: rgba(0, 0, 192, 48), flip: rgba(fx, fy, 8, 8) };
}

// What a lossy codec does to the blocks: edges smeared over 3 px and noise.
function degrade(px, width, seed = 7) {
  const out = new Uint8ClampedArray(px);
  let s = seed;
  const noise = () => ((s = (s * 1103515245 + 12345) >>> 0) % 81) - 40;
  const height = px.length / 4 / width;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        let n = 0;
        for (let d = -3; d <= 3; d++) {
          if (x + d < 0 || x + d >= width) continue;
          sum += px[(y * width + x + d) * 4 + c];
          n++;
        }
        out[(y * width + x) * 4 + c] = sum / n + noise();
      }
    }
  }
  return out;
}

// Skipped only when run by hand without a build; under CTest a missing
// screen_draw fails.
const skip = !fs.existsSync(DRAW) && !process.env.DESKHELP_BUILD_DIR && `no ${DRAW}`;

test('counter and flip region read back from what screen_draw draws', { skip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-screen-pattern-'));
  try {
    for (const [width, height] of [[1920, 1080], [1366, 768]]) {
      const x = await xw.startX(dir, width, height);
      const frames = new Map();
      // Low and high halves, their carries, and the largest counter.
      for (const [mode, n, flip] of [['moving', 1, 0], ['moving', 4095, 1], ['small', 4096, 0],
                                     ['still', 0xabcdef, 1], ['moving', 0xffffff, 0]]) {
        const f = render(x.env, dir, width, height, mode, n, flip);
        frames.set(n, f);
        await t.test(`${width}x${height} ${mode} ${n}`, () => {
          assert.strictEqual(decodePattern(f.corner, 192), n);
          assert.strictEqual(decodePattern(degrade(f.corner, 192), 192), n);
          assert.strictEqual(flipState(f.flip), flip);
          assert.strictEqual(flipState(degrade(f.flip, 8)), flip);
        });
      }
      await t.test(`${width}x${height}: a picture mixing two updates is refused`, () => {
        // Row 0 of update 4095 over rows 1-2 of 4096 (the carry into the
        // high half), and the other way round.
        for (const [top, rest] of [[4095, 4096], [4096, 4095]]) {
          const mixed = new Uint8ClampedArray(frames.get(rest).corner);
          mixed.set(frames.get(top).corner.subarray(0, 192 * 16 * 4));
          assert.strictEqual(decodePattern(mixed, 192), -1);
        }
        // Mid grey (a blocky key frame's first pass) is no reading either.
        assert.strictEqual(decodePattern(new Uint8ClampedArray(192 * 48 * 4).fill(128), 192), -1);
        assert.strictEqual(flipState(new Uint8ClampedArray(8 * 8 * 4).fill(128)), -1);
      });
      await xw.stopAll();
    }
  } finally {
    await xw.stopAll();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('Chromium is held at the bitrate on VP8 only, with or without an fmtp line', () => {
  const sdp = ['m=video 9 UDP/TLS/RTP/SAVPF 96 97 102', 'a=rtpmap:96 VP8/90000',
               'a=rtcp-fb:96 nack', 'a=rtpmap:97 VP8/90000', 'a=fmtp:97 foo=1',
               'a=rtpmap:102 H264/90000', 'a=fmtp:102 profile-level-id=42e01f', ''].join('\r\n');
  const held = holdBitrate(sdp, 3000).split('\r\n');
  const hold = 'x-google-start-bitrate=3000;x-google-min-bitrate=3000;x-google-max-bitrate=3000';
  assert.deepStrictEqual(held, ['m=video 9 UDP/TLS/RTP/SAVPF 96 97 102', 'a=rtpmap:96 VP8/90000',
                                `a=fmtp:96 ${hold}`, 'a=rtcp-fb:96 nack',
                                'a=rtpmap:97 VP8/90000', `a=fmtp:97 foo=1;${hold}`,
                                'a=rtpmap:102 H264/90000', 'a=fmtp:102 profile-level-id=42e01f',
                                '']);
});
