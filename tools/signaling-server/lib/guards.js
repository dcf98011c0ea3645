'use strict';
// Where the limits (limits.js) are applied: on TCP connections and HTTP
// requests (guardServer), and on the Socket.IO events of every socket before
// socket-events.js sees them (guardSockets). A refused event is answered
// `rateLimited` {event, retryAfter} and, where it asked for an ack,
// {ok: false, error: "too many requests", retryAfter}.

const http = require('node:http');
const { log } = require('./log');

const MAX_ROOM_ID_CHARS = 32;

// The options https.createServer needs for the timeouts: a client has
// `request-time` seconds for its TLS handshake and for its HTTP headers.
function serverTimeouts(limits) {
  const s = limits.value('request-time');
  return { handshakeTimeout: s * 1000, connectionsCheckingInterval: Math.min(1000, s * 500) };
}

function refuseHttp(req, res, retryAfter) {
  if (res instanceof http.ServerResponse) {
    res.writeHead(429, { 'Retry-After': String(retryAfter), 'Content-Type': 'text/plain', Connection: 'close' });
    res.end('too many requests\n');
    return;
  }
  // A WebSocket upgrade: nothing answered it yet.
  const { socket } = req;
  if (socket.writable) {
    socket.end(`HTTP/1.1 429 Too Many Requests\r\nRetry-After: ${retryAfter}\r\n` +
      'Content-Type: text/plain\r\nContent-Length: 18\r\nConnection: close\r\n\r\ntoo many requests\n');
  }
  socket.destroySoon?.();
}

// TCP connections, new and open Engine.IO sessions per address, the HTTP
// timeouts, and what the server queues for one client.
function guardServer(httpsServer, io, limits) {
  const s = limits.value('request-time');
  httpsServer.headersTimeout = s * 1000;
  httpsServer.requestTimeout = 3 * s * 1000;

  // Open TCP connections per peer (not behind a trusted proxy, whose own
  // address every connection has): twice the sessions, since a browser on
  // long-polling holds two and an upgrade a third for a moment. Cut at
  // once, before any TLS work.
  const tcpOpen = new Map();
  const tcpCap = 2 * limits.value('open-connections');
  const tcpLogged = new Set();
  if (!limits.trustProxy) {
    httpsServer.on('connection', (sock) => {
      const addr = limits.address({ socket: sock, headers: {} });
      const n = (tcpOpen.get(addr) || 0) + 1;
      if (n > tcpCap) {
        if (!tcpLogged.has(addr)) {
          tcpLogged.add(addr);
          log(`limit open-connections: ${addr} has ${tcpCap} TCP connections open; closing new ones`);
        }
        sock.destroy();
        return;
      }
      tcpOpen.set(addr, n);
      sock.once('close', () => {
        const left = tcpOpen.get(addr) - 1;
        if (left > 0) {
          tcpOpen.set(addr, left);
        } else {
          tcpOpen.delete(addr);
          tcpLogged.delete(addr);
        }
      });
    });
  }

  // Engine.IO sessions open per client address.
  const sessions = new Map();
  const sessionLogged = new Set();
  io.engine.on('connection', (conn) => {
    const addr = limits.address(conn.request);
    sessions.set(addr, (sessions.get(addr) || 0) + 1);
    conn.once('close', () => {
      const left = sessions.get(addr) - 1;
      if (left > 0) {
        sessions.set(addr, left);
      } else {
        sessions.delete(addr);
        sessionLogged.delete(addr);
      }
    });
    guardQueue(conn, limits.value('queued-bytes'));
  });

  // A request that opens a new session (no sid): refused with 429 over
  // either limit. Requests of open sessions pass.
  io.engine.use((req, res, next) => {
    if (req._query && req._query.sid) return next();
    const addr = limits.address(req);
    if ((sessions.get(addr) || 0) >= limits.value('open-connections')) {
      if (!sessionLogged.has(addr)) {
        sessionLogged.add(addr);
        log(`limit open-connections: ${addr} has ${limits.value('open-connections')} sessions open; refusing new ones`);
      }
      return refuseHttp(req, res, 1);
    }
    limits.hit('new-connections', addr).then((wait) => {
      if (wait) refuseHttp(req, res, wait);
      else next();
    }, next);
    return undefined;
  });
}

const packetBytes = (p) => {
  const d = p && p.data;
  if (typeof d === 'string') return d.length;
  return d && typeof d.length === 'number' ? d.length : 16;
};

// A client that does not read (or does not poll) makes the server queue
// what is sent to it: past `cap` bytes its connection is cut, and with it
// the queue.
function guardQueue(conn, cap) {
  let queued = 0;
  conn.on('flush', () => { queued = 0; });
  conn.on('packetCreate', (packet) => {
    queued += packetBytes(packet);
    const ws = conn.transport && conn.transport.name === 'websocket' ? conn.transport.socket : null;
    const total = queued + (ws ? ws.bufferedAmount : 0);
    if (total <= cap || conn.readyState === 'closed') return;
    log(`limit queued-bytes: ${total} bytes queued for a client that does not read; closing its connection`);
    queued = 0;
    if (ws) ws.terminate();
    else conn.close(true);
  });
}

