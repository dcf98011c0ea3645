'use strict';
// One screen, one track: whatever the timing of the host's descriptions, the
// supporter's console gets one `track` event for the host's screen, on the
// video line its offer made, in one stream that keeps the track.
//
// A loaded host now and then makes its answer before its screen's caps reach
// webrtcbin, and its own offer after: the answer then names no stream and
// the offer does, and Chromium fires `track` again for the new stream. The
// real host (build/deskhelp) runs here with a GStreamer tracer
// (rtc/tests/hold_caps_tracer.cc) that holds the caps back until its answer
// is made, or until the connection is up; the supporter is the bundled
// console in Chromium, joined through the real server over TLS.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const { describe, it, before, after } = require('node:test');
const { chromium } = require('playwright-core');
const fw = require('./fault_world');

const { xw, h } = fw;
const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
const TRACER_DIR = path.join(fw.BUILD, 'gst-test-plugins');

function spkiOf(certFile) {
  const der = execFileSync('sh', ['-c', `openssl x509 -in "${certFile}" -pubkey -noout | ` +
                                        'openssl pkey -pubin -outform der']);
  return crypto.createHash('sha256').update(der).digest('base64');
}

// Runs in the console before its own script: its peer connections' track
// events and remote descriptions are noted, and only loopback candidates
// leave it (test instrumentation, not part of the console).
function instrument() {
  const Native = window.RTCPeerConnection;
  const seen = { tracks: [], remote: [], pcs: [] };
  window.__seen = seen;
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args);
    seen.pcs.push(pc);
    pc.addEventListener('track', (e) => {
      seen.tracks.push({ kind: e.track.kind, mid: e.transceiver ? e.transceiver.mid : null,
                         streams: e.streams.map((s) => s.id), trackId: e.track.id });
      e.streams.forEach((s) => { seen.firstStreams = seen.firstStreams || s; });
    });
    const setRemote = pc.setRemoteDescription.bind(pc);
    pc.setRemoteDescription = (d) => {
      seen.remote.push({ type: d.type, sdp: d.sdp });
      return setRemote(d);
    };
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
  const local = Object.getOwnPropertyDescriptor(Native.prototype, 'localDescription');
  Object.defineProperty(Native.prototype, 'localDescription', {
    configurable: true,
    get() {
      const d = local.get.call(this);
      if (!d) return d;
      const sdp = d.sdp.split('\r\n').filter((line) =>
        !line.startsWith('a=candidate:') || line.split(' ')[4] === '127.0.0.1').join('\r\n');
      return { type: d.type, sdp };
    },
  });
  const desc = Object.getOwnPropertyDescriptor(Native.prototype, 'onicecandidate');
  Object.defineProperty(Native.prototype, 'onicecandidate', {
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
}

// What the console's page saw, once the session has settled.
function seenInPage() {
  const seen = window.__seen;
  const pc = seen.pcs[seen.pcs.length - 1];
  const first = seen.firstStreams;
  return {
    tracks: seen.tracks,
    remote: seen.remote.map((d) => ({ type: d.type, ssrc: /\r\na=ssrc:/.test(d.sdp) })),
    transceivers: pc.getTransceivers().map((t) => ({ mid: t.mid, kind: t.receiver.track.kind,
                                                      current: t.currentDirection })),
    signalingState: pc.signalingState,
    // The first event's stream still holds the track being shown.
    firstStreamKeepsTrack: !!first && first.getVideoTracks().length === 1 &&
      first.getVideoTracks()[0].readyState === 'live',
    shown: document.getElementById('screen').srcObject === first,
    videoWidth: document.getElementById('screen').videoWidth,
  };
}

describe('one screen, one track, whatever the timing of the host\'s descriptions',
         { timeout: 240000 }, () => {
  let world;
  let server;
  let browser;
  let skip = fw.missing();

  before(async () => {
    if (!skip && !fs.existsSync(path.join(TRACER_DIR, 'libdeskhelpholdcaps.so')))
      skip = `no libdeskhelpholdcaps.so in ${TRACER_DIR}`;
    if (skip) return;
    world = await fw.startWorld();
    server = await h.startServer(world.certs, []);
    browser = await chromium.launch({
      executablePath: BROWSER, headless: true,
      args: ['--no-sandbox', '--allow-loopback-in-peer-connection',
             '--disable-features=WebRtcHideLocalIpsWithMdns',
             `--ignore-certificate-errors-spki-list=${spkiOf(world.certs.cert)}`,
             '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    await xw.stopAll();
    if (world) {
      world.certs.cleanup();
      fs.rmSync(world.tmp, { recursive: true, force: true });
    }
  });

  // [the caps held until, what the tracer says when they go on, whether the
  // host's answer and offer then have ssrc lines (made after the caps)]
  const cases = [
    ['answer', /^hold-caps: (webrtcbin applies the answer: the held caps go on|caps go on while the answer is being applied)$/,
     { answer: false, offer: true }],
    ['connected', /^hold-caps: the connection is up$/, { answer: false, offer: false }],
  ];
  for (const [until, staged, ssrc] of cases) {
    it(`caps held until the ${until === 'answer' ? 'answer is made' : 'connection is up'}`,
       async () => {
      if (skip) assert.fail(`cannot run: ${skip}`);
      const host = await fw.startHost({
        x: world.x, tmp: world.tmp, address: 'localhost', port: server.port, ca: world.certs.ca,
        env: { GST_PLUGIN_PATH: TRACER_DIR, GST_TRACERS: 'deskhelpholdcaps',
               GST_REGISTRY: path.join(world.tmp, `gst-registry-${until}.bin`),
               DESKHELP_HOLD_CAPS_UNTIL: until },
      });
      const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
      try {
        await page.addInitScript(instrument);
        const shown = await fw.waitForPage(host, 'the host to be Ready', fw.isReady, 60000);
        await page.goto(`https://localhost:${server.port}/`);
        await page.fill('#room-id', shown.room);
        await page.fill('#your-name', 'Sam Supporter');
        await page.click('#join');
        await fw.waitForPage(host, 'the access request on the page', (p) => p.request);
        await host.page.evaluate(`document.getElementById('grant').click()`);
        const tracerSaid = () => host.child.err.split('\n').filter((l) => l.startsWith('hold-caps:'));
        let last = null;
        await xw.waitFor('the host\'s screen in the console, both descriptions applied',
                         async () => {
          const s = await page.evaluate(() => window.deskhelpConsole.state());
          last = await page.evaluate(seenInPage);
          return s.phase === 'session' && s.channel === 'open' && last.videoWidth > 0 &&
            last.remote.length >= 2 && last.signalingState === 'stable';
        }, 60000, 250).catch((e) => {
          throw new Error(`${e.message}: ${JSON.stringify({ last, log: tracerSaid() })}`);
        });
        await fw.sleep(1000);  // a late event would come now
        const seen = await page.evaluate(seenInPage);
        const log = tracerSaid();
        const facts = JSON.stringify({ seen, log });
        // The staging held: the caps came when this case says.
        assert.ok(log.some((l) => staged.test(l)), `staged as asked: ${facts}`);
        assert.deepEqual(seen.remote.map((d) => d.type), ['answer', 'offer'], facts);
        assert.deepEqual(seen.remote.map((d) => d.ssrc), [ssrc.answer, ssrc.offer], facts);

        assert.equal(seen.tracks.length, 1, `one track event: ${facts}`);
        const [track] = seen.tracks;
        assert.equal(track.kind, 'video', facts);
        assert.equal(track.streams.length, 1, facts);
        assert.equal(seen.transceivers.length, 1, `one video line: ${facts}`);
        assert.equal(track.mid, seen.transceivers[0].mid, facts);
        assert.equal(seen.transceivers[0].current, 'recvonly', facts);
        assert.ok(seen.firstStreamKeepsTrack && seen.shown, `one stream throughout: ${facts}`);
      } finally {
        await page.close();
        await host.kill();
      }
    });
  }
});
