#!/usr/bin/env node
'use strict';
// Screen sharing by the real host (build/deskhelp) beside Chromium's own
// getDisplayMedia of the same screen, in one run: latency from a change on
// the host's screen to that frame decoded at the supporter, click to the
// reaction decoded, decoded fps, bitrate, PSNR against the source, and the
// senders' CPU with the X server's. Prints figures; asserts only that it
// could measure.
//
//   node bench/screen/screen_bench.js [--windows=3] [--window-s=4] [--clicks=8]
//       [--scenarios=moving,small,still,wide] [--senders=vp8,h264,chromium]
//
// screen_draw (this folder) draws the screen over everything else on a
// private Xvfb with openbox: "moving" (text scrolling 4 rows an update and a
// dragged window), "small" (a still page with a 100 px object moving),
// "still", each at 1920x1080, and "wide": "moving" at 1366x768. On every
// update it stamps a frame counter in blocks at the top left and prints when
// the update reached the X server. The supporter page
// (tools/supporter/supporter.js in headless Chromium) reads the counter
// from every decoded frame it is shown (requestVideoFrameCallback). Host
// sessions go through the bundled server, granted by the host's user with
// the keyboard as bench/console does; Chromium's sender gets the same
// supporter's offer directly.
//
// DESKHELP_BUILD_DIR: the build holding deskhelp, ui.qz and screen_draw
// (default build/).

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..');
const TESTS = path.join(ROOT, 'tools', 'signaling-server', 'tests');
const h = require(path.join(TESTS, 'harness'));
const xw = require(path.join(TESTS, 'console', 'x_world'));
const { openSupporterPage } = require(path.join(ROOT, 'tools', 'supporter', 'page_host'));
const pattern = require('./pattern');
const { openSenderPage, startSharing } = require('../lib/sender_page');
const { processTable, descendants, cpuMs, threadTable, threadCpu } = require('../lib/proc');

const BUILD = path.resolve(process.env.DESKHELP_BUILD_DIR || path.join(ROOT, 'build'));
const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
// The host's encoders' targets (rtc/peer_connection.cc): VP8 3 Mbit/s CBR,
// x264 4 Mbit/s. Chromium's sender is held to the VP8 figure.
const HOST_VP8_KBPS = 3000;

function findBinary(name) {
  for (const p of [path.join(BUILD, name), path.join(BUILD, 'bench', 'screen', name)]) {
    if (fs.existsSync(p)) return p;
  }
  return null;
}

// ---- options -----------------------------------------------------------------

function options(argv) {
  const o = { windows: 3, windowS: 4, clicks: 8, scenarios: ['moving', 'small', 'still', 'wide'],
              senders: ['vp8', 'h264', 'chromium'] };
  for (const a of argv) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`unknown argument ${a}`);
    if (m[1] === 'windows') o.windows = Math.max(1, Number(m[2]));
    else if (m[1] === 'window-s') o.windowS = Math.max(1, Number(m[2]));
    else if (m[1] === 'clicks') o.clicks = Math.max(0, Number(m[2]));
    else if (m[1] === 'scenarios') o.scenarios = m[2].split(',');
    else if (m[1] === 'senders') o.senders = m[2].split(',');
    else throw new Error(`unknown option --${m[1]}`);
  }
  return o;
}

// ---- figures -------------------------------------------------------------------

