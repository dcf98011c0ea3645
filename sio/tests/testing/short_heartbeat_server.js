#!/usr/bin/env node
'use strict';
// A plain Socket.IO 4 server over HTTPS at "/signaling/" with a short
// heartbeat, for tests that freeze the server (SIGSTOP) and wait for the
// client's watchdog without waiting 45 s:
//   short_heartbeat_server.js CERT KEY PING_INTERVAL_MS PING_TIMEOUT_MS
// Prints "listening <port>" when ready. Answers "createRoom" with a room id.
const fs = require('node:fs');
const https = require('node:https');
const { Server } = require('socket.io');

const [cert, key, interval, timeout] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
const io = new Server(server, {
  path: '/signaling/',
  pingInterval: Number(interval),
  pingTimeout: Number(timeout),
});
let next = 100000000;
io.on('connection', (socket) => {
  socket.on('createRoom', (_arg, ack) => {
    if (typeof ack === 'function') ack(String(next++));
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
