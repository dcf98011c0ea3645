'use strict';
// The window's page in headless Chromium, served at https://deskhelp/ from
// this folder's parent, with cefQuery replaced by a recorder. The program's
// calls are made the way the program makes them: a script calling a global
// function of the main frame.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { chromium } = require('playwright-core');

const ORIGIN = 'https://deskhelp/';
const PAGE_DIR = path.resolve(__dirname, '..');
const SHOT_DIR = process.env.DESKHELP_SHOT_DIR || '';
const TYPES = { html: 'text/html', css: 'text/css', js: 'text/javascript',
                svg: 'image/svg+xml', png: 'image/png' };
const WIDTH = 560;
const HEIGHT = 700;
const ID = '1234567890';
const MARKUP = '<img src="x" onerror="window.hacked=1"><b>Eve</b> & "Mallory"';

// Installed before the page's own scripts: records the commands and the
// policy violations; window.declineQueries makes the stub decline commands
// the way the program declines them, window.cancelAll() cancels the ones it
// kept the way the program does when it stops listening.
function initScript() {
  window.queries = [];
  window.violations = [];
  window.declineQueries = false;
  window.unanswered = [];
  window.cefQuery = (query) => {
    window.queries.push(query.request);
    if (window.declineQueries && query.onFailure) query.onFailure(-1, 'The query has been canceled');
    else window.unanswered.push(query);
    return window.queries.length;
  };
  // The program cancels the queries it still holds, carried out or not.
  window.cancelAll = () => {
    for (const query of window.unanswered.splice(0))
      if (query.onFailure) query.onFailure(-1, 'The query has been canceled');
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

describe('ui page', () => {
  let browser;

  before(async () => {
    browser = await chromium.launch({
      executablePath: process.env.DESKHELP_BROWSER || '/usr/lib/chromium/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update',
             '--no-first-run'],
    });
    if (SHOT_DIR) fs.mkdirSync(SHOT_DIR, { recursive: true });
  });

  after(async () => {
    if (browser) await browser.close();
  });

  // A fresh context per case: its own clock, permissions and records.
  async function open(file = 'index.html', { permissions = [] } = {}) {
    const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } });
    if (permissions.length) await context.grantPermissions(permissions, { origin: ORIGIN });
    const requests = [];
    const errors = [];
    await context.route('**/*', (route) => {
      const url = route.request().url();
      requests.push(url);
      if (!url.startsWith(ORIGIN)) return route.abort();
      const name = new URL(url).pathname.slice(1);
      const file = path.join(PAGE_DIR, name);
      if (!name || name.includes('/') || !fs.existsSync(file))
        return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: TYPES[path.extname(name).slice(1)],
                             body: fs.readFileSync(file) });
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    await page.addInitScript(initScript);
    await page.goto(ORIGIN + file);
    const call = (fn, ...args) =>
      page.evaluate(`${fn}(${args.map((a) => JSON.stringify(a)).join(',')})`);
    const queries = () => page.evaluate(() => window.queries.slice());
    const clear = () => page.evaluate(() => { window.queries.length = 0; });
    const shown = (sel) => page.locator(sel).isVisible();
    const text = (sel) => page.locator(sel).textContent();
    const close = async () => {
      assert.deepEqual(errors, [], 'no script errors');
      await context.close();
    };
    return { page, context, requests, errors, call, queries, clear, shown, text, close };
  }

  // Nothing may stick out of the fixed 560 × 700 window.
  async function assertFits(page, label) {
    const overflow = await page.evaluate(() => {
      const out = [];
      const doc = document.scrollingElement;
      if (doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth)
        out.push(`document ${doc.scrollWidth}x${doc.scrollHeight}`);
      for (const e of document.querySelectorAll('body *')) {
        if (e.scrollHeight > e.clientHeight + 1 && getComputedStyle(e).overflowY !== 'visible' &&
            e.clientHeight > 0 && !e.classList.contains('visually-hidden') &&
            !e.classList.contains('requester'))
          out.push(`${e.id || e.className} scrolls`);
        const r = e.getBoundingClientRect();
        if (e.classList.contains('visually-hidden')) continue;
        if (r.width === 0 || r.height === 0) continue;
        if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
          out.push(`${e.id || e.className || e.tagName} at ${r.left},${r.top}-${r.right},${r.bottom}`);
      }
      return out;
    });
    assert.deepEqual(overflow, [], `${label}: everything fits in ${WIDTH}x${HEIGHT}`);
  }

  // Replaces the page's timer functions and clock after load, stopped: time
  // moves only by runFor.
  async function fakeClock(page) {
    await page.clock.install({ time: 1000000 });
    await page.clock.pauseAt(1001000);
  }

  async function shot(page, name) {
    if (SHOT_DIR) await page.screenshot({ path: path.join(SHOT_DIR, `${name}.png`) });
  }

  it('shows each connection and session state the six calls lead to', async () => {
    const p = await open();
    const state = () => p.page.locator('#status').getAttribute('data-state');
    const roomShown = async () => (await p.shown('#room-id')) ? p.text('#room-id') : '';

    assert.equal(await p.page.title(), 'deskhelp');
    assert.equal(await state(), 'connecting');
    assert.equal(await roomShown(), '');
    assert.equal(await p.page.locator('#copy-id').isDisabled(), true);
    await assertFits(p.page, 'first load');
    await shot(p.page, '1-connecting');

    await p.call('onSignedIn', ID);
    assert.equal(await state(), 'signed-in');
    assert.equal(await roomShown(), '123 456 7890');
    // All ten digits show: none cut off behind an ellipsis.
    assert.ok(await p.page.$eval('#room-id', (e) => e.scrollWidth <= e.clientWidth), 'room id cut off');
    assert.equal(await p.page.locator('#refresh-id').isEnabled(), true);
    assert.match(await p.text('#status'), /waiting for your supporter/i);
    await assertFits(p.page, 'signed in');
    await shot(p.page, '2-signed-in');

    // Lost with no reason given: no promise of a retry, no guess at the cause.
    await p.call('onDisconnected');
    assert.equal(await state(), 'disconnected');
    assert.equal(await roomShown(), '');
    assert.equal(await p.text('#room-id'), '');
    assert.doesNotMatch(await p.text('#status'), /internet|retrying/i);
    assert.equal(await p.page.locator('#copy-id').isDisabled(), true);
    // With the reason: that reason, and the retry only when one follows.
    await p.call('onServerProblem', 'refused', 'help.example:443', 'retry');
    assert.match(await p.text('#status'), /help\.example:443.*refused.*down.*Retrying automatically/);
    await assertFits(p.page, 'disconnected');
    await shot(p.page, '3-disconnected');

    // No server set: the program's words say where to set one, as text.
    const where = 'Set server = wss://HOST in /etc/deskhelp/deskhelp.conf for everyone, or in ' +
      '/srv/home/<b>alexandra.example</b>/settings/deskhelp/deskhelp.conf for you.';
    await p.call('onNoServer', where);
    assert.equal(await state(), 'no-server');
    assert.equal(await p.text('#status-title'), 'No server set');
    assert.equal(await p.text('#status-hint'), where);
    assert.equal(await p.page.locator('#status-hint b').count(), 0);
    assert.equal(await roomShown(), '');
    assert.equal(await p.page.locator('#copy-id').isDisabled(), true);
    assert.equal(await p.page.locator('#refresh-id').isDisabled(), true);
    await assertFits(p.page, 'no server');
    await shot(p.page, '3-no-server');

    await p.call('onConnecting');
    assert.equal(await state(), 'connecting');
    assert.equal(await roomShown(), '');

    // An id is shown as text and grouped only when it is digits.
    await p.call('onSignedIn', '<b>x</b>');
    assert.equal(await roomShown(), '<b>x</b>');
    assert.equal(await p.page.locator('#room-id b').count(), 0);
    for (const [id, shown] of [['1234', '1234'], ['123456789', '123 456 789'], ['12345', '123 45']]) {
      await p.call('onSignedIn', id);
      assert.equal(await roomShown(), shown);
    }
    await p.call('onSignedIn', ID);

    await p.call('onPeerConnected');
    assert.equal(await state(), 'session');
    assert.equal(await p.shown('#session'), true);
    assert.equal(await p.shown('#waiting'), false);
    assert.equal(await roomShown(), '');
    assert.equal(await p.page.locator('#share-mouse').getAttribute('aria-checked'), 'true');
    assert.equal(await p.page.locator('#share-mouse').getAttribute('role'), 'switch');
    assert.match(await p.text('#status'), /connected/i);
    assert.match(await p.page.title(), /^deskhelp.*connected/i);
    await assertFits(p.page, 'session');
    await shot(p.page, '5-session');

    // The connection's code, in two groups of four, with its line; gone
    // at the session's end, and nothing shown for what is not 8 digits.
    assert.equal(await p.shown('#verification'), false);
    await p.call('onVerificationCode', '01234567');
    assert.equal(await p.shown('#verification'), true);
    assert.equal(await p.text('#verification-code'), '0123 4567');
    assert.equal(await p.text('#verification-label'), "Compare this code with your supporter's");
    await assertFits(p.page, 'session with its code');
    await shot(p.page, '5-session-code');
    for (const wrong of ['', '1234567', '123456789', '<b>1</b>2345678']) {
      await p.call('onVerificationCode', '01234567');
      await p.call('onVerificationCode', wrong);
      assert.equal(await p.shown('#verification'), false, wrong);
      assert.equal(await p.text('#verification-code'), '', wrong);
    }
    await p.call('onVerificationCode', '76543210');

    await p.call('onPeerDisconnected');
    assert.equal(await state(), 'signed-in');
    assert.equal(await roomShown(), '123 456 7890');
    assert.equal(await p.shown('#session'), false);
    assert.equal(await p.text('#verification-code'), '');

    // Signaling lost or set up again during a session: the session goes
    // on, the status says the server connection is lost, and signing in
    // again (old room or new) brings the plain session status back.
    for (const call of ['onDisconnected', 'onConnecting']) {
      await p.call('onSignedIn', ID);
      await p.call('onPeerConnected');
      assert.equal(await p.shown('#session'), true);
      await p.call(call);
      await p.call('onServerProblem', 'lost', 'help.example:443', 'retry');
      assert.equal(await p.shown('#session'), true, call);
      assert.equal(await state(), 'session', call);
      assert.match(await p.text('#status'), /connection to the server was lost/i, call);
      await assertFits(p.page, `session without server (${call})`);
      await p.call('onSignedIn', '9876543210');
      assert.equal(await state(), 'session', call);
      assert.doesNotMatch(await p.text('#status'), /lost/i, call);
      await p.call('onPeerDisconnected');
      assert.equal(await roomShown(), '987 654 3210', call);
    }
    await p.close();
  });

  it('says why the help service cannot be reached, in words to pass on', async () => {
    const p = await open();
    const cases = [
      ['bad-address', /address \(wss:\/\/x:1\) is not valid/, 'final'],
      ['name-not-resolved', /address \(wss:\/\/x:1\) was not found/, 'retry'],
      ['refused', /refused the connection: it seems to be down/, 'retry'],
      ['unreachable', /cannot be reached from this network/, 'retry'],
      ['timed-out', /did not answer/, 'retry'],
      ['certificate-untrusted', /not trusted/, 'retry'],
      ['certificate-name', /certificate is not for wss:\/\/x:1/, 'retry'],
      ['certificate-expired', /expired or is not valid yet.*date and time/, 'retry'],
      ['tls-handshake', /secure connection .* could not be set up/, 'retry'],
      ['http-error', /answers, but it is not a help service/, 'retry'],
      ['not-socketio', /answers, but not as a help service/, 'retry'],
      ['lost', /was lost/, 'retry'],
    ];
    for (const [kind, words, retry] of cases) {
      await p.call('onDisconnected');
      await p.call('onServerProblem', kind, 'wss://x:1', retry);
      const status = await p.text('#status');
      assert.match(status, words, kind);
      assert.equal(/Retrying automatically/.test(status), retry === 'retry', kind);
      if (kind !== 'name-not-resolved' && kind !== 'unreachable' && kind !== 'timed-out')
        assert.doesNotMatch(status, /internet/i, kind);
      // While the next attempt runs the reason stays in view.
      await p.call('onConnecting');
      assert.match(await p.text('#status'), words, `${kind} while connecting`);
      await assertFits(p.page, kind);
    }
    // Signed in: the reason is gone.
    await p.call('onSignedIn', ID);
    assert.match(await p.text('#status'), /waiting for your supporter/i);
    await p.call('onDisconnected');
    assert.doesNotMatch(await p.text('#status'), /was lost/);
    await p.close();
  });

  it('shows who asks as text, counts down, and denies once 100 s after the last request', async () => {
    const p = await open();
    await p.call('onSignedIn', ID);
    // The fake clock replaces the timer functions after the page has loaded.
    await fakeClock(p.page);

    await p.call('onAccessRequested', MARKUP);
    assert.equal(await p.shown('#access'), true);
    assert.equal(await p.text('#requester'), MARKUP);
    assert.equal(await p.page.locator('#requester *').count(), 0);
    assert.equal(await p.page.evaluate(() => window.hacked), undefined);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'access');
    assert.equal(await p.page.locator('#access').getAttribute('role'), 'alertdialog');
    assert.match(await p.text('#announce'), /Eve/);
    assert.equal(await p.text('#countdown'), '100');
    assert.match(await p.page.title(), /request/i);
    await assertFits(p.page, 'request');
    await shot(p.page, '4-request');

    // A very long name from the server still leaves the answers in the window.
    await p.call('onAccessRequested', 'Support '.repeat(120));
    await assertFits(p.page, 'request with a long name');
    assert.equal(await p.page.locator('#grant').isVisible(), true);
    await p.call('onAccessRequested', MARKUP);

    await p.page.clock.runFor(30000);
    assert.equal(await p.text('#countdown'), '70');
    assert.equal(await p.text('#countdown-words'), '70 seconds');

    // A second request replaces the first and restarts the one timer.
    await p.call('onAccessRequested', 'Second supporter');
    assert.equal(await p.text('#requester'), 'Second supporter');
    assert.equal(await p.text('#countdown'), '100');
    await p.page.clock.runFor(99000);
    assert.equal(await p.text('#countdown'), '1');
    assert.deepEqual(await p.queries(), []);
    assert.equal(await p.shown('#access'), true);
    await p.page.clock.runFor(1000);
    assert.deepEqual(await p.queries(), ['DenyAccess']);
    assert.equal(await p.shown('#access'), false);
    await p.page.clock.runFor(200000);
    assert.deepEqual(await p.queries(), ['DenyAccess']);

    // An answer stops the timer: nothing is sent later.
    await p.call('onAccessRequested', 'Third');
    await p.page.click('#grant');
    await p.page.clock.runFor(200000);
    assert.deepEqual(await p.queries(), ['DenyAccess', 'GrantAccess']);

    // A lost connection takes the open question with it, unanswered.
    await p.call('onAccessRequested', 'Fourth');
    await p.call('onDisconnected');
    assert.equal(await p.shown('#access'), false);
    await p.page.clock.runFor(200000);
    assert.deepEqual(await p.queries(), ['DenyAccess', 'GrantAccess']);
    await p.close();
  });

  it('answers a request only on a fresh key press', async () => {
    const p = await open();
    await p.call('onSignedIn', ID);
    // Enter held down from before the question appeared.
    await p.page.keyboard.down('Enter');
    await p.call('onAccessRequested', 'Someone');
    await p.page.keyboard.down('Enter');  // auto-repeat
    await p.page.keyboard.down('Enter');
    await p.page.keyboard.up('Enter');
    await p.page.keyboard.press('Enter');  // on the question itself, no button
    assert.deepEqual(await p.queries(), []);
    assert.equal(await p.shown('#access'), true);
    // The first Tab reaches the safer answer.
    await p.page.keyboard.press('Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'deny');
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await p.queries(), ['DenyAccess']);
    assert.equal(await p.shown('#access'), false);
    await p.close();
  });

  it('sends the right command from each control', async () => {
    const cases = [
      { id: 'minimize', command: 'Minimize' },
      { id: 'close', command: 'Close' },
      { id: 'refresh-id', command: 'RefreshId' },
      { id: 'grant', command: 'GrantAccess', request: true },
      { id: 'deny', command: 'DenyAccess', request: true },
      { id: 'share-mouse', command: 'WithdrawMouse', session: true },
      { id: 'end-session', command: 'DisconnectPeer', session: true },
    ];
    const p = await open();
    await p.call('onSignedIn', ID);
    for (const c of cases) {
      if (c.request) await p.call('onAccessRequested', 'Sam');
      if (c.session) await p.call('onPeerConnected');
      await p.clear();
      await p.page.click(`#${c.id}`);
      assert.deepEqual(await p.queries(), [c.command], c.id);
      if (c.request) assert.equal(await p.shown('#access'), false, `${c.id} hides the question`);
      if (c.session) await p.call('onPeerDisconnected');
      if (c.id === 'refresh-id')
        assert.equal(await p.page.locator('#waiting.refreshing').count(), 1, 'old id dimmed');
      await p.call('onSignedIn', ID);
      assert.equal(await p.page.locator('#waiting.refreshing').count(), 0, 'new id shown plainly');
    }
    await p.close();
  });

  it('keeps the mouse and keyboard switch across sessions, whatever failures come back', async () => {
    const p = await open();
    const checked = () => p.page.locator('#share-mouse').getAttribute('aria-checked');
    await p.call('onSignedIn', ID);
    await p.call('onPeerConnected');
    assert.equal(await checked(), 'true');
    await p.page.click('#share-mouse');
    assert.equal(await checked(), 'false');
    assert.match(await p.text('#share-mouse-state'), /only watch/);
    await shot(p.page, '6-session-mouse-off');
    await p.call('onPeerDisconnected');
    await p.call('onPeerConnected');
    assert.equal(await checked(), 'false');
    await p.page.click('#share-mouse');
    assert.equal(await checked(), 'true');
    await p.page.click('#share-mouse');
    assert.deepEqual(await p.queries(), ['WithdrawMouse', 'ShareMouse', 'WithdrawMouse']);

    // Carried-out commands cancelled later do not undo what they did.
    await p.page.evaluate(() => window.cancelAll());
    assert.equal(await checked(), 'false');
    assert.match(await p.text('#share-mouse-state'), /only watch/);

    // Declined commands leave the page working.
    await p.page.evaluate(() => { window.declineQueries = true; });
    await p.page.click('#share-mouse');
    assert.equal(await checked(), 'true');
    for (const id of ['end-session', 'minimize', 'close']) await p.page.click(`#${id}`);
    await p.call('onPeerDisconnected');
    await p.page.click('#refresh-id');
    assert.equal(await p.text('#room-id'), '123 456 7890');
    assert.equal(await p.page.locator('#waiting.refreshing').count(), 0, 'the old id is shown again');
    await p.call('onAccessRequested', 'Lee');
    await p.page.click('#deny');
    assert.equal(await p.shown('#access'), false);
    await p.close();
  });

  it('copies the digits of the room id', async () => {
    const p = await open('index.html', { permissions: ['clipboard-read', 'clipboard-write'] });
    await p.call('onSignedIn', ID);
    await p.page.click('#copy-id');
    await p.page.waitForFunction(() => document.getElementById('copy-id-label').textContent !== 'Copy');
    assert.equal(await p.text('#copy-id-label'), 'Copied');
    assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), ID);
    assert.deepEqual(await p.queries(), [], 'copying is no command');
    await p.close();
  });

  it('reaches and works every control by keyboard with a visible focus', async () => {
    const p = await open();
    await p.call('onSignedIn', ID);
    // Tabs until `id` has the focus; the list of what was passed on the way.
    const tabTo = async (id) => {
      const seen = [];
      for (let i = 0; i < 20; i++) {
        await p.page.keyboard.press('Tab');
        const at = await p.page.evaluate(() => document.activeElement.id);
        seen.push(at);
        if (at === id) return seen;
      }
      assert.fail(`${id} is not reached by Tab (reached ${seen.join(', ')})`);
    };
    const focusLook = (id) => p.page.evaluate((id) => {
      const s = getComputedStyle(document.getElementById(id));
      return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor} ${s.boxShadow}`;
    }, id);
    const cases = [
      { id: 'minimize', key: 'Enter', command: 'Minimize' },
      { id: 'close', key: ' ', command: 'Close' },
      { id: 'copy-id', key: 'Enter', command: null },
      { id: 'refresh-id', key: ' ', command: 'RefreshId' },
      { id: 'share-mouse', key: ' ', command: 'WithdrawMouse', session: true },
      { id: 'share-mouse', key: 'Enter', command: 'ShareMouse', session: true },
      { id: 'end-session', key: 'Enter', command: 'DisconnectPeer', session: true },
      { id: 'deny', key: ' ', command: 'DenyAccess', request: true },
      { id: 'grant', key: 'Enter', command: 'GrantAccess', request: true },
      { id: 'grant', key: ' ', command: 'GrantAccess', request: true },
    ];
    for (const c of cases) {
      if (c.session) await p.call('onPeerConnected');
      if (c.request) await p.call('onAccessRequested', 'Kim');
      await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
      const unfocused = await focusLook(c.id);
      await p.clear();
      await tabTo(c.id);
      const focused = await focusLook(c.id);
      assert.notEqual(focused, unfocused, `${c.id} shows that it has the focus`);
      if (c.id === 'share-mouse') await shot(p.page, '7-focus-switch');
      await p.page.keyboard.press(c.key === ' ' ? 'Space' : c.key);
      assert.deepEqual(await p.queries(), c.command ? [c.command] : [], `${c.id} by ${c.key}`);
      if (c.session) await p.call('onPeerDisconnected');
    }
    await p.close();
  });

  it('loads nothing from outside the archive and runs under its content security policy', async () => {
    const p = await open();
    const csp = await p.page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    for (const directive of ["default-src 'none'", "script-src 'self'", "style-src 'self'",
                             "base-uri 'none'", "form-action 'none'"])
      assert.ok(csp.includes(directive), directive);
    assert.ok(!csp.includes('unsafe'), csp);
    await p.call('onSignedIn', ID);
    await p.call('onAccessRequested', MARKUP);
    await p.page.click('#grant');
    await p.call('onPeerConnected');
    await p.page.click('#share-mouse');
    await p.call('onPeerDisconnected');
    await p.page.waitForTimeout(100);
    assert.deepEqual(await p.page.evaluate(() => window.violations), [], 'the page keeps its policy');
    assert.ok(p.requests.length >= 3, 'page, style and script were requested');
    assert.deepEqual(p.requests.filter((u) => !u.startsWith(ORIGIN)), []);

    // The policy is in force: an inline script is refused and reported.
    await p.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true';
      document.body.appendChild(s);
    });
    await p.page.waitForFunction(() => window.violations.length > 0);
    assert.equal(await p.page.evaluate(() => window.inlineRan), undefined);
    p.errors.length = 0;  // Chromium logs the refusal as an error
    await p.close();
  });

  it('shows a grant until it is used, lapses or ends, and a withdrawn request as a note', async () => {
    const p = await open();
    await p.call('onSignedIn', ID);
    await fakeClock(p.page);
    const state = () => p.page.locator('#status').getAttribute('data-state');

    // Allowed: the grant, with whom and End, in place of the id.
    await p.call('onAccessRequested', 'Kim\u202E reversed');
    await p.page.click('#grant');
    assert.equal(await state(), 'granted');
    assert.equal(await p.shown('#granted'), true);
    assert.equal(await p.shown('#waiting'), false);
    assert.equal(await p.text('#granted-name'), 'Kim reversed');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'end-grant');
    await assertFits(p.page, 'grant');
    await shot(p.page, '9-granted');
    await p.clear();
    await p.page.click('#end-grant');
    assert.deepEqual(await p.queries(), ['DisconnectPeer']);
    assert.equal(await p.shown('#granted'), true, 'until the program has revoked it');
    await p.call('onPeerDisconnected');
    assert.equal(await state(), 'signed-in');
    assert.equal(await p.shown('#notice'), false);

    await p.call('onAccessRequested', 'Kim');
    await p.page.click('#grant');
    await p.call('onGrantLapsed');
    assert.equal(await state(), 'signed-in');
    assert.equal(await p.shown('#waiting'), true);
    assert.match(await p.text('#notice'), /lapsed/);
    await assertFits(p.page, 'grant lapsed');
    await shot(p.page, '10-grant-lapsed');
    // The next request clears the note; used, the grant becomes the session.
    await p.call('onAccessRequested', 'Lee');
    assert.equal(await p.shown('#notice'), false);
    await p.page.click('#grant');
    await p.call('onPeerConnected');
    assert.equal(await state(), 'session');
    assert.equal(await p.shown('#granted'), false);
    await p.call('onPeerDisconnected');

    // Withdrawn: closed unanswered, its countdown stopped, a note of why.
    await p.clear();
    await p.call('onAccessRequested', 'Sam');
    await p.call('onRequestWithdrawn', 'left');
    assert.equal(await p.shown('#access'), false);
    assert.match(await p.text('#notice'), /Sam withdrew the request/);
    await p.page.clock.runFor(200000);
    assert.deepEqual(await p.queries(), [], 'a withdrawn request is not answered');
    await p.call('onAccessRequested', 'Sam');
    await p.call('onRequestWithdrawn', 'timeout');
    assert.match(await p.text('#notice'), /Sam timed out/);
    await assertFits(p.page, 'request withdrawn');
    // An Allow the server never took is void once it says so.
    await p.call('onAccessRequested', 'Ann');
    await p.page.click('#grant');
    await p.call('onRequestWithdrawn', 'left');
    assert.equal(await p.shown('#granted'), false);
    assert.equal(await state(), 'signed-in');
    await p.close();
  });

  it('takes the whole state at once after loading again, and ignores junk', async () => {
    const p = await open();
    await fakeClock(p.page);
    const state = () => p.page.locator('#status').getAttribute('data-state');
    const host = (o) => p.call('onHostState', JSON.stringify(o));
    await host({ link: 'signed-in', room: ID, request: { name: 'Sam', elapsedMs: 30000 },
                 grant: null, session: false, remoteInput: false });
    assert.equal(await p.text('#room-id'), '123 456 7890');
    assert.equal(await p.page.locator('#refresh-id').isEnabled(), true);
    assert.equal(await p.shown('#access'), true);
    assert.equal(await p.text('#requester'), 'Sam');
    assert.equal(await p.text('#countdown'), '70', 'the rest of its time');
    await p.page.clock.runFor(70000);
    assert.deepEqual(await p.queries(), ['DenyAccess']);

    await host({ link: 'signed-in', room: ID, request: null, grant: { name: 'Kim' },
                 session: false, remoteInput: true });
    assert.equal(await state(), 'granted');
    assert.equal(await p.text('#granted-name'), 'Kim');
    await host({ link: 'signed-in', room: ID, request: null, grant: null, session: true,
                 remoteInput: false, verificationCode: '98765432' });
    assert.equal(await state(), 'session');
    assert.equal(await p.page.locator('#share-mouse').getAttribute('aria-checked'), 'false');
    assert.equal(await p.text('#verification-code'), '9876 5432');
    await host({ link: 'signed-in', room: ID, request: null, grant: null, session: true,
                 remoteInput: false, verificationCode: '' });
    assert.equal(await p.shown('#verification'), false);
    for (const junk of ['not json', '5', 'null', '{"link":"<b>x</b>","room":7}']) {
      await p.call('onHostState', junk);
    }
    // Only the last was an object: an unknown link reads as connecting.
    assert.equal(await state(), 'connecting');
    assert.equal(await p.text('#room-id'), '');
    await p.close();
  });

  it('marks the title bar as the drag area and its buttons not', async () => {
    const p = await open();
    const region = (sel) => p.page.locator(sel).evaluate(
        (e) => getComputedStyle(e).getPropertyValue('-webkit-app-region'));
    assert.equal(await region('.titlebar'), 'drag');
    assert.equal(await region('#minimize'), 'no-drag');
    assert.equal(await region('#close'), 'no-drag');
    assert.equal(await region('#room-id'), 'none');
    await p.close();
  });

  it('lists the past sessions newest first, folded until opened, by keyboard too', async () => {
    const p = await open();
    await p.call('onSignedIn', ID);
    const panel = () => p.page.evaluate(() => ({
      open: document.getElementById('history').open,
      summary: document.querySelector('#history summary').textContent,
      empty: !document.getElementById('history-empty').hidden,
      items: [...document.querySelectorAll('#history-list li')].map((li) => ({
        name: li.querySelector('.history-name').textContent,
        when: li.querySelector('time').textContent,
        utc: li.querySelector('time').dateTime,
        facts: li.querySelector('.history-facts').textContent,
      })),
    }));
    let seen = await panel();
    assert.equal(seen.open, false, 'folded at first');
    assert.equal(seen.summary, 'Past sessions');
    assert.equal(seen.empty, true);
    assert.equal(await p.shown('#history-empty'), false, 'nothing of it shows while folded');

    const records = [
      { supporter: MARKUP, started: '2027-01-05T02:08:30.250Z', durationMs: 754000, control: true,
        ended: 'supporter' },
      { supporter: 'Ada\u202eHelper', started: '2027-01-04T19:00:00.000Z', durationMs: 42000,
        control: false, ended: 'person' },
      { supporter: 'Bob', started: '2027-01-03T09:15:00.000Z', durationMs: 3900000, control: true,
        ended: 'connection-failed' },
    ];
    await p.call('onSessionHistory', JSON.stringify([...records, null, 7]));
    seen = await panel();
    assert.equal(seen.summary, 'Past sessions(3)');
    assert.equal(seen.empty, false);
    assert.deepEqual(seen.items.map((i) => i.name), [MARKUP, 'AdaHelper', 'Bob'],
                     'in the order given (newest first), names as text without format characters');
    assert.equal(await p.page.evaluate(() => window.hacked), undefined);
    const local = await p.page.evaluate(() => new Date('2027-01-05T02:08:30.250Z')
      .toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }));
    assert.equal(seen.items[0].when, local, 'the start in local time');
    assert.equal(seen.items[0].utc, '2027-01-05T02:08:30.250Z');
    assert.deepEqual(seen.items.map((i) => i.facts), [
      '13 min · had control of mouse and keyboard · Your supporter ended it',
      '42 s · could only watch · You ended it',
      '1 h 5 min · had control of mouse and keyboard · The connection failed',
    ]);

    // Opened from the keyboard: Tab to its summary, Enter; again to fold it.
    await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
    let at = '';
    for (let i = 0; i < 20 && at !== 'SUMMARY'; i++) {
      await p.page.keyboard.press('Tab');
      at = await p.page.evaluate(() => document.activeElement.tagName);
    }
    assert.equal(at, 'SUMMARY', 'the panel is reached by Tab');
    await p.page.keyboard.press('Enter');
    assert.equal((await panel()).open, true);
    assert.equal(await p.shown('#history-list'), true);
    await shot(p.page, '9-past-sessions');
    await assertFits(p.page, 'past sessions open');
    assert.equal(await p.shown('.steps'), true, 'the view behind stays as it was');
    await p.page.keyboard.press('Space');
    assert.equal((await panel()).open, false);

    // A long list scrolls inside the panel; the window still holds it all.
    await p.page.keyboard.press('Enter');
    await p.call('onSessionHistory', JSON.stringify(Array(200).fill(records[2])));
    assert.equal((await panel()).items.length, 200);
    const bottom = await p.page.evaluate(() =>
      document.getElementById('history').getBoundingClientRect().bottom);
    assert.ok(bottom <= HEIGHT, `the panel ends at ${bottom}, inside the window`);
    await p.call('onPeerConnected');
    assert.ok(await p.page.evaluate(() =>
      document.getElementById('history').getBoundingClientRect().bottom) <= HEIGHT,
              'and beside a session');

    // Junk changes nothing; an empty list says so again.
    for (const junk of ['{', '{}', '"text"', 'null'])
      await p.call('onSessionHistory', junk);
    assert.equal((await panel()).items.length, 200);
    await p.call('onSessionHistory', '[]');
    seen = await panel();
    assert.equal(seen.items.length, 0);
    assert.equal(seen.empty, true);
    assert.equal(seen.summary, 'Past sessions');
    await p.close();
  });

  describe('minimal page', () => {
    it('has the room id label and a hidden grant/deny pair, and none of the other calls', async () => {
      const p = await open('minimal.html');
      assert.equal(await p.text('#room-id'), '');
      assert.equal(await p.shown('#grant'), false);
      assert.equal(await p.shown('#deny'), false);
      assert.equal(await p.page.locator('button').count(), 2);
      assert.deepEqual(await p.page.evaluate(() =>
        ['onConnecting', 'onPeerConnected', 'onPeerDisconnected'].filter((f) => f in window)), []);
      // What the program calls on every page: defined, and quiet here.
      await p.call('onSessionHistory', JSON.stringify([{ supporter: 'Ada' }]));
      // Defined, so the program's call makes no script error.
      assert.equal(await p.page.evaluate(() => typeof window.onVerificationCode), 'function');
      await p.call('onVerificationCode', '01234567');
      await p.call('onSignedIn', ID);
      assert.equal(await p.text('#room-id'), ID);
      await p.call('onAccessRequested', 'x');
      await shot(p.page, '8-minimal');
      await p.call('onDisconnected');
      assert.equal(await p.text('#room-id'), '');
      await p.close();
    });

    it('answers with grant, deny or, after 100 s of the last request, deny', async () => {
      const p = await open('minimal.html');
      await fakeClock(p.page);
      await p.call('onAccessRequested', MARKUP);
      assert.equal(await p.shown('#grant'), true);
      assert.equal(await p.text('#grant'), 'grant');
      assert.equal(await p.text('#deny'), 'deny');
      assert.ok(!(await p.page.locator('body').innerText()).includes('Eve'), 'the name is not shown');
      await p.page.click('#grant');
      assert.equal(await p.shown('#grant'), false);
      await p.call('onAccessRequested', 'x');
      await p.page.click('#deny');
      assert.equal(await p.shown('#deny'), false);
      await p.page.clock.runFor(200000);
      assert.deepEqual(await p.queries(), ['GrantAccess', 'DenyAccess']);

      await p.call('onAccessRequested', 'a');
      await p.page.clock.runFor(60000);
      await p.call('onAccessRequested', 'b');
      await p.page.clock.runFor(99999);
      assert.deepEqual(await p.queries(), ['GrantAccess', 'DenyAccess']);
      await p.page.clock.runFor(1);
      assert.deepEqual(await p.queries(), ['GrantAccess', 'DenyAccess', 'DenyAccess']);
      assert.equal(await p.shown('#grant'), false);
      await p.page.clock.runFor(200000);
      assert.equal((await p.queries()).length, 3);
      await p.close();
    });
  });
});
