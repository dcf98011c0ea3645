'use strict';
// What the verification tests share: the real host (its page read over the
// debugging port), the real supporter console in Chromium or Firefox ESR,
// and the code each side shows.

const sw = require('../../../tools/signaling-server/tests/console/session_world');
const { w } = require('./window_world');

// The code the host's window shows ('' when none), digits only.
const hostCode = (host) => host.page.evaluate(`(() => {
  const box = document.getElementById('verification');
  return box && !box.hidden ? document.getElementById('verification-code').textContent : '';
})()`);

// What the console shows and holds.
const consoleSees = (page) => page.evaluate(() => {
  const box = document.getElementById('verification');
  return { ...window.deskhelpConsole.state(), verification: window.consoleVerification.state(),
           shown: box.hidden ? '' : document.getElementById('verification-code').textContent,
           label: box.hidden ? '' : box.querySelector('span').textContent,
           video: document.getElementById('screen').videoWidth };
});

// The supporter opens the console at `port`, asks for the room the host's
// window shows, and the person allows it.
async function joinAndAllow(host, page, port, name = 'Sam Supporter') {
  const ready = await w.waitForPage(host, 'the host to be Ready', w.isReady, 60000);
  await page.goto(`https://localhost:${port}/`);
  await w.xw.waitFor('the console online', () => page.evaluate(() =>
    document.getElementById('link-state').dataset.state === 'online'), 30000);
  await page.fill('#room-id', ready.room);
  await page.fill('#your-name', name);
  await page.click('#join');
  await w.waitForPage(host, 'the access request on the page', (p) => p.request);
  await host.page.evaluate(`document.getElementById('grant').click()`);
}

// Both sides' codes once both show one (digits in two groups of four).
async function bothCodes(host, page, ms = 60000) {
  let last = null;
  try {
    return await w.xw.waitFor('a code on both sides', async () => {
      last = { host: await hostCode(host).catch(() => ''), console: await consoleSees(page) };
      const grouped = /^\d{4} \d{4}$/;
      return grouped.test(last.host) && grouped.test(last.console.shown) ? last : null;
    }, ms, 250);
  } catch (e) {
    throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
  }
}

module.exports = { sw, w, hostCode, consoleSees, joinAndAllow, bothCodes };
