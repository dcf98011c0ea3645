#!/usr/bin/env node
'use strict';
// Signaling server for deskhelp demos and end-to-end tests: Socket.IO 4 over
// HTTPS at path "/signaling/". Hosts get room identifiers, supporters ask to
// enter a room, the host grants or denies, and "message" is relayed only
// between a host and the one supporter it granted. It also serves the
// supporter console from console/ at / and, with --test-pages, the static
// test supporter page from tools/supporter/ under /supporter/.
//
// This file wires the parts in lib/ and starts the server; the protocol is
// described in README.md next to it.

const fs = require('node:fs');
const https = require('node:https');
const { Server } = require('socket.io');
const { log, sleep } = require('./lib/log');
const { DEFAULT_SERVERS, validateServers, describeServers } = require('./lib/ice-servers');
const { DEFAULT_TURN_TTL_S, serversSender } = require('./lib/turn-credentials');
const { openSessionRecord } = require('./lib/session-record');
const { pageHandler } = require('./lib/static-files');
const { parseOrigins, allowRequest } = require('./lib/origins');
const { refuseTakeover } = require('./lib/upgrades');
const { connectCluster } = require('./lib/cluster');
const { createRooms } = require('./lib/rooms');
const { handleSockets } = require('./lib/socket-events');
const { usage, parseArgs } = require('./lib/command-line');
const { createLimits } = require('./lib/limits');
const { serverTimeouts, guardServer, guardSockets } = require('./lib/guards');

const DEFAULT_REQUEST_TIMEOUT_MS = 120000;
const DEFAULT_RESUME_GRACE_MS = 60000;

// Starts the server. Resolves with { port, close() } once it listens.
function startSignalingServer(options) {
  const perClient = options.turnSecret !== undefined;
  const servers = validateServers(options.servers || DEFAULT_SERVERS, log, { perClient });
  const turnTtlS = perClient ? options.turnTtlS || DEFAULT_TURN_TTL_S : undefined;
  const sendServers = serversSender(servers, options.turnSecret, turnTtlS);
  const record = options.sessionRecord || openSessionRecord(options.sessionRecordFile);
  const requestTimeoutMs = options.requestTimeoutMs || DEFAULT_REQUEST_TIMEOUT_MS;
  const allowedOrigins = options.allowedOrigins || null;
  const limits = createLimits({ settings: options.limits, lockoutMaxS: options.lockoutMaxS,
    command: options.cluster ? options.cluster.command : null, trustProxy: Boolean(options.trustProxy) });

  const httpsServer = https.createServer({
    cert: options.cert,
    key: options.key,
    minVersion: options.tlsMin || 'TLSv1.2',
    maxVersion: options.tlsMax || 'TLSv1.3',
    ...serverTimeouts(limits),
  });
  httpsServer.on('request', pageHandler({
    consoleDir: options.consoleDir,
    supporterDir: options.supporterDir,
    testPages: Boolean(options.testPages),
  }));
  httpsServer.on('tlsClientError', (err) => log('TLS handshake failed:', err.code || err.message));

  const io = new Server(httpsServer, {
    path: '/signaling/',
    serveClient: true,
    allowRequest: allowRequest(allowedOrigins),
    ...(options.pingInterval ? { pingInterval: options.pingInterval } : {}),
    ...(options.pingTimeout ? { pingTimeout: options.pingTimeout } : {}),
  });
  guardServer(httpsServer, io, limits);
  io.engine.use(refuseTakeover(io.engine));
  if (options.cluster) options.cluster.attach(io);

  const cluster = options.cluster || null;
  const resumeGraceMs = options.resumeGraceMs ?? DEFAULT_RESUME_GRACE_MS;
  const roomSet = createRooms({ io, cluster, requestTimeoutMs, resumeGraceMs, record });
  const { rooms } = roomSet;
  guardSockets(io, limits, { rooms, cluster });
  handleSockets(io, { sendServers, trace: options.trace, cluster, rooms: roomSet, record });

  return new Promise((resolve, reject) => {
    httpsServer.once('error', reject);
    httpsServer.listen(options.port || 0, options.host || '127.0.0.1', () => {
      httpsServer.off('error', reject);
      resolve({
        port: httpsServer.address().port,
        servers,
        turnTtlS,
        close: async () => {
          // This process's rooms go from Redis first, so that nobody is
          // sent to them while the sockets close.
          if (cluster) {
            await Promise.race([
              Promise.all([...rooms.values()].map((r) => cluster.release(r.id, r.host.id, r.keyHash))),
              sleep(1000),
            ]);
          }
          await new Promise((done) => {
            io.close(() => done());
            httpsServer.closeAllConnections?.();
          });
          if (cluster) await cluster.close();
          record.close();
          limits.close();
        },
      });
    });
  });
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
    opts.cert = fs.readFileSync(opts.certFile);
    opts.key = fs.readFileSync(opts.keyFile);
    opts.sessionRecord = openSessionRecord(opts.sessionRecordFile);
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
      ` path /signaling/, servers ${describeServers(server.servers, server.turnTtlS)}` +
      (opts.sessionRecordFile ? `, session record ${opts.sessionRecordFile}` : ''));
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