const sorted = (xs) => xs.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
function quantile(xs, q) {
  const s = sorted(xs);
  if (!s.length) return null;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
}
const median = (xs) => {
  const s = sorted(xs);
  if (!s.length) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (v, digits = 1) => (v === null || v === undefined || !Number.isFinite(v)
  ? '-' : v.toFixed(digits));
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');
// "median (min-max)" of one figure over windows.
function spread(xs, digits = 1) {
  const s = sorted(xs);
  if (!s.length) return '-';
  if (s.length === 1) return fmt(s[0], digits);
  return `${fmt(median(s), digits)} (${fmt(s[0], digits)}-${fmt(s[s.length - 1], digits)})`;
}

// ---- the supporter page's meter ---------------------------------------------------

// Runs in the supporter page before its scripts: reads the counter and the
// flip region from every frame the video element presents, and on request
// keeps the luma of whole decoded frames for the quality measure. The
// pattern readers come in as text (pattern.js).
function meter() {
  const m = {
    frames: [],  // [counter, presented, received, flip] (ms of the wall clock)
    grabs: [],   // { counter, flip, width, height, luma (Uint8Array) }
    wantGrabs: 0,
    lastGrab: 0,
    offerAt: null,
  };
  window.benchMeter = m;
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.benchPc = this;
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('screen');
    // Shown small: scaling a full-size picture on every composition left
    // the loaded page called back for one decoded frame in five, which
    // made a click's reaction look late by the gap between callbacks.
    video.style.cssText += ';width:240px !important;height:135px !important';
    const small = document.createElement('canvas');
    small.width = 192;
    small.height = 48;
    const sctx = small.getContext('2d', { willReadFrequently: true });
    const full = document.createElement('canvas');
    const fctx = full.getContext('2d', { willReadFrequently: true });
    const origin = performance.timeOrigin;
    const onFrame = (now, meta) => {
      video.requestVideoFrameCallback(onFrame);
      const w = meta.width;
      const h = meta.height;
      sctx.drawImage(video, 0, 0, 192, 48, 0, 0, 192, 48);
      let counter = decodePattern(sctx.getImageData(0, 0, 192, 48).data, 192);
      const [fx, fy] = flipPoint(w, h);
      sctx.drawImage(video, fx, fy, 8, 8, 0, 0, 8, 8);
      const flip = flipState(sctx.getImageData(0, 0, 8, 8).data);
      m.frames.push([counter, origin + meta.presentationTime,
                     meta.receiveTime ? origin + meta.receiveTime : 0, flip]);
      if (m.wantGrabs > 0 && counter >= 0 && now - m.lastGrab > 700) {
        full.width = w;
        full.height = h;
        fctx.drawImage(video, 0, 0);
        const rgba = fctx.getImageData(0, 0, w, h).data;
        counter = decodePattern(rgba, w);  // this picture's own counter
        if (counter >= 0) {
          const luma = new Uint8Array(w * h);
          for (let i = 0, p = 0; p < luma.length; i += 4, p++) {
            luma[p] = Math.round(0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2]);
          }
          m.grabs.push({ counter, flip, width: w, height: h, luma });
          m.wantGrabs--;
          m.lastGrab = now;
        }
      }
    };
    video.requestVideoFrameCallback(onFrame);
  });
}

// In the page: the receiver's counters now.
async function inbound() {
  const r = { at: performance.timeOrigin + performance.now(), framesDecoded: 0,
              framesReceived: 0, framesDropped: 0, bytesReceived: 0, totalDecodeTime: 0,
              packetsLost: 0, pliCount: 0, frameWidth: 0, frameHeight: 0, codec: '',
              jitterBufferDelay: 0, jitterBufferEmittedCount: 0, firCount: 0,
              keyFramesDecoded: 0, packetsReceived: 0, nackCount: 0,
              retransmittedPacketsReceived: 0 };
  const pc = window.benchPc;
  if (!pc || pc.signalingState === 'closed') return r;
  const report = await pc.getStats();
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    for (const key of Object.keys(r)) if (key !== 'at' && s[key] !== undefined) r[key] = s[key];
    const codec = report.get(s.codecId);
    if (codec) r.codec = codec.mimeType.replace('video/', '');
  });
  return r;
}

// In the page: the frames recorded since the last call, and the grabs as
// base64 (the luma planes are large: a few a window).
function takeFrames() {
  const m = window.benchMeter;
  const frames = m.frames;
  m.frames = [];
  const grabs = m.grabs.map((g) => {
    let text = '';
    for (let i = 0; i < g.luma.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, g.luma.subarray(i, i + 0x8000));
    }
    return { counter: g.counter, flip: g.flip, width: g.width, height: g.height,
             luma: btoa(text) };
  });
  m.grabs = [];
  return { frames, grabs };
}

// ---- Chromium's sender ------------------------------------------------------------

// Asks Chromium's VP8 sender to start, stay and end at `kbps`: the same
// target the host's VP8 encoder has, so that the two are compared at about
// equal bitrate (Chromium otherwise starts low and ramps up).
function holdBitrate(sdp, kbps) {
  const lines = sdp.split('\r\n');
  const vp8 = lines.map((l) => /^a=rtpmap:(\d+) VP8\/90000/.exec(l)).filter(Boolean)
    .map((m) => m[1]);
  const params = `x-google-start-bitrate=${kbps};x-google-min-bitrate=${kbps};` +
                 `x-google-max-bitrate=${kbps}`;
  const out = [];
  for (const line of lines) {
    out.push(line);
    const m = /^a=rtpmap:(\d+) VP8\/90000/.exec(line);
    if (m && !lines.some((l) => l.startsWith(`a=fmtp:${m[1]} `))) {
      out.push(`a=fmtp:${m[1]} ${params}`);
    }
  }
  return out.map((l) => {
    const m = /^a=fmtp:(\d+) (.*)$/.exec(l);
    return m && vp8.includes(m[1]) && !l.includes('x-google') ? `${l};${params}` : l;
  }).join('\r\n');
}

async function openChromiumSender(env, size, onSignal) {
  const { browser, page } = await openSenderPage({
    executablePath: BROWSER,
    env,
    args: ['--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding',
           '--disable-background-timer-throttling', '--disable-background-networking',
           '--disable-component-update', '--no-first-run'],
    onSignal,
  });
  await startSharing(page, size);
  return { browser, page };
}

