// Chromium's own screen sharing as a comparison sender, shared by the
// benches: a headful Chromium on the given display takes the whole screen
// with getDisplayMedia and answers a supporter's offer with it. Every
// candidate goes out (a Chromium on a machine with another interface
// gathers no 127.0.0.1 one).
'use strict';

const ORIGIN = 'http://localhost';

// The page: `window.wanted` is the capture size asked for; `receive` takes
// a text from the supporter and, for an offer, an optional bitrate cap.
const PAGE = `<!doctype html><html><body>
<button id="share" style="width:300px;height:200px">share</button>
<script>
'use strict';
window.wanted = [1920, 1080];
let stream = null, pc = null, sharing = null;
document.getElementById('share').onclick = () => {
  sharing = navigator.mediaDevices.getDisplayMedia(
      { video: { width: window.wanted[0], height: window.wanted[1], frameRate: 60 },
        audio: false })
    .then((s) => { stream = s; return true; });
};
window.sender = {
  started: () => sharing,
  async receive(text, maxBitrate) {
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
      const p = t.sender.getParameters();
      if (maxBitrate && p.encodings && p.encodings.length) {
        p.encodings[0].maxBitrate = maxBitrate;
        p.degradationPreference = 'maintain-resolution';
        await t.sender.setParameters(p);
      }
      window.toSupporter(JSON.stringify({ sdp: pc.localDescription.sdp, type: 'answer' }));
    } else if (msg.candidate) {
      await pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid,
                                 sdpMLineIndex: msg.sdpMLineIndex });
    }
    return true;
  },
  // What the sender captured, encoded and sent, and what limited it.
  async stats() {
    const r = { framesCaptured: 0, framesEncoded: 0, framesSent: 0, totalEncodeTime: 0,
                bytesSent: 0, targetBitrate: 0, availableOutgoingBitrate: 0,
                qualityLimitationReason: '', qualityLimitationDurations: {},
                encoderImplementation: '', codec: '', frameWidth: 0, frameHeight: 0,
                captured: '' };
    if (!pc) return r;
    const settings = stream.getVideoTracks()[0].getSettings();
    r.captured = settings.width + 'x' + settings.height;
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

// Launches the sender's Chromium and opens the page (not yet sharing).
// `args` are switches beyond the ones every sender needs; `onSignal` gets
// each text for the supporter, `onPageError` each error the page throws.
async function openSenderPage({ executablePath, env, args = [], onSignal, onPageError }) {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath,
    headless: false,
    env,
    args: ['--no-sandbox', '--disable-gpu', '--auto-select-desktop-capture-source=Entire screen',
           '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns', '--window-position=0,0',
           '--window-size=320,240', ...args],
  });
  const page = await browser.newPage({ viewport: { width: 320, height: 240 } });
  await page.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
  await page.exposeFunction('toSupporter', onSignal);
  if (onPageError) page.on('pageerror', onPageError);
  await page.goto(`${ORIGIN}/sender.html`);
  return { browser, page };
}

// Starts sharing the screen at `size` ([width, height]); resolves once the
// capture runs.
async function startSharing(page, size) {
  if (size) await page.evaluate((wanted) => { window.wanted = wanted; }, size);
  await page.click('#share');
  return page.evaluate(() => window.sender.started());
}

module.exports = { openSenderPage, startSharing };
