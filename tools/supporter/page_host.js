// Opens the supporter page (supporter.html + supporter.js, served from this
// folder through Playwright's routing at http://localhost) in headless
// Chromium, with the switches a WebRTC peer on loopback needs.
'use strict';

const path = require('path');
const fs = require('fs');
const { chromium } = require('playwright-core');

const ORIGIN = 'http://localhost';
const FILES = { '/supporter.html': 'text/html', '/supporter.js': 'text/javascript' };
const SWITCHES = ['--no-sandbox', '--allow-loopback-in-peer-connection',
                  '--disable-features=WebRtcHideLocalIpsWithMdns',
                  '--autoplay-policy=no-user-gesture-required',
                  '--disable-background-networking', '--disable-component-update',
                  '--disable-sync', '--no-first-run'];

// `extraSwitches` are added to SWITCHES; `beforeLoad(page)` runs before the
// page is loaded (to expose functions). Returns { browser, page }.
async function openSupporterPage({ extraSwitches = [], beforeLoad } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium',
    headless: true,
    args: [...SWITCHES, ...extraSwitches],
  });
  const page = await browser.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const file = new URL(route.request().url()).pathname;
    if (!FILES[file]) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: FILES[file],
                           body: fs.readFileSync(path.join(__dirname, file)) });
  });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`${ORIGIN}/supporter.html`);
  return { browser, page };
}

module.exports = { openSupporterPage, ORIGIN };