// ---- one world: Xvfb, openbox, screen_draw, server, host, supporter -------------------

async function startWorld(tmp, width, height, log) {
  const x = await xw.startX(tmp, width, height);
  xw.start('openbox', ['--sm-disable'], { env: x.env });
  await xw.sleep(500);
  const t = processTable();
  const xvfbPid = [...t].find(([, p]) => p.ppid === process.pid && p.comm === 'Xvfb')[0];

  // The drawing client; its lines are kept as they come.
  const paints = new Map();  // counter -> realtime ms
  const presses = [];        // [realtime ms, flip]
  const draw = spawn(findBinary('screen_draw'), [], { env: x.env, stdio: ['pipe', 'pipe', 'inherit'] });
  let ready = false;
  readline.createInterface({ input: draw.stdout }).on('line', (line) => {
    const f = line.split(' ');
    if (f[0] === 'paint') paints.set(Number(f[1]), Number(f[2]) / 1000);
    else if (f[0] === 'press') presses.push([Number(f[1]) / 1000, Number(f[2])]);
    else if (f[0] === 'ready') ready = true;
  });
  await xw.waitFor('screen_draw', () => ready, 10000);

  const certs = h.makeCerts();
  const server = await h.startServer(certs);
  const work = path.join(tmp, 'host');
  fs.mkdirSync(work, { recursive: true });
  fs.copyFileSync(path.join(BUILD, 'ui.qz'), path.join(work, 'ui.qz'));
  const hostLog = path.join(tmp, `host-${width}x${height}.log`);
  const host = xw.start(path.join(BUILD, 'deskhelp'), [], {
    cwd: work,
    env: { ...x.env, DESKHELP_SIGNALING_URL: 'wss://localhost',
           DESKHELP_SIGNALING_PORT: String(server.port), SSL_CERT_FILE: certs.ca,
           DESKHELP_BROWSER: BROWSER, HOME: tmp, XDG_DATA_HOME: path.join(tmp, 'data'),
           DESKHELP_LOG_FILE: hostLog,
           DESKHELP_FRAME_STATS: '1' },
  });
  const rooms = () => [...server.stderr.matchAll(/room (\d{10}) created/g)].map((m) => m[1]);
  await xw.waitFor('the host to sign in', () => rooms().length > 0 || host.exitCode !== null, 60000);
  if (host.exitCode !== null) throw new Error(`deskhelp exited: ${host.err}`);
  log(`  world ${width}x${height} on ${x.display}: host pid ${host.pid}, server port ${server.port}`);

  // The supporter page: texts to the sender go wherever `route` points.
  let route = () => {};
  const events = [];
  const { browser, page } = await openSupporterPage({
    beforeLoad: async (p) => {
      await p.exposeFunction('toHost', (text) => route(text));
      // Stamped on arrival (realtime ms) for the set-up timeline.
      await p.exposeFunction('report', (e) => events.push({ ...e, arrived: Date.now() }));
      await p.addInitScript({
        content: [pattern.decodePattern, pattern.flipPoint, pattern.flipState]
          .map((f) => f.toString()).join('\n') + `\n(${meter.toString()})();`,
      });
    },
  });
  return { x, xvfbPid, draw, paints, presses, certs, server, host, hostLog, rooms, browser, page,
           events, width, height, setRoute: (fn) => { route = fn; } };
}

async function stopWorld(w) {
  if (!w) return;
  if (w.browser) await w.browser.close().catch(() => {});
  if (w.draw && w.draw.exitCode === null) {
    w.draw.stdin.end();
    w.draw.kill('SIGTERM');
  }
  await xw.stopAll();
  if (w.server) await w.server.stop();
  if (w.certs) w.certs.cleanup();
}

