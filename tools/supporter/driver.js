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

const { openSupporterPage } = require('./page_host');
const { out, serve, run } = require('./json_lines');

async function main() {
  // The fake media UI also makes Chromium gather loopback candidates.
  const { browser, page } = await openSupporterPage({
    extraSwitches: ['--use-fake-ui-for-media-stream'],
    beforeLoad: async (page) => {
      await page.exposeFunction('toHost', (text) => out({ event: { type: 'signal', text } }));
      await page.exposeFunction('report', (event) => out({ event }));
      page.on('console', (msg) => out({ event: { type: 'console', text: msg.text() } }));
      page.on('pageerror', (err) => out({ event: { type: 'page-error', text: String(err) } }));
    },
  });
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
