'use strict';
// The rooms of this process: each has its host here and at most one
// supporter (here or, with a cluster, on another process), pending or
// granted. The socket events (socket-events.js) act on them through the
// functions returned here; requests from other processes come in through
// the cluster's handlers registered here.

const crypto = require('node:crypto');
const { log } = require('./log');
const { cleanName } = require('./names');

// Ten digits: 33 bits, so that guessing (limited, lib/limits.js) stays hopeless.
const ROOM_DIGITS = 10;
// The key that lets a host whose connection dropped take its room back:
// 192 random bits, base64url.
const ROOM_KEY_BYTES = 24;

const newKey = () => crypto.randomBytes(ROOM_KEY_BYTES).toString('base64url');
// What Redis keeps of a key: its SHA-256, hex.
const hashKey = (key) => crypto.createHash('sha256').update(String(key)).digest('hex');

// Compares two keys in time that does not depend on where they differ.
function sameKey(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// `io` is the Socket.IO server, `cluster` the Redis cluster or null, a
// pending request is denied after `requestTimeoutMs`, and the room of a
// host whose connection dropped waits `resumeGraceMs` for it (0: closes at
// once). With a cluster the host may come back on any process. `record`
// is the session record (session-record.js).
function createRooms({ io, cluster, requestTimeoutMs, resumeGraceMs = 0, record }) {
  // room id -> { id, key, keyHash, host, supporter, granted, timer, away,
  // moving }, `moving` while its lease in Redis changes holder. Every
  // room here has its host on this process; `supporter` is { sid, socket }
  // for a supporter connected here or { sid, proc } for one on another
  // process. `away` is set while the host's connection is gone:
  // { timer, bye, withdrawn }, what it must hear when it comes back.
  const rooms = new Map();
  const graceMs = resumeGraceMs;

  const openRoom = (id, socket, key) => {
    const room = { id, key, keyHash: hashKey(key), host: socket,
      supporter: null, granted: false, timer: null, away: null, moving: false };
    rooms.set(id, room);
    socket.dhRoom = room;
    return room;
  };

  // Sends the room's host an event. While the host is away only what it
  // must hear on its return is kept (its session ended, its request was
  // withdrawn); relayed texts are dropped, logged by length only.
  const toHost = (room, event, ...args) => {
    if (!room.away) {
      room.host.emit(event, ...args);
    } else if (event === 'message' && args[0] === 'BYE') {
      room.away.bye = true;
    } else if (event === 'requestWithdrawn') {
      room.away.withdrawn = true;
    } else {
      log(`room ${room.id}: host away, dropped ${event} of ${String(args[0]).length} chars`);
    }
  };

  const randomRoomId = () => String(crypto.randomInt(0, 10 ** ROOM_DIGITS)).padStart(ROOM_DIGITS, '0');

  // A free room id: unique in this process, and with Redis claimed there
  // atomically so that no other process hands it out while it is live or
  // resting. Rejects when Redis cannot be reached.
  const claimRoomId = async (socket, key) => {
    for (let attempt = 0; attempt < 100; attempt++) {
      const id = randomRoomId();
      if (rooms.has(id)) continue;
      if (!cluster || await cluster.claim(id, socket.id, hashKey(key))) return id;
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

  // Ends the supporter's part in its room. `notifyHost` (the supporter went
  // of itself: left, disconnected, gone with its process) sends the host
  // "BYE" when the supporter had been granted, and `requestWithdrawn`
  // "left" when the host was shown its request. A supporter on another
  // process learns of it from whatever the caller delivers with `leave`.
  // `why` is what the session record says of it.
  const detachSupporter = (room, notifyHost, why) => {
    const sup = room.supporter;
    if (!sup) return;
    clearPending(room);
    record.detached(room, sup, why);
    if (notifyHost && room.granted) toHost(room, 'message', 'BYE');
    else if (notifyHost && sup.shown) toHost(room, 'requestWithdrawn', 'left');
    room.supporter = null;
    room.granted = false;
    if (sup.socket && sup.socket.dhRoom === room) sup.socket.dhRoom = null;
  };

  const closeRoom = (room, reason) => {
    if (room.away) clearTimeout(room.away.timer);
    room.away = null;
    rooms.delete(room.id);
    if (room.host.dhRoom === room) room.host.dhRoom = null;
    const sup = room.supporter;
    if (sup) {
      // A granted supporter's session cannot go on without its relay. A
      // host that took a new room knows its old request is gone.
      detachSupporter(room, room.host.connected && room.granted, reason);
      toSupporter(room, sup, true, 'roomClosed', room.id, reason);
    }
    record.roomClosed(room, reason);
    if (cluster) cluster.release(room.id, room.host.id, room.keyHash);
    log(`room ${room.id} closed (${reason})`);
  };

  const sameSupporter = (room, sid, proc) =>
    room && room.supporter && room.supporter.sid === sid && (room.supporter.proc || null) === proc;

  // The room side of a join, for a supporter here (socket) or elsewhere
  // (sid, proc). Returns null on success or the refusal's error.
  const admit = (roomId, sup, name) => {
    const room = rooms.get(roomId);
    if (!room) return 'no such room';
    // A room whose host is away takes no request: the person is not there
    // to answer it.
    if (room.supporter || room.away) return 'room busy';
    room.supporter = sup;
    room.granted = false;
    record.admitted(sup, name);
    if (sup.socket) sup.socket.dhRoom = room;
    room.timer = setTimeout(() => {
      if (room.supporter !== sup || room.granted) return;
      detachSupporter(room, false, 'timeout');
      if (sup.shown) toHost(room, 'requestWithdrawn', 'timeout');
      log(`room ${room.id}: request from ${sup.sid} timed out`);
      toSupporter(room, sup, true, 'accessDenied', room.id, 'timeout');
    }, requestTimeoutMs);
    room.timer.unref();
    log(`room ${room.id}: access requested by ${sup.sid}${sup.proc ? ` on ${sup.proc}` : ''}`);
    // The host hears of it after the supporter's answer is on its way.
    setImmediate(() => {
      if (room.supporter !== sup) return;
      sup.shown = true;
      record.requested(room, sup);
      toHost(room, 'requestAccess', cleanName(name || ''));
    });
    return null;
  };

  // Relays a supporter's text to the host. Returns null or the refusal.
  const relayFromSupporter = (room, text) => {
    if (!room.granted) return 'no granted session';
    toHost(room, 'message', text);
    if (text === 'BYE') {
      // Either side's goodbye ends the grant; the other side has been told.
      log(`room ${room.id}: session ended by supporter`);
      detachSupporter(room, false, 'supporter bye');
    }
    return null;
  };

  // The host's connection dropped (it did not leave of itself): the room
  // waits for it to resume. Its granted supporter stays; a pending request
  // is withdrawn, since nobody is there to answer it.
  const suspendRoom = (room) => {
    const timer = setTimeout(() => {
      if (rooms.get(room.id) !== room || !room.away || room.away.timer !== timer) return;
      log(`room ${room.id}: its host did not come back`);
      closeRoom(room, 'host left');
    }, graceMs);
    timer.unref();
    room.away = { timer, bye: false, withdrawn: false };
    const sup = room.supporter;
    if (sup && !room.granted) {
      room.away.withdrawn = Boolean(sup.shown);
      detachSupporter(room, false, 'host away');
      toSupporter(room, sup, true, 'roomClosed', room.id, 'host left');
    }
    log(`room ${room.id}: host ${room.host.id} gone; kept ${graceMs} ms for it to resume`);
  };

  // A host's socket is gone: `reason` is Socket.IO's. One that asked to go
  // closes its room; one whose connection dropped may come back for it.
  const hostLeft = (room, reason) => {
    if (graceMs > 0 && reason !== 'client namespace disconnect' && reason !== 'server shutting down') {
      suspendRoom(room);
    } else {
      closeRoom(room, 'host left');
    }
  };

  // Takes the room from its host's connection: one still thought live is
  // ended. Returns what the host missed meanwhile ({ bye, withdrawn }).
  const takeFromHost = (room) => {
    if (!room.away) {
      const old = room.host;
      suspendRoom(room);
      old.dhRoom = null;
      old.disconnect(true);
    }
    clearTimeout(room.away.timer);
    const missed = room.away;
    room.away = null;
    return { bye: missed.bye, withdrawn: missed.withdrawn };
  };

  // Where a supporter on another process is told its room's host is now.
  const rehost = (room) => {
    const sup = room.supporter;
    if (cluster && sup && sup.proc) {
      cluster.send(sup.proc, { t: 'rehost', room: room.id, sid: sup.sid, hostSid: room.host.id });
    }
  };

  const refused = 'no room to resume';

  // The room is on another process (or was, on one that is gone): Redis
  // holds its key's hash beside its holder. Its process hands over the
  // room's state; a gone one's room comes back without its supporter.
  const resumeElsewhere = async (socket, id, key) => {
    let entry;
    try {
      entry = await cluster.owner(id);
    } catch (e) {
      log(`resumeRoom ${id}: ${e.message}`);
      return refused;
    }
    if (!entry || entry.proc === cluster.proc || !sameKey(entry.hash, hashKey(key))) return refused;
    let state = null;
    try {
      state = await cluster.call(entry.proc, 'handover', { room: id, hostSid: socket.id });
    } catch (e) {
      log(`room ${id}: ${e.message}; it comes back without its supporter`);
    }
    if (state && state.error) return refused;
    if (rooms.has(id)) return refused;
    const room = openRoom(id, socket, key);
    // What went with a gone process is not known: a session it relayed
    // ends at the supporter (roomClosed), and the host learns that from its
    // own peer connection, not from a BYE that might be for no session.
    let missed = { bye: false, withdrawn: false };
    if (state) {
      missed = { bye: state.bye, withdrawn: state.withdrawn };
      const { sup } = state;
      const here = sup && sup.proc === cluster.proc ? io.sockets.sockets.get(sup.sid) : null;
      // What the session record knows of the supporter comes along.
      const kept = sup ? { name: sup.name, address: sup.address, since: sup.since, control: sup.control } : {};
      if (here) {
        room.supporter = { sid: sup.sid, socket: here, shown: true, ...kept };
        here.dhRoom = room;
      } else if (sup && sup.proc !== cluster.proc) {
        room.supporter = { sid: sup.sid, proc: sup.proc, shown: true, ...kept };
      }
      room.granted = Boolean(room.supporter) && state.granted;
      if (sup && !room.supporter) {
        missed.bye = true;
        record.detached({ id, granted: state.granted }, { ...sup, shown: true }, 'supporter gone');
      }
    }
    // Gone while this ran: the room waits for the host as after any drop.
    if (!socket.connected) hostLeft(room, 'transport close');
    room.moving = true;
    const taken = await cluster.take(id, entry.value, socket.id, room.keyHash);
    room.moving = false;
    if (!taken) {
      if (rooms.get(id) === room) closeRoom(room, 'replaced');
      return refused;
    }
    rehost(room);
    record.roomResumed(room);
    log(`room ${id} taken over from process ${entry.proc}`);
    return missed;
  };

  // `socket` asks to be the host of room `id` again with the room's key.
  // Resolves with the refusal's error, or what the host missed meanwhile
  // ({ bye, withdrawn }). A wrong key changes nothing. The right one from a
  // new connection while the old is not known to be gone yet ends the old.
  const resumeRoom = async (socket, id, key) => {
    if (graceMs === 0) return refused;
    const room = rooms.get(id);
    if (!room) return cluster ? resumeElsewhere(socket, id, key) : refused;
    if (!sameKey(room.key, key)) return refused;
    const oldSid = room.host.id;
    const missed = takeFromHost(room);
    room.host = socket;
    socket.dhRoom = room;
    if (cluster) {
      // Its lease names the old connection until this is done.
      room.moving = true;
      const from = await cluster.owner(id).catch(() => null);
      const mine = from && from.proc === cluster.proc && from.hostSid === oldSid;
      const taken = mine && await cluster.take(id, from.value, socket.id, room.keyHash);
      room.moving = false;
      if (!taken) {
        if (rooms.get(id) === room) closeRoom(room, 'replaced');
        return refused;
      }
      rehost(room);
    }
    record.roomResumed(room);
    log(`room ${room.id} resumed by ${socket.id}`);
    return missed;
  };

  // Requests from other processes about rooms hosted here, and deliveries
  // to supporters connected here.
  if (cluster) {
    cluster.handle({
      join: ({ room, sid, name, address }, from) => ({ error: admit(room, { sid, proc: from, address }, name) }),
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
          detachSupporter(r, true, reason);
          log(`room ${room}: supporter ${sid} on ${from} ${reason}`);
        }
        return { error: null };
      },
      // A host that came back on another process takes its room from here.
      handover: ({ room: id, hostSid }, from) => {
        const room = rooms.get(id);
        if (!room) return { error: 'no such room' };
        const missed = takeFromHost(room);
        const sup = room.supporter;
        rooms.delete(id);
        clearPending(room);
        if (sup && sup.socket) {
          sup.socket.dhRoom = { remote: true, pending: false, id, proc: from, hostSid };
        }
        log(`room ${id} handed over to process ${from}`);
        return { ...missed, granted: room.granted,
          sup: sup ? { sid: sup.sid, proc: sup.proc || cluster.proc, name: sup.name, address: sup.address,
            since: sup.since, control: sup.control } : null };
      },
      // Whether `sid` is still the supporter of a room hosted here.
      holds: ({ room, sid }, from) => ({ yes: sameSupporter(rooms.get(room), sid, from) }),
      rehost: ({ room, sid, hostSid }, from) => {
        const socket = io.sockets.sockets.get(sid);
        const mine = socket && socket.dhRoom;
        if (mine && mine.remote && !mine.pending && mine.id === room) Object.assign(mine, { proc: from, hostSid });
        return null;
      },
      deliver: ({ sid, room, leave, event, args }) => {
        const socket = io.sockets.sockets.get(sid);
        if (!socket) return null;
        const mine = socket.dhRoom;
        if (leave && mine && mine.remote && mine.id === room) socket.dhRoom = null;
        if (event === 'accessGranted' && mine && mine.remote && mine.id === room) record.remoteGranted(mine);
        socket.emit(event, ...args);
        return null;
      },
    });
    // Whether the room of supporter `s` (entry `r`) is still live with `s`
    // in it: its lease is still held by the host last known, or its new
    // holder says so.
    const stillHosted = async (s, r) => {
      const o = await cluster.owner(r.id);
      if (!o) return false;
      if (o.proc === r.proc && o.hostSid === r.hostSid) return true;
      if (o.proc === cluster.proc) return false;
      const answer = await cluster.call(o.proc, 'holds', { room: r.id, sid: s.id }).catch(() => null);
      if (!answer || !answer.yes || s.dhRoom !== r) return false;
      Object.assign(r, { proc: o.proc, hostSid: o.hostSid });
      return true;
    };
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
          detachSupporter(room, true, 'process gone');
        }
      }
      for (const [s, r] of joined) {
        // A host away from its room, or back on a new connection or process,
        // leaves its supporter in it while the room's process keeps it.
        if (s.dhRoom === r && !present.has(r.hostSid) && !await stillHosted(s, r)) {
          s.dhRoom = null;
          record.remoteHostGone(s, r);
          log(`room ${r.id}: its host ${r.hostSid} on ${r.proc} is gone`);
          s.emit('roomClosed', r.id, 'host left');
        }
      }
    });
    // Keeps this process's rooms alive in Redis (and puts them back after
    // Redis lost them); a room another process took meanwhile is closed here.
    cluster.every(async () => {
      for (const room of [...rooms.values()]) {
        if (room.moving) continue;
        if (!await cluster.refresh(room.id, room.host.id, room.keyHash) && rooms.get(room.id) === room &&
            !room.moving) {
          log(`room ${room.id}: claimed elsewhere while Redis was away`);
          closeRoom(room, 'replaced');
        }
      }
    });
  }

  return {
    rooms, newKey, hashKey, claimRoomId, openRoom, clearPending, toSupporter, toHost, detachSupporter, closeRoom,
    hostLeft, resumeRoom, admit, relayFromSupporter,
  };
}

module.exports = { createRooms };