// Starts a session with sender `kind`; resolves with { stop(), offerAt,
// senderRoot (pid whose tree is the sender, with the UI Chromium left out
// for the host), uiRoot }.
async function startSession(w, kind) {
  const { page, events } = w;
  await page.evaluate(() => { window.benchMeter.frames = []; });
  const firstEvent = events.length;
  const seen = new Set();
  if (kind === 'chromium') {
    let sender = null;
    const pending = [];
    w.setRoute((text) => {
      const msg = JSON.parse(text);
      if (msg.type === 'offer') msg.sdp = holdBitrate(msg.sdp, HOST_VP8_KBPS);
      pending.push(JSON.stringify(msg));
      if (sender) flush();
    });
    const flush = () => {
      while (pending.length) {
        sender.page.evaluate(([t, b]) => window.sender.receive(t, b),
                             [pending.shift(), HOST_VP8_KBPS * 1000]).catch(() => {});
      }
    };
    const chromiumChildren = (t) => [...t].filter(([, p]) => p.ppid === process.pid &&
                                                         /chrom/i.test(p.comm)).map(([pid]) => pid);
    const before = new Set(chromiumChildren(processTable()));
    sender = await openChromiumSender(w.x.env, [w.width, w.height], (text) =>
      page.evaluate((t) => supporter.receive(t), text).catch(() => {}));
    flush();
    await page.evaluate(() => supporter.start({ codecs: ['VP8'] }));
    // Playwright starts the browser as a child of this process.
    const rootPid = chromiumChildren(processTable()).find((pid) => !before.has(pid));
    if (!rootPid) throw new Error("cannot find Chromium sender's process");
    return {
      senderRoot: rootPid, uiRoot: null, seen, stats: () => sender.page.evaluate(() => window.sender.stats()),
      firstEvent,
      stop: async () => {
        await page.evaluate(() => supporter.close());
        await sender.browser.close();
      },
    };
  }
  const socket = await h.connect(w.server, w.certs);
  socket.on('message', (text) => {
    if (text !== 'BYE') page.evaluate((t) => supporter.receive(t), text).catch(() => {});
  });
  w.setRoute((text) => socket.emit('message', text));
  const granted = new Promise((resolve, reject) => {
    socket.once('accessGranted', resolve);
    socket.once('accessDenied', (room, reason) => reject(new Error(`denied: ${reason}`)));
  });
  w.draw.stdin.write('hide\n');
  const asked = (w.server.stderr.match(/access requested by/g) || []).length;
  const rooms = w.rooms();
  const answer = await socket.timeout(5000).emitWithAck('joinRoom', rooms[rooms.length - 1], 'Bench');
  if (!answer || answer.ok === false) throw new Error(`joinRoom: ${JSON.stringify(answer)}`);
  await xw.waitFor('the access request', () =>
    (w.server.stderr.match(/access requested by/g) || []).length > asked, 30000);
  // The host's user allows with the keyboard: Tab to Deny, Tab to Allow.
  await xw.sleep(1500);
  const win = Number(xw.searchWindows(w.x.env, ['--name', '^deskhelp'])[0]);
  xw.run(w.x.env, 'xdotool', ['windowactivate', '--sync', String(win)]);
  xw.run(w.x.env, 'xdotool', ['key', '--delay', '150', 'Tab', 'Tab', 'Return']);
  await Promise.race([granted, xw.sleep(20000).then(() => { throw new Error('not granted'); })]);
  w.draw.stdin.write('show\n');
  await page.evaluate((c) => supporter.start({ codecs: [c] }), kind === 'h264' ? 'H264' : 'VP8');
  const t = processTable();
  const hostTree = descendants(t, w.host.pid);
  const uiRoot = [...hostTree].find((pid) => t.get(pid).ppid === w.host.pid &&
                                             /chrom/i.test(t.get(pid).comm)) || null;
  return {
    senderRoot: w.host.pid, uiRoot, seen, stats: async () => null, firstEvent,
    stop: async () => {
      const ended = (w.server.stderr.match(/session ended/g) || []).length;
      socket.emit('message', 'BYE');
      await page.evaluate(() => supporter.close());
      await xw.waitFor('the session to end', () =>
        (w.server.stderr.match(/session ended/g) || []).length > ended, 10000).catch(() => {});
      socket.close();
      await xw.sleep(2000);  // the host tears its side down
    },
  };
}

function fileSize(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
  }
}

// The host's per-stage timing (DESKHELP_FRAME_STATS=1: a "Frame stats:" line
// of key=value pairs every 5 s) logged after byte `from` of its log: the
// median of each figure over those lines, or null when there are none.
function frameStats(file, from) {
  let text = '';
  try {
    text = fs.readFileSync(file).subarray(from).toString('utf8');
  } catch {
    return null;
  }
  const lines = text.split('\n').filter((l) => l.includes('Frame stats:'));
  if (!lines.length) return null;
  const values = new Map();
  for (const l of lines) {
    for (const [, key, value] of l.matchAll(/(\w+)=([\d.]+)/g)) {
      if (!values.has(key)) values.set(key, []);
      values.get(key).push(Number(value));
    }
  }
  const out = { lines: lines.length };
  for (const [key, xs] of values) out[key] = median(xs);
  return out;
}

// Screen -> decoded latencies of frames [counter, presented, received, flip]:
// each counter counted once, at its first presentation (`seen` holds the
// counters already counted in the session: a sender that sends the same
// picture again is not credited with a later latency).
function latencies(frames, paints, seen = new Set()) {
  const total = [];
  const network = [];  // paint -> last packet received
  for (const [counter, presented, received] of frames) {
    if (counter < 0 || seen.has(counter)) continue;
    seen.add(counter);
    const painted = paints.get(counter);
    if (painted === undefined) continue;
    total.push(presented - painted);
    if (received) network.push(received - painted);
  }
  return { total, network, unread: frames.filter((f) => f[0] < 0).length };
}