// The limits on hosts' and supporters' events. `rooms` is this process's
// room map, `cluster` the Redis cluster or null (to tell a wrong room id
// from a room hosted elsewhere).
function guardSockets(io, limits, { rooms, cluster }) {
  io.on('connection', (socket) => {
    const addr = limits.address(socket.request);

    const refuse = (packet, event, retryAfter) => {
      const ack = typeof packet[packet.length - 1] === 'function' ? packet[packet.length - 1] : null;
      if (socket.connected) socket.emit('rateLimited', { event, retryAfter });
      // A refused createRoom gets no room id.
      if (ack && event !== 'createRoom') ack({ ok: false, error: 'too many requests', retryAfter });
    };
    // Each event's decision is carried out in the order the events came,
    // also while an earlier one waits for Redis: a leaveRoom must not
    // overtake its joinRoom, nor a createRoom a join still being checked.
    const steps = [];
    let draining = false;
    const inOrder = async (step) => {
      steps.push(step);
      if (draining) return;
      draining = true;
      while (steps.length) {
        try {
          await steps.shift()();
        } catch (e) {
          log(`limits: ${socket.id}: ${e.message}`);
        }
      }
      draining = false;
    };
    // The event goes on unless `wait` (seconds) says it was refused.
    const decide = (packet, event, next, wait) => {
      if (wait) refuse(packet, event, wait);
      else next();
    };
    // Runs the async check `fn`, then decides. A socket gone meanwhile
    // drops the event, as its disconnect was handled.
    const after = (packet, event, next, fn) => inOrder(() => fn().then((wait) => {
      if (socket.connected) decide(packet, event, next, wait);
    }, (e) => {
      log(`limits: ${event} from ${socket.id}: ${e.message}`);
      if (socket.connected) next();
    }));
    const now = (packet, event, next, wait) => {
      // Nothing waits: at once, as without limits.
      if (!draining) return decide(packet, event, next, wait);
      return inOrder(() => decide(packet, event, next, wait));
    };

    socket.use((packet, next) => {
      const event = packet[0];
      // Every event, whatever it is: refusals and unknown events cost a
      // little too (and may be logged).
      const flood = limits.hitNow('events', socket.id);
      if (flood) return now(packet, typeof event === 'string' ? event.slice(0, 32) : '', next, flood);
      switch (event) {
        case 'message': {
          // Counted here at once: the order of messages must not change.
          const room = socket.dhRoom;
          const wait = limits.hitNow('messages', socket.id) ||
            (room && room.id ? limits.hitNow('room-messages', room.id) : null);
          return now(packet, event, next, wait);
        }
        case 'createRoom':
        case 'resumeRoom':
          return after(packet, event, next, () => limits.hit('rooms', addr));
        case 'joinRoom':
          return after(packet, event, next, () => checkJoin(packet));
        default:
          return now(packet, event, next, null);
      }
    });

    // A join to no such room counts as a wrong id; one to a room counts
    // (per address, per room, and per room and address) once the host was
    // asked, so that "room busy" and refusals do not use up the room's
    // requests. While its wrong ids are locked out, every join from the
    // address is refused, before the room is looked up.
    async function checkJoin(packet) {
      const roomId = packet[1];
      if (typeof roomId !== 'string' || roomId.length > MAX_ROOM_ID_CHARS) return null;
      const id = roomId.trim();
      const locked = await limits.hit('wrong-ids', addr, { add: false });
      if (locked) return locked;
      let exists = rooms.has(id);
      if (!exists && cluster && /^\d+$/.test(id)) exists = Boolean(await cluster.owner(id).catch(() => null));
      if (!exists) return limits.hit('wrong-ids', addr);
      // The narrowest first: one address that runs over in one room does not
      // lock the room out for everybody.
      const keys = [['room-access-requests-per-address', `${id} ${addr}`], ['access-requests', addr],
        ['room-access-requests', id]];
      for (const [name, key] of keys) {
        const wait = await limits.hit(name, key, { add: false });
        if (wait) return wait;
      }
      // Counts the request when the handler's answer says the host was asked.
      const last = packet.length - 1;
      const ack = typeof packet[last] === 'function' ? packet[last] : null;
      const counted = (reply) => {
        if (reply && reply.ok) {
          for (const [name, key] of keys) limits.hit(name, key, { check: false }).catch(() => {});
        }
        if (ack) ack(reply);
      };
      if (ack) packet[last] = counted;
      else packet.push(counted);
      return null;
    }
  });
}

module.exports = { serverTimeouts, guardServer, guardSockets };
