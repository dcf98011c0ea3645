#!/usr/bin/env node
// Chromium's own screen sharing as the sender, for comparison with the host
// (bench/session and bench/stream): a headful Chromium on $DISPLAY takes the
// whole screen with getDisplayMedia and answers a supporter's offer with it.
// Every candidate goes out (a Chromium on a machine with another interface
// gathers no 127.0.0.1 one), and "stats" also tells what limited the sender
// (captured frames, target bitrate, quality limitation).
//
// Spoken to in JSON lines (tools/supporter/json_lines.js); texts for the
// supporter come as events of type "signal". Commands: "start" (share the
// screen), "receive" (a text from the supporter), "stats", "close".
'use strict';

const { chromium } = require('playwright-core');
const { out, serve, run } = require('../../tools/supporter/json_lines');

const ORIGIN = 'http://localhost';

const PAGE = `<!doctype html><html><body>
<button id="share" style="width:300px;height:200px">share</button>
<script>
'use strict';
let stream = null, pc = null, sharing = null;
document.getElementById('share').onclick = () => {
  sharing = navigator.mediaDevices.getDisplayMedia(
      { video: { width: 1920, height: 1080, frameRate: 60 }, audio: false })
    .then((s) => { stream = s; return true; });
};
window.sender = {
  started: () => sharing,
  async receive(text) {
    const msg = JSON.parse(text);
    if (msg.type === 'offer') {
      pc = new RTCPeerConnection({});
      pc.onicecandidate = (e) => {
        if (!e.candidate || !e.candidate.candidate) return;
        window.toSupporter(JSON.stringify({ candidate: e.candidate.candidate,
          sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex }));
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
      const track = stream.getVideoTracks()[0];
      track.contentHint = 'detail';
      const t = pc.getTransceivers().find((x) => x.receiver.track.kind === 'video');
      await t.sender.replaceTrack(track);
      t.direction = 'sendonly';
      await pc.setLocalDescription(await pc.createAnswer());
      window.toSupporter(JSON.stringify({ sdp: pc.localDescription.sdp, type: 'answer' }));
    } else if (msg.candidate) {
      await pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid,
                                 sdpMLineIndex: msg.sdpMLineIndex });
    }
    return true;
  },
  async stats() {
    const r = { framesCaptured: 0, framesEncoded: 0, framesSent: 0, totalEncodeTime: 0,
                bytesSent: 0, targetBitrate: 0, availableOutgoingBitrate: 0,
                qualityLimitationReason: '', qualityLimitationDurations: {},
                encoderImplementation: '', codec: '', frameWidth: 0, frameHeight: 0 };
    if (!pc) return r;
    const report = await pc.getStats();
    report.forEach((s) => {
      if (s.type === 'outbound-rtp' && s.kind === 'video') {
        for (const key of ['framesEncoded', 'framesSent', 'totalEncodeTime', 'bytesSent',
                           'targetBitrate', 'qualityLimitationReason',
                           'qualityLimitationDurations', 'encoderImplementation',
                           'frameWidth', 'frameHeight']) {
          if (s[key] !== undefined) r[key] = s[key];
        }
        const codec = report.get(s.codecId);
        if (codec) r.codec = codec.mimeType;
      }
      if (s.type === 'media-source' && s.kind === 'video') r.framesCaptured = s.frames || 0;
      if (s.type === 'candidate-pair' && s.nominated && s.availableOutgoingBitrate) {
        r.availableOutgoingBitrate = s.availableOutgoingBitrate;
      }
    });
    return r;
  },
  close() { if (pc) pc.close(); pc = null; return true; },
};
</script></body></html>`;

async function main() {
  const executablePath = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
  const browser = await chromium.launch({
    executablePath,
    headless: false,
    env: { ...process.env },
    args: ['--no-sandbox', '--disable-gpu', '--auto-select-desktop-capture-source=Entire screen',
           '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns', '--window-position=0,0',
           '--window-size=320,240'],
  });
  const page = await browser.newPage({ viewport: { width: 320, height: 240 } });
  await page.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
  await page.exposeFunction('toSupporter', (text) => out({ event: { type: 'signal', text } }));
  page.on('pageerror', (err) => out({ event: { type: 'page-error', text: String(err) } }));
  await page.goto(`${ORIGIN}/sender.html`);
  out({ event: { type: 'ready' } });

  const calls = {
    start: async () => {
      await page.click('#share');
      return page.evaluate(() => window.sender.started());
    },
    receive: (arg) => page.evaluate((a) => window.sender.receive(a), arg),
    stats: () => page.evaluate(() => window.sender.stats()),
    close: () => page.evaluate(() => window.sender.close()),
  };
  serve(calls, () => browser.close());
}

run(main);