async function measureScenario(w, kind, scenario, session, o, log) {
  const { page } = w;
  const mode = scenario === 'wide' ? 'moving' : scenario;
  w.draw.stdin.write(`${mode}\n`);
  await xw.sleep(1500);
  const windows = [];
  const senderPids = () => {
    const t = processTable();
    const tree = descendants(t, session.senderRoot);
    const ui = session.uiRoot ? descendants(t, session.uiRoot) : new Set();
    return { t, sender: [...tree].filter((p) => !ui.has(p)), ui: [...ui] };
  };
  await page.evaluate(takeFrames);
  const logFrom = fileSize(w.hostLog);
  for (let i = 0; i < o.windows; i++) {
    await page.evaluate(() => { window.benchMeter.wantGrabs = 1; });  // one PSNR sample a window
    const a = senderPids();
    const threads0 = threadTable(w.host.pid);
    const s0 = await page.evaluate(inbound);
    const c0 = await session.stats();
    const wall0 = Date.now();
    await xw.sleep(o.windowS * 1000);
    const s1 = await page.evaluate(inbound);
    const c1 = await session.stats();
    const b = senderPids();
    const threads1 = threadTable(w.host.pid);
    const wall1 = Date.now();
    const taken = await page.evaluate(takeFrames);
    const seconds = (s1.at - s0.at) / 1000;
    const decoded = s1.framesDecoded - s0.framesDecoded;
    const senderMs = cpuMs(a.t, b.t, b.sender);
    const xMs = cpuMs(a.t, b.t, [w.xvfbPid]);
    const lat = latencies(taken.frames, w.paints, session.seen);
    const r = {
      kind, scenario, window: i + 1, load: os.loadavg()[0], codec: s1.codec,
      size: `${s1.frameWidth}x${s1.frameHeight}`,
      fps: decoded / seconds, mbps: ((s1.bytesReceived - s0.bytesReceived) * 8) / seconds / 1e6,
      screen: [...w.paints.values()].filter((t) => t >= wall0 && t < wall1).length /
              ((wall1 - wall0) / 1000),
      lost: s1.packetsLost - s0.packetsLost,
      decodeMs: decoded ? ((s1.totalDecodeTime - s0.totalDecodeTime) * 1000) / decoded : null,
      // Mean time a frame waited in the supporter's jitter buffer.
      jitterMs: s1.jitterBufferEmittedCount > s0.jitterBufferEmittedCount
        ? ((s1.jitterBufferDelay - s0.jitterBufferDelay) * 1000) /
          (s1.jitterBufferEmittedCount - s0.jitterBufferEmittedCount) : null,
      senderCores: senderMs / (wall1 - wall0), xCores: xMs / (wall1 - wall0),
      uiCores: cpuMs(a.t, b.t, b.ui) / (wall1 - wall0),
      msPerFrame: decoded ? (senderMs + xMs) / decoded : null,
      p50: quantile(lat.total, 0.5), p95: quantile(lat.total, 0.95),
      net50: quantile(lat.network, 0.5), samples: lat.total.length, unread: lat.unread,
      grabs: taken.grabs.map((g) => ({ ...g, mode })),
      threads: kind === 'chromium' ? null : threadCpu(threads0, threads1),
    };
    if (c0 && c1) {
      r.captured = (c1.framesCaptured - c0.framesCaptured) / seconds;
      r.encoded = (c1.framesEncoded - c0.framesEncoded) / seconds;
      r.target = c1.targetBitrate / 1e6;
      r.limit = c1.qualityLimitationReason;
      r.sent = `${c1.frameWidth}x${c1.frameHeight} of ${c1.captured}`;
    }
    r.cores = r.senderCores + r.xCores;
    windows.push(r);
    log(`    ${kind} ${scenario} window ${i + 1}: ${fmt(r.fps)} fps decoded (${r.codec} ${r.size}), ` +
        `${fmt(r.mbps, 2)} Mbit/s, screen ${fmt(r.screen)} updates/s, latency p50 ${fmt(r.p50, 0)} ` +
        `p95 ${fmt(r.p95, 0)} ms (${r.samples} frames read, ${r.unread} unreadable), ` +
        `net p50 ${fmt(r.net50, 0)}, jitter buffer ${fmt(r.jitterMs, 0)}, decode ` +
        `${fmt(r.decodeMs, 1)} ms, ` +
        `cores ${fmt(r.senderCores, 3)} + X ${fmt(r.xCores, 3)}` +
        (r.captured !== undefined ? `, captured ${fmt(r.captured)} encoded ${fmt(r.encoded)} fps, ` +
          `target ${fmt(r.target, 2)} Mbit/s, limit ${r.limit}, sent ${r.sent}` : '') +
        `, load ${fmt(r.load, 2)}`);
  }
  const stages = kind === 'chromium' ? null : frameStats(w.hostLog, logFrom);
  // Click -> reaction: the host only (Chromium's sender has no input path).
  let clicks = null;
  if (kind !== 'chromium' && o.clicks > 0) {
    await page.evaluate(takeFrames);
    const [cx, cy] = [w.width - 40 - 180, w.height - 40 - 120];
    const click = ([x, y]) => {
      const at = performance.timeOrigin + performance.now();
      const text = (flags) => JSON.stringify({ type: 'mousemove', x, y, flags, mousedata: 0 });
      supporter.sendText(text(0x8003));  // absolute, move, left down
      supporter.sendText(text(0x8005));  // absolute, move, left up
      return at;
    };
    // One click at a time, the next once the last one's reaction was
    // decoded (or 3 s passed): with clicks in flight together a late
    // picture could show the colour of the click before last.
    const pressesBefore = w.presses.length;
    const sent = [];
    const toPress = [];
    const toDecoded = [];
    for (let i = 0; i < o.clicks; i++) {
      const pressed = w.presses.length;
      const at = await page.evaluate(click, [cx, cy]);
      sent.push(at);
      const press = await xw.waitFor('the press', () => w.presses[pressed], 3000, 5)
        .catch(() => null);
      if (!press) continue;
      toPress.push(press[0] - at);
      const shown = await xw.waitFor('the reaction', () => page.evaluate(([t, flip]) =>
        window.benchMeter.frames.find((f) => f[1] >= t && f[3] === flip), press), 3000, 20)
        .catch(() => null);
      if (shown) toDecoded.push(shown[1] - at);
      await xw.sleep(200);
    }
    await page.evaluate(takeFrames);
    clicks = { sent: sent.length, pressed: toPress.length, shown: toDecoded.length,
               p50: quantile(toDecoded, 0.5), max: quantile(toDecoded, 1),
               press50: quantile(toPress, 0.5) };
    log(`    ${kind} ${scenario} clicks: ${clicks.shown}/${clicks.sent} reactions decoded, ` +
        `click->decoded p50 ${fmt(clicks.p50, 0)} ms (max ${fmt(clicks.max, 0)}), ` +
        `click->X press p50 ${fmt(clicks.press50, 1)} ms`);
    // An odd number of presses leaves the region flipped: flip it back so
    // that every scenario starts from the same screen.
    if ((w.presses.length - pressesBefore) % 2) {
      await page.evaluate(click, [cx, cy]);
      await xw.sleep(300);
    }
  }
  return { windows, clicks, stages };
}

