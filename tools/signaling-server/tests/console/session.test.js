'use strict';
// A whole session through the supporter console, driven as people drive it:
// the host (build/deskhelp) runs on an Xvfb of its own with openbox and a
// checkerboard on the root window; its user answers with the keyboard and
// clicks End session on the screen. The supporter uses the console in
// Chromium, served by the bundled server, and types the room id the host
// got (read from the server's log). xev is the X client that sees the
// console's clicks, keys and text. The same session runs with the console
// in Chromium (Playwright) and in Firefox ESR (puppeteer-core over WebDriver
// BiDi).
//
// DESKHELP_BUILD_DIR: the build holding deskhelp and ui.qz (default build/).
// DESKHELP_ARTEFACTS_DIR: screen shots go to its console/ folder.
// CONSOLE_TEST_HOST_LOG: a file for the host's log (DESKHELP_LOG_FILE).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const xw = require('./x_world');
const sw = require('./session_world');

const { SCREEN } = sw;
const SHOTS = path.join(process.env.DESKHELP_ARTEFACTS_DIR || path.join(sw.BUILD, 'artefacts'),
                        'console');

for (const kind of ['chromium', 'firefox']) {
describe(`supporter console in ${kind}, whole session`, { timeout: 240000 }, () => {
  const world = {};
  let x;
  let xev;
  let server;
  let page;
  let skip = '';
  const { consoleState, hostWindow, hostRoom, hostAnswers, hostAllows, join, inSession,
          clientPoint, endButtonBox } = sw.peopleOf(world);

  before(async () => {
    skip = sw.missing(kind);
    if (skip) return;
    fs.mkdirSync(SHOTS, { recursive: true });
    await sw.startHostSide(world);
    ({ x, xev, server } = world);
    Object.assign(world, await sw.openBrowser(kind, sw.spkiOf(world.certs.cert)));
    ({ page } = world);
  });

  after(() => sw.stopWorld(world));

  it('joins, shows the screen, carries clicks, keys, text and the cursor, and ends on either side',
     async (t) => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const room = await hostRoom();
    await page.goto(`https://localhost:${server.port}/`);
    // First the host's user says no.
    await join(room, 'Sam Supporter');
    await hostAnswers(1, ['Escape']);
    await page.waitVisible('#join-message', 20000);
    assert.match(await page.textContent('#join-message'), /declined/);
    assert.equal((await consoleState()).phase, 'join');

    await join(room, 'Sam Supporter');
    await hostAllows(2);
    await inSession();
    const s = await consoleState();
    assert.deepEqual(s.host, SCREEN);
    assert.deepEqual(await page.evaluate(() => ['join-view', 'wait-view', 'session-view']
      .map((id) => getComputedStyle(document.getElementById(id)).display !== 'none')),
                     [false, false, true], 'only the session shows');
    assert.match(s.layout, /\S/);
    assert.notEqual(s.layout, '—');

    // The checkerboard, where neither the host's window, nor xev, nor the
    // session bar (on top of everything while the session runs) covers it.
    const hostBox = xw.windowBox(x.env, hostWindow());
    const xevBox = xw.windowBox(x.env, xev.id);
    let bars = [];
    await xw.waitFor('one session bar while the session runs', () => {
      bars = xw.searchWindows(x.env, ['--onlyvisible', '--classname', '^deskhelp-session-bar$']);
      return bars.length === 1;
    }, 10000, 100).catch((e) => { throw new Error(`${e.message}: ${bars.length} seen`); });
    const barBox = xw.windowBox(x.env, bars[0]);
    const covered = (px, py) => [hostBox, xevBox, barBox].some((b) =>
      px > b.x - 40 && px < b.x + b.width + 40 && py > b.y - 40 && py < b.y + b.height + 40);
    let shot;
    let seen = { match: 0, total: 0, colours: new Set() };
    await xw.waitFor('the checkerboard in the console', async () => {
      const png = await page.shotOf('#screen');
      shot = xw.readPng(png);
      const v = await page.evaluate(() => {
        const r = document.getElementById('screen').getBoundingClientRect();
        return { width: r.width, height: r.height };
      });
      const scale = Math.min(v.width / SCREEN.width, v.height / SCREEN.height);
      const offX = (v.width - SCREEN.width * scale) / 2;
      const offY = (v.height - SCREEN.height * scale) / 2;
      seen = { match: 0, total: 0, colours: new Set() };
      for (let py = xw.SQUARE / 2; py < SCREEN.height; py += xw.SQUARE) {
        for (let px = xw.SQUARE / 2; px < SCREEN.width; px += xw.SQUARE) {
          if (covered(px, py)) continue;
          const want = xw.checkerAt(px, py);
          const got = shot.at(Math.floor(offX + px * scale), Math.floor(offY + py * scale));
          seen.total++;
          if (xw.near(got, want, 60)) {
            seen.match++;
            seen.colours.add(want === xw.RED ? 'red' : 'blue');
          }
        }
      }
      if (seen.total && seen.match === seen.total) {
        fs.writeFileSync(path.join(SHOTS, `${kind}-session-fit.png`), png);
        return true;
      }
      return false;
    }, 30000, 500).catch((e) => {
      throw new Error(`${e.message}: ${seen.match} of ${seen.total} squares`);
    });
    assert.ok(seen.total >= 40, `${seen.total} squares visible`);
    // The status bar: figures from getStats once a second.
    const status = () => page.evaluate(() => ['st-conn-v', 'st-fps', 'st-bitrate', 'st-rtt']
      .map((id) => document.getElementById(id).textContent));
    await xw.waitFor('the status figures', async () => {
      const [conn, fps, bitrate, rtt] = await status();
      return conn === 'connected' && /^\d+ fps$/.test(fps) &&
             /^\d+(\.\d)? (kbit|Mbit)\/s$/.test(bitrate) && /^\d+ ms$/.test(rtt);
    }, 15000, 250).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await status())}`);
    });
    assert.deepEqual([...seen.colours].sort(), ['blue', 'red']);
    // The screen comes in the codec the console offers first: H.264 where
    // the browser has the one the host sends (Chromium does).
    const codecs = await page.evaluate(() => ({
      got: window.deskhelpConsole.state().videoCodec,
      first: window.consoleInput.preferredCodecs(RTCRtpReceiver.getCapabilities('video').codecs)
        .find((c) => /^video\/(vp8|h264)$/i.test(c.mimeType)).mimeType,
    }));
    assert.equal(codecs.got.toLowerCase(), codecs.first.toLowerCase());
    if (kind === 'chromium') assert.equal(codecs.got, 'video/H264');
    await page.screenshot({ path: path.join(SHOTS, `${kind}-console-fit.png`) });

    // Clicks land on the exact host pixel, in the fitted view.
    const clicks = [
      { px: xevBox.x + 10, py: xevBox.y + 7, button: 'left', x: 1 },
      { px: xevBox.x + xevBox.width - 3, py: xevBox.y + xevBox.height - 2, button: 'right', x: 3 },
      { px: xevBox.x + 181, py: xevBox.y + 120, button: 'middle', x: 2 },
    ];
    for (const c of clicks) {
      const before = xev.events().length;
      const p = await clientPoint(c.px, c.py);
      await page.mouse.click(p.x, p.y, { button: c.button });
      const evs = await xw.waitFor(`the ${c.button} click in xev`, () => {
        const e = xev.events().slice(before).filter((ev) => ev.type.startsWith('Button'));
        return e.length >= 2 ? e : null;
      });
      assert.ok(Math.abs(p.px - c.px) <= 1 && Math.abs(p.py - c.py) <= 1);
      assert.deepEqual(evs.slice(0, 2).map((e) => [e.type, e.button, e.rootX, e.rootY]),
                       [['ButtonPress', c.x, p.px, p.py], ['ButtonRelease', c.x, p.px, p.py]]);
    }

    // The side buttons (X1, X2) where the driver can press them: puppeteer's
    // back and forward.
    if (kind === 'firefox') {
      for (const [button, x] of [['back', 8], ['forward', 9]]) {
        const before = xev.events().length;
        const p = await clientPoint(xevBox.x + 60, xevBox.y + 60);
        await page.mouse.click(p.x, p.y, { button });
        const evs = await xw.waitFor(`the ${button} button in xev`, () => {
          const e = xev.events().slice(before).filter((ev) => ev.type.startsWith('Button'));
          return e.length >= 2 ? e : null;
        });
        assert.deepEqual(evs.slice(0, 2).map((e) => [e.type, e.button]),
                         [['ButtonPress', x], ['ButtonRelease', x]]);
      }
      assert.match(await page.evaluate(() => location.pathname), /^\/$/, 'no navigation');
    }

    // Full screen on and off from its button.
    // The button follows the fullscreenchange event, which Chromium may
    // fire a frame after fullscreenElement is set.
    await page.click('#fullscreen');
    await xw.waitFor('full screen', () => page.evaluate(() =>
      document.fullscreenElement && document.fullscreenElement.id === 'session-view'));
    await xw.waitFor('the full screen button pressed', () => page.evaluate(() =>
      document.getElementById('fullscreen').getAttribute('aria-pressed') === 'true'));
    await page.click('#fullscreen');
    await xw.waitFor('full screen left', () => page.evaluate(() => !document.fullscreenElement));

    // Full size: one host pixel per page pixel, scrolled.
    await page.click('#view-full');
    await page.evaluate(() => {
      const stage = document.getElementById('stage');
      stage.scrollLeft = 700;
      stage.scrollTop = 30;
    });
    const scrolled = await page.evaluate(() => {
      const stage = document.getElementById('stage');
      return { left: stage.scrollLeft, top: stage.scrollTop,
               width: document.getElementById('screen').getBoundingClientRect().width };
    });
    assert.equal(scrolled.width, SCREEN.width);
    assert.ok(scrolled.left > 0 && scrolled.top > 0, JSON.stringify(scrolled));
    {
      const before = xev.events().length;
      const target = { px: xevBox.x + 33, py: xevBox.y + 44 };
      const p = await clientPoint(target.px, target.py);
      await page.mouse.click(p.x, p.y);
      const press = await xw.waitFor('the full-size click', () =>
        xev.events().slice(before).find((e) => e.type === 'ButtonPress'));
      // One page pixel a host pixel: every pixel is reachable.
      assert.deepEqual([p.px, p.py], [target.px, target.py]);
      assert.deepEqual([press.rootX, press.rootY], [target.px, target.py]);
      await page.screenshot({ path: path.join(SHOTS, `${kind}-console-full-size.png`) });
    }
    await page.click('#view-fit');

    // Keys: KeyboardEvent.code -> the scan code's evdev keycode in xev.
    const keys = [
      ['KeyA', 38], ['Digit1', 10], ['Enter', 36], ['Backquote', 49], ['ShiftLeft', 50],
      ['F1', 67], ['F12', 96], ['Numpad5', 84], ['ControlRight', 105], ['AltRight', 108],
      ['NumpadEnter', 104], ['NumpadDivide', 106], ['Home', 110], ['ArrowLeft', 113],
      ['Delete', 119], ['MetaLeft', 133], ['ContextMenu', 135], ['Escape', 9],
    ].filter(([code]) => kind === 'chromium' || code !== 'ContextMenu');  // no BiDi key for it
    const p0 = await clientPoint(xevBox.x + 50, xevBox.y + 50);
    await page.mouse.click(p0.x, p0.y);  // focuses the screen, and xev on the host
    // Num Lock follows the console's when the screen takes the focus: the
    // host's user turns it on, the console's is off.
    {
      await page.focus('#type-text');
      const before = xev.events().length;
      xw.run(x.env, 'xdotool', ['key', 'Num_Lock']);
      await xw.waitFor('the host user\'s Num Lock', () =>
        xev.events().slice(before).some((e) => e.type === 'KeyRelease' && e.keycode === 77));
      const numLockOn = () => /Num Lock:\s+on/.test(xw.run(x.env, 'xset', ['q']));
      assert.equal(numLockOn(), true);
      const clicked = xev.events().length;
      await page.mouse.click(p0.x, p0.y);
      await xw.waitFor('Num Lock off on the host', () => !numLockOn() &&
        xev.events().slice(clicked).some((e) => e.type === 'KeyRelease' && e.keycode === 77));
    }
    for (const [code, keycode] of keys) {
      const before = xev.events().length;
      await page.keyboard.press(code);
      const evs = await xw.waitFor(`${code} in xev`, () => {
        const e = xev.events().slice(before).filter((ev) => ev.type.startsWith('Key'));
        return e.length >= 2 ? e : null;
      }, 10000);
      assert.deepEqual(evs.slice(0, 2).map((e) => [e.type, e.keycode]),
                       [['KeyPress', keycode], ['KeyRelease', keycode]], code);
    }

    // A wheel notch each way (100 pixels a notch), and a key held when the
    // screen loses the focus is let go on the host.
    for (const [deltaY, button] of [[100, 5], [-100, 4]]) {
      const before = xev.events().length;
      await page.wheel(deltaY);
      const evs = await xw.waitFor(`wheel ${deltaY} in xev`, () => {
        const e = xev.events().slice(before).filter((ev) => ev.type.startsWith('Button'));
        return e.length >= 2 ? e : null;
      });
      assert.deepEqual(evs.map((e) => [e.type, e.button]),
                       [['ButtonPress', button], ['ButtonRelease', button]]);
    }
    {
      const before = xev.events().length;
      await page.keyboard.down('ShiftLeft');
      await xw.waitFor('Shift down', () =>
        xev.events().slice(before).some((e) => e.type === 'KeyPress' && e.keycode === 50));
      await page.focus('#type-text');
      await xw.waitFor('Shift let go on blur', () =>
        xev.events().slice(before).some((e) => e.type === 'KeyRelease' && e.keycode === 50));
      await page.keyboard.up('ShiftLeft');
    }

    // Text, one UTF-16 unit a message, the emoji's pair joined on the host;
    // H on its own key with Shift (whose press is not a character).
    {
      const before = xev.events().length;
      await page.fill('#type-text', 'Hé€😀');
      await page.press('#type-text', 'Enter');
      const modifier = (keysym) => (keysym >= 0xffe1 && keysym <= 0xffee) || keysym === 0xfe03;
      const presses = await xw.waitFor('the typed text in xev', () => {
        const e = xev.events().slice(before)
          .filter((ev) => ev.type === 'KeyPress' && !modifier(ev.keysym));
        return e.length >= 4 ? e : null;
      });
      assert.deepEqual(presses.map((e) => e.keysym), [0x48, 0xe9, 0x10020ac, 0x101f600]);
      assert.equal(await page.inputValue('#type-text'), '');
    }

    // The cursor follows the host's: the pointer goes over the host window's
    // End session button (a hand) and off it (the window's own shape), twice.
    {
      const button = endButtonBox();
      assert.ok(button, 'End session on the host');
      const onButton = [(button.x0 + button.x1) >> 1, (button.y0 + button.y1) >> 1];
      const offButton = [hostBox.x + 8, hostBox.y + hostBox.height - 8];
      const spots = [onButton, offButton, [onButton[0] + 3, onButton[1] + 1],
                     [offButton[0] + 2, offButton[1] - 2]];
      // From a neutral place (xev shows the root's shape): once the shape
      // has settled there, the button's hand is a change.
      const n = await clientPoint(xevBox.x + 100, xevBox.y + 100);
      await page.mouse.move(n.x, n.y);
      let previous = await xw.waitFor('the cursor to settle', async () => {
        const a = (await consoleState()).cursor;
        await xw.sleep(1000);
        return a === (await consoleState()).cursor ? { a } : null;
      }, 15000, 0).then((r) => r.a);
      const seen = [];
      for (const [px, py] of spots) {
        const p = await clientPoint(px, py);
        await page.mouse.move(p.x, p.y);
        const shape = await xw.waitFor(`a cursor change at ${px},${py}`, async () => {
          const c = (await consoleState()).cursor;
          return c !== previous && /^url\("data:image\/png;base64,/.test(c) ? c : null;
        }, 5000).catch(async (e) => {
          throw new Error(`${e.message}; console: ${JSON.stringify(await consoleState())} ` +
                          `pointer ${xw.run(x.env, 'xdotool', ['getmouselocation'])}`);
        });
        assert.match(shape, /\) \d+ \d+, auto$/);
        seen.push(shape);
        previous = shape;
      }
      assert.equal(seen[0], seen[2], 'the button\'s shape again');
      assert.equal(seen[1], seen[3], 'the window\'s shape again');
      await page.screenshot({ path: path.join(SHOTS, `${kind}-console-cursor.png`) });
    }

    // The supporter ends: both sides end (the host's End session goes).
    assert.ok(endButtonBox(), 'the host shows End session during the session');
    await page.click('#end');
    assert.equal((await consoleState()).phase, 'join');
    assert.match(await page.textContent('#join-message'), /You ended the session/);
    await xw.waitFor('the host to end the session', () => !endButtonBox(), 20000, 300);

    // Again, and this time the host's user clicks End session.
    const room2 = await hostRoom();
    await join(room2, 'Sam Supporter');
    await hostAllows(3);
    await inSession();
    const box = await xw.waitFor('End session on the host', () => endButtonBox(), 20000, 300);
    xw.run(x.env, 'xdotool', ['mousemove', String((box.x0 + box.x1) >> 1),
                              String((box.y0 + box.y1) >> 1), 'click', '1']);
    await page.waitVisible('#join-view', 20000);
    assert.match(await page.textContent('#join-message'), /They ended the session/);
    assert.equal((await consoleState()).connection, 'none');
    await page.screenshot({ path: path.join(SHOTS, `${kind}-console-ended-by-host.png`) });
  });
});
}
