#!/usr/bin/env node
'use strict';
// Signaling server for deskhelp demos and end-to-end tests: Socket.IO 4 over
// HTTPS at path "/signaling/". Hosts get room identifiers, supporters ask to
// enter a room, the host grants or denies, and "message" is relayed only
// between a host and the one supporter it granted. It also serves the static
// supporter page from tools/supporter/ under /supporter/ and the supporter
// console from console/ at /.
//
// The protocol is described in README.md next to this file.

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { Server } = require('socket.io');

const ROOM_DIGITS = 9;
const MAX_NAME_CHARS = 64;
const MAX_ROOM_ID_CHARS = 32;
const MAX_CREATE_ARG_CHARS = 256;
// Session descriptions are a few kilobytes; this leaves room for large ones
// while keeping a single relayed text well below the transport's limit.
const MAX_MESSAGE_CHARS = 256 * 1024;
const DEFAULT_REQUEST_TIMEOUT_MS = 120000;
const DEFAULT_SERVERS = {
  urls: ['stun:127.0.0.1:3478'],
  username: '',
  password: '',
};
const SUPPORTER_DIR = path.resolve(__dirname, '..', 'supporter');
const CONSOLE_DIR = path.resolve(__dirname, 'console');

// The console loads only its own files and the socket.io client from here;
// cursor images are data: URLs made in the page.
const CONSOLE_CSP = [
  "default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self' data:",
  "media-src 'self' blob:", "connect-src 'self'", "base-uri 'none'", "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
};

function log(...parts) {
  process.stderr.write(`${new Date().toISOString()} signaling: ${parts.join(' ')}\n`);
}

// Checks a "servers" object: urls an array of strings, username and password
// strings. Returns a normalised copy or throws.
function validateServers(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('servers must be a JSON object');
  }
  const { urls, username = '', password = '' } = value;
  if (!Array.isArray(urls) || !urls.every((u) => typeof u === 'string')) {
    throw new Error('servers.urls must be an array of strings');
  }
  if (typeof username !== 'string' || typeof password !== 'string') {
    throw new Error('servers.username and servers.password must be strings');
  }
  return { urls: [...urls], username, password };
}

// What may be logged about a "servers" object: never the password.
function describeServers(servers) {
  return `urls=${JSON.stringify(servers.urls)} username=${JSON.stringify(servers.username)} ` +
      `password=${servers.password ? '(set)' : '(empty)'}`;
}

// One received event for --trace: its name and arguments as JSON, except
// that relayed texts (descriptions carry ICE credentials) show only their
// length, or BYE.
function describeEvent(event, args) {
  const { data, ack } = splitAck(args);
  const shown = data.map((a) => {
    if (event === 'message' && typeof a === 'string') {
      return a === 'BYE' ? 'BYE' : `<text ${a.length} chars>`;
    }
    if (Buffer.isBuffer(a) || ArrayBuffer.isView(a)) return `<binary ${a.length} bytes>`;
    let json;
    try {
      json = JSON.stringify(a);
    } catch {
      // Nesting too deep to print; the handlers check types and refuse it.
      return `<${typeof a} too deep to print>`;
    }
    return json !== undefined && json.length > 200 ? `${json.slice(0, 200)}...` : a;
  });
  return `${JSON.stringify(event)} ${JSON.stringify(shown)} ack=${ack ? 'yes' : 'no'}`;
}

// The supporter's display name as shown to the host: control characters
// replaced, surrounding blanks trimmed, a fallback for an empty name.
function cleanName(name) {
  const cleaned = name.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, ' ').trim();
  return cleaned || 'Supporter';
}

// Splits socket.io handler arguments into data arguments and the ack callback.
function splitAck(args) {
  if (args.length > 0 && typeof args[args.length - 1] === 'function') {
    return { data: args.slice(0, -1), ack: args[args.length - 1] };
  }
  return { data: args, ack: null };
}