// PSNR of the luma of a decoded frame against the source drawn again.
function psnr(w, grab, tmp) {
  const out = path.join(tmp, 'source.raw');
  execFileSync(findBinary('screen_draw'),
               ['--render', grab.mode, String(grab.counter), String(Math.max(0, grab.flip)), out],
               { env: w.x.env });
  const src = fs.readFileSync(out);
  const dec = Buffer.from(grab.luma, 'base64');
  const width = Math.min(grab.width, w.width);
  const height = Math.min(grab.height, w.height);
  let se = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * w.width + x) * 4;
      const ys = Math.round(0.299 * src[i + 2] + 0.587 * src[i + 1] + 0.114 * src[i]);
      const d = ys - dec[y * grab.width + x];
      se += d * d;
    }
  }
  const mse = se / (width * height);
  return mse === 0 ? 99 : 10 * Math.log10((255 * 255) / mse);
}

async function runWorld(tmp, width, height, scenarios, o, log) {
  const results = [];
  let w;
  try {
    fs.mkdirSync(tmp, { recursive: true });
    w = await startWorld(tmp, width, height, log);
    for (const kind of o.senders) {
      w.draw.stdin.write('moving\n');
      await xw.sleep(300);
      const session = await startSession(w, kind);
      let firstFrame = null;
      try {
        const offer = await xw.waitFor('the offer', () =>
          w.events.slice(session.firstEvent).find((e) => e.type === 'offer-sent'), 20000);
        const offerAt = await w.page.evaluate((at) => performance.timeOrigin + at, offer.at);
        const first = await xw.waitFor('the first decoded frame', async () => {
          const f = await w.page.evaluate(() => window.benchMeter.frames.find((x) => x[1] > 0));
          return f || null;
        }, 30000, 20);
        firstFrame = first[1] - offerAt;
        const firstStats = await w.page.evaluate(inbound);
        // Where the set-up time went, as the supporter's page saw it.
        const later = w.events.slice(session.firstEvent);
        const at = (pred) => { const e = later.find(pred); return e ? fmt(e.arrived - offerAt, 0) : '-'; };
        log(`  ${kind}: offer -> first decoded frame ${fmt(firstFrame, 0)} ms ` +
            `(last packet in ${first[2] ? fmt(first[2] - offerAt, 0) : '-'} ms) ` +
            `(answer ${at((e) => e.type === 'remote-description')}, ` +
            `connected ${at((e) => e.type === 'pc-state' && e.state === 'connected')}, ` +
            `channel open ${at((e) => e.type === 'dc-state' && e.state === 'open')} ms; ` +
            `then ${firstStats.keyFramesDecoded} key frames decoded of ${firstStats.framesDecoded}, ` +
            `${firstStats.pliCount} PLI, ${firstStats.firCount} FIR, ${firstStats.nackCount} NACK sent, ` +
            `${firstStats.packetsLost} packets lost, ${firstStats.retransmittedPacketsReceived} resent)`);
        await xw.sleep(1000);
        for (const scenario of scenarios) {
          const r = await measureScenario(w, kind, scenario, session, o, log);
          results.push({ kind, scenario, firstFrame, ...r });
        }
      } finally {
        await session.stop();
      }
    }
    // Quality: the sources of the grabbed frames drawn again.
    for (const r of results) {
      for (const win of r.windows) {
        win.psnr = win.grabs.map((g) => psnr(w, g, tmp));
        win.grabs = null;
      }
    }
  } finally {
    await stopWorld(w);
  }
  return results;
}

