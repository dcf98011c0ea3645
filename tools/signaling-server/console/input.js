// What the console sends for the supporter's mouse and keyboard: pointer
// positions in host pixels, the host's mouse flags, wheel turns in notches of
// 120, set-1 scan codes; and the order it offers video codecs in. No DOM
// here, so Node's tests load it as it is.
'use strict';

(function (root) {
  // The host reads mouse flags with the bit values of Windows' mouse input.
  const MOUSE = Object.freeze({
    MOVE: 0x0001,
    LEFT_DOWN: 0x0002,
    LEFT_UP: 0x0004,
    RIGHT_DOWN: 0x0008,
    RIGHT_UP: 0x0010,
    MIDDLE_DOWN: 0x0020,
    MIDDLE_UP: 0x0040,
    X_DOWN: 0x0080,
    X_UP: 0x0100,
    WHEEL: 0x0800,
    HWHEEL: 0x1000,
    ABSOLUTE: 0x8000,
  });
  const WHEEL_DELTA = 120;

  // MouseEvent.button -> [down flag, up flag, mouse data].
  const BUTTONS = Object.freeze({
    0: [MOUSE.LEFT_DOWN, MOUSE.LEFT_UP, 0],
    1: [MOUSE.MIDDLE_DOWN, MOUSE.MIDDLE_UP, 0],
    2: [MOUSE.RIGHT_DOWN, MOUSE.RIGHT_UP, 0],
    3: [MOUSE.X_DOWN, MOUSE.X_UP, 1],
    4: [MOUSE.X_DOWN, MOUSE.X_UP, 2],
  });

  // The host pixel under a point of the page. `box` is the video element's
  // client rectangle (scrolling already in it), the picture inside keeps the
  // frame's aspect and is centred (object-fit: contain), the host screen is
  // hostW x hostH, `dpr` the page's device pixels per CSS pixel. The point
  // is taken as the device pixel it falls in, and that pixel as the host
  // pixel under its centre, by the exact scale: wherever the picture has at
  // least one device pixel per host pixel, every host pixel is under one.
  // (Mouse events carry whole CSS pixels; pointer events carry the device
  // pixel.) Points in the bars or outside are held to the nearest edge
  // pixel, and `inside` says whether the point was on the picture. Null
  // while any size is still unknown.
  function hostPoint(clientX, clientY, box, frameW, frameH, hostW, hostH, dpr = 1) {
    if (!(box.width > 0 && box.height > 0 && frameW > 0 && frameH > 0 && hostW > 0 && hostH > 0)) {
      return null;
    }
    const ratio = dpr > 0 ? dpr : 1;
    const scale = Math.min(box.width / frameW, box.height / frameH);
    const shownW = frameW * scale;
    const shownH = frameH * scale;
    const left = box.left + (box.width - shownW) / 2;
    const top = box.top + (box.height - shownH) / 2;
    // The centre of the device pixel; the small addition keeps a position
    // on a pixel's edge, as 1/3 of a CSS pixel is in floating point, in it.
    const centre = (v) => (Math.floor(v * ratio + 1e-3) + 0.5) / ratio;
    const x = Math.floor(((centre(clientX) - left) * hostW) / shownW);
    const y = Math.floor(((centre(clientY) - top) * hostH) / shownH);
    const clamp = (v, n) => Math.min(n - 1, Math.max(0, v));
    return { x: clamp(x, hostW), y: clamp(y, hostH),
             inside: clientX >= left && clientX < left + shownW &&
                     clientY >= top && clientY < top + shownH };
  }

  // The message that releases `button` (MouseEvent.button) on the host: at
  // `point`, the host pixel under the release, when that is on the picture;
  // otherwise (released beside or outside the picture, or no video box or
  // size to work one out) at `last`, the last position sent, where the
  // host's pointer is, so that it does not jump to an edge. With neither,
  // the release goes without the move flag and the pointer stays where it
  // is. Null for unknown buttons.
  function buttonRelease(button, point, last) {
    const b = BUTTONS[button];
    if (!b) return null;
    const p = point && point.inside !== false ? point : last;
    if (!p) return { type: 'mousemove', x: 0, y: 0, flags: b[1], mousedata: b[2] };
    return { type: 'mousemove', x: p.x, y: p.y, flags: b[1] | MOUSE.MOVE | MOUSE.ABSOLUTE,
             mousedata: b[2] };
  }

  // Wheel turns: the browser's deltas become the host's units, 120 a notch
  // away from the user / to the right; only whole notches go out, the rest
  // waits for the next turn. A wheel that turns in notches says so in the
  // legacy wheelDeltaX/Y (both engines: 120 a notch, + away from the user /
  // to the left), and each of its events is those notches, whatever pixels
  // the browser scrolls by for one (Chromium 120, Firefox a few lines of
  // its font). Other events (touchpads, precise wheels) go by their deltas:
  // pixels, lines or pages.
  const PIXELS_PER_NOTCH = 100;
  const LINES_PER_NOTCH = 3;
  const inNotches = (w) => typeof w === 'number' && w % WHEEL_DELTA === 0;
  class WheelAccumulator {
    constructor() { this.v = 0; this.h = 0; }
    static units(delta, mode) {
      if (mode === 1) return (delta * WHEEL_DELTA) / LINES_PER_NOTCH;
      if (mode === 2) return delta * WHEEL_DELTA;
      return (delta * WHEEL_DELTA) / PIXELS_PER_NOTCH;
    }
    // Returns { vertical, horizontal }, each a multiple of 120 (maybe 0).
    add(deltaX, deltaY, deltaMode, wheelDeltaX, wheelDeltaY) {
      if (inNotches(wheelDeltaX) && inNotches(wheelDeltaY) && (wheelDeltaX || wheelDeltaY)) {
        this.v += wheelDeltaY;
        this.h -= wheelDeltaX;
      } else {
        this.v -= WheelAccumulator.units(deltaY, deltaMode);  // browsers: + is down
        this.h += WheelAccumulator.units(deltaX, deltaMode);
      }
      const take = (value) => Math.trunc(value / WHEEL_DELTA) * WHEEL_DELTA;
      const vertical = take(this.v);
      const horizontal = take(this.h);
      this.v -= vertical;
      this.h -= horizontal;
      return { vertical: vertical || 0, horizontal: horizontal || 0 };
    }
    reset() { this.v = 0; this.h = 0; }
  }

  // KeyboardEvent.code -> set-1 scan code; 0xE0xx for the extended keys,
  // 0xE11D for Pause.
  const SCAN_CODES = Object.freeze({
    Escape: 0x01, Digit1: 0x02, Digit2: 0x03, Digit3: 0x04, Digit4: 0x05, Digit5: 0x06,
    Digit6: 0x07, Digit7: 0x08, Digit8: 0x09, Digit9: 0x0a, Digit0: 0x0b, Minus: 0x0c,
    Equal: 0x0d, Backspace: 0x0e, Tab: 0x0f,
    KeyQ: 0x10, KeyW: 0x11, KeyE: 0x12, KeyR: 0x13, KeyT: 0x14, KeyY: 0x15, KeyU: 0x16,
    KeyI: 0x17, KeyO: 0x18, KeyP: 0x19, BracketLeft: 0x1a, BracketRight: 0x1b, Enter: 0x1c,
    ControlLeft: 0x1d,
    KeyA: 0x1e, KeyS: 0x1f, KeyD: 0x20, KeyF: 0x21, KeyG: 0x22, KeyH: 0x23, KeyJ: 0x24,
    KeyK: 0x25, KeyL: 0x26, Semicolon: 0x27, Quote: 0x28, Backquote: 0x29, ShiftLeft: 0x2a,
    Backslash: 0x2b,
    KeyZ: 0x2c, KeyX: 0x2d, KeyC: 0x2e, KeyV: 0x2f, KeyB: 0x30, KeyN: 0x31, KeyM: 0x32,
    Comma: 0x33, Period: 0x34, Slash: 0x35, ShiftRight: 0x36, NumpadMultiply: 0x37,
    AltLeft: 0x38, Space: 0x39, CapsLock: 0x3a,
    F1: 0x3b, F2: 0x3c, F3: 0x3d, F4: 0x3e, F5: 0x3f, F6: 0x40, F7: 0x41, F8: 0x42, F9: 0x43,
    F10: 0x44, NumLock: 0x45, ScrollLock: 0x46,
    Numpad7: 0x47, Numpad8: 0x48, Numpad9: 0x49, NumpadSubtract: 0x4a,
    Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d, NumpadAdd: 0x4e,
    Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51, Numpad0: 0x52, NumpadDecimal: 0x53,
    IntlBackslash: 0x56, F11: 0x57, F12: 0x58,
    F13: 0x64, F14: 0x65, F15: 0x66, F16: 0x67, F17: 0x68, F18: 0x69, F19: 0x6a, F20: 0x6b,
    F21: 0x6c, F22: 0x6d, F23: 0x6e, F24: 0x76,
    KanaMode: 0x70, IntlRo: 0x73, Convert: 0x79, NonConvert: 0x7b, IntlYen: 0x7d,
    NumpadComma: 0x7e, Lang2: 0xf1, Lang1: 0xf2,
    MediaTrackPrevious: 0xe010, MediaTrackNext: 0xe019, NumpadEnter: 0xe01c,
    ControlRight: 0xe01d, AudioVolumeMute: 0xe020, MediaPlayPause: 0xe022, MediaStop: 0xe024,
    AudioVolumeDown: 0xe02e, AudioVolumeUp: 0xe030, NumpadDivide: 0xe035,
    PrintScreen: 0xe037, AltRight: 0xe038,
    Home: 0xe047, ArrowUp: 0xe048, PageUp: 0xe049, ArrowLeft: 0xe04b, ArrowRight: 0xe04d,
    End: 0xe04f, ArrowDown: 0xe050, PageDown: 0xe051, Insert: 0xe052, Delete: 0xe053,
    MetaLeft: 0xe05b, MetaRight: 0xe05c, OSLeft: 0xe05b, OSRight: 0xe05c, ContextMenu: 0xe05d,
    Pause: 0xe11d,
  });

  // One message per UTF-16 code unit: the host pairs surrogates itself.
  function unicodeMessages(text) {
    const out = [];
    for (let i = 0; i < text.length; i++) {
      out.push({ type: 'keyboard', unicodeKey: text.charCodeAt(i) });
    }
    return out;
  }

  // The room id as read aloud: ten digits, blanks, dashes and dots between
  // groups tolerated. Returns the digits or null.
  function parseRoomId(text) {
    const digits = String(text).replace(/[\s.\-\u00a0]/g, '');
    return /^[0-9]{10}$/.test(digits) ? digits : null;
  }

  // The receiver's codecs (RTCRtpReceiver.getCapabilities('video').codecs)
  // in the order the console offers them: first the H.264 the host can send
  // (packetization mode 1, a baseline profile), then the rest as the
  // browser had them. The host takes the offer's first codec it can send;
  // its H.264 reaches the supporter sooner and cheaper than its VP8 (first
  // picture, latency, frame rate on a busy screen), so VP8 is the fallback
  // for browsers without H.264.
  function preferredCodecs(codecs) {
    const fmtp = (c) => String(c.sdpFmtpLine || '');
    const hostH264 = (c) => String(c.mimeType).toLowerCase() === 'video/h264' &&
      /(^|;)\s*packetization-mode=1\s*(;|$)/.test(fmtp(c)) &&
      /(^|;)\s*profile-level-id=42/i.test(fmtp(c));
    return [...codecs.filter(hostH264), ...codecs.filter((c) => !hostH264(c))];
  }

  const api = { MOUSE, WHEEL_DELTA, BUTTONS, SCAN_CODES, hostPoint, buttonRelease,
                WheelAccumulator, unicodeMessages, parseRoomId, preferredCodecs };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.consoleInput = api;
})(typeof window === 'object' ? window : globalThis);