// Serves files below `root` for paths under `prefix` ("/supporter/", "/").
// Only regular files whose real path lies inside the real root are served, so
// neither "..", an encoded separator nor a symbolic link can reach anything
// outside it. `headers` go with every answer (a Content-Security-Policy).
function serveStatic(req, res, root, prefix, headers = {}) {
  const send = (status, body, extra = {}) => {
    res.writeHead(status, {
      'Content-Type': 'text/plain; charset=utf-8',
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
      ...headers,
      ...extra,
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  };
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    send(405, 'method not allowed\n', { Allow: 'GET, HEAD' });
    return;
  }
  const rawPath = req.url.split('?')[0];
  if (`${rawPath}/` === prefix) {
    send(301, '', { Location: prefix });
    return;
  }
  let rel;
  try {
    rel = decodeURIComponent(rawPath.slice(prefix.length));
  } catch {
    send(400, 'bad request\n');
    return;
  }
  if (rel === '' || rel.endsWith('/')) rel += 'index.html';
  const segments = rel.split('/');
  if (rel.includes('\0') || rel.includes('\\') || path.isAbsolute(rel) ||
      segments.some((s) => s === '..' || s === '.' || s === '')) {
    send(404, 'not found\n');
    return;
  }
  let realRoot;
  let realFile;
  try {
    realRoot = fs.realpathSync(root);
    realFile = fs.realpathSync(path.join(realRoot, ...segments));
  } catch {
    send(404, 'not found\n');
    return;
  }
  if (!realFile.startsWith(realRoot + path.sep)) {
    send(404, 'not found\n');
    return;
  }
  fs.stat(realFile, (err, st) => {
    if (err || !st.isFile()) {
      send(404, 'not found\n');
      return;
    }
    const type = CONTENT_TYPES[path.extname(realFile).toLowerCase()] || 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Length': st.size,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
      ...headers,
    });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const stream = fs.createReadStream(realFile);
    stream.on('error', () => res.destroy());
    stream.pipe(res);
  });
}

// Which browser pages may open a Socket.IO connection. Clients without an
// Origin header (the host, tools) are not browsers and always may; a
// browser page may when it came from this server itself or from one of
// `allowed` (normalised origins, from --allowed-origins).
function originAllowed(req, allowed) {
  const origin = req.headers.origin;
  if (origin === undefined) return true;
  const own = req.headers.host ? `https://${String(req.headers.host).toLowerCase()}` : null;
  const o = String(origin).toLowerCase();
  return o === own || (allowed ? allowed.includes(o) : false);
}

