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

  // room id -> { id, host, supporter, granted, timer }
  const rooms = new Map();

  const newRoomId = () => {
    for (;;) {
      const id = String(crypto.randomInt(0, 10 ** ROOM_DIGITS)).padStart(ROOM_DIGITS, '0');
      if (!rooms.has(id)) return id;
    }
  };

  const clearPending = (room) => {
    if (room.timer) clearTimeout(room.timer);
    room.timer = null;
  };

  // Ends the supporter's part in its room. `notifyHost` sends the host "BYE"
  // when the supporter had been granted.
  const detachSupporter = (room, notifyHost) => {
    const sup = room.supporter;
    if (!sup) return;
    clearPending(room);
    if (room.granted && notifyHost) room.host.emit('message', 'BYE');
    room.supporter = null;
    room.granted = false;
    sup.data.room = null;
  };

  const closeRoom = (room, reason) => {
    rooms.delete(room.id);
    room.host.data.room = null;
    const sup = room.supporter;
    if (sup) {
      // A granted supporter's session cannot go on without its relay.
      detachSupporter(room, room.host.connected);
      sup.emit('roomClosed', room.id, reason);
    }
    log(`room ${room.id} closed (${reason})`);
  };

  io.on('connection', (socket) => {
    socket.data.role = null; // 'host' or 'supporter' once chosen
    socket.data.room = null;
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
      if (socket.data.room) closeRoom(socket.data.room, 'replaced');
      const room = { id: newRoomId(), host: socket, supporter: null, granted: false, timer: null };
      rooms.set(room.id, room);
      socket.data.room = room;
      log(`room ${room.id} created by ${socket.id}`);
      ack(room.id);
    });

    const decide = (grant) => (...args) => {
      const event = grant ? 'grantAccess' : 'denyAccess';
      const { data } = splitAck(args);
      if (socket.data.role !== 'host' || !socket.data.room) return refuse(null, event, 'not a room host');
      if (data.length > 0 && typeof data[0] !== 'string') return refuse(null, event, 'argument must be a string');
      const room = socket.data.room;
      const sup = room.supporter;
      if (!sup || room.granted) return refuse(null, event, `no request pending in room ${room.id}`);
      clearPending(room);
      if (grant) {
        room.granted = true;
        log(`room ${room.id}: access granted to ${sup.id}`);
        sup.emit('accessGranted', room.id);
      } else {
        room.supporter = null;
        sup.data.room = null;
        log(`room ${room.id}: access denied to ${sup.id}`);
        sup.emit('accessDenied', room.id, 'denied');
      }
    };
    socket.on('grantAccess', decide(true));
    socket.on('denyAccess', decide(false));

    socket.on('joinRoom', (...args) => {
      const { data, ack } = splitAck(args);
      const [roomId, name] = data;
      if (socket.data.role === 'host') return refuse(ack, 'joinRoom', 'socket is a host');
      if (socket.data.room) return refuse(ack, 'joinRoom', 'already in a room');
      if (typeof roomId !== 'string' || roomId.length > MAX_ROOM_ID_CHARS) {
        return refuse(ack, 'joinRoom', 'room id must be a string');
      }
      if (name !== undefined && (typeof name !== 'string' || name.length > MAX_NAME_CHARS)) {
        return refuse(ack, 'joinRoom', `name must be a string of at most ${MAX_NAME_CHARS} characters`);
      }
      const room = rooms.get(roomId.trim());
      if (!room) return refuse(ack, 'joinRoom', 'no such room');
      if (room.supporter) return refuse(ack, 'joinRoom', 'room busy');
      socket.data.role = 'supporter';
      socket.data.room = room;
      room.supporter = socket;
      room.granted = false;
      room.timer = setTimeout(() => {
        if (room.supporter !== socket || room.granted) return;
        room.supporter = null;
        room.timer = null;
        socket.data.room = null;
        log(`room ${room.id}: request from ${socket.id} timed out`);
        socket.emit('accessDenied', room.id, 'timeout');
      }, requestTimeoutMs);
      room.timer.unref();
      const requester = cleanName(name || '');
      log(`room ${room.id}: access requested by ${socket.id}`);
      if (ack) ack({ ok: true, room: room.id });
      room.host.emit('requestAccess', requester);
    });

    socket.on('leaveRoom', (...args) => {
      const { ack } = splitAck(args);
      const room = socket.data.room;
      if (socket.data.role !== 'supporter' || !room) return refuse(ack, 'leaveRoom', 'not in a room');
      detachSupporter(room, true);
      log(`room ${room.id}: supporter ${socket.id} left`);
      if (ack) ack({ ok: true });
    });

    socket.on('message', (...args) => {
      const { data, ack } = splitAck(args);
      const text = data[0];
      if (typeof text !== 'string' || text.length > MAX_MESSAGE_CHARS) {
        return refuse(ack, 'message', 'message must be one string');
      }
      const room = socket.data.room;
      if (!room || !room.granted) return refuse(ack, 'message', 'no granted session');
      let peer;
      if (socket.data.role === 'host' && room.host === socket) {
        peer = room.supporter;
      } else if (socket.data.role === 'supporter' && room.supporter === socket) {
        peer = room.host;
      } else {
        return refuse(ack, 'message', 'not part of this room');
      }
      peer.emit('message', text);
      if (ack) ack({ ok: true });
      if (text === 'BYE') {
        // Either side's goodbye ends the grant; the other side has been told.
        log(`room ${room.id}: session ended by ${socket.data.role}`);
        detachSupporter(room, false);
      }
    });

    socket.on('disconnect', (reason) => {
      log(`disconnected ${socket.id} (${reason})`);
      const room = socket.data.room;
      if (!room) return;
      if (socket.data.role === 'host') {
        closeRoom(room, 'host left');
      } else if (room.supporter === socket) {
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
        close: () => new Promise((done) => {
          io.close(() => done());
          httpsServer.closeAllConnections?.();
        }),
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
      case '--request-timeout':
      case '--ping-interval':
      case '--ping-timeout': {
        const ms = Number(value);
        if (!/^\d+$/.test(value) || ms < 1 || ms > 2 ** 31 - 1) throw new Error(`bad ${arg}: ${value}`);
        opts[{ '--request-timeout': 'requestTimeoutMs', '--ping-interval': 'pingInterval',
          '--ping-timeout': 'pingTimeout' }[arg]] = ms;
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
