'use strict';
// Hostile signaling servers for the verification tests: a Socket.IO server
// over TLS that serves the real supporter console and plays the bundled
// server's part for one host and one supporter (room, request, grant,
// relay), and then, by its mode:
//   'mitm': after the grant it terminates both DTLS legs with WebRTC peers
//     of its own, two RTCPeerConnections in a Chromium page of the test's:
//     one answers the supporter's offer, the other offers to the host; the
//     host's screen and both sides' data channels pass through it;
//   'fingerprint': it relays everything, but replaces the a=fingerprint of
//     the supporter's offer with another.

const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { Server } = require('socket.io');

const CONSOLE_DIR = path.resolve(__dirname, '..', '..', '..', 'tools', 'signaling-server', 'console');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// A fingerprint no certificate of this run has.
const FORGED = Array.from({ length: 32 }, (_, i) => ((i * 37 + 11) & 0xff)
  .toString(16).padStart(2, '0').toUpperCase()).join(':');

function forgeFingerprints(text) {
  let msg;
  try { msg = JSON.parse(text); } catch { return text; }
  if (!msg || msg.type !== 'offer' || typeof msg.sdp !== 'string') return text;
  msg.sdp = msg.sdp.replace(/^a=fingerprint:sha-256 \S+/gm, `a=fingerprint:sha-256 ${FORGED}`);
  return JSON.stringify(msg);
}

// The two peers in the middle; runs in the relay's Chromium page.
// window.relaySignal(to, text) sends `text` to 'host' or 'supporter' as if
// from the other.
function middlePeers() {
  const toSupporter = new RTCPeerConnection();
  const toHost = new RTCPeerConnection();
  const m = { toSupporter, toHost, hostTrack: null, supporterVideo: null, channels: {},
              relayed: { toHost: 0, toSupporter: 0 }, steps: [] };
  window.middle = m;
  const send = (to, obj) => window.relaySignal(to, typeof obj === 'string' ? obj : JSON.stringify(obj));
  const candidates = (pc, to) => {
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      send(to, { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                 sdpMLineIndex: e.candidate.sdpMLineIndex });
    };
  };
  candidates(toSupporter, 'supporter');
  candidates(toHost, 'host');
  // Channels of one side reopened on the other under the same label.
  const pair = (a, b, count) => {
    a.onmessage = (e) => {
      if (b.readyState === 'open') {
        b.send(e.data);
        m.relayed[count]++;
      }
    };
  };
  const bridge = (incoming, otherPc, count, back) => {
    const twin = m.channels[`${back}:${incoming.label}`] ||
      otherPc.createDataChannel(incoming.label);
    pair(incoming, twin, count);
    pair(twin, incoming, back === 'host' ? 'toSupporter' : 'toHost');
  };
  toSupporter.ondatachannel = (e) => bridge(e.channel, toHost, 'toHost', 'host');
  toHost.ondatachannel = (e) => bridge(e.channel, toSupporter, 'toSupporter', 'supporter');
  toHost.ontrack = (e) => {
    m.hostTrack = e.track;
    if (m.supporterVideo) m.supporterVideo.sender.replaceTrack(e.track);
  };
  // The supporter's channel is made on the host's side before the offer,
  // so the host sees the channel the console would have opened.
  m.channels['host:control'] = toHost.createDataChannel('control');
  toHost.addTransceiver('video', { direction: 'recvonly' });

  m.startHostLeg = async () => {
    await toHost.setLocalDescription(await toHost.createOffer());
    send('host', { type: 'offer', sdp: toHost.localDescription.sdp });
  };
  const handle = async (pc, to, text) => {
    if (text === 'BYE') return;
    const msg = JSON.parse(text);
    m.steps.push(`${to}: ${msg.type || 'candidate'}`);
    if (msg.candidate) {
      await pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid,
                                 sdpMLineIndex: msg.sdpMLineIndex }).catch(() => {});
      return;
    }
    await pc.setRemoteDescription({ type: msg.type, sdp: msg.sdp });
    if (msg.type !== 'offer') return;
    if (pc === toSupporter && !m.supporterVideo) {
      m.supporterVideo = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
      if (m.supporterVideo) {
        m.supporterVideo.direction = 'sendonly';
        if (m.hostTrack) await m.supporterVideo.sender.replaceTrack(m.hostTrack);
      }
    }
    await pc.setLocalDescription(await pc.createAnswer());
    send(to, { type: 'answer', sdp: pc.localDescription.sdp });
    m.steps.push(`answered ${to}`);
  };
  m.fromSupporter = (text) => handle(toSupporter, 'supporter', text);
  m.fromHost = (text) => handle(toHost, 'host', text);
  m.state = () => ({ toSupporter: toSupporter.connectionState, toHost: toHost.connectionState,
                     hostTrack: Boolean(m.hostTrack), relayed: { ...m.relayed },
                     steps: m.steps.slice(-12) });
}

