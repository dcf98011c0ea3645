'use strict';
// The person's own list of past sessions with the real host: after each
// session the file under the data folder has its record (who, when, how
// long, whether the supporter had control, how it ended; nothing secret),
// the window's "Past sessions" panel lists it newest first, and a page that
// loads again lists them too. Against a scripted server, the host tells the
// server the control state right after the grant and at each change.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const { w, shown, waitShown, click, supporter, offerText, answersTo, scriptedServer } =
  require('./window_world');

// What the panel lists, newest first.
const listed = (host) => host.page.evaluate(`[...document.querySelectorAll('#history-list li')]
  .map((li) => ({ name: li.querySelector('.history-name').textContent,
                  utc: li.querySelector('time').dateTime,
                  facts: li.querySelector('.history-facts').textContent }))`);

async function waitListed(host, what, check) {
  let last = null;
  try {
    return await w.xw.waitFor(what, async () => {
      last = await listed(host).catch((e) => String(e));
      return Array.isArray(last) && check(last) ? last : null;
    }, 20000, 150);
  } catch (e) {
    throw new Error(`${e.message}; the panel lists ${JSON.stringify(last)}`);
  }
}

const historyFile = (tmp) => path.join(tmp, '.local/share/deskhelp/sessions.jsonl');
const records = (tmp) => fs.readFileSync(historyFile(tmp), 'utf8').split('\n').filter(Boolean)
  .map((line) => JSON.parse(line));

describe('past sessions', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback();
  const sockets = [];
  before(f.setUp);
  after(async () => {
    for (const s of sockets) s.close();
    await f.tearDown();
  });

  // A Socket.IO supporter asks, the person allows, the supporter's offer is
  // answered and the window shows the session.
  async function session(room, name) {
    const socket = await supporter(f.server, f.world.certs, room, name);
    sockets.push(socket);
    await waitShown(f.host, 'the request', (s) => s.request && s.requester === name);
    const granted = w.h.next(socket, 'accessGranted', 10000);
    await click(f.host, 'grant');
    await granted;
    await w.h.ack(socket, 'message', offerText());
    await w.xw.waitFor('the host\'s answer', () => answersTo(socket).length > 0, 15000);
    await waitShown(f.host, 'the session in the window', (s) => s.session, 10000);
    return socket;
  }

  it('records each session in the file and lists it in the window, after a reload too', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const ready = await waitShown(f.host, 'the host to be ready', (s) => s.state === 'signed-in' &&
                                  /^\d{10}$/.test(s.room) && s.waiting, 60000);
    assert.deepEqual(await listed(f.host), [], 'no sessions yet');
    assert.equal(fs.existsSync(historyFile(f.world.tmp)), false);
    const before = Date.now();

    // Ended by the person; the supporter had control (the switch starts
    // on) until the person turned it off.
    const ada = await session(ready.room, 'Ada Helper');
    await w.sleep(1200);
    await click(f.host, 'share-mouse');
    const bye = w.h.next(ada, 'message', 10000);
    await click(f.host, 'end-session');
    assert.deepEqual(await bye, ['BYE']);
    await waitListed(f.host, 'the first session listed', (l) => l.length === 1);
    ada.close();

    // Ended by the supporter, the switch off all along (it stays as set).
    const bo = await session(ready.room, 'Bo Helper');
    bo.emit('message', 'BYE');
    const list = await waitListed(f.host, 'both sessions listed', (l) => l.length === 2);
    const after = Date.now();

    assert.deepEqual(list.map((i) => i.name), ['Bo Helper', 'Ada Helper'], 'newest first');
    assert.match(list[1].facts, /^\d+ s · had control of mouse and keyboard · You ended it$/);
    assert.match(list[0].facts, /^\d+ s · could only watch · Your supporter ended it$/);

    const kept = records(f.world.tmp);
    assert.deepEqual(kept.map((r) => [r.supporter, r.control, r.ended]),
                     [['Ada Helper', true, 'person'], ['Bo Helper', false, 'supporter']]);
    for (const r of kept) {
      assert.deepEqual(Object.keys(r).sort(), ['control', 'durationMs', 'ended', 'started', 'supporter']);
      assert.match(r.started, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, 'UTC');
      const started = Date.parse(r.started);
      assert.ok(started >= before - 1000 && started <= after, `started ${r.started} in the test`);
      assert.ok(r.durationMs >= 0 && started + r.durationMs <= after + 1000, `${r.durationMs} ms`);
    }
    assert.ok(kept[0].durationMs >= 1000, `the first session lasted ${kept[0].durationMs} ms`);
    assert.deepEqual(list.map((i) => i.utc), kept.map((r) => r.started).reverse());

    // Nothing secret: no room id, no description or candidate.
    const text = fs.readFileSync(historyFile(f.world.tmp), 'utf8');
    for (const secret of [ready.room, 'sdp', 'fingerprint', 'ice-pwd', 'candidate'])
      assert.equal(text.includes(secret), false, `the file holds ${secret}`);
    assert.equal(fs.statSync(historyFile(f.world.tmp)).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(historyFile(f.world.tmp))).mode & 0o777, 0o700);

    // A page that loads again lists them as well.
    await f.host.page.evaluate('window.__marked = true');
    await f.host.page.send('Page.reload', {});
    await waitShown(f.host, 'the reloaded page', (s) => !s.marked && s.state === 'signed-in', 30000);
    const again = await waitListed(f.host, 'the list after the reload', (l) => l.length === 2);
    assert.deepEqual(again, list);
    assert.equal((await shown(f.host)).room, ready.room);
  });
});

