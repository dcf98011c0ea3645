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
// "stats", "sample", "send", "close" as in driver.js; "bye" (sends "BYE" and
// closes the peer connection); "leave"; "raw" (a text sent to the host as
// it is).
// Events: {"type": "granted"|"denied"|"room-closed"|"host-text"|"host-bye"},
// and the page's own events (driver.js).
'use strict';

const path = require('path');
const fs = require('fs');
const { chromium } = require('playwright-core');
const { io } = require('socket.io-client');
const { out, serve, run } = require('./json_lines');

const ORIGIN = 'http://localhost';
const files = { '/supporter.html': 'text/html', '/supporter.js': 'text/javascript' };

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
                           body: fs.readFileSync(path.join(__dirname, file)) });
  });

  const socket = io(server, { path: '/signaling/', transports: ['websocket'],
                              reconnection: false });
  let iceServers = [];
  socket.on('servers', (s) => { iceServers = [s]; });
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

  await page.exposeFunction('toHost', (text) => {
    socket.emit('message', text);
    out({ event: { type: 'signal', text } });
  });
  await page.exposeFunction('report', (event) => out({ event }));
  page.on('pageerror', (err) => out({ event: { type: 'page-error', text: String(err) } }));
  await page.goto(`${ORIGIN}/supporter.html`);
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
    leave: () => ack('leaveRoom'),
    raw: (text) => { socket.emit('message', text); return true; },
  };
  serve(calls, async () => { socket.close(); await browser.close(); });
}

run(main);
