#!/usr/bin/env node
'use strict';
// The supporter console's side of a session on a moving 1080p screen:
// decoded frames a second, round trip, received bitrate and the supporter
// browser's CPU per decoded frame, in Chromium and in Firefox ESR, with the
// host's CPU beside them. Prints figures; asserts nothing.
//
//   node bench/console/console_bench.js [rounds=3] [browsers=chromium,firefox]
//
// The world is the console session test's (tools/signaling-server/tests/
// console): a private Xvfb (1920x1080 here) with openbox, the real host
// (build/deskhelp), the bundled server with a CA made for the run, the
// console in headless Chromium (Playwright) and Firefox ESR (puppeteer-core
// over WebDriver BiDi), the host's user allowing with the keyboard. The
// screen keeps moving through `build/session_bench --draw`.
//
// DESKHELP_BUILD_DIR: the build holding deskhelp, ui.qz and session_bench
// (default build/).

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const TESTS = path.join(ROOT, 'tools', 'signaling-server', 'tests');
const h = require(path.join(TESTS, 'harness'));
const xw = require(path.join(TESTS, 'console', 'x_world'));
const { processTable, descendants, cpuMs } = require('../lib/proc');

const BUILD = process.env.DESKHELP_BUILD_DIR || path.join(ROOT, 'build');
const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
const FIREFOX = '/usr/bin/firefox-esr';
const SCREEN = { width: 1920, height: 1080 };
const WARM_UP_MS = 2000;
const WINDOW_MS = 10000;

// ---- the console's browser -------------------------------------------------

// Test instrumentation, run in the page before the console: only loopback
// candidates leave it (as in the session test), and its peer connections
// are kept where the bench can ask them for their statistics.
function instrument() {
  const local = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'localDescription');
  Object.defineProperty(RTCPeerConnection.prototype, 'localDescription', {
    configurable: true,
    get() {
      const d = local.get.call(this);
      if (!d) return d;
      const sdp = d.sdp.split('\r\n').filter((line) =>
        !line.startsWith('a=candidate:') || line.split(' ')[4] === '127.0.0.1').join('\r\n');
      return { type: d.type, sdp };
    },
  });
  const desc = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'onicecandidate');
  Object.defineProperty(RTCPeerConnection.prototype, 'onicecandidate', {
    configurable: true,
    get() { return desc.get.call(this); },
    set(fn) {
      desc.set.call(this, (e) => {
        const c = e.candidate && e.candidate.candidate;
        if (c && c.split(' ')[4] !== '127.0.0.1') return;
        fn(e);
      });
    },
  });
  const Original = window.RTCPeerConnection;
  const kept = [];
  function Recorded(...args) {
    const pc = new Original(...args);
    kept.push(pc);
    return pc;
  }
  Recorded.prototype = Original.prototype;
  Object.setPrototypeOf(Recorded, Original);
  window.RTCPeerConnection = Recorded;
  window.__benchPeerConnections = kept;
}

// In the page: the newest peer connection's receiving figures.
async function pageStats() {
  const all = window.__benchPeerConnections || [];
  const pc = all[all.length - 1];
  if (!pc) return null;
  const report = await pc.getStats();
  const byId = new Map();
  report.forEach((s) => byId.set(s.id, s));
  const out = { at: performance.now(), framesDecoded: 0, framesReceived: 0, framesDropped: 0,
                bytes: 0, decodeTime: 0, lost: 0, plis: 0, keyFrames: 0, width: 0, height: 0, codec: '', rtt: null,
                connection: pc.connectionState };
  let pairId = null;
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.framesDecoded = s.framesDecoded || 0;
      out.framesReceived = s.framesReceived || 0;
      out.framesDropped = s.framesDropped || 0;
      out.bytes = s.bytesReceived || 0;
      out.decodeTime = s.totalDecodeTime || 0;
      out.lost = s.packetsLost || 0;
      out.plis = s.pliCount || 0;
      out.keyFrames = s.keyFramesDecoded || 0;
      out.width = s.frameWidth || 0;
      out.height = s.frameHeight || 0;
      const codec = s.codecId && byId.get(s.codecId);
      if (codec) out.codec = codec.mimeType;
    }
    if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
  });
  let pair = pairId && byId.get(pairId);
  if (!pair) {
    // Firefox has no transport entry: the pair in use is flagged itself.
    report.forEach((s) => {
      if (s.type === 'candidate-pair' && s.state === 'succeeded' && (s.selected || s.nominated)) {
        pair = s;
      }
    });
  }
  if (pair && typeof pair.currentRoundTripTime === 'number') out.rtt = pair.currentRoundTripTime;
  return out;
}

