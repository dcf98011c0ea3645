'use strict';
// Test fixture: a real signaling server process on a free loopback port with
// certificates made for the run, and socket.io-client sockets that trust only
// that CA.

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { io } = require('socket.io-client');

const SERVER_DIR = path.resolve(__dirname, '..');
const SERVER_JS = path.join(SERVER_DIR, 'server.js');
const MAKE_CERTS = path.join(SERVER_DIR, 'make-certs');

function makeCerts(names = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-sig-certs-'));
  execFileSync(MAKE_CERTS, [dir, ...names], { stdio: ['ignore', 'ignore', 'pipe'] });
  return {
    dir,
    ca: path.join(dir, 'ca.pem'),
    cert: path.join(dir, 'server.pem'),
    key: path.join(dir, 'server-key.pem'),
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// Limits on guessing and flooding far above what any test does from its
// one loopback address; the tests of the limits ask for the defaults.
const ROOMY_LIMITS = ['access-requests', 'room-access-requests', 'room-access-requests-per-address', 'wrong-ids',
  'rooms', 'messages', 'room-messages', 'events', 'new-connections'].flatMap((name) => ['--limit', `${name}=1000000/1`]).concat(['--limit', 'open-connections=100000']);

// Starts server.js (or another copy of it, `serverJs`) with `args` added to
// the certificate options and, unless `defaultLimits`, ROOMY_LIMITS. Resolves
// once it printed "listening <port>".
function startServer(certs, args = [], serverJs = SERVER_JS, { defaultLimits = false } = {}) {
  const child = spawn(process.execPath,
      [serverJs, '--port', '0', '--host', '127.0.0.1', '--cert', certs.cert, '--key', certs.key,
        ...(defaultLimits ? [] : ROOMY_LIMITS), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
  const server = {
    child,
    stdout: '',
    stderr: '',
    exitCode: undefined,
    exited: new Promise((resolve) => child.on('exit', (code, signal) => {
      server.exitCode = code;
      resolve({ code, signal });
    })),
    alive: () => server.exitCode === undefined,
    stop: async () => {
      if (server.alive()) child.kill('SIGTERM');
      return server.exited;
    },
  };
  child.stderr.on('data', (d) => { server.stderr += d; });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      server.stdout += d;
      const m = /^listening (\d+)\n/.exec(server.stdout);
      if (m && !server.port) {
        server.port = Number(m[1]);
        resolve(server);
      }
    });
    server.exited.then(({ code }) => reject(new Error(`server exited with ${code}: ${server.stderr}`)));
  });
}

// A connected client socket. Resolves after "servers" arrived, which the
// server sends right after the connection.
function connect(server, certs, opts = {}) {
  const socket = io(`https://localhost:${server.port}`, {
    path: '/signaling/',
    transports: ['websocket'],
    ca: fs.readFileSync(certs.ca),
    reconnection: false,
    forceNew: true,
    ...opts,
  });
  socket.received = [];
  socket.onAny((event, ...args) => socket.received.push([event, ...args]));
  return new Promise((resolve, reject) => {
    socket.once('servers', (servers) => {
      socket.servers = servers;
      resolve(socket);
    });
    socket.once('connect_error', reject);
  });
}

// The next `event` on `socket`, or a rejection after `ms`.
function next(socket, event, ms = 3000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.off(event, handler);
      reject(new Error(`no "${event}" within ${ms} ms`));
    }, ms);
    const handler = (...args) => {
      clearTimeout(timer);
      resolve(args);
    };
    socket.once(event, handler);
  });
}

function ack(socket, ...args) {
  return socket.timeout(3000).emitWithAck(...args);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A host socket with a room: { socket, room }.
async function host(server, certs) {
  const socket = await connect(server, certs);
  const room = await ack(socket, 'createRoom', '');
  return { socket, room };
}

// A supporter granted in `h`'s room.
async function grantedSupporter(server, certs, h, name = 'Sam') {
  const socket = await connect(server, certs);
  const requested = next(h.socket, 'requestAccess');
  const granted = next(socket, 'accessGranted');
  const answer = await ack(socket, 'joinRoom', h.room, name);
  if (!answer.ok) throw new Error(`joinRoom refused: ${answer.error}`);
  await requested;
  h.socket.emit('grantAccess', '');
  await granted;
  return socket;
}

// Makes "nothing else arrived" checks meaningful: a refused request (no side
// effects) and its answer on each socket in turn, so that everything the
// server did for earlier emits has been delivered.
async function flush(...sockets) {
  for (const s of sockets) await ack(s, 'joinRoom', 0);
}

// redis-server's path, or null when it is not installed.
function findRedis() {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/bin', '/usr/sbin'])) {
    const p = path.join(dir, 'redis-server');
    if (fs.existsSync(p)) return p;
  }
  return null;
}

const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

// A redis-server of our own on a loopback port, nothing saved; start()
// again on the same port after stop() gives an empty one (as after a crash
// without persistence).
function redisServer(port, dir, bin = findRedis()) {
  const r = {
    port,
    url: `redis://127.0.0.1:${port}`,
    child: null,
    async start() {
      const child = spawn(bin, ['--port', String(port), '--bind', '127.0.0.1', '--save', '',
        '--appendonly', 'no', '--dir', dir, '--daemonize', 'no'], { stdio: ['ignore', 'pipe', 'pipe'] });
      r.child = child;
      r.exited = new Promise((resolve) => child.on('exit', resolve));
      let out = '';
      await new Promise((resolve, reject) => {
        child.stdout.on('data', (d) => {
          out += d;
          if (out.includes('Ready to accept connections')) resolve();
        });
        child.on('exit', (code) => reject(new Error(`redis-server exited with ${code}: ${out}`)));
      });
    },
    async stop() {
      if (r.child && r.child.exitCode === null && r.child.signalCode === null) {
        r.child.kill('SIGKILL');
        await r.exited;
      }
      r.child = null;
    },
  };
  return r;
}

// A host and a granted supporter, and `relays()`, which checks that texts
// go both ways between them.
async function relayingSession(server, certs) {
  const hh = await host(server, certs);
  const s = await grantedSupporter(server, certs, hh);
  const relays = async () => {
    const toHost = next(hh.socket, 'message');
    const toSup = next(s, 'message');
    assert.deepEqual(await ack(s, 'message', 'ping'), { ok: true });
    assert.deepEqual(await ack(hh.socket, 'message', 'pong'), { ok: true });
    assert.deepEqual([await toHost, await toSup], [['ping'], ['pong']]);
  };
  return { hh, s, relays, close: () => { s.close(); hh.socket.close(); } };
}

module.exports = {
  SERVER_JS, MAKE_CERTS, ROOMY_LIMITS, makeCerts, startServer, connect, next, ack, sleep, host, grantedSupporter, relayingSession, flush,
  findRedis, freePort, redisServer,
};
