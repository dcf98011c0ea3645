'use strict';
// A whole session's world for the console's tests: the host (build/deskhelp)
// on an Xvfb of its own with openbox, a checkerboard on the root window and
// xev; the bundled server over TLS; and the supporter's browser, Chromium
// (Playwright) or Firefox ESR (puppeteer-core over WebDriver BiDi), either
// headless or on a display of the supporter's own where real X input
// drives it. The helpers act as the two people do: the host's user answers
// with the keyboard, the supporter types the room id the host got (read
// from the server's log).
//
// DESKHELP_BUILD_DIR: the build holding deskhelp and ui.qz (default build/).
// CONSOLE_TEST_HOST_LOG: a file for the host's log (DESKHELP_LOG_FILE).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../harness');
const xw = require('./x_world');

const ROOT = path.resolve(__dirname, '..', '..', '..', '..');
const BUILD = process.env.DESKHELP_BUILD_DIR || path.join(ROOT, 'build');
const BROWSER = process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium';
const FIREFOX = '/usr/bin/firefox-esr';
const SCREEN = { width: 1280, height: 800 };
const XEV_GEOMETRY = '360x240+880+80';

// Only loopback candidates leave the console, trickled or inside its
// descriptions, so the test talks to 127.0.0.1 alone (test instrumentation,
// not part of the console).
function loopbackOnly() {
  const local = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'localDescription');
  Object.defineProperty(RTCPeerConnection.prototype, 'localDescription', {
    configurable: true,
    get() {
      const d = local.get.call(this);
      if (!d) return d;
      const sdp = d.sdp.split('\r\n').filter((line) =>
        !line.startsWith('a=candidate:') || line.split(' ')[4] === '127.0.0.1').join('\r\n');
      return { type: d.type, sdp };
    },
  });
  const desc = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'onicecandidate');
  Object.defineProperty(RTCPeerConnection.prototype, 'onicecandidate', {
    configurable: true,
    get() { return desc.get.call(this); },
    set(fn) {
      desc.set.call(this, (e) => {
        const c = e.candidate && e.candidate.candidate;
        if (c && c.split(' ')[4] !== '127.0.0.1') return;
        fn(e);
      });
    },
  });
}

function spkiOf(certFile) {
  const der = execFileSync('sh', ['-c', `openssl x509 -in "${certFile}" -pubkey -noout | ` +
                                        'openssl pkey -pubin -outform der']);
  return require('node:crypto').createHash('sha256').update(der).digest('base64');
}

// The few page calls the tests make, over Playwright or puppeteer-core.
function playwrightPage(p) {
  return {
    goto: (u) => p.goto(u), evaluate: (f, a) => p.evaluate(f, a), fill: (s, t) => p.fill(s, t),
    click: (s) => p.click(s), focus: (s) => p.focus(s), press: (s, k) => p.press(s, k),
    waitVisible: (s, ms = 30000) => p.waitForSelector(s, { state: 'visible', timeout: ms }),
    textContent: (s) => p.textContent(s), inputValue: (s) => p.inputValue(s),
    shotOf: (s) => p.locator(s).screenshot(), screenshot: (o) => p.screenshot(o),
    wheel: (deltaY) => p.mouse.wheel(0, deltaY), mouse: p.mouse, keyboard: p.keyboard,
  };
}
function puppeteerPage(p) {
  return {
    goto: (u) => p.goto(u), evaluate: (f, a) => p.evaluate(f, a),
    fill: async (s, t) => {
      await p.$eval(s, (el) => { el.value = ''; });
      await p.type(s, t);
    },
    click: (s) => p.click(s), focus: (s) => p.focus(s),
    press: async (s, k) => {
      await p.focus(s);
      await p.keyboard.press(k);
    },
    waitVisible: (s, ms = 30000) => p.waitForSelector(s, { visible: true, timeout: ms }),
    textContent: (s) => p.$eval(s, (el) => el.textContent),
    inputValue: (s) => p.$eval(s, (el) => el.value),
    shotOf: async (s) => Buffer.from(await (await p.$(s)).screenshot()),
    screenshot: (o) => p.screenshot(o), wheel: (deltaY) => p.mouse.wheel({ deltaY }),
    mouse: p.mouse, keyboard: p.keyboard,
  };
}

