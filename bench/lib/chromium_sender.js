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

const { out, serve, run } = require('../../tools/supporter/json_lines');
const { openSenderPage, startSharing } = require('./sender_page');

async function main() {
  const executablePath = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
  const { browser, page } = await openSenderPage({
    executablePath,
    env: { ...process.env },
    onSignal: (text) => out({ event: { type: 'signal', text } }),
    onPageError: (err) => out({ event: { type: 'page-error', text: String(err) } }),
  });
  out({ event: { type: 'ready' } });

  const calls = {
    start: () => startSharing(page),
    receive: (arg) => page.evaluate((a) => window.sender.receive(a), arg),
    stats: () => page.evaluate(() => window.sender.stats()),
    close: () => page.evaluate(() => window.sender.close()),
  };
  serve(calls, () => browser.close());
}

run(main);