describe('control state to the server', { timeout: 200000 }, () => {
  const skip = w.missing();
  let world;
  let server;
  let host;

  before(async () => {
    if (skip) return;
    world = await w.startWorld();
    server = await scriptedServer(world.certs);
    host = await w.startHost({ x: world.x, tmp: world.tmp, address: 'localhost',
                               port: server.port, ca: world.certs.ca });
    await waitShown(host, 'the room id', (s) => s.room === '1234567890', 60000);
  });
  after(async () => {
    if (host) await host.kill();
    if (server) await server.stop();
    await w.xw.stopAll();
    if (world) {
      world.certs.cleanup();
      fs.rmSync(world.tmp, { recursive: true, force: true });
    }
  });

  const told = () => server.received.filter(([e]) => e === 'controlState' || e === 'grantAccess');

  it('is told right after the grant and at each change of the switch, never before', async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    // Not before a grant: the switch pressed with nobody granted.
    await host.page.evaluate(`window.cefQuery({request: 'WithdrawMouse', persistent: false,
                                               onSuccess() {}, onFailure() {}})`);
    await host.page.evaluate(`window.cefQuery({request: 'ShareMouse', persistent: false,
                                               onSuccess() {}, onFailure() {}})`);
    server.host.emit('requestAccess', 'Cy Helper');
    await waitShown(host, 'the request', (s) => s.request && s.requester === 'Cy Helper');
    await click(host, 'grant');
    await w.xw.waitFor('the grant and its control state', () => told().length >= 2, 10000);
    assert.deepEqual(told(), [['grantAccess', ''], ['controlState', true]]);

    server.host.emit('message', offerText());
    await waitShown(host, 'the session', (s) => s.session, 15000);
    await click(host, 'share-mouse');
    await w.xw.waitFor('control off told', () => told().length >= 3, 10000);
    await click(host, 'share-mouse');
    await w.xw.waitFor('control on told', () => told().length >= 4, 10000);
    assert.deepEqual(told().slice(2), [['controlState', false], ['controlState', true]]);

    await click(host, 'end-session');
    await w.xw.waitFor('the BYE', () => server.received.some(([e, t]) => e === 'message' && t === 'BYE'),
                       10000);
    await w.sleep(500);
    assert.equal(told().length, 4, 'nothing more once the session ended');
    assert.deepEqual(records(world.tmp).map((r) => [r.supporter, r.control, r.ended]),
                     [['Cy Helper', true, 'person']]);
  });
});