function spkiOf(certFile) {
  const der = execFileSync('sh', ['-c', `openssl x509 -in "${certFile}" -pubkey -noout | ` +
                                        'openssl pkey -pubin -outform der']);
  return crypto.createHash('sha256').update(der).digest('base64');
}

// { browser, page (evaluate, goto, fill, click, waitVisible) }.
async function openBrowser(kind, spki) {
  const viewport = { width: 1100, height: 760 };
  if (kind === 'chromium') {
    const { chromium } = require('playwright-core');
    const browser = await chromium.launch({
      executablePath: BROWSER,
      headless: true,
      args: ['--no-sandbox', '--allow-loopback-in-peer-connection',
             '--disable-features=WebRtcHideLocalIpsWithMdns',
             `--ignore-certificate-errors-spki-list=${spki}`,
             '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    });
    const p = await browser.newPage({ viewport });
    await p.addInitScript(instrument);
    return {
      browser,
      page: { goto: (u) => p.goto(u), evaluate: (f) => p.evaluate(f), fill: (s, t) => p.fill(s, t),
              click: (s) => p.click(s),
              waitVisible: (s) => p.waitForSelector(s, { state: 'visible', timeout: 30000 }) },
    };
  }
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    acceptInsecureCerts: true,  // a throwaway profile; Firefox has no per-key trust switch
    extraPrefsFirefox: {
      'media.peerconnection.ice.loopback': true,
      'media.peerconnection.ice.obfuscate_host_addresses': false,
      'media.autoplay.default': 0,
    },
  });
  const p = await browser.newPage();
  await p.setViewport(viewport);
  await p.evaluateOnNewDocument(instrument);
  return {
    browser,
    page: { goto: (u) => p.goto(u), evaluate: (f) => p.evaluate(f),
            fill: async (s, t) => {
              await p.$eval(s, (el) => { el.value = ''; });
              await p.type(s, t);
            },
            click: (s) => p.click(s),
            waitVisible: (s) => p.waitForSelector(s, { visible: true, timeout: 30000 }) },
  };
}

// The browser's top process: a child of this one, named after the binary.
function browserRoot(table, kind) {
  const re = kind === 'chromium' ? /chrom/i : /firefox/i;
  for (const [pid, p] of table) {
    if (p.ppid === process.pid && re.test(p.comm)) return pid;
  }
  return null;
}

// ---- figures -----------------------------------------------------------------

const median = (xs) => {
  const s = xs.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  if (!s.length) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (v, digits = 1) => (v === null || v === undefined || !Number.isFinite(v)
  ? '-' : v.toFixed(digits));
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');

async function main() {
  const rounds = Math.max(1, Number(process.argv[2]) || 3);
  for (const f of ['deskhelp', 'ui.qz', 'session_bench']) {
    if (!fs.existsSync(path.join(BUILD, f))) {
      console.error(`console_bench: no ${f} in ${BUILD} (run ./scripts/build build first)`);
      process.exit(1);
    }
  }
  const wanted = (process.argv[3] || 'chromium,firefox').split(',');
  const kinds = wanted.includes('chromium') ? ['chromium'] : [];
  let firefoxSkip = '';
  if (!wanted.includes('firefox')) firefoxSkip = 'not asked for';
  else if (!fs.existsSync(FIREFOX)) firefoxSkip = `no ${FIREFOX}`;
  else {
    try {
      require.resolve('puppeteer-core');
      kinds.push('firefox');
    } catch {
      firefoxSkip = 'no puppeteer-core';
    }
  }

  const startLoad = load();
  const started = Date.now();
  console.log(`console_bench: ${rounds} round(s) of ${WINDOW_MS / 1000} s per browser, ` +
              `${os.cpus().length} cores (shared: other builds may run), ` +
              `load average at start ${startLoad}`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-console-bench-'));
  let certs;
  let server;
  const results = [];
  try {
    const x = await xw.startX(tmp, SCREEN.width, SCREEN.height);
    xw.start('openbox', ['--sm-disable'], { env: x.env });
    await xw.sleep(500);
    const counterPath = path.join(tmp, 'screen-updates');
    xw.start(path.join(BUILD, 'session_bench'), ['--draw', counterPath], { env: x.env });
    const screenUpdates = () => {
      try {
        return Number(fs.readFileSync(counterPath).readBigUInt64LE(0));
      } catch {
        return null;
      }
    };
    await xw.waitFor('the drawing client', () => screenUpdates() > 0, 10000);

    certs = h.makeCerts();
    server = await h.startServer(certs);
    const work = path.join(tmp, 'host');
    fs.mkdirSync(work);
    fs.copyFileSync(path.join(BUILD, 'ui.qz'), path.join(work, 'ui.qz'));
    const host = xw.start(path.join(BUILD, 'deskhelp'), [], {
      cwd: work,
      env: { ...x.env, DESKHELP_SIGNALING_URL: 'wss://localhost',
             DESKHELP_SIGNALING_PORT: String(server.port), SSL_CERT_FILE: certs.ca,
             DESKHELP_BROWSER: BROWSER, HOME: tmp, XDG_DATA_HOME: path.join(tmp, 'data'),
             DESKHELP_LOG_FILE: path.join(tmp, 'host.log') },
    });
    const xvfbPid = (() => {
      const t = processTable();
      for (const [pid, p] of t) if (p.ppid === process.pid && p.comm === 'Xvfb') return pid;
      return null;
    })();
    const rooms = () => [...server.stderr.matchAll(/room (\d{10}) created/g)].map((m) => m[1]);
    const requests = () => (server.stderr.match(/access requested by/g) || []).length;
    await xw.waitFor('the host to sign in', () => rooms().length > 0, 60000);
    const hostWindow = () => Number(xw.searchWindows(x.env, ['--name', '^deskhelp'])[0]);

    for (const kind of kinds) {
      const { browser, page } = await openBrowser(kind, spkiOf(certs.cert));
      try {
        await page.goto(`https://localhost:${server.port}/`);
        // The room the host holds now (the newest one the server made).
        const room = rooms()[rooms().length - 1];
        const asked = requests();
        await page.fill('#room-id', room.replace(/(\d{3})(?=\d)/g, '$1 '));
        await page.fill('#your-name', 'Bench Supporter');
        await page.click('#join');
        await page.waitVisible('#wait-view');
        // The host's user allows with the keyboard: Tab to Deny, Tab to Allow.
        await xw.waitFor('the access request', () => requests() > asked, 30000);
        await xw.sleep(1500);
        xw.run(x.env, 'xdotool', ['windowactivate', '--sync', String(hostWindow())]);
        xw.run(x.env, 'xdotool', ['key', '--delay', '150', 'Tab', 'Tab', 'Return']);
        await xw.waitFor('the first decoded frame', async () => {
          const s = await page.evaluate(pageStats);
          return s && s.framesDecoded > 0;
        }, 60000, 100).catch(async (e) => {
          const state = await page.evaluate(() => window.deskhelpConsole.state());
          throw new Error(`${e.message}; console ${JSON.stringify(state)}; stats ` +
                          `${JSON.stringify(await page.evaluate(pageStats))}; server:\n` +
                          server.stderr.split('\n').slice(-15).join('\n'));
        });
        await xw.sleep(WARM_UP_MS);

        for (let round = 1; round <= rounds; round++) {
          const roundLoad = os.loadavg()[0];
          const t0 = processTable();
          const s0 = await page.evaluate(pageStats);
          const u0 = screenUpdates();
          const w0 = Date.now();
          const rtts = [];
          while (Date.now() - w0 < WINDOW_MS) {
            await xw.sleep(Math.min(1000, WINDOW_MS - (Date.now() - w0)));
            const s = await page.evaluate(pageStats);
            if (s && s.rtt !== null) rtts.push(s.rtt * 1000);
          }
          const s1 = await page.evaluate(pageStats);
          const u1 = screenUpdates();
          const w1 = Date.now();
          const t1 = processTable();

          const root = browserRoot(t1, kind);
          const browserPids = root ? descendants(t1, root) : new Set();
          const hostTree = descendants(t1, host.pid);
          const uiRoot = [...hostTree].find((pid) => t1.get(pid).ppid === host.pid &&
                                                     /chrom/i.test(t1.get(pid).comm));
          const uiTree = uiRoot ? descendants(t1, uiRoot) : new Set();
          const hostOnly = [...hostTree].filter((pid) => !uiTree.has(pid));
          const seconds = (s1.at - s0.at) / 1000;
          const decoded = s1.framesDecoded - s0.framesDecoded;
          const browserMs = cpuMs(t0, t1, browserPids);
          const r = {
            kind, round, load: roundLoad, codec: s1.codec, size: `${s1.width}x${s1.height}`,
            fps: decoded / seconds,
            receivedFps: (s1.framesReceived - s0.framesReceived) / seconds,
            dropped: s1.framesDropped - s0.framesDropped,
            lost: s1.lost - s0.lost, plis: s1.plis - s0.plis, keyFrames: s1.keyFrames - s0.keyFrames,
            decodeMs: decoded ? ((s1.decodeTime - s0.decodeTime) * 1000) / decoded : null,
            rtt: median(rtts), rttMax: rtts.length ? Math.max(...rtts) : null,
            mbps: ((s1.bytes - s0.bytes) * 8) / seconds / 1e6,
            browserMs, browserProcs: browserPids.size,
            msPerFrame: decoded ? browserMs / decoded : null,
            browserCores: browserMs / 1000 / ((w1 - w0) / 1000),
            hostMs: cpuMs(t0, t1, hostOnly), hostProcs: hostOnly.length,
            hostUiMs: cpuMs(t0, t1, uiTree),
            xMs: xvfbPid ? cpuMs(t0, t1, [xvfbPid]) : null,
            screen: u0 !== null && u1 !== null ? (u1 - u0) / ((w1 - w0) / 1000) : null,
            connection: s1.connection,
          };
          r.hostMsPerFrame = decoded ? r.hostMs / decoded : null;
          results.push(r);
          console.log(`${kind} round ${round}: ${fmt(r.fps)} fps decoded (${r.codec} ${r.size}), ` +
                      `rtt ${fmt(r.rtt)} ms, ${fmt(r.mbps, 2)} Mbit/s, ` +
                      `browser ${fmt(r.msPerFrame, 2)} ms/frame (${r.browserProcs} processes), ` +
                      `host ${fmt(r.hostMs, 0)} ms, screen ${fmt(r.screen)} updates/s, ` +
                      `load ${fmt(r.load, 2)}`);
        }
        const ended = (server.stderr.match(/session ended by supporter/g) || []).length;
        await page.click('#end');
        await xw.waitFor('the server to end the session', () =>
          (server.stderr.match(/session ended by supporter/g) || []).length > ended, 20000);
        await xw.sleep(2000);  // the host tears its side down before the next browser joins
      } finally {
        await browser.close();
      }
    }
  } finally {
    await xw.stopAll();
    if (server) await server.stop();
    if (certs) certs.cleanup();
    fs.rmSync(tmp, { recursive: true, force: true });
  }

  const endLoad = load();
  console.log('\nPer round (10 s window after a 2 s warm-up):');
  const head = ['browser', 'round', 'codec', 'dec fps', 'rcv fps', 'dropped', 'lost', 'PLI',
                'key', 'decode ms',
                'rtt ms', 'rtt max', 'Mbit/s', 'browser ms', 'ms/frame', 'cores', 'host ms',
                'host ms/frame', 'host UI ms', 'Xvfb ms', 'screen/s', 'load'];
  const rows = results.map((r) => [r.kind, String(r.round), r.codec.replace('video/', ''),
    fmt(r.fps), fmt(r.receivedFps), String(r.dropped), String(r.lost), String(r.plis),
    String(r.keyFrames), fmt(r.decodeMs, 2), fmt(r.rtt),
    fmt(r.rttMax), fmt(r.mbps, 2), fmt(r.browserMs, 0), fmt(r.msPerFrame, 2),
    fmt(r.browserCores, 2), fmt(r.hostMs, 0), fmt(r.hostMsPerFrame, 2), fmt(r.hostUiMs, 0),
    fmt(r.xMs, 0), fmt(r.screen), fmt(r.load, 2)]);
  const widths = head.map((t, i) => Math.max(t.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`;
  console.log(line(head));
  console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
  for (const row of rows) console.log(line(row));
  console.log('\nMedians over rounds:');
  for (const kind of kinds) {
    const rs = results.filter((r) => r.kind === kind);
    if (!rs.length) continue;
    const m = (k) => median(rs.map((r) => r[k]));
    console.log(`  ${kind}: ${fmt(m('fps'))} fps decoded, rtt ${fmt(m('rtt'))} ms, ` +
                `${fmt(m('mbps'), 2)} Mbit/s, browser ${fmt(m('msPerFrame'), 2)} ms CPU per ` +
                `decoded frame (${fmt(m('browserCores'), 2)} cores), host ${fmt(m('hostMs'), 0)} ms ` +
                `per window (${fmt(m('hostMsPerFrame'), 2)} ms per decoded frame), screen ` +
                `${fmt(m('screen'))} updates/s`);
  }
  if (firefoxSkip) console.log(`  firefox: skipped (${firefoxSkip})`);
  console.log(`\nload average at start ${startLoad}, at end ${endLoad} ` +
              `(${os.cpus().length} cores, shared with other builds); ` +
              `${((Date.now() - started) / 1000).toFixed(0)} s`);
}

main().catch((e) => {
  console.error(`console_bench: ${e.stack || e}`);
  process.exit(1);
});
