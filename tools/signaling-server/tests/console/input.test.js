'use strict';
// The console's pointer mapping, wheel, text and room id handling, as the
// page loads them (console/input.js), with numbers worked out by hand.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const input = require('../../console/input');

describe('pointer mapping', () => {
  // [what, clientX, clientY, box, frame w/h, host w/h, expected host x, y]
  const fit16x9 = { left: 10, top: 50, width: 1000, height: 700 };  // 1000x562.5 shown, bars 68.75
  const fit5x4 = { left: 10, top: 50, width: 1000, height: 700 };   // 875x700 shown, bars 62.5
  // Full size: the element is the host's size, scrolled under a stage at (0, 40).
  const full16x9 = { left: -920, top: 40 - 380, width: 1920, height: 1080 };
  const full5x4 = { left: -280, top: 40 - 324, width: 1280, height: 1024 };
  const table = [
    ['16:9 fit, top left', 10.2, 118.9, fit16x9, 1920, 1080, 1920, 1080, 0, 0],
    ['16:9 fit, bottom right', 1009.9, 681.2, fit16x9, 1920, 1080, 1920, 1080, 1919, 1079],
    ['16:9 fit, centre', 510, 400, fit16x9, 1920, 1080, 1920, 1080, 960, 540],
    ['16:9 fit, top bar', 510, 60, fit16x9, 1920, 1080, 1920, 1080, 960, 0],
    ['16:9 fit, bottom bar', 510, 745, fit16x9, 1920, 1080, 1920, 1080, 960, 1079],
    ['16:9 fit, right of the box', 1200, 400, fit16x9, 1920, 1080, 1920, 1080, 1919, 540],
    ['16:9 fit, half-size frames', 510, 400, fit16x9, 960, 540, 1920, 1080, 960, 540],
    ['5:4 fit, top left', 72.6, 50.1, fit5x4, 1280, 1024, 1280, 1024, 0, 0],
    ['5:4 fit, bottom right', 947.4, 749.9, fit5x4, 1280, 1024, 1280, 1024, 1279, 1023],
    ['5:4 fit, centre', 510, 400, fit5x4, 1280, 1024, 1280, 1024, 640, 512],
    ['5:4 fit, left bar', 30, 400, fit5x4, 1280, 1024, 1280, 1024, 0, 512],
    ['5:4 fit, right bar', 990, 50, fit5x4, 1280, 1024, 1280, 1024, 1279, 0],
    ['16:9 full, stage top left', 0, 40, full16x9, 1920, 1080, 1920, 1080, 920, 380],
    ['16:9 full, stage bottom right', 999.5, 739.5, full16x9, 1920, 1080, 1920, 1080, 1919, 1079],
    ['16:9 full, host centre', 40.5, 200.5, full16x9, 1920, 1080, 1920, 1080, 960, 540],
    ['5:4 full, stage top left', 0.5, 40.5, full5x4, 1280, 1024, 1280, 1024, 280, 324],
    ['5:4 full, stage bottom right', 999.5, 739.5, full5x4, 1280, 1024, 1280, 1024, 1279, 1023],
    ['5:4 full, host centre', 360.5, 228.5, full5x4, 1280, 1024, 1280, 1024, 640, 512],
    ['5:4 full, host top left scrolled off', -300, -300, full5x4, 1280, 1024, 1280, 1024, 0, 0],
  ];
  it('puts corners, centre and bars on the host pixel under them', () => {
    for (const [what, cx, cy, box, fw, fh, hw, hh, x, y] of table) {
      const p = input.hostPoint(cx, cy, box, fw, fh, hw, hh);
      assert.deepEqual({ x: p.x, y: p.y }, { x, y }, what);
      assert.equal(p.inside, !/bar|right of|off/.test(what), `${what}: on the picture`);
    }
  });
  it('reaches every host pixel wherever the picture has a device pixel for each', () => {
    // [what, device pixels per CSS pixel, host width, shown width in CSS pixels]
    const table = [
      ['0.67 of 1280 at 1.5', 1.5, 1280, 1280 * 0.67],
      ['exactly one device pixel a host pixel', 1.5, 1920, 1280],
      ['0.8 of 1920 at 1.25', 1.25, 1920, 1536],
      ['0.5 of 1280 at 2', 2, 1280, 640],
      ['2.6 device pixels a host pixel', 2, 800, 1040.5],
      ['full size at 1', 1, 1280, 1280],
    ];
    for (const [what, dpr, hostW, shownW] of table) {
      const box = { left: 13.4, top: 40, width: shownW, height: 400 };
      const hostH = Math.round((hostW * 400) / shownW);
      const seen = new Set();
      // Pointer positions come as the device pixel's corner, in CSS pixels.
      for (let d = Math.floor(box.left * dpr) - 3; d < (box.left + shownW) * dpr + 3; d++) {
        seen.add(input.hostPoint(d / dpr, 200, box, hostW, hostH, hostW, hostH, dpr).x);
      }
      assert.equal(seen.size, hostW, `${what}: ${hostW - seen.size} columns missed`);
    }
  });
  it('gives nothing while a size is unknown', () => {
    const box = { left: 0, top: 0, width: 100, height: 100 };
    assert.equal(input.hostPoint(1, 1, box, 0, 0, 1920, 1080), null);
    assert.equal(input.hostPoint(1, 1, box, 1920, 1080, 0, 0), null);
    assert.equal(input.hostPoint(1, 1, { ...box, width: 0 }, 1920, 1080, 1920, 1080), null);
  });
});

