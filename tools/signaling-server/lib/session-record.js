'use strict';
// The operator's record of sessions (--session-record FILE): one JSON line
// per event, appended, in a file only this user can read. Each line has
// `time` (ISO UTC), `room` and `event`; those about a supporter add its
// `name` (as the host is shown it) and `address` (its connection's remote
// address). Nothing secret goes in: no room key, no relayed text, no TURN
// credential, no ICE data.
//
// Every access request ends in exactly one of grant, deny, timeout or
// withdrawn; every grant starts a session that ends in one session_end.
// The process that has the room's host decides these, so it writes them,
// also for a supporter connected to another process (its name and address
// come with its join). Only when the host's process is gone does the
// supporter's process write the end it saw.

const fs = require('node:fs');
const { log } = require('./log');
const { cleanName } = require('./names');

const addressOf = (socket) => (socket && socket.handshake ? socket.handshake.address : '');

// Opens FILE for appending as the host's log is opened: created with mode
// 0600, an existing one narrowed to it; a symbolic link, anything but a
// regular file, or another user's file there is refused.
function openRecordFile(file) {
  const { O_WRONLY, O_CREAT, O_APPEND, O_NOFOLLOW, O_NONBLOCK } = fs.constants;
  let fd;
  try {
    // O_NONBLOCK: a FIFO without a reader must not hang the start.
    fd = fs.openSync(file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0o600);
  } catch (e) {
    const why = { ELOOP: 'it is a symbolic link', ENXIO: 'it is not a regular file' }[e.code] || e.message;
    throw new Error(`--session-record: cannot open ${file}: ${why}`);
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) throw new Error('it is not a regular file');
    if (typeof process.geteuid === 'function' && st.uid !== process.geteuid()) {
      throw new Error('it is another user\'s file');
    }
    if ((st.mode & 0o7777) !== 0o600) fs.fchmodSync(fd, 0o600);
  } catch (e) {
    fs.closeSync(fd);
    throw new Error(`--session-record: cannot use ${file}: ${e.message}`);
  }
  return fd;
}

// A recorder writing to `file`, or one that writes nothing without a file.
// The rooms (rooms.js) and socket events call its methods where things
// happen; `sup` is a room's supporter entry ({ sid, socket | proc, ... }),
// on which the recorder keeps name, address, start and control state.
function openSessionRecord(file) {
  let fd = file ? openRecordFile(file) : null;
  let failing = false;

  const write = (room, event, fields = {}) => {
    if (fd === null) return;
    const line = `${JSON.stringify({ time: new Date().toISOString(), room, event, ...fields })}\n`;
    try {
      // One write per line on an O_APPEND file: lines of processes that
      // share the file never interleave.
      fs.writeSync(fd, line);
      failing = false;
    } catch (e) {
      if (!failing) log(`session record: cannot write: ${e.code || e.message}`);
      failing = true;
    }
  };
  const who = (sup) => ({ name: sup.name, address: sup.address });
  const seconds = (since) => Math.round((Date.now() - since) / 100) / 10;

  return {
    roomCreated: (room) => write(room.id, 'room_created', { host_address: addressOf(room.host) }),
    roomResumed: (room) => write(room.id, 'room_resumed', { host_address: addressOf(room.host) }),
    roomClosed: (room, reason) => write(room.id, 'room_closed', { host_address: addressOf(room.host), reason }),

    // A join admitted into the room: what is recorded of the supporter.
    admitted(sup, name) {
      sup.name = cleanName(name || '');
      if (sup.socket) sup.address = addressOf(sup.socket);
    },
    // The host was shown the request.
    requested: (room, sup) => write(room.id, 'request', who(sup)),
    granted(room) {
      const sup = room.supporter;
      sup.since = Date.now();
      write(room.id, 'grant', who(sup));
      write(room.id, 'session_start', who(sup));
    },
    // The supporter's part in the room ends, for `why`: "denied",
    // "timeout", or why a request or session ended without an answer or
    // a goodbye. Called before the room forgets the supporter.
    detached(room, sup, why = 'ended') {
      if (room.granted) {
        write(room.id, 'session_end', { ...who(sup), reason: why, duration_s: seconds(sup.since) });
      } else if (sup.shown) {
        if (why === 'denied' || why === 'timeout') write(room.id, why === 'denied' ? 'deny' : 'timeout', who(sup));
        else write(room.id, 'withdrawn', { ...who(sup), reason: why });
      }
    },
    // The host's controlState: taken only from the host of a room with a
    // granted supporter, a boolean only; a repeat of the state recorded
    // last is not written again. Returns null or why it was refused.
    controlState(socket, allowed) {
      const room = socket.dhRoom;
      if (socket.data.role !== 'host' || !room || room.remote || room.host !== socket ||
          !room.granted || !room.supporter) {
        return 'no granted session';
      }
      if (typeof allowed !== 'boolean') return 'argument must be a boolean';
      const sup = room.supporter;
      if (sup.control === allowed) return null;
      sup.control = allowed;
      write(room.id, allowed ? 'control_on' : 'control_off', who(sup));
      return null;
    },

    // On a supporter's process, about its socket's membership `r` of a
    // room on another process: its grant arrived, or that process is gone
    // (no one else is left to record the end).
    remoteGranted: (r) => { r.since = Date.now(); },
    remoteHostGone(socket, r) {
      const sup = { name: cleanName(r.name || ''), address: addressOf(socket) };
      if (r.since !== undefined) {
        write(r.id, 'session_end', { ...sup, reason: 'host gone', duration_s: seconds(r.since) });
      } else {
        write(r.id, 'withdrawn', { ...sup, reason: 'host gone' });
      }
    },

    close() {
      if (fd !== null) fs.closeSync(fd);
      fd = null;
    },
  };
}

module.exports = { openSessionRecord };
