'use strict';
// The host's log file (DESKHELP_LOG_FILE) after a live session in which the
// supporter sent texts the host cannot read, on the data channel and through
// the server: the file is the user's alone, each of its lines starts with
// its time, and at the default level it holds neither the supporter's
// description (ICE password, DTLS fingerprint) nor the texts it sent.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, it, before, after } = require('node:test');
const w = require('./faults/fault_world');

const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[[a-z0-9_]+:\d+\] (INFO|WARNING|ERROR): /;

describe('the host\'s log file', { timeout: 240000 }, () => {
  const f = w.hostOnLoopback();
  before(f.setUp);
  after(f.tearDown);

  it('is mode 0600, times every line, and keeps the supporter\'s texts out', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const { host } = f;
    const supporter = await f.session();
    assert.equal(await supporter.call('send', 'typed on the channel: my PIN is 4711'), true);
    await supporter.call('raw', 'relayed by the server: call me on 555-0199');
    const unreadable = () => (host.logText().match(/Received unknown message/g) || []).length;
    await w.xw.waitFor('both unreadable texts logged', () => unreadable() >= 2, 20000)
      .catch(() => assert.fail(`the log:\n${host.logText()}`));

    assert.equal((fs.statSync(host.log).mode & 0o7777).toString(8), '600');
    const text = host.logText();
    const lines = text.split('\n');
    assert.equal(lines.pop(), '', 'the file ends with a line feed');
    for (const line of lines) assert.match(line, TIME);
    for (const secret of ['a=ice-pwd', 'a=fingerprint', 'my PIN is 4711', '555-0199'])
      assert.equal(text.includes(secret), false, `"${secret}" is in the log:\n${text}`);
    // What came is still said: its kind and length.
    assert.match(text, /INFO: Received session description: offer, \d+ bytes/);
    assert.match(text, /WARNING: Received unknown message\. \(not JSON, 36 bytes\)/);
  });
});