describe('button release', () => {
  const { MOUSE } = input;
  const MOVE = MOUSE.MOVE | MOUSE.ABSOLUTE;
  const box = { left: 10, top: 50, width: 1000, height: 700 };  // 16:9 fit, as above
  const at = (cx, cy) => input.hostPoint(cx, cy, box, 1920, 1080, 1920, 1080);
  const last = { x: 700, y: 300 };
  // [what, button, point under the release, last position sent, expected message or null]
  const table = [
    ['left, on the video', 0, at(510, 400), last,
     { type: 'mousemove', x: 960, y: 540, flags: MOUSE.LEFT_UP | MOVE, mousedata: 0 }],
    ['right, beyond the video\'s right edge: where the pointer last was', 2, at(1300, 400), last,
     { type: 'mousemove', x: 700, y: 300, flags: MOUSE.RIGHT_UP | MOVE, mousedata: 0 }],
    ['left, above the page: where the pointer last was', 0, at(510, -20), last,
     { type: 'mousemove', x: 700, y: 300, flags: MOUSE.LEFT_UP | MOVE, mousedata: 0 }],
    ['left, in the bar below the picture: where the pointer last was', 0, at(510, 745), last,
     { type: 'mousemove', x: 700, y: 300, flags: MOUSE.LEFT_UP | MOVE, mousedata: 0 }],
    ['middle, on the picture\'s last row', 1, at(510, 681.2), last,
     { type: 'mousemove', x: 960, y: 1079, flags: MOUSE.MIDDLE_UP | MOVE, mousedata: 0 }],
    ['left, outside, nothing sent yet: a release without moving', 0, at(510, -20), null,
     { type: 'mousemove', x: 0, y: 0, flags: MOUSE.LEFT_UP, mousedata: 0 }],
    ['left, no host pixel (the video gone): at the last position', 0,
     input.hostPoint(510, 400, { ...box, width: 0, height: 0 }, 1920, 1080, 1920, 1080), last,
     { type: 'mousemove', x: 700, y: 300, flags: MOUSE.LEFT_UP | MOVE, mousedata: 0 }],
    ['X2, no host pixel, nothing sent yet: a release without moving', 4, null, null,
     { type: 'mousemove', x: 0, y: 0, flags: MOUSE.X_UP, mousedata: 2 }],
    ['a button the host does not have', 7, at(510, 400), last, null],
  ];
  it('releases every button without sending the pointer to a place the supporter did not point at', () => {
    for (const [what, button, point, lastSent, want] of table) {
      assert.deepEqual(input.buttonRelease(button, point, lastSent), want, what);
    }
  });
});

