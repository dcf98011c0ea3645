#!/usr/bin/env node
// The session benchmark's supporter: tools/supporter/supporter.js in
// headless Chromium, as tools/supporter/session_driver.js runs it, plus a
// requestVideoFrameCallback on the video element that timestamps the first
// frame of each session in the page's own clock, the one its "offer-sent"
// event uses. One page serves session after session, as a supporter's open
// browser would.
//
// Texts go through the signaling server (join, then start), or, with
// {"direct": true} in the start options, come out as "signal" events and go
// in with "receive", for a sender that is not behind the server (Chromium's
// own screen sharing).
//
// Environment: DESKHELP_SIGNALING (e.g. "https://localhost:40213"),
// NODE_EXTRA_CA_CERTS for the run's CA.
//
// Commands (JSON lines, tools/supporter/json_lines.js): "join" ({room,
// name}) -> the joinRoom acknowledgement; "start" (supporter options, and
// "direct"); "receive" (a text from a direct sender); "stats"; "inbound" (the
// receiver's counters of the current session); "bye" (sends
// "BYE" through the server and closes the peer connection); "close".
// Events: {"type": "granted"|"denied"|"room-closed"|"host-bye"|"signal"},
// {"type": "first-frame", "session", "at", "presented", "received"}, and
// the page's own (offer-sent, pc-state, ...).
'use strict';

const path = require('path');
const fs = require('fs');
const { chromium } = require('playwright-core');
const { io } = require('socket.io-client');
const { out, serve, run } = require('../../tools/supporter/json_lines');

const ORIGIN = 'http://localhost';
const SUPPORTER_DIR = path.join(__dirname, '../../tools/supporter');
const files = { '/supporter.html': 'text/html', '/supporter.js': 'text/javascript' };

// Runs in the page before each session: forgets the last session's picture
// and waits for the next one's first frame. A callback left from a session
// that never showed a frame is cancelled, so each session reports once.
function armFirstFrame(session) {
  const video = document.getElementById('screen');
  if (window.benchFrameCallback !== undefined) {
    video.cancelVideoFrameCallback(window.benchFrameCallback);
  }
  video.srcObject = null;
  window.benchFrameCallback = video.requestVideoFrameCallback((now, meta) => {
    window.benchFrameCallback = undefined;
    // presentationTime: when the decoded frame went to the compositor;
    // receiveTime: when its last packet arrived.
    window.report({ type: 'first-frame', session, at: now,
                    presented: meta.presentationTime, received: meta.receiveTime || 0 });
  });
  return true;
}

// The receiver's side of the current session, from the page's own peer
// connection (supporter.js keeps it to itself; the page's RTCPeerConnection
// is wrapped so that the newest one is known).
function trackPeerConnections() {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.benchPc = this;
    }
  };
}

async function inbound() {
  const r = { framesReceived: 0, framesDecoded: 0, framesDropped: 0, keyFramesDecoded: 0,
              bytesReceived: 0, totalDecodeTime: 0, freezeCount: 0, totalFreezesDuration: 0,
              pliCount: 0, firCount: 0, nackCount: 0, packetsLost: 0, jitterBufferDelay: 0,
              jitterBufferEmittedCount: 0, decoderImplementation: '', codec: '',
              frameWidth: 0, frameHeight: 0 };
  const pc = window.benchPc;
  if (!pc || pc.signalingState === 'closed') return r;
  const report = await pc.getStats();
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    for (const key of Object.keys(r)) if (s[key] !== undefined) r[key] = s[key];
    const codec = report.get(s.codecId);
    if (codec) r.codec = codec.mimeType;
  });
  return r;
}

async function main() {
  const server = process.env.DESKHELP_SIGNALING;
  if (!server) throw new Error('DESKHELP_SIGNALING is not set');
  const executablePath = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns',
           '--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const page = await browser.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const file = new URL(route.request().url()).pathname;
    if (!files[file]) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: files[file],
                           body: fs.readFileSync(path.join(SUPPORTER_DIR, file)) });
  });

  const socket = io(server, { path: '/signaling/', transports: ['websocket'],
                              reconnection: false });
  let iceServers = [];
  let direct = false;
  // RTCPeerConnection names the TURN password "credential".
  socket.on('servers', (s) => {
    iceServers = [{ urls: s.urls, username: s.username, credential: s.password }];
  });
  socket.on('accessGranted', (room) => out({ event: { type: 'granted', room } }));
  socket.on('accessDenied', (room, reason) => out({ event: { type: 'denied', room, reason } }));
  socket.on('roomClosed', (room, reason) =>
    out({ event: { type: 'room-closed', room, reason } }));
  socket.on('message', (text) => {
    if (text === 'BYE') {
      out({ event: { type: 'host-bye' } });
      return;
    }
    page.evaluate((t) => supporter.receive(t), text).catch((e) =>
      out({ event: { type: 'page-error', text: String(e) } }));
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });

  await page.exposeFunction('toHost', (text) => {
    if (direct) {
      out({ event: { type: 'signal', text } });
    } else {
      socket.emit('message', text);
    }
  });
  await page.exposeFunction('report', (event) => out({ event }));
  await page.addInitScript(trackPeerConnections);
  page.on('pageerror', (err) => out({ event: { type: 'page-error', text: String(err) } }));
  await page.goto(`${ORIGIN}/supporter.html`);
  out({ event: { type: 'ready' } });

  let session = 0;
  const ack = (event, ...args) => new Promise((resolve) => socket.emit(event, ...args, resolve));
  const calls = {
    join: (arg) => ack('joinRoom', arg.room, arg.name),
    start: async (arg) => {
      const options = Object.assign({ iceServers }, arg || {});
      direct = !!options.direct;
      await page.evaluate(armFirstFrame, ++session);
      await page.evaluate((a) => supporter.start(a), options);
      return session;
    },
    receive: (arg) => page.evaluate((a) => supporter.receive(a), arg),
    stats: () => page.evaluate(() => supporter.stats()),
    inbound: () => page.evaluate(inbound),
    close: () => page.evaluate(() => supporter.close()),
    bye: async () => {
      socket.emit('message', 'BYE');
      return page.evaluate(() => supporter.close());
    },
  };
  serve(calls, async () => { socket.close(); await browser.close(); });
}

run(main);