function report(all, o, log) {
  const senders = { vp8: 'host VP8', h264: 'host H.264', chromium: 'Chromium VP8' };
  log('\nPer scenario and sender: median (min-max) over windows of ' +
      `${o.windowS} s; cores = sender + X server`);
  const head = ['scenario', 'sender', 'dec fps', 'Mbit/s', 'PSNR dB', 'lat p50 ms', 'lat p95 ms',
                'net p50 ms', 'jb ms', 'dec ms', 'click p50 ms', 'cores', 'X cores', 'ms CPU/frame', 'vs Chromium',
                'first frame ms', 'UI cores'];
  const rows = [];
  for (const scenario of o.scenarios) {
    const chromium = all.find((r) => r.kind === 'chromium' && r.scenario === scenario);
    const chromiumPerFrame = chromium ? median(chromium.windows.map((x) => x.msPerFrame)) : null;
    for (const kind of o.senders) {
      const r = all.find((x) => x.kind === kind && x.scenario === scenario);
      if (!r) continue;
      const ws = r.windows;
      const perFrame = median(ws.map((x) => x.msPerFrame));
      rows.push([scenario, senders[kind], spread(ws.map((x) => x.fps)),
                 spread(ws.map((x) => x.mbps), 2), spread(ws.flatMap((x) => x.psnr), 1),
                 spread(ws.map((x) => x.p50), 0), spread(ws.map((x) => x.p95), 0),
                 spread(ws.map((x) => x.net50), 0), spread(ws.map((x) => x.jitterMs), 0),
                 spread(ws.map((x) => x.decodeMs), 1),
                 kind === 'chromium' ? 'no input' : fmt(r.clicks && r.clicks.p50, 0),
                 spread(ws.map((x) => x.cores), 3), spread(ws.map((x) => x.xCores), 3),
                 spread(ws.map((x) => x.msPerFrame), 2),
                 kind === 'chromium' || !chromiumPerFrame || perFrame === null ? ''
                   : `${fmt(perFrame / chromiumPerFrame, 2)}x`,
                 fmt(r.firstFrame, 0), kind === 'chromium' ? '' : spread(ws.map((x) => x.uiCores), 3)]);
    }
  }
  const widths = head.map((t, i) => Math.max(t.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`;
  log(line(head));
  log(`|${widths.map((x) => '-'.repeat(x + 2)).join('|')}|`);
  for (const row of rows) log(line(row));

  const pick = (kind, scenario) => all.find((x) => x.kind === kind && x.scenario === scenario);
  const med = (r, k) => (r ? median(r.windows.map((x) => x[k])) : null);
  const verdict = (v, ok) => (v === null ? 'not measured' : ok(v) ? 'met' : 'not met');
  log('\nTargets (host; medians over windows):');
  for (const kind of o.senders.filter((k) => k !== 'chromium')) {
    const name = senders[kind];
    const moving = pick(kind, 'moving');
    const chromium = pick('chromium', 'moving');
    const ratio = med(moving, 'msPerFrame') !== null && med(chromium, 'msPerFrame')
      ? med(moving, 'msPerFrame') / med(chromium, 'msPerFrame') : null;
    const items = [
      ['60 fps decoded, moving 1080p', med(moving, 'fps'), (v) => v >= 59.5, 1],
      ['CPU/frame <= 0.3x Chromium\'s, moving', ratio, (v) => v <= 0.3, 2],
      ['small object <= 0.10 cores', med(pick(kind, 'small'), 'cores'), (v) => v <= 0.1, 3],
      ['still <= 0.02 cores', med(pick(kind, 'still'), 'cores'), (v) => v <= 0.02, 3],
      ['offer to first frame <= 250 ms', moving ? moving.firstFrame : null, (v) => v <= 250, 0],
      ['screen->decoded p50 <= 40 ms, moving', med(moving, 'p50'), (v) => v <= 40, 0],
      ['screen->decoded p95 <= 80 ms, moving', med(moving, 'p95'), (v) => v <= 80, 0],
      ['click->decoded p50 <= 60 ms, moving', moving && moving.clicks ? moving.clicks.p50 : null,
       (v) => v <= 60, 0],
    ];
    log(`  ${name}: ` + items.map(([what, v, ok, d]) =>
      `${what}: ${fmt(v, d)} ${verdict(v, ok)}`).join('; '));
  }

  log('\nWhere the time per frame goes in the host (its DESKHELP_FRAME_STATS lines, median ' +
      'over the 5 s lines of each scenario): ms per picture, mean (p95); pictures a second');
  for (const r of all.filter((x) => x.kind !== 'chromium')) {
    const st = r.stages;
    if (!st) {
      log(`  ${senders[r.kind]} ${r.scenario}: no frame stats lines in the host's log`);
      continue;
    }
    const per = (n) => (st.window_s ? n / st.window_s : null);
    log(`  ${senders[r.kind]} ${r.scenario}: ` +
        ['grab', 'convert', 'copy', 'queue', 'encode', 'pay']
          .map((k) => `${k} ${fmt(st[`${k}_mean_ms`], 2)} (${fmt(st[`${k}_p95_ms`], 1)})`).join(', ') +
        `; captured ${fmt(per(st.captured))}, encoder in ${fmt(per(st.encoder_in))}, ` +
        `sent ${fmt(per(st.sent))}, passes ${fmt(per(st.passes))}, changed ${fmt(per(st.changed))} ` +
        `(${st.lines} lines)`);
  }
  log('\nWhere the host\'s time goes: CPU per thread name, ms per decoded frame ' +
      '(median over windows), moving scenarios:');
  for (const r of all.filter((x) => x.kind !== 'chromium' && (x.scenario === 'moving' || x.scenario === 'wide'))) {
    const names = new Map();
    for (const win of r.windows) {
      const frames = win.fps * o.windowS;
      for (const [name, ms] of win.threads || []) {
        if (!names.has(name)) names.set(name, []);
        names.get(name).push(frames ? ms / frames : null);
      }
    }
    const top = [...names].map(([n, xs]) => [n, median(xs)]).filter(([, v]) => v >= 0.05)
      .sort((a, b) => b[1] - a[1]);
    log(`  ${senders[r.kind]} ${r.scenario}: ` +
        top.map(([n, v]) => `${n} ${fmt(v, 2)}`).join(', '));
  }
}