// Opens the console's browser: { browser, page }. Headless with a fixed
// viewport, or with `display` ({ env, width, height }) full screen (kiosk) on that X
// display at `scale` device pixels per CSS pixel.
async function openBrowser(kind, spki, { display = null, scale = 1 } = {}) {
  const viewport = { width: 1100, height: 760 };
  if (kind === 'chromium') {
    const browser = await chromium().launch({
      executablePath: BROWSER,
      headless: !display,
      ...(display ? { env: display.env } : {}),
      args: ['--no-sandbox', '--allow-loopback-in-peer-connection',
             '--disable-features=WebRtcHideLocalIpsWithMdns',
             `--ignore-certificate-errors-spki-list=${spki}`,
             '--disable-background-networking', '--disable-component-update', '--no-first-run',
             ...(display ? ['--kiosk', `--force-device-scale-factor=${scale}`,
                            '--window-position=0,0',
                            `--window-size=${Math.floor(display.width / scale)},` +
                            `${Math.floor(display.height / scale)}`] : [])],
    });
    const context = await browser.newContext({ viewport: display ? null : viewport });
    const page = await context.newPage();
    await page.addInitScript(loopbackOnly);
    page.on('pageerror', (e) => { throw e; });
    return { browser, page: playwrightPage(page) };
  }
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: !display,
    ...(display ? { env: display.env, args: ['--kiosk'], defaultViewport: null } : {}),
    // Firefox has no per-key trust switch; its throwaway profile takes the
    // run's certificate.
    acceptInsecureCerts: true,
    extraPrefsFirefox: {
      'media.peerconnection.ice.loopback': true,
      'media.peerconnection.ice.obfuscate_host_addresses': false,
      'media.autoplay.default': 0,
      ...(display ? { 'layout.css.devPixelsPerPx': String(scale) } : {}),
    },
  });
  const page = await browser.newPage();
  if (!display) await page.setViewport(viewport);
  await page.evaluateOnNewDocument(loopbackOnly);
  page.on('pageerror', (e) => { throw e; });
  return { browser, page: puppeteerPage(page) };
}
const chromium = () => require('playwright-core').chromium;

// Why a whole session cannot run here, or ''.
function missing(kind) {
  if (!fs.existsSync(path.join(BUILD, 'deskhelp')) || !fs.existsSync(path.join(BUILD, 'ui.qz'))) {
    return `no deskhelp and ui.qz in ${BUILD}`;
  }
  if (kind !== 'firefox') return '';
  if (!fs.existsSync(FIREFOX)) return `no ${FIREFOX}`;
  try {
    require.resolve('puppeteer-core');
  } catch {
    return 'no puppeteer-core';
  }
  return '';
}

// The host's side: X, openbox, checkerboard, xev, certificates, the server
// (with `serverArgs`) and deskhelp. Fills in `world` as it goes, so that
// stop() stops what was started even after a failure.
async function startHostSide(world, { serverArgs = ['--trace'] } = {}) {
  world.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-console-'));
  world.x = await xw.startX(world.tmp, SCREEN.width, SCREEN.height);
  xw.start('openbox', ['--sm-disable'], { env: world.x.env });
  await xw.sleep(500);
  xw.paintCheckerboard(world.x.env, world.tmp);
  world.xev = await xw.startXev(world.x.env, XEV_GEOMETRY);
  world.certs = h.makeCerts();
  world.server = await h.startServer(world.certs, serverArgs);
  const work = path.join(world.tmp, 'host');
  fs.mkdirSync(work);
  fs.copyFileSync(path.join(BUILD, 'ui.qz'), path.join(work, 'ui.qz'));
  world.host = xw.start(path.join(BUILD, 'deskhelp'), [], {
    cwd: work,
    env: { ...world.x.env, DESKHELP_SIGNALING_URL: 'wss://localhost',
           DESKHELP_SIGNALING_PORT: String(world.server.port), SSL_CERT_FILE: world.certs.ca,
           DESKHELP_BROWSER: BROWSER, HOME: world.tmp, XDG_DATA_HOME: path.join(world.tmp, 'data'),
           DESKHELP_LOG_FILE: process.env.CONSOLE_TEST_HOST_LOG || '' },
  });
}

async function stopWorld(world) {
  if (world.browser) await world.browser.close();
  await xw.stopAll();
  if (world.server) await world.server.stop();
  if (world.certs) world.certs.cleanup();
  if (world.tmp) fs.rmSync(world.tmp, { recursive: true, force: true });
}

