#!/usr/bin/env node
// Runs the test supporter page in Chromium and relays between it and the
// process that started us: JSON lines on stdin are commands, JSON lines on
// stdout are replies ({"id", "result"} or {"id", "error"}) and events
// ({"event": {...}}). Texts the page sends to the host arrive as events of
// type "signal".
//
// Commands: {"id", "cmd": "start", "arg": options}, "receive" (arg: a text
// from the host), "stats", "sample" (arg: [[x, y], ...]), "send" (arg:
// text on the data channel), "close", "quit".
'use strict';

const path = require('path');
const fs = require('fs');
const { chromium } = require('playwright-core');

const ORIGIN = 'http://localhost';
const files = { '/supporter.html': 'text/html', '/supporter.js': 'text/javascript' };

const { out, serve, run } = require('./json_lines');

async function main() {
  const executablePath = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns',
           '--autoplay-policy=no-user-gesture-required', '--use-fake-ui-for-media-stream'],
  });
  const page = await browser.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const file = new URL(route.request().url()).pathname;
    if (!files[file]) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: files[file],
                           body: fs.readFileSync(path.join(__dirname, file)) });
  });
  await page.exposeFunction('toHost', (text) => out({ event: { type: 'signal', text } }));
  await page.exposeFunction('report', (event) => out({ event }));
  page.on('console', (msg) => out({ event: { type: 'console', text: msg.text() } }));
  page.on('pageerror', (err) => out({ event: { type: 'page-error', text: String(err) } }));
  await page.goto(`${ORIGIN}/supporter.html`);
  out({ event: { type: 'ready' } });

  const calls = {
    start: (arg) => page.evaluate((a) => supporter.start(a), arg),
    receive: (arg) => page.evaluate((a) => supporter.receive(a), arg),
    stats: () => page.evaluate(() => supporter.stats()),
    sample: (arg) => page.evaluate((a) => supporter.sample(a), arg),
    send: (arg) => page.evaluate((a) => supporter.sendText(a), arg),
    close: () => page.evaluate(() => supporter.close()),
  };
  serve(calls, () => browser.close());
}

run(main);
