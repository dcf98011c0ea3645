'use strict';
// The Socket.IO events of hosts and supporters: createRoom, resumeRoom,
// grantAccess, denyAccess, joinRoom, leaveRoom, message, controlState and disconnect, checked here and
// carried out on the rooms (rooms.js) or, for a room on another process,
// through the cluster.

const { log } = require('./log');

const MAX_NAME_CHARS = 64;
const MAX_ROOM_ID_CHARS = 32;
const MAX_CREATE_ARG_CHARS = 256;
const MAX_KEY_CHARS = 256;
// Session descriptions are a few kilobytes; this leaves room for large ones
// while keeping a single relayed text well below the transport's limit.
const MAX_MESSAGE_CHARS = 256 * 1024;

// Splits socket.io handler arguments into data arguments and the ack callback.
function splitAck(args) {
  if (args.length > 0 && typeof args[args.length - 1] === 'function') {
    return { data: args.slice(0, -1), ack: args[args.length - 1] };
  }
  return { data: args, ack: null };
}

// One received event for --trace: its name and arguments as JSON, except
// that relayed texts (descriptions carry ICE credentials) show only their
// length, or BYE, and a room key never shows.
function describeEvent(event, args) {
  const { data, ack } = splitAck(args);
  const shown = data.map((a, i) => {
    if (event === 'resumeRoom' && i > 0) return '<key>';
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

// Serves the events of every socket that connects to `io`: `sendServers`
// sends it its `servers` entry (turn-credentials.js), `trace` logs every received event, `rooms` is what
// createRooms returned, `cluster` the Redis cluster or null, `record` the
// session record.
function handleSockets(io, { sendServers, trace, cluster, rooms: roomSet, record }) {
  const {
    rooms, newKey, hashKey, claimRoomId, openRoom, clearPending, toSupporter, detachSupporter, closeRoom, hostLeft,
    resumeRoom, admit, relayFromSupporter,
  } = roomSet;

  io.on('connection', (socket) => {
    socket.data.role = null; // 'host' or 'supporter' once chosen
    // The socket's room lives on the socket, not in socket.data, which the
    // Redis adapter serialises for other processes.
    socket.dhRoom = null;
    socket.dhCreating = Promise.resolve();
    log(`connected ${socket.id}`);
    // With no usable STUN/TURN URL there is no entry: an empty one makes
    // browsers refuse the whole configuration.
    sendServers(socket);
    if (trace) {
      socket.onAny((event, ...args) => log(`trace ${socket.id} ${describeEvent(event, args)}`));
    }

    const refuse = (ack, event, error) => {
      log(`refused ${event} from ${socket.id}: ${error}`);
      if (ack) ack({ ok: false, error });
    };

    socket.on('createRoom', (...args) => {
      const { data, ack } = splitAck(args);
      if (!ack) return refuse(null, 'createRoom', 'no acknowledgement asked for');
      // A supporter, or a join still waiting for another process's answer.
      if (socket.data.role === 'supporter' || socket.dhRoom?.remote) {
        return refuse(null, 'createRoom', 'socket is a supporter');
      }
      if (typeof data[0] !== 'string' || data[0].length > MAX_CREATE_ARG_CHARS) {
        return refuse(null, 'createRoom', 'argument must be a short string');
      }
      socket.data.role = 'host';
      // One at a time per host, so the last ask's room is the live one.
      socket.dhCreating = socket.dhCreating.then(async () => {
        if (!socket.connected) return;
        let id;
        const key = newKey();
        try {
          id = await claimRoomId(socket, key);
        } catch (e) {
          return refuse(null, 'createRoom', `cannot claim a room: ${e.message}`);
        }
        if (!socket.connected) {
          if (cluster) cluster.release(id, socket.id, hashKey(key));
          return;
        }
        if (socket.dhRoom) closeRoom(socket.dhRoom, 'replaced');
        const room = openRoom(id, socket, key);
        log(`room ${room.id} created by ${socket.id}`);
        record.roomCreated(room);
        ack(room.id);
        // The key is the host's alone: never logged.
        socket.emit('roomKey', room.key);
      }).catch((e) => log(`createRoom from ${socket.id}: ${e.message}`));
      return undefined;
    });

    // A host whose connection dropped asks for its room again, before any
    // createRoom on this connection.
    socket.on('resumeRoom', (...args) => {
      const { data, ack } = splitAck(args);
      if (!ack) return refuse(null, 'resumeRoom', 'no acknowledgement asked for');
      if (socket.data.role) return refuse(ack, 'resumeRoom', `socket is a ${socket.data.role}`);
      if (socket.dhRoom?.remote) return refuse(ack, 'resumeRoom', 'socket is a supporter');
      const [roomId, key] = data;
      if (typeof roomId !== 'string' || roomId.length > MAX_ROOM_ID_CHARS ||
          typeof key !== 'string' || key.length > MAX_KEY_CHARS) {
        return refuse(ack, 'resumeRoom', 'room id and key must be strings');
      }
      const id = roomId.trim();
      // Counts as a host while it runs, so it cannot ask twice; a createRoom
      // meanwhile waits for it and then replaces the resumed room.
      socket.data.role = 'host';
      const step = socket.dhCreating.then(async () => {
        if (!socket.connected) return;
        const result = await resumeRoom(socket, id, key);
        if (typeof result === 'string') {
          if (socket.dhCreating === step) socket.data.role = null;
          refuse(ack, 'resumeRoom', result);
          return;
        }
        if (!socket.connected) return;
        ack({ ok: true, room: id });
        if (result.withdrawn) socket.emit('requestWithdrawn', 'left');
        if (result.bye) socket.emit('message', 'BYE');
      }).catch((e) => {
        log(`resumeRoom ${id} from ${socket.id}: ${e.message}`);
        if (socket.dhCreating === step) socket.data.role = null;
        if (socket.connected) ack({ ok: false, error: 'no room to resume' });
      });
      socket.dhCreating = step;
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
        record.granted(room);
        log(`room ${room.id}: access granted to ${sup.sid}`);
        toSupporter(room, sup, false, 'accessGranted', room.id);
      } else {
        detachSupporter(room, false, 'denied');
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
      // It is a supporter from here on: createRoom and resumeRoom meanwhile
      // are refused.
      const pending = { remote: true, pending: true, id, name };
      const roleBefore = socket.data.role;
      socket.dhRoom = pending;
      socket.data.role = 'supporter';
      let error = 'no such room';
      try {
        const owner = await cluster.owner(id);
        if (owner && owner.proc !== cluster.proc) {
          Object.assign(pending, owner);
          ({ error } = await cluster.call(owner.proc, 'join',
              { room: id, sid: socket.id, name, address: socket.handshake.address }));
        }
      } catch (e) {
        log(`joinRoom ${id} from ${socket.id}: ${e.message}`);
      }
      if (socket.dhRoom !== pending) return undefined;
      if (error) {
        socket.dhRoom = null;
        socket.data.role = roleBefore;
        return refuse(ack, 'joinRoom', error);
      }
      pending.pending = false;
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
        detachSupporter(room, true, 'left');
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
          detachSupporter(room, false, 'host bye');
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
      if (socket.data.role === 'host' && !room.remote) {
        hostLeft(room, reason);
      } else if (room.remote) {
        if (!room.pending) cluster.send(room.proc, { t: 'leave', room: room.id, sid: socket.id, reason: 'disconnected' });
      } else if (room.supporter && room.supporter.socket === socket) {
        detachSupporter(room, true, 'disconnected');
      }
    });

    // Whether the person lets the supporter control: only recorded.
    socket.on('controlState', (...args) => {
      const error = record.controlState(socket, splitAck(args).data[0]);
      if (error) refuse(null, 'controlState', error);
    });
  });
}

module.exports = { handleSockets };