// What the people do and see, given the world and the supporter's page.
function peopleOf(world) {
  const page = () => world.page;
  const consoleState = () => page().evaluate(() => window.deskhelpConsole.state());
  const hostWindow = () => Number(xw.searchWindows(world.x.env, ['--name', '^deskhelp'])[0]);

  // The room the host holds now, from the server's log.
  async function hostRoom() {
    return xw.waitFor('the host to sign in', () => {
      const all = [...world.server.stderr.matchAll(/room (\d{10}) created/g)];
      return all.length ? all[all.length - 1][1] : null;
    }, 60000);
  }

  // The host's user answers the request with the keyboard: the question
  // has the focus, Tab goes to Deny, then to Allow; Escape denies.
  async function hostAnswers(requests, keys) {
    await xw.waitFor('the access request', () =>
      (world.server.stderr.match(/access requested by/g) || []).length >= requests);
    await xw.sleep(1500);  // the window comes to the front with the question
    const wid = hostWindow();
    xw.run(world.x.env, 'xdotool', ['windowactivate', '--sync', String(wid)]);
    xw.run(world.x.env, 'xdotool', ['key', '--delay', '150', ...keys]);
  }
  const hostAllows = (requests) => hostAnswers(requests, ['Tab', 'Tab', 'Return']);

  async function join(room, name) {
    const spoken = room.replace(/(\d{3})(?=\d)/g, '$1 ');
    await page().fill('#room-id', spoken);
    await page().fill('#your-name', name);
    await page().click('#join');
    await page().waitVisible('#wait-view');
  }

  async function inSession() {
    await xw.waitFor('the host\'s screen in the console', async () => {
      const s = await consoleState();
      const v = await page().evaluate(() => document.getElementById('screen').videoWidth);
      return s.phase === 'session' && s.channel === 'open' && s.host.width > 0 && v > 0;
    }, 60000);
  }

  // The picture in the page: its CSS-pixel rectangle, CSS pixels per host
  // pixel, and device pixels per CSS pixel.
  async function picture() {
    const g = await page().evaluate(() => {
      const v = document.getElementById('screen');
      const r = v.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height,
               fw: v.videoWidth, fh: v.videoHeight, dpr: window.devicePixelRatio };
    });
    const fit = Math.min(g.width / g.fw, g.height / g.fh);
    return { left: g.left + (g.width - g.fw * fit) / 2, top: g.top + (g.height - g.fh * fit) / 2,
             width: g.fw * fit, height: g.fh * fit, scale: (fit * g.fw) / SCREEN.width,
             dpr: g.dpr };
  }

  // A page point near host pixel (px, py) in the current view, and the host
  // pixel it shows (the one under the page pixel's centre). The drivers'
  // mouse events carry whole page pixels, and when the picture is scaled
  // down not every host pixel has one of its own.
  async function clientPoint(px, py) {
    const { left, top, scale: s } = await picture();
    // The first whole page pixel whose centre is at or after the host
    // pixel's left/top edge.
    const x = Math.ceil(left + px * s - 0.5 - 1e-6);
    const y = Math.ceil(top + py * s - 0.5 - 1e-6);
    return { x, y, px: Math.floor((x + 0.5 - left) / s), py: Math.floor((y + 0.5 - top) / s) };
  }

  // Pixels of a colour inside the host window (in its rows from y0 to y1
  // when given): their bounding box.
  function hostBox(rgb, tolerance = 12, rows = null) {
    const fb = xw.readFramebuffer(world.x.fb);
    const w = xw.windowBox(world.x.env, hostWindow());
    let box = null;
    const y0 = Math.max(0, w.y, rows ? rows.y0 : 0);
    const y1 = Math.min(fb.height, w.y + w.height, rows ? rows.y1 : Infinity);
    for (let y = y0; y < y1; y++) {
      for (let xx = Math.max(0, w.x); xx < Math.min(fb.width, w.x + w.width); xx++) {
        if (!xw.near(fb.at(xx, y), rgb, tolerance)) continue;
        box = box || { x0: xx, y0: y, x1: xx, y1: y, n: 0 };
        box.x0 = Math.min(box.x0, xx);
        box.x1 = Math.max(box.x1, xx);
        box.y1 = y;
        box.n++;
      }
    }
    return box && box.n > 20 ? box : null;
  }
  // End session's red.
  const endButtonBox = () => hostBox([0xb4, 0x23, 0x18]);

  return { consoleState, hostWindow, hostRoom, hostAnswers, hostAllows, join, inSession,
           picture, clientPoint, hostBox, endButtonBox };
}

module.exports = { BUILD, SCREEN, BROWSER, FIREFOX, loopbackOnly, spkiOf, openBrowser, missing,
                   startHostSide, stopWorld, peopleOf };
