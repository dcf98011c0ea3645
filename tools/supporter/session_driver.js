#!/usr/bin/env node
// A supporter that goes through the signaling server: the supporter page runs
// in Chromium, and this script joins a host's room with socket.io-client,
// relays the page's texts to the host and the host's texts to the page.
// Spoken to in JSON lines (json_lines.js).
//
// Environment: DESKHELP_SIGNALING (e.g. "https://localhost:40213"),
// NODE_EXTRA_CA_CERTS for the run's CA.
//
// Commands: "join" ({room, name}) -> the joinRoom acknowledgement;
// "start" (supporter options; iceServers default to what the server sent);
// "stats", "sample", "send", "close" as in driver.js; "paced" ({texts,
// intervalMs}: sends them paced, returns {times} in ms of the wall clock);
// "bye" (sends "BYE" and
// closes the peer connection); "leave"; "raw" (a text sent to the host as
// it is).
// Events: {"type": "granted"|"denied"|"room-closed"|"host-text"|"host-bye"},
// and the page's own events (driver.js).
'use strict';

const { io } = require('socket.io-client');
const { openSupporterPage } = require('./page_host');
const { out, serve, run } = require('./json_lines');

// Runs in the page: sends arg.texts on the data channel, text i when
// arg.intervalMs * i have passed, and returns when each went, in ms of the
// wall clock (performance.timeOrigin + performance.now()).
async function sendPaced(arg) {
  const { texts, intervalMs } = arg;
  const times = [];
  const start = performance.now();
  while (times.length < texts.length) {
    const now = performance.now();
    while (times.length < texts.length && start + times.length * intervalMs <= now) {
      const at = performance.timeOrigin + performance.now();
      if (!supporter.sendText(texts[times.length])) return { error: `closed at ${times.length}` };
      times.push(at);
    }
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  return { times };
}

async function main() {
  const server = process.env.DESKHELP_SIGNALING;
  if (!server) throw new Error('DESKHELP_SIGNALING is not set');

  const socket = io(server, { path: '/signaling/', transports: ['websocket'],
                              reconnection: false });
  let iceServers = [];
  let page = null;  // set once the page is up, before we join: no host text comes earlier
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
    out({ event: { type: 'host-text', text } });
    page.evaluate((t) => supporter.receive(t), text).catch((e) =>
      out({ event: { type: 'page-error', text: String(e) } }));
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });

  const opened = await openSupporterPage({
    beforeLoad: async (page) => {
      await page.exposeFunction('toHost', (text) => {
        socket.emit('message', text);
        out({ event: { type: 'signal', text } });
      });
      await page.exposeFunction('report', (event) => out({ event }));
      page.on('pageerror', (err) => out({ event: { type: 'page-error', text: String(err) } }));
    },
  });
  page = opened.page;
  const browser = opened.browser;
  out({ event: { type: 'ready' } });

  const ack = (event, ...args) => new Promise((resolve) => socket.emit(event, ...args, resolve));
  const calls = {
    join: (arg) => ack('joinRoom', arg.room, arg.name),
    start: (arg) => page.evaluate((a) => supporter.start(a),
                                  Object.assign({ iceServers }, arg || {})),
    stats: () => page.evaluate(() => supporter.stats()),
    sample: (arg) => page.evaluate((a) => supporter.sample(a), arg),
    send: (arg) => page.evaluate((a) => supporter.sendText(a), arg),
    close: () => page.evaluate(() => supporter.close()),
    bye: async () => {
      socket.emit('message', 'BYE');
      return page.evaluate(() => supporter.close());
    },
    paced: (arg) => page.evaluate(sendPaced, arg),
    leave: () => ack('leaveRoom'),
    raw: (text) => { socket.emit('message', text); return true; },
  };
  serve(calls, async () => { socket.close(); await browser.close(); });
}

run(main);
