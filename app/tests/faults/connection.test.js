'use strict';
// The real host started against a server that is not there, then one whose
// certificate it does not trust, then the right one on the same port: the
// window says which failure it is in words to pass on, the terminal (stderr)
// says it too, the host keeps trying, and it gets a room once the server is
// right.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const w = require('./fault_world');

describe('the host that cannot reach its server', { timeout: 240000 }, () => {
  const f = { skip: w.missing() };
  let world = null;
  let host = null;
  let server = null;
  let untrustedCerts = null;
  before(async () => {
    if (f.skip) return;
    world = await w.startWorld();
    untrustedCerts = w.h.makeCerts([]);
  });
  after(async () => {
    if (host) await host.kill();
    if (server) await server.stop();
    await w.xw.stopAll();
    if (untrustedCerts) untrustedCerts.cleanup();
    if (world) {
      world.certs.cleanup();
      require('node:fs').rmSync(world.tmp, { recursive: true, force: true });
    }
  });

  it('says refused, then untrusted, on screen and on stderr, then gets a room', async () => {
    if (f.skip) assert.fail(`cannot run: ${f.skip}`);
    const port = await w.freePort();
    host = await w.startHost({ x: world.x, tmp: world.tmp, address: 'localhost', port,
                               ca: world.certs.ca });
    const where = `localhost:${port}`;

    // Nothing listens on the port.
    const refused = await w.waitForPage(host, 'the refusal on the page', (s) =>
      s.state !== 'signed-in' && s.hint.includes('refused the connection'), 30000);
    assert.match(refused.hint, new RegExp(`\\(${where}\\) refused the connection: it seems ` +
                                          'to be down\\. Retrying automatically\\.'));
    assert.doesNotMatch(refused.hint, /internet/i);
    await w.xw.waitFor('the refusal on stderr', () =>
      host.child.err.includes(`Signaling server ${where}: the connection was refused`), 10000);

    // A server there, with a certificate from a CA the host does not trust.
    server = await w.h.startServer(untrustedCerts, ['--port', String(port)]);
    const untrusted = await w.waitForPage(host, 'the untrusted certificate on the page', (s) =>
      s.state !== 'signed-in' && s.hint.includes('not trusted'), 40000);
    assert.match(untrusted.hint, /certificate is not from a known authority\. Tell your supporter/);
    await w.xw.waitFor('the certificate on stderr', () =>
      host.child.err.includes(`Signaling server ${where}: the server's certificate is not trusted`),
      10000);

    // The right server: the host keeps trying and signs in.
    await server.stop();
    server = await w.h.startServer(world.certs, ['--port', String(port)]);
    const ready = await w.waitForPage(host, 'Ready once the server is right', w.isReady, 40000);
    assert.match(ready.hint, /waiting for your supporter/i);
  });
});
