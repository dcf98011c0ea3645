'use strict';
// What the console's whole-session test needs around it: an Xvfb of its own
// (display number picked by Xvfb, framebuffer readable as a file), openbox,
// a checkerboard on the root window, xev as the X client that sees input,
// and a small PNG reader for the console's screen shots.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, ms = 20000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Children started here, stopped by stopAll() (each by its own pid).
const children = [];
function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  child.out = '';
  child.err = '';
  if (child.stdout) child.stdout.on('data', (d) => { child.out += d; });
  if (child.stderr) child.stderr.on('data', (d) => { child.err += d; });
  child.exited = new Promise((r) => child.on('exit', (code, sig) => r({ code, sig })));
  children.push(child);
  return child;
}
async function stopAll() {
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await child.exited;
      clearTimeout(t);
    }
  }
  children.length = 0;
}

// Xvfb WxH with its framebuffer in `dir`; resolves with the display name.
async function startX(dir, width, height) {
  const x = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
                           '-nolisten', 'tcp', '-fbdir', dir],
                  { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let number = '';
  x.stdio[3].on('data', (d) => { number += d; });
  await waitFor('Xvfb to report its display', () => /\n/.test(number) || x.exitCode !== null);
  if (x.exitCode !== null) throw new Error(`Xvfb failed: ${x.err}`);
  const display = `:${number.trim()}`;
  return { display, env: { ...process.env, DISPLAY: display }, fb: path.join(dir, 'Xvfb_screen0') };
}

function run(env, cmd, args) {
  const r = spawnSync(cmd, args, { env, encoding: 'utf8', timeout: 15000 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The ids of the windows `xdotool search ARGS` finds. xdotool walks the
// window tree and fails with BadWindow when a window of it goes meanwhile
// (the session bar at a session's end): then it looks again.
function searchWindows(env, args) {
  for (let i = 0; ; i++) {
    const r = spawnSync('xdotool', ['search', ...args], { env, encoding: 'utf8', timeout: 15000 });
    if (r.status === 0 || (r.status === 1 && !r.stderr)) return r.stdout.split('\n').filter(Boolean);
    if (!/BadWindow/.test(r.stderr) || i === 5) throw new Error(`xdotool search ${args.join(' ')}: ${r.stderr}`);
  }
}

// Tiles the root with SQUARE-pixel squares: red where (col + row) is even.
const SQUARE = 64;
const RED = [0xe0, 0x20, 0x20];
const BLUE = [0x20, 0x40, 0xe0];
function paintCheckerboard(env, dir) {
  const n = SQUARE * 2;
  const bytes = [];
  for (let y = 0; y < n; y++) {
    for (let xb = 0; xb < n / 8; xb++) {
      let b = 0;
      for (let bit = 0; bit < 8; bit++) {
        const x = xb * 8 + bit;
        if ((Math.floor(x / SQUARE) + Math.floor(y / SQUARE)) % 2 === 0) b |= 1 << bit;
      }
      bytes.push(`0x${b.toString(16).padStart(2, '0')}`);
    }
  }
  const file = path.join(dir, 'checker.xbm');
  fs.writeFileSync(file, `#define c_width ${n}\n#define c_height ${n}\n` +
                         'static unsigned char c_bits[] = {\n' +
                         `${bytes.map((b, i) => (i % 12 === 11 ? `${b},\n` : `${b}, `)).join('')}};\n`);
  run(env, 'xsetroot', ['-bitmap', file, '-fg', '#e02020', '-bg', '#2040e0']);
}
const checkerAt = (x, y) =>
  ((Math.floor(x / SQUARE) + Math.floor(y / SQUARE)) % 2 === 0 ? RED : BLUE);

// The root-relative rectangle of window `id` (its inside, without frame).
function windowBox(env, id) {
  const out = run(env, 'xwininfo', ['-id', String(id)]);
  const num = (re) => Number(re.exec(out)[1]);
  return { x: num(/Absolute upper-left X:\s+(-?\d+)/), y: num(/Absolute upper-left Y:\s+(-?\d+)/),
           width: num(/Width:\s+(\d+)/), height: num(/Height:\s+(\d+)/) };
}

// xev on a window of its own; `.events()` parses what it printed so far.
async function startXev(env, geometry) {
  const child = start('xev', ['-geometry', geometry, '-name', 'console-test-xev',
                              '-event', 'keyboard', '-event', 'button', '-event', 'structure'],
                      { env: { ...env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' } });
  await waitFor('xev window', () => /MapNotify/.test(child.out) || child.exitCode !== null);
  const id = Number(/window (0x[0-9a-f]+)/.exec(child.out)[1]);
  child.id = id;
  child.events = () => {
    const out = [];
    for (const block of child.out.split(/\n\n/)) {
      const head = /^(KeyPress|KeyRelease|ButtonPress|ButtonRelease) event/.exec(block.trim());
      if (!head) continue;
      const e = { type: head[1] };
      let m = /\((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\)/.exec(block);
      if (m) Object.assign(e, { x: +m[1], y: +m[2], rootX: +m[3], rootY: +m[4] });
      m = /keycode (\d+) \(keysym (0x[0-9a-f]+)/.exec(block);
      if (m) Object.assign(e, { keycode: +m[1], keysym: Number(m[2]) });
      m = /button (\d+)/.exec(block);
      if (m && head[1].startsWith('Button')) e.button = +m[1];
      out.push(e);
    }
    return out;
  };
  return child;
}

// The screen as Xvfb keeps it (XWD, 32 bits a pixel): { width, height, at(x, y) -> [r, g, b] }.
function readFramebuffer(file) {
  const buf = fs.readFileSync(file);
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const bytesPerLine = u32(12);
  const ncolors = u32(19);
  const base = headerSize + ncolors * 12;
  const le = u32(7) === 0;  // byte_order LSBFirst
  return {
    width, height,
    at: (x, y) => {
      const p = base + y * bytesPerLine + x * 4;
      const v = le ? buf.readUInt32LE(p) : buf.readUInt32BE(p);
      return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
    },
  };
}

// 8-bit RGB or RGBA PNG (what Chromium's screen shots are) ->
// { width, height, at(x, y) -> [r, g, b] }.
function readPng(buf) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('ascii', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('unsupported PNG');
      channels = { 2: 3, 6: 4 }[data[9]];
      if (!channels) throw new Error(`unsupported PNG colour type ${data[9]}`);
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? px[(y - 1) * stride + i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + i] = v & 255;
    }
  }
  return { width, height, at: (x, y) => [...px.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

module.exports = { sleep, waitFor, start, stopAll, startX, run, paintCheckerboard, checkerAt,
                   RED, BLUE, SQUARE, windowBox, searchWindows, startXev, readFramebuffer, readPng, near };