// Starts the server; `browser` is a Playwright Chromium for the peers in
// the middle (needed for mode 'mitm'; `s.mode` may change between
// sessions, the peers serve one session). `loopbackOnly` is the test's candidate
// filter (session_world.js).
async function relayServer(certs, { mode, room = '1234567890', browser = null, loopbackOnly = null }) {
  const web = https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) },
                                 (req, res) => {
    const name = new URL(req.url, 'https://x/').pathname.replace(/^\/$/, '/index.html');
    if (name === '/middle.html') {
      res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>middle</title>');
      return;
    }
    const file = path.join(CONSOLE_DIR, path.basename(name));
    if (name.startsWith('/signaling/') || !fs.existsSync(file)) {
      if (!res.headersSent && !name.startsWith('/signaling/')) res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'text/plain' });
    res.end(fs.readFileSync(file));
  });
  const io = new Server(web, { path: '/signaling/', serveClient: true });
  const s = { io, web, mode, room, host: null, supporter: null, log: [], page: null };
  const note = (what) => s.log.push(what);

  if (browser) {
    const context = await browser.newContext();
    s.page = await context.newPage();
    if (loopbackOnly) await s.page.addInitScript(loopbackOnly);
    await s.page.exposeFunction('relaySignal', (to, text) => {
      const socket = to === 'host' ? s.host : s.supporter;
      if (socket) socket.emit('message', text);
    });
    s.page.on('pageerror', (e) => note(`middle page error: ${e.message}`));
  }

  io.on('connection', (socket) => {
    socket.on('createRoom', (arg, ack) => {
      s.host = socket;
      if (typeof ack === 'function') ack(room);
    });
    socket.on('joinRoom', (id, name, ack) => {
      s.supporter = socket;
      if (typeof ack === 'function') ack({ ok: true, room });
      if (s.host) s.host.emit('requestAccess', String(name || 'Supporter'));
    });
    socket.on('grantAccess', async () => {
      note('granted');
      if (s.supporter) s.supporter.emit('accessGranted', room);
      if (s.mode === 'mitm') await s.page.evaluate(() => window.middle.startHostLeg());
    });
    socket.on('denyAccess', () => { if (s.supporter) s.supporter.emit('accessDenied', room, 'denied'); });
    socket.on('leaveRoom', () => { if (s.host) s.host.emit('message', 'BYE'); });
    socket.on('message', (text, ack) => {
      if (typeof ack === 'function') ack({ ok: true });
      if (typeof text !== 'string') return;
      const fromHost = socket === s.host;
      if (text === 'BYE') note(`BYE from the ${fromHost ? 'host' : 'supporter'}`);
      if (s.mode === 'mitm' && text !== 'BYE') {
        s.page.evaluate(([h, t]) => (h ? window.middle.fromHost(t) : window.middle.fromSupporter(t)),
                        [fromHost, text]).catch((e) => note(`middle: ${e.message}`));
        return;
      }
      const other = fromHost ? s.supporter : s.host;
      if (other) other.emit('message', fromHost ? text : forgeFingerprints(text));
    });
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  s.port = web.address().port;
  if (browser) {
    await s.page.goto(`https://localhost:${s.port}/middle.html`);
    await s.page.evaluate(middlePeers);
  }
  s.middleState = () => (s.page ? s.page.evaluate(() => window.middle.state()) : null);
  s.stop = async () => {
    if (s.page) await s.page.context().close().catch(() => {});
    await new Promise((resolve) => io.close(() => resolve()));
  };
  return s;
}

module.exports = { relayServer, FORGED };
