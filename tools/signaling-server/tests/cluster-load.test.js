'use strict';
// The cluster load benchmark (bench/signaling/cluster_load.js) at a size
// that runs in well under a minute: three server processes over one Redis,
// hosts and supporters on different processes, numbered messages both ways;
// none may be lost, repeated, reordered or reach the wrong peer. Prints the
// benchmark's figures (not checked: the machine's load decides them).
// Without redis-server it fails: it is the only test of the server's Redis
// path (./scripts/setup installs it).

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');
const h = require('./harness');

const load = require(path.join(__dirname, '..', '..', '..', 'bench', 'signaling', 'cluster_load.js'));

if (!h.findRedis()) {
  process.stderr.write('redis-server not found (./scripts/setup installs it): failed\n');
  process.exit(1);
}
const CLIENTS = 300;
const MESSAGES = 15000;
try {
  load.ensureDescriptors(load.descriptorsFor(CLIENTS));
} catch (e) {
  if (e.code !== 'REEXEC') throw e;
  // The run goes on in the child with the raised limit.
  return;
}

describe('signaling server cluster under load', () => {
  it('notices a message from the wrong peer, a repeat, a gap and garbage', () => {
    // [texts in arrival order, received, misrouted, duplicates, gaps, malformed]
    const table = [
      [['h1 0 5.0 x', 'h1 1 6.0 x', 'h1 2 7.0 x'], 3, 0, 0, 0, 0],
      [['h1 0 5.0 x', 'h2 1 6.0 x', 'h1 1 7.0 x'], 2, 1, 0, 0, 0],
      [['h1 0 5.0 x', 'h1 0 5.0 x', 'h1 1 7.0 x'], 2, 0, 1, 0, 0],
      [['h1 0 5.0 x', 'h1 3 5.0 x', 'h1 2 7.0 x'], 2, 0, 1, 2, 0],
      [['h1 0 5.0 x', 'BYE', 'h1 1 7.0 x'], 2, 0, 0, 0, 1],
    ];
    for (const [texts, received, misrouted, duplicates, gaps, malformed] of table) {
      const check = new load.StreamCheck('h1');
      for (const t of texts) check.take(t);
      assert.deepEqual(
          { received: check.received, misrouted: check.misrouted, duplicates: check.duplicates, gaps: check.gaps,
            malformed: check.malformed },
          { received, misrouted, duplicates, gaps, malformed }, texts.join(' | '));
    }
  });

  it(`relays ${MESSAGES} messages among ${CLIENTS} clients on three processes, each once, in order, to its peer`,
      async () => {
        // Bounded by CTest's time-out; a lost message ends the run after
        // 15 s without any arriving.
        const r = await load.runLoad({ clients: CLIENTS, messages: MESSAGES, servers: 3, timeout: 300, idle: 15,
          log: (m) => process.stderr.write(`${new Date().toISOString()} cluster_load: ${m}\n`) });
        process.stderr.write(`${load.formatReport(r)}\n`);
        assert.equal(r.crossProcessPairs, CLIENTS / 2, 'every supporter on another process than its host');
        assert.equal(r.timedOut, false, 'messages stopped arriving');
        assert.deepEqual(
            { sent: r.sent, received: r.received, lost: r.lost, misrouted: r.misrouted, duplicates: r.duplicates,
              gaps: r.gaps, malformed: r.malformed },
            { sent: MESSAGES, received: MESSAGES, lost: 0, misrouted: 0, duplicates: 0, gaps: 0, malformed: 0 });
        assert.equal(r.latencyMs.all.count, MESSAGES);
        for (const s of r.servers) assert.ok(s.alive, `server on ${s.port} died`);
        assert.ok(r.ok);
      });
});
