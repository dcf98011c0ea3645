'use strict';
// The rooms of this process: each has its host here and at most one
// supporter (here or, with a cluster, on another process), pending or
// granted. The socket events (socket-events.js) act on them through the
// functions returned here; requests from other processes come in through
// the cluster's handlers registered here.

const crypto = require('node:crypto');
const { log } = require('./log');
const { cleanName } = require('./names');

const ROOM_DIGITS = 9;

// `io` is the Socket.IO server, `cluster` the Redis cluster or null, and a
// pending request is denied after `requestTimeoutMs`.
function createRooms({ io, cluster, requestTimeoutMs }) {
  // room id -> { id, host, supporter, granted, timer }. Every room here has
  // its host on this process; `supporter` is { sid, socket } for a supporter
  // connected here or { sid, proc } for one on another process.
  const rooms = new Map();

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

  // Ends the supporter's part in its room. `notifyHost` (the supporter went
  // of itself: left, disconnected, gone with its process) sends the host
  // "BYE" when the supporter had been granted, and `requestWithdrawn`
  // "left" when the host was shown its request. A supporter on another
  // process learns of it from whatever the caller delivers with `leave`.
  const detachSupporter = (room, notifyHost) => {
    const sup = room.supporter;
    if (!sup) return;
    clearPending(room);
    if (notifyHost && room.granted) room.host.emit('message', 'BYE');
    else if (notifyHost && sup.shown) room.host.emit('requestWithdrawn', 'left');
    room.supporter = null;
    room.granted = false;
    if (sup.socket && sup.socket.dhRoom === room) sup.socket.dhRoom = null;
  };

  const closeRoom = (room, reason) => {
    rooms.delete(room.id);
    if (room.host.dhRoom === room) room.host.dhRoom = null;
    const sup = room.supporter;
    if (sup) {
      // A granted supporter's session cannot go on without its relay. A
      // host that took a new room knows its old request is gone.
      detachSupporter(room, room.host.connected && room.granted);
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
      if (sup.shown) room.host.emit('requestWithdrawn', 'timeout');
      log(`room ${room.id}: request from ${sup.sid} timed out`);
      toSupporter(room, sup, true, 'accessDenied', room.id, 'timeout');
    }, requestTimeoutMs);
    room.timer.unref();
    log(`room ${room.id}: access requested by ${sup.sid}${sup.proc ? ` on ${sup.proc}` : ''}`);
    // The host hears of it after the supporter's answer is on its way.
    setImmediate(() => {
      if (room.supporter !== sup) return;
      sup.shown = true;
      room.host.emit('requestAccess', cleanName(name || ''));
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

  return {
    rooms, claimRoomId, clearPending, toSupporter, detachSupporter, closeRoom, admit,
    relayFromSupporter,
  };
}

module.exports = { createRooms };