// "https://a.example, https://b.example:8443" -> normalised origins, or throws.
function parseOrigins(text) {
  const list = String(text).split(',').map((s) => s.trim()).filter(Boolean);
  if (!list.length) throw new Error('--allowed-origins needs at least one origin');
  return list.map((entry) => {
    let url;
    try {
      url = new URL(entry);
    } catch {
      throw new Error(`bad origin: ${entry}`);
    }
    if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.origin === 'null' ||
        entry.replace(/\/$/, '').toLowerCase() !== url.origin) {
      throw new Error(`bad origin (scheme://host[:port] only): ${entry}`);
    }
    return url.origin;
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// Shares rooms with the other processes using the same Redis: room ids are
// claimed there (key deskhelp:room:<id>, value "<process>/<host socket id>",
// expiring unless this process refreshes it), and requests between processes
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
  try {
    await sub.subscribe(channel(proc), receive);
  } catch (e) {
    await closeClients();
    throw e;
  }
  const owner = `${proc}/`;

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
    call: (to, t, body) => new Promise((resolve, reject) => {
      const id = ++seq;
      const timer = setTimeout(() => {
        calls.delete(id);
        reject(new Error(`no answer from process ${to}`));
      }, CLUSTER_CALL_MS);
      calls.set(id, { resolve, timer });
      send(to, { ...body, t, id });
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
    claim: async (id, sid) =>
      (await cmd.sendCommand(['SET', key(id), owner + sid, 'NX', 'PX', String(ttlMs)])) === 'OK',
    async refresh(id, sid) {
      try {
        return Number(await cmd.sendCommand(['EVAL', REFRESH_SCRIPT, '1', key(id), owner + sid, String(ttlMs)])) === 1;
      } catch {
        return true; // Cannot tell now; the next round will.
      }
    },
    async release(id, sid) {
      try {
        await cmd.sendCommand(['EVAL', RELEASE_SCRIPT, '1', key(id), owner + sid, String(ROOM_REST_MS)]);
      } catch (e) {
        log(`room ${id}: not released in Redis (${e.message}); it expires there`);
      }
    },
    // The room's owner { proc, hostSid }, or null for no live room.
    async owner(id) {
      const value = await cmd.sendCommand(['GET', key(id)]);
      const m = /^([0-9a-f]+)\/(.+)$/.exec(value || '');
      return m ? { proc: m[1], hostSid: m[2] } : null;
    },
    async close() {
      for (const t of timers) clearInterval(t);
      for (const c of calls.values()) clearTimeout(c.timer);
      await Promise.race([closeClients(), sleep(1000)]);
    },
  };
}

// Starts the server. Resolves with { port, close() } once it listens.
function startSignalingServer(options) {
  const servers = validateServers(options.servers || DEFAULT_SERVERS);
  const requestTimeoutMs = options.requestTimeoutMs || DEFAULT_REQUEST_TIMEOUT_MS;
  const supporterDir = options.supporterDir || SUPPORTER_DIR;
  const consoleDir = options.consoleDir || CONSOLE_DIR;
  const allowedOrigins = options.allowedOrigins || null;

  const httpsServer = https.createServer({
    cert: options.cert,
    key: options.key,
    minVersion: options.tlsMin || 'TLSv1.2',
    maxVersion: options.tlsMax || 'TLSv1.3',
  });
  httpsServer.on('request', (req, res) => {
    // socket.io answers its own path; /supporter/ is the test page and
    // everything else the console's files (or 404).
    if (req.url.startsWith('/signaling/')) return;
    if (req.url === '/supporter' || req.url.startsWith('/supporter/') ||
        req.url.startsWith('/supporter?')) {
      serveStatic(req, res, supporterDir, '/supporter/');
      return;
    }
    if (req.url.startsWith('/')) {
      serveStatic(req, res, consoleDir, '/', {
        'Content-Security-Policy': CONSOLE_CSP,
        'Referrer-Policy': 'no-referrer',
        'X-Frame-Options': 'DENY',
      });
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('not found\n');
  });
  httpsServer.on('tlsClientError', (err) => log('TLS handshake failed:', err.code || err.message));

  const io = new Server(httpsServer, {
    path: '/signaling/',
    serveClient: true,
    allowRequest: (req, callback) => {
      if (originAllowed(req, allowedOrigins)) return callback(null, true);
      log(`refused a connection from origin ${JSON.stringify(String(req.headers.origin))}`);
      return callback('origin not allowed', false);
    },
    ...(options.pingInterval ? { pingInterval: options.pingInterval } : {}),
    ...(options.pingTimeout ? { pingTimeout: options.pingTimeout } : {}),
  });
  if (options.cluster) options.cluster.attach(io);

  // room id -> { id, host, supporter, granted, timer }. Every room here has
  // its host on this process; `supporter` is { sid, socket } for a supporter
  // connected here or { sid, proc } for one on another process.
  const rooms = new Map();
  const cluster = options.cluster || null;

  const randomRoomId = () => String(crypto.randomInt(0, 10 ** ROOM_DIGITS)).padStart(ROOM_DIGITS, '0');

  // A free room id: unique in this process, and with Redis claimed there
  // atomically so that no other process hands it out while it is live or
  // resting. Rejects when Redis cannot be reached.
  const claimRoomId = async (socket) => {
    for (let attempt = 0; attempt < 100; attempt++) {
      const id = randomRoomId();
      if (rooms.has(id)) continue;
      if (!cluster || await cluster.claim(id, socket.id)) return id;
    }
    throw new Error('no free room id found');
  };

  const clearPending = (room) => {
    if (room.timer) clearTimeout(room.timer);
    room.timer = null;
  };

  // Sends `event` to a room's supporter, wherever it is connected. `leave`
  // also ends its membership (after which it may join again), in the same
  // step so that the supporter's process never sees the event without it.
  const toSupporter = (room, sup, leave, event, ...args) => {
    if (sup.socket) {
      if (leave && sup.socket.dhRoom === room) sup.socket.dhRoom = null;
      sup.socket.emit(event, ...args);
    } else {
      cluster.send(sup.proc, { t: 'deliver', sid: sup.sid, room: room.id, leave, event, args });
    }
  };

  // Ends the supporter's part in its room. `notifyHost` sends the host "BYE"
  // when the supporter had been granted. A supporter on another process
  // learns of it from whatever the caller delivers with `leave`.
  const detachSupporter = (room, notifyHost) => {
    const sup = room.supporter;
    if (!sup) return;
    clearPending(room);
    if (room.granted && notifyHost) room.host.emit('message', 'BYE');
    room.supporter = null;
    room.granted = false;
    if (sup.socket && sup.socket.dhRoom === room) sup.socket.dhRoom = null;
  };

  const closeRoom = (room, reason) => {
    rooms.delete(room.id);
    if (room.host.dhRoom === room) room.host.dhRoom = null;
    const sup = room.supporter;
    if (sup) {
      // A granted supporter's session cannot go on without its relay.
      detachSupporter(room, room.host.connected);
      toSupporter(room, sup, true, 'roomClosed', room.id, reason);
    }
    if (cluster) cluster.release(room.id, room.host.id);
    log(`room ${room.id} closed (${reason})`);
  };

  const sameSupporter = (room, sid, proc) =>
    room && room.supporter && room.supporter.sid === sid && (room.supporter.proc || null) === proc;

  // The room side of a join, for a supporter here (socket) or elsewhere
  // (sid, proc). Returns null on success or the refusal's error.
  const admit = (roomId, sup, name) => {
    const room = rooms.get(roomId);
    if (!room) return 'no such room';
    if (room.supporter) return 'room busy';
    room.supporter = sup;
    room.granted = false;
    if (sup.socket) sup.socket.dhRoom = room;
    room.timer = setTimeout(() => {
      if (room.supporter !== sup || room.granted) return;
      detachSupporter(room, false);
      log(`room ${room.id}: request from ${sup.sid} timed out`);
      toSupporter(room, sup, true, 'accessDenied', room.id, 'timeout');
    }, requestTimeoutMs);
    room.timer.unref();
    log(`room ${room.id}: access requested by ${sup.sid}${sup.proc ? ` on ${sup.proc}` : ''}`);
    // The host hears of it after the supporter's answer is on its way.
    setImmediate(() => {
      if (room.supporter === sup) room.host.emit('requestAccess', cleanName(name || ''));
    });
    return null;
  };

  // Relays a supporter's text to the host. Returns null or the refusal.
  const relayFromSupporter = (room, text) => {
    if (!room.granted) return 'no granted session';
    room.host.emit('message', text);
    if (text === 'BYE') {
      // Either side's goodbye ends the grant; the other side has been told.
      log(`room ${room.id}: session ended by supporter`);
      detachSupporter(room, false);
    }
    return null;
  };

  // Requests from other processes about rooms hosted here, and deliveries
  // to supporters connected here.
  if (cluster) {
    cluster.handle({
      join: ({ room, sid, name }, from) => ({ error: admit(room, { sid, proc: from }, name) }),
      message: ({ room, sid, text, id }, from) => {
        const r = rooms.get(room);
        const error = sameSupporter(r, sid, from) ? relayFromSupporter(r, text) : 'no granted session';
        // Nobody waits for the answer to a message sent without one.
        if (error && id === undefined) log(`refused message from ${sid} on ${from}: ${error}`);
        return { error };
      },
      leave: ({ room, sid, reason }, from) => {
        const r = rooms.get(room);
        if (sameSupporter(r, sid, from)) {
          detachSupporter(r, true);
          log(`room ${room}: supporter ${sid} on ${from} ${reason}`);
        }
        return { error: null };
      },
      deliver: ({ sid, room, leave, event, args }) => {
        const socket = io.sockets.sockets.get(sid);
        if (!socket) return null;
        const mine = socket.dhRoom;
        if (leave && mine && mine.remote && mine.id === room) socket.dhRoom = null;
        socket.emit(event, ...args);
        return null;
      },
    });
    // Supporters and hosts that went with a whole process (killed, or cut
    // off) send no goodbye: look for the other side now and then.
    cluster.every(async () => {
      // Only the peers asked about are judged by the answer: one that came
      // while the question was out is not in it.
      const supporters = [];
      for (const room of rooms.values()) {
        if (room.supporter && room.supporter.proc) supporters.push([room, room.supporter]);
      }
      const joined = [];
      for (const s of io.sockets.sockets.values()) {
        if (s.dhRoom && s.dhRoom.remote && !s.dhRoom.pending) joined.push([s, s.dhRoom]);
      }
      const remote = [...supporters.map(([, sup]) => sup.sid), ...joined.map(([, r]) => r.hostSid)];
      if (!remote.length) return;
      const present = new Set((await io.in(remote).fetchSockets()).map((s) => s.id));
      for (const [room, sup] of supporters) {
        if (room.supporter === sup && rooms.get(room.id) === room && !present.has(sup.sid)) {
          log(`room ${room.id}: supporter ${sup.sid} on ${sup.proc} is gone`);
          detachSupporter(room, true);
        }
      }
      for (const [s, r] of joined) {
        if (s.dhRoom === r && !present.has(r.hostSid)) {
          s.dhRoom = null;
          log(`room ${r.id}: its host ${r.hostSid} on ${r.proc} is gone`);
          s.emit('roomClosed', r.id, 'host left');
        }
      }
    });
    // Keeps this process's rooms alive in Redis (and puts them back after
    // Redis lost them); a room another process took meanwhile is closed here.
    cluster.every(async () => {
      for (const room of [...rooms.values()]) {
        if (!await cluster.refresh(room.id, room.host.id) && rooms.get(room.id) === room) {
          log(`room ${room.id}: claimed elsewhere while Redis was away`);
          closeRoom(room, 'replaced');
        }
      }
    });
  }

  io.on('connection', (socket) => {
    socket.data.role = null; // 'host' or 'supporter' once chosen
    // The socket's room lives on the socket, not in socket.data, which the
    // Redis adapter serialises for other processes.
    socket.dhRoom = null;
    socket.dhCreating = Promise.resolve();
    log(`connected ${socket.id}`);
    socket.emit('servers', servers);
    if (options.trace) {
      socket.onAny((event, ...args) => log(`trace ${socket.id} ${describeEvent(event, args)}`));
    }

    const refuse = (ack, event, error) => {
      log(`refused ${event} from ${socket.id}: ${error}`);
      if (ack) ack({ ok: false, error });
    };

    socket.on('createRoom', (...args) => {
      const { data, ack } = splitAck(args);
      if (!ack) return refuse(null, 'createRoom', 'no acknowledgement asked for');
      if (socket.data.role === 'supporter') return refuse(null, 'createRoom', 'socket is a supporter');
      if (typeof data[0] !== 'string' || data[0].length > MAX_CREATE_ARG_CHARS) {
        return refuse(null, 'createRoom', 'argument must be a short string');
      }
      socket.data.role = 'host';
      // One at a time per host, so the last ask's room is the live one.
      socket.dhCreating = socket.dhCreating.then(async () => {
        if (!socket.connected) return;
        let id;
        try {
          id = await claimRoomId(socket);
        } catch (e) {
          return refuse(null, 'createRoom', `cannot claim a room: ${e.message}`);
        }
        if (!socket.connected) {
          if (cluster) cluster.release(id, socket.id);
          return;
        }
        if (socket.dhRoom) closeRoom(socket.dhRoom, 'replaced');
        const room = { id, host: socket, supporter: null, granted: false, timer: null };
        rooms.set(room.id, room);
        socket.dhRoom = room;
        log(`room ${room.id} created by ${socket.id}`);
        ack(room.id);
      });
      return undefined;
    });

    const decide = (grant) => (...args) => {
      const event = grant ? 'grantAccess' : 'denyAccess';
      const { data } = splitAck(args);
      if (socket.data.role !== 'host' || !socket.dhRoom) return refuse(null, event, 'not a room host');
      if (data.length > 0 && typeof data[0] !== 'string') return refuse(null, event, 'argument must be a string');
      const room = socket.dhRoom;
      const sup = room.supporter;
      if (!sup || room.granted) return refuse(null, event, `no request pending in room ${room.id}`);
      clearPending(room);
      if (grant) {
        room.granted = true;
        log(`room ${room.id}: access granted to ${sup.sid}`);
        toSupporter(room, sup, false, 'accessGranted', room.id);
      } else {
        detachSupporter(room, false);
        log(`room ${room.id}: access denied to ${sup.sid}`);
        toSupporter(room, sup, true, 'accessDenied', room.id, 'denied');
      }
      return undefined;
    };
    socket.on('grantAccess', decide(true));
    socket.on('denyAccess', decide(false));

    socket.on('joinRoom', async (...args) => {
      const { data, ack } = splitAck(args);
      const [roomId, name] = data;
      if (socket.data.role === 'host') return refuse(ack, 'joinRoom', 'socket is a host');
      if (socket.dhRoom) return refuse(ack, 'joinRoom', 'already in a room');
      if (typeof roomId !== 'string' || roomId.length > MAX_ROOM_ID_CHARS) {
        return refuse(ack, 'joinRoom', 'room id must be a string');
      }
      if (name !== undefined && (typeof name !== 'string' || name.length > MAX_NAME_CHARS)) {
        return refuse(ack, 'joinRoom', `name must be a string of at most ${MAX_NAME_CHARS} characters`);
      }
      const id = roomId.trim();
      if (rooms.has(id) || !cluster || !/^\d+$/.test(id)) {
        const error = admit(id, { sid: socket.id, socket }, name);
        if (error) return refuse(ack, 'joinRoom', error);
        socket.data.role = 'supporter';
        if (ack) ack({ ok: true, room: id });
        return undefined;
      }
      // Hosted elsewhere, perhaps: ask the owning process. The socket counts
      // as in the room while that runs, so it cannot ask twice.
      const pending = { remote: true, pending: true, id };
      socket.dhRoom = pending;
      let error = 'no such room';
      try {
        const owner = await cluster.owner(id);
        if (owner && owner.proc !== cluster.proc) {
          Object.assign(pending, owner);
          ({ error } = await cluster.call(owner.proc, 'join', { room: id, sid: socket.id, name }));
        }
      } catch (e) {
        log(`joinRoom ${id} from ${socket.id}: ${e.message}`);
      }
      if (socket.dhRoom !== pending) return undefined;
      if (error) {
        socket.dhRoom = null;
        return refuse(ack, 'joinRoom', error);
      }
      pending.pending = false;
      socket.data.role = 'supporter';
      if (!socket.connected) {
        cluster.send(pending.proc, { t: 'leave', room: id, sid: socket.id, reason: 'disconnected' });
        return undefined;
      }
      if (ack) ack({ ok: true, room: id });
      return undefined;
    });

    socket.on('leaveRoom', async (...args) => {
      const { ack } = splitAck(args);
      const room = socket.dhRoom;
      if (socket.data.role !== 'supporter' || !room || room.pending) return refuse(ack, 'leaveRoom', 'not in a room');
      if (room.remote) {
        socket.dhRoom = null;
        cluster.send(room.proc, { t: 'leave', room: room.id, sid: socket.id, reason: 'left' });
      } else {
        detachSupporter(room, true);
      }
      log(`room ${room.id}: supporter ${socket.id} left`);
      if (ack) ack({ ok: true });
      return undefined;
    });

    socket.on('message', async (...args) => {
      const { data, ack } = splitAck(args);
      const text = data[0];
      if (typeof text !== 'string' || text.length > MAX_MESSAGE_CHARS) {
        return refuse(ack, 'message', 'message must be one string');
      }
      const room = socket.dhRoom;
      if (room && room.remote && !room.pending && socket.data.role === 'supporter') {
        // With no acknowledgement to give, the text goes on its way without
        // waiting for the owner's answer; the owner checks it all the same.
        // A goodbye waits, since it ends the membership here.
        if (!ack && text !== 'BYE') {
          cluster.send(room.proc, { t: 'message', room: room.id, sid: socket.id, text });
          return undefined;
        }
        let error;
        try {
          ({ error } = await cluster.call(room.proc, 'message', { room: room.id, sid: socket.id, text }));
        } catch (e) {
          error = 'no granted session';
          log(`message from ${socket.id} to room ${room.id}: ${e.message}`);
        }
        if (error) return refuse(ack, 'message', error);
        if (text === 'BYE' && socket.dhRoom === room) socket.dhRoom = null;
        if (ack) ack({ ok: true });
        return undefined;
      }
      if (!room || room.remote || !room.granted) return refuse(ack, 'message', 'no granted session');
      if (socket.data.role === 'host' && room.host === socket) {
        const sup = room.supporter;
        toSupporter(room, sup, text === 'BYE', 'message', text);
        if (ack) ack({ ok: true });
        if (text === 'BYE') {
          log(`room ${room.id}: session ended by host`);
          detachSupporter(room, false);
        }
        return undefined;
      }
      if (socket.data.role === 'supporter' && room.supporter && room.supporter.socket === socket) {
        relayFromSupporter(room, text);
        if (ack) ack({ ok: true });
        return undefined;
      }
      return refuse(ack, 'message', 'not part of this room');
    });

    socket.on('disconnect', (reason) => {
      log(`disconnected ${socket.id} (${reason})`);
      const room = socket.dhRoom;
      if (!room) return;
      if (socket.data.role === 'host') {
        closeRoom(room, 'host left');
      } else if (room.remote) {
        if (!room.pending) cluster.send(room.proc, { t: 'leave', room: room.id, sid: socket.id, reason: 'disconnected' });
      } else if (room.supporter && room.supporter.socket === socket) {
        detachSupporter(room, true);
      }
    });
  });

  return new Promise((resolve, reject) => {
    httpsServer.once('error', reject);
    httpsServer.listen(options.port || 0, options.host || '127.0.0.1', () => {
      httpsServer.off('error', reject);
      resolve({
        port: httpsServer.address().port,
        servers,
        close: async () => {
          // This process's rooms go from Redis first, so that nobody is
          // sent to them while the sockets close.
          if (cluster) {
            await Promise.race([
              Promise.all([...rooms.values()].map((r) => cluster.release(r.id, r.host.id))),
              sleep(1000),
            ]);
          }
          await new Promise((done) => {
            io.close(() => done());
            httpsServer.closeAllConnections?.();
          });
          if (cluster) await cluster.close();
        },
      });
    });
  });
}

function usage() {
  return `usage: server.js --cert FILE --key FILE [--port N] [--host ADDR]
                 [--servers JSON | --servers-file FILE]
                 [--tls-min TLSv1.2|TLSv1.3] [--tls-max TLSv1.2|TLSv1.3]
                 [--request-timeout MS] [--ping-interval MS] [--ping-timeout MS]
                 [--supporter-dir DIR] [--console-dir DIR]
                 [--allowed-origins ORIGIN,...] [--trace]
                 [--redis URL [--redis-ttl MS]]

  --port 0 picks a free port. Prints "listening <port>" on stdout when ready;
  logs go to stderr. --servers is the STUN/TURN entry sent to every client,
  e.g. '{"urls":["turn:127.0.0.1:3478"],"username":"u","password":"p"}';
  --servers-file keeps a TURN password off the command line. --request-timeout
  denies an access request the host has not answered (default 120000 ms).
  --ping-interval and --ping-timeout set the Engine.IO heartbeat (defaults
  25000 and 20000 ms).
  --supporter-dir is the folder served under /supporter/ (default
  tools/supporter); --console-dir the supporter console served at / (default
  console/ beside this file). --allowed-origins lists the browser origins
  (e.g. https://help.example.com) whose pages may connect besides this
  server's own; clients that send no Origin header always may. --trace logs every received event on stderr (relayed
  texts only by length).
  --redis (e.g. redis://127.0.0.1:6379) shares rooms with every other
  server.js using the same Redis; without it rooms live in this process
  only. --redis-ttl is how long a room outlives a process that died without
  stopping (default 30000 ms).
`;
}

function parseArgs(argv) {
  const opts = { port: 443, host: '127.0.0.1' };
  const tls = new Set(['TLSv1.2', 'TLSv1.3']);
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') {
      process.stdout.write(usage());
      process.exit(0);
    }
    if (arg === '--trace') {
      opts.trace = true;
      continue;
    }
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${arg} needs a value`);
    i++;
    switch (arg) {
      case '--port':
        if (!/^\d+$/.test(value) || Number(value) > 65535) throw new Error(`bad port: ${value}`);
        opts.port = Number(value);
        break;
      case '--host': opts.host = value; break;
      case '--cert': opts.certFile = value; break;
      case '--key': opts.keyFile = value; break;
      case '--servers': opts.serversText = value; break;
      case '--servers-file': opts.serversText = fs.readFileSync(value, 'utf8'); break;
      case '--tls-min':
      case '--tls-max':
        if (!tls.has(value)) throw new Error(`${arg} must be TLSv1.2 or TLSv1.3`);
        opts[arg === '--tls-min' ? 'tlsMin' : 'tlsMax'] = value;
        break;
      case '--supporter-dir': opts.supporterDir = path.resolve(value); break;
      case '--console-dir': opts.consoleDir = path.resolve(value); break;
      case '--allowed-origins': opts.allowedOrigins = parseOrigins(value); break;
      case '--redis':
        if (!/^rediss?:\/\//.test(value)) throw new Error(`--redis needs a redis:// or rediss:// URL: ${value}`);
        opts.redisUrl = value;
        break;
      case '--request-timeout':
      case '--ping-interval':
      case '--ping-timeout':
      case '--redis-ttl': {
        const ms = Number(value);
        if (!/^\d+$/.test(value) || ms < 1 || ms > 2 ** 31 - 1) throw new Error(`bad ${arg}: ${value}`);
        opts[{ '--request-timeout': 'requestTimeoutMs', '--ping-interval': 'pingInterval',
          '--ping-timeout': 'pingTimeout', '--redis-ttl': 'redisTtlMs' }[arg]] = ms;
        break;
      }
      default:
        throw new Error(`unknown option ${arg}`);
    }
  }
  if (!opts.certFile || !opts.keyFile) throw new Error('--cert and --key are required');
  if (opts.serversText !== undefined) {
    let parsed;
    try {
      parsed = JSON.parse(opts.serversText);
    } catch (e) {
      throw new Error(`--servers is not valid JSON: ${e.message}`);
    }
    opts.servers = validateServers(parsed);
  }
  if (opts.tlsMin === 'TLSv1.3' && opts.tlsMax === 'TLSv1.2') {
    throw new Error('--tls-min is above --tls-max');
  }
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
    opts.cert = fs.readFileSync(opts.certFile);
    opts.key = fs.readFileSync(opts.keyFile);
  } catch (e) {
    process.stderr.write(`server.js: ${e.message}\n\n${usage()}`);
    process.exit(2);
  }
  if (opts.redisUrl) {
    try {
      opts.cluster = await connectCluster(opts.redisUrl, { ttlMs: opts.redisTtlMs });
    } catch (e) {
      process.stderr.write(`server.js: ${e.message}\n`);
      process.exit(1);
    }
    log(`sharing rooms through Redis as process ${opts.cluster.proc}`);
  }
  let server;
  try {
    server = await startSignalingServer(opts);
  } catch (e) {
    process.stderr.write(`server.js: cannot listen on ${opts.host}:${opts.port}: ${e.message}\n`);
    process.exit(1);
  }
  log(`serving https://${opts.host.includes(':') ? `[${opts.host}]` : opts.host}:${server.port}` +
      ` path /signaling/, servers ${describeServers(server.servers)}`);
  process.stdout.write(`listening ${server.port}\n`);

  let stopping = false;
  const stop = (sig) => {
    if (stopping) return;
    stopping = true;
    log(`${sig}: stopping`);
    // Do not wait long for clients that ignore the close.
    setTimeout(() => process.exit(0), 2000).unref();
    server.close().then(() => process.exit(0));
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
}

module.exports = { startSignalingServer, validateServers, parseOrigins };

if (require.main === module) main();