describe('wheel', () => {
  it('sends whole notches of 120 and keeps the rest', () => {
    // [deltaX, deltaY, deltaMode] -> [vertical, horizontal]; one accumulator.
    const steps = [
      [0, 100, 0, -120, 0],   // a notch down in pixels
      [0, 50, 0, 0, 0],       // half a notch: kept
      [0, 50, 0, -120, 0],    // the other half
      [0, -3, 1, 120, 0],     // three lines up: one notch away from the user
      [0, -1, 1, 0, 0],       // a line: kept (40)
      [0, -2, 1, 120, 0],     // two more lines make it whole
      [0, 2, 2, -240, 0],     // two pages down
      [100, 0, 0, 0, 120],    // right
      [-250, 0, 0, 0, -240],  // left, 60 kept
      [-50, 0, 0, 0, -120],   // 60 + 60
      [0, 30, 0, 0, 0],       // 36 kept
      [0, -30, 0, 0, 0],      // back to nothing
    ];
    const wheel = new input.WheelAccumulator();
    for (const [dx, dy, mode, v, h] of steps) {
      assert.deepEqual(wheel.add(dx, dy, mode), { vertical: v, horizontal: h },
                       `${dx} ${dy} mode ${mode}`);
    }
    wheel.add(0, 60, 0);
    wheel.reset();
    assert.deepEqual(wheel.add(0, 60, 0), { vertical: 0, horizontal: 0 }, 'reset drops the rest');
    wheel.reset();
    assert.deepEqual(wheel.add(0, 60, 0), { vertical: 0, horizontal: 0 }, 'reset drops the rest');
  });
  it('takes a wheel that turns in notches a notch an event, whatever the pixels', () => {
    // [deltaX, deltaY, deltaMode, wheelDeltaX, wheelDeltaY] -> [vertical, horizontal]; as
    // Chromium (120 pixels a notch) and Firefox (114 pixels of its font's lines) send them.
    const steps = [
      [0, 120, 0, 0, -120, -120, 0],   // Chromium, a notch down
      [0, 114, 0, 0, -120, -120, 0],   // Firefox, a notch down
      [0, -114, 0, 0, 120, 120, 0],    // and up
      [0, 6, 1, 0, -120, -120, 0],     // Firefox when the page asks for lines first
      [0, 240, 0, 0, -240, -240, 0],   // two notches in one event
      [120, 0, 0, -120, 0, 0, 120],    // tilted right
      [0, 53, 0, 0, -159, 0, 0],       // no whole notch in wheelDelta: by the pixels (63.6)
      [0, 50, 0, 0, -150, -120, 0],    // 63.6 + 60
      [0, 30, 0, 0, 0, 0, 0],          // no wheelDelta at all: by the pixels
    ];
    const wheel = new input.WheelAccumulator();
    for (const [dx, dy, mode, wx, wy, v, h] of steps) {
      assert.deepEqual(wheel.add(dx, dy, mode, wx, wy), { vertical: v, horizontal: h },
                       `${dx} ${dy} mode ${mode} wheelDelta ${wx} ${wy}`);
    }
    // Ten notches are ten, in either browser.
    for (const px of [120, 114]) {
      const w = new input.WheelAccumulator();
      let sum = 0;
      for (let i = 0; i < 10; i++) sum += w.add(0, px, 0, 0, -120).vertical;
      assert.equal(sum, -1200, `${px} pixels a notch`);
    }
  });
});

