'use strict';
// Rooms shared between server processes through Redis (--redis).

const crypto = require('node:crypto');
const { log, sleep } = require('./log');

// How long a room id rests in Redis after its room closed before it may be
// handed out again: a supporter reading out an old id does not reach
// somebody else's new room.
const ROOM_REST_MS = 60 * 60 * 1000;
const DEFAULT_REDIS_TTL_MS = 30000;
// Requests between processes that go unanswered this long fail (the other
// process is gone or Redis is away).
const CLUSTER_CALL_MS = 3000;

const REFRESH_SCRIPT = `
local v = redis.call('GET', KEYS[1])
if v == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end
if not v then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end
return 0`;
const RELEASE_SCRIPT = `
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('SET', KEYS[1], 'closed', 'PX', ARGV[2]) return 1
end
return 0`;
// Hands a room to a new holder only if it still has the holder `ARGV[1]`
// (its old host came back elsewhere, or on a new connection).
const TAKE_SCRIPT = `
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) return 1
end
return 0`;

// Shares rooms with the other processes using the same Redis: room ids are
// claimed there (key deskhelp:room:<id>, value "<process>/<host socket id>
// <SHA-256 of the room key, hex>", expiring unless this process refreshes
// it), and requests between processes
// and the liveness checks travel through socket.io's Redis adapter.
// Resolves once connected; rejects if Redis cannot be reached at start.
async function connectCluster(url, { ttlMs = DEFAULT_REDIS_TTL_MS } = {}) {
  // Required here so that the in-memory server needs neither package.
  const { createClient } = require('redis');
  const { createAdapter } = require('@socket.io/redis-adapter');
  const proc = crypto.randomBytes(6).toString('hex');
  const socketOptions = { connectTimeout: 3000, reconnectStrategy: (n) => Math.min(100 * (n + 1), 1000) };
  // Commands fail at once while Redis is away instead of queueing.
  const cmd = createClient({ url, disableOfflineQueue: true, socket: socketOptions });
  const pub = createClient({ url, socket: socketOptions });
  const sub = pub.duplicate();
  const clients = { cmd, pub, sub };
  for (const [name, client] of Object.entries(clients)) {
    let down = false;
    client.on('error', (e) => {
      if (!down) log(`redis (${name}): ${e.message || e.code || e}`);
      down = true;
    });
    client.on('ready', () => {
      if (down) log(`redis (${name}): connected again`);
      down = false;
    });
  }
  const key = (id) => `deskhelp:room:${id}`;
  const closeClients = () => Promise.all(Object.values(clients).map(async (c) => {
    try {
      await (c.close || c.quit).call(c);
    } catch {
      // Already closed or never connected.
    }
  }));
  let timeout;
  try {
    await Promise.race([
      Promise.all(Object.values(clients).map((c) => c.connect())),
      new Promise((_, reject) => {
        timeout = setTimeout(() => reject(new Error(`cannot reach Redis at ${url}`)), 5000);
      }),
    ]);
  } catch (e) {
    await closeClients();
    throw e;
  } finally {
    clearTimeout(timeout);
  }

  const handlers = {};
  const calls = new Map();
  const timers = [];
  let seq = 0;
  // Requests between processes go to the addressed process's own channel
  // (socket.io's serverSideEmit would make every process decode every
  // relayed text), all through one publishing and one subscribed connection
  // so that they arrive in the order they were sent.
  const channel = (p) => `deskhelp:proc:${p}`;
  const send = (to, msg) => {
    pub.publish(channel(to), JSON.stringify({ ...msg, to, from: proc })).catch((e) => {
      log(`redis: not sent to process ${to}: ${e.message}`);
    });
  };
  const receive = (text) => {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || msg.to !== proc) return;
    if (msg.t === 'reply') {
      const c = calls.get(msg.id);
      if (!c) return;
      calls.delete(msg.id);
      clearTimeout(c.timer);
      c.resolve(msg.result);
      return;
    }
    const handler = Object.hasOwn(handlers, msg.t) ? handlers[msg.t] : null;
    if (!handler) return;
    const result = handler(msg, msg.from);
    if (msg.id !== undefined) send(msg.from, { t: 'reply', id: msg.id, result });
  };
  // A room's value in Redis: its holder and its key's hash (never the key).
  const value = (sid, hash) => `${proc}/${sid} ${hash}`;
  const parse = (v) => {
    const m = /^([0-9a-f]+)\/(\S+) ([0-9a-f]{64})$/.exec(v || '');
    return m ? { proc: m[1], hostSid: m[2], hash: m[3], value: v } : null;
  };
  try {
    await sub.subscribe(channel(proc), receive);
  } catch (e) {
    await closeClients();
    throw e;
  }

  return {
    proc,
    // Puts the adapter under `io`: other processes' sockets (the liveness
    // checks) are looked up through it.
    attach(server) {
      server.adapter(createAdapter(pub, sub, { key: 'deskhelp', requestsTimeout: CLUSTER_CALL_MS }));
    },
    handle(table) {
      Object.assign(handlers, table);
    },
    send,
    // One Redis command (the limits' counters); rejects while Redis is away.
    command: (args) => cmd.sendCommand(args),
    // Rejects at once when nobody listens on the process's channel (it is
    // gone), else when it does not answer in time.
    call: (to, t, body) => new Promise((resolve, reject) => {
      const id = ++seq;
      const timer = setTimeout(() => {
        calls.delete(id);
        reject(new Error(`no answer from process ${to}`));
      }, CLUSTER_CALL_MS);
      calls.set(id, { resolve, timer });
      pub.publish(channel(to), JSON.stringify({ ...body, t, id, to, from: proc })).then((n) => {
        if (Number(n) > 0 || !calls.has(id)) return;
        calls.delete(id);
        clearTimeout(timer);
        reject(new Error(`process ${to} is gone`));
      }, (e) => log(`redis: not sent to process ${to}: ${e.message}`));
    }),
    // Runs `fn` every third of the room lease, one run at a time.
    every(fn) {
      let busy = false;
      const timer = setInterval(() => {
        if (busy) return;
        busy = true;
        fn().catch((e) => log(`cluster check: ${e.message}`)).finally(() => { busy = false; });
      }, Math.max(100, Math.floor(ttlMs / 3)));
      timer.unref();
      timers.push(timer);
    },
    claim: async (id, sid, hash) =>
      (await cmd.sendCommand(['SET', key(id), value(sid, hash), 'NX', 'PX', String(ttlMs)])) === 'OK',
    async refresh(id, sid, hash) {
      try {
        return Number(await cmd.sendCommand(['EVAL', REFRESH_SCRIPT, '1', key(id), value(sid, hash), String(ttlMs)])) === 1;
      } catch {
        return true; // Cannot tell now; the next round will.
      }
    },
    async release(id, sid, hash) {
      try {
        await cmd.sendCommand(['EVAL', RELEASE_SCRIPT, '1', key(id), value(sid, hash), String(ROOM_REST_MS)]);
      } catch (e) {
        log(`room ${id}: not released in Redis (${e.message}); it expires there`);
      }
    },
    // The room's owner { proc, hostSid, hash, value }, or null for no live
    // room.
    owner: async (id) => parse(await cmd.sendCommand(['GET', key(id)])),
    // Makes this process's `sid` the room's holder if its value is still
    // `from`. Resolves false if it is not (or Redis cannot be reached).
    async take(id, from, sid, hash) {
      try {
        const args = ['EVAL', TAKE_SCRIPT, '1', key(id), from, value(sid, hash), String(ttlMs)];
        return Number(await cmd.sendCommand(args)) === 1;
      } catch (e) {
        log(`room ${id}: not taken over in Redis (${e.message})`);
        return false;
      }
    },
    async close() {
      for (const t of timers) clearInterval(t);
      for (const c of calls.values()) clearTimeout(c.timer);
      await Promise.race([closeClients(), sleep(1000)]);
    },
  };
}

module.exports = { connectCluster };
