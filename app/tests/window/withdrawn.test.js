'use strict';
// A request withdrawn at the bundled server closes its dialog in the real
// host's window: the supporter cancels (leaveRoom), its connection goes, or
// the request times out (--request-timeout, shortened here). The next
// supporter, even under the same name, gets a new dialog. Needs the
// server's requestWithdrawn event.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const { w, waitShown, supporter } = require('./window_world');

describe('a request withdrawn at the server', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback(['--request-timeout', '6000']);
  const sockets = [];
  before(f.setUp);
  after(async () => {
    for (const s of sockets) s.close();
    await f.tearDown();
  });

  it('closes the dialog when the supporter leaves, disconnects or times out', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const ready = await waitShown(f.host, 'the host to be ready', (s) => s.state === 'signed-in' &&
                                  /^\d{10}$/.test(s.room), 60000);
    const ends = {
      left: (socket) => w.h.ack(socket, 'leaveRoom'),
      disconnected: (socket) => socket.close(),
      timeout: () => {},  // the server's own 6 s
    };
    let number = '';
    for (const [how, end] of Object.entries(ends)) {
      const socket = await supporter(f.server, f.world.certs, ready.room, 'Sam Supporter');
      sockets.push(socket);
      const open = await waitShown(f.host, `the request (${how})`,
                                   (s) => s.request && s.requestNumber !== number);
      number = open.requestNumber;
      await end(socket);
      const closed = await waitShown(f.host, `the dialog to close (${how})`, (s) => !s.request, 20000);
      assert.match(closed.notice, how === 'timeout' ? /timed out/ : /withdrew/, how);
      assert.equal(closed.room, ready.room);
      if (how !== 'disconnected') socket.close();
    }
  });
});