async function main() {
  const o = options(process.argv.slice(2));
  for (const f of ['deskhelp', 'ui.qz']) {
    if (!fs.existsSync(path.join(BUILD, f))) throw new Error(`no ${f} in ${BUILD}`);
  }
  if (!findBinary('screen_draw')) throw new Error(`no screen_draw in ${BUILD}`);
  const log = (s) => console.log(s);
  const startLoad = load();
  const started = Date.now();
  log(`screen_bench: ${BUILD}, ${o.windows} window(s) of ${o.windowS} s per scenario, ` +
      `${o.clicks} clicks, ${os.cpus().length} cores (shared: other builds may run), ` +
      `load average at start ${startLoad}`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-screen-bench-'));
  const all = [];
  try {
    const full = o.scenarios.filter((s) => s !== 'wide');
    if (full.length) {
      const r = await runWorld(path.join(tmp, 'full'), 1920, 1080, full, o, log);
      all.push(...r);
    }
    if (o.scenarios.includes('wide')) {
      const r = await runWorld(path.join(tmp, 'wide'), 1366, 768, ['wide'], o, log);
      all.push(...r);
    }
  } finally {
    if (!process.env.DESKHELP_KEEP_BENCH) fs.rmSync(tmp, { recursive: true, force: true });
  }
  report(all, o, log);
  const measured = all.filter((r) => r.windows.some((x) => x.samples > 0)).length;
  log(`\nload average at start ${startLoad}, at end ${load()} (${os.cpus().length} cores, ` +
      `shared with other builds); ${((Date.now() - started) / 1000).toFixed(0)} s`);
  // A still screen may rightly bring no frames; a moving one must.
  const silent = all.filter((r) => r.scenario !== 'still' && r.windows.every((x) => !(x.fps > 0)));
  if (!all.length || silent.length) {
    throw new Error('no frames decoded in: ' + silent.map((r) => `${r.kind} ${r.scenario}`).join(', '));
  }
  if (!measured) throw new Error('no frame counter was read from any decoded frame');
}

module.exports = { holdBitrate, latencies };

if (require.main === module) {
  main().catch((e) => {
    console.error(`screen_bench: ${e.stack || e}`);
    process.exit(1);
  });
}