describe('text and room ids', () => {
  it('types one message per UTF-16 unit', () => {
    assert.deepEqual(input.unicodeMessages('aé€😀').map((m) => m.unicodeKey),
                     [0x61, 0xe9, 0x20ac, 0xd83d, 0xde00]);
    assert.ok(input.unicodeMessages('x').every((m) => m.type === 'keyboard'));
    assert.deepEqual(input.unicodeMessages(''), []);
  });
  it('reads the id as spoken', () => {
    const table = [
      ['445 543 6701', '4455436701'], ['4455436701', '4455436701'], [' 445-543-6701 ', '4455436701'],
      ['445\u00a0543\u00a06701', '4455436701'], ['445.543.6701', '4455436701'],
      ['445543670', null], ['44554367012', null], ['445 543 670o', null], ['', null],
      ['٤٤٥٥٤٣٦٧٠', null],
    ];
    for (const [text, want] of table) assert.equal(input.parseRoomId(text), want, text);
  });
  it('uses the extended codes the host knows for E0 keys', () => {
    // Every 0xE0xx/0xE1xx code the console sends is one the host maps.
    const hostExtended = new Set([0xe010, 0xe019, 0xe01c, 0xe01d, 0xe020, 0xe022, 0xe024,
      0xe02e, 0xe030, 0xe035, 0xe037, 0xe038, 0xe046, 0xe047, 0xe048, 0xe049, 0xe04b, 0xe04d,
      0xe04f, 0xe050, 0xe051, 0xe052, 0xe053, 0xe05b, 0xe05c, 0xe05d, 0xe11d]);
    const hostOther = new Set([0x54, 0x70, 0x73, 0x79, 0x7b, 0x7d, 0x7e, 0xf1, 0xf2,
      0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x76]);
    for (const [code, scan] of Object.entries(input.SCAN_CODES)) {
      const known = scan > 0xff ? hostExtended.has(scan)
                                : (scan >= 1 && scan <= 0x58) || hostOther.has(scan);
      assert.ok(known, `${code} -> 0x${scan.toString(16)}`);
    }
  });
});

describe('codec order', () => {
  const codec = (mimeType, sdpFmtpLine) => (sdpFmtpLine ? { mimeType, sdpFmtpLine } : { mimeType });
  const h264 = (mode, profile) => codec('video/H264',
    `level-asymmetry-allowed=1;packetization-mode=${mode};profile-level-id=${profile}`);
  // Chromium's receiver capabilities, in its order.
  const chromium = [
    codec('video/VP8'), codec('video/rtx'), codec('video/VP9', 'profile-id=0'),
    codec('video/VP9', 'profile-id=2'), h264(1, '42001f'), h264(0, '42001f'), h264(1, '42e01f'),
    h264(0, '42e01f'), h264(1, '4d001f'), h264(0, '4d001f'), h264(1, 'f4001f'),
    codec('video/AV1', 'level-idx=5;profile=0;tier=0'), codec('video/red'), codec('video/ulpfec'),
  ];
  const names = (list) => list.map((c) => `${c.mimeType} ${c.sdpFmtpLine || ''}`.trim());

  it('offers the H.264 the host sends first and keeps every other codec in its order', () => {
    const got = input.preferredCodecs(chromium);
    assert.deepEqual(got.slice(0, 2), [chromium[4], chromium[6]]);
    assert.deepEqual(names(got.slice(2)),
                     names(chromium.filter((c) => c !== chromium[4] && c !== chromium[6])));
  });
  it('leaves the order alone without an H.264 the host can send', () => {
    const table = [
      ['no H.264 (VP8 and VP9 only)', [codec('video/VP8'), codec('video/VP9'), codec('video/rtx')]],
      ['single NAL units only', [codec('video/VP8'), h264(0, '42e01f')]],
      ['main and high profiles only', [codec('video/VP8'), h264(1, '4d001f'), h264(1, '640c1f')]],
      ['no fmtp line', [codec('video/VP8'), codec('video/H264')]],
      ['a mode that only starts with 1', [codec('video/VP8'),
        codec('video/H264', 'packetization-mode=10;profile-level-id=42e01f')]],
    ];
    for (const [what, list] of table) assert.deepEqual(input.preferredCodecs(list), list, what);
  });
  it('reads names and parameters as browsers spell them', () => {
    const firefoxLike = [codec('video/VP8', 'max-fs=12288;max-fr=60'),
      codec('video/h264', 'profile-level-id=42E01F;level-asymmetry-allowed=1;packetization-mode=1')];
    assert.deepEqual(input.preferredCodecs(firefoxLike), [firefoxLike[1], firefoxLike[0]]);
  });
});
