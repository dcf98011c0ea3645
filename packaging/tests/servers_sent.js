#!/usr/bin/env node
'use strict';
// Prints, as JSON, the "servers" entries a signaling server sends a client
// on connection: servers_sent.js PORT CA_FILE. A refused request's answer
// comes after anything sent on connection, so the list is complete then.
const fs = require('node:fs');
const { io } = require('socket.io-client');

const [port, ca] = process.argv.slice(2);
const socket = io(`https://localhost:${port}`, {
  path: '/signaling/', transports: ['websocket'], ca: fs.readFileSync(ca), reconnection: false,
});
const sent = [];
socket.on('servers', (s) => sent.push(s));
socket.on('connect_error', (e) => {
  process.stderr.write(`servers_sent: ${e.message}\n`);
  process.exit(1);
});
socket.on('connect', () => {
  socket.timeout(5000).emit('joinRoom', 'none', 'x', (err) => {
    if (err) {
      process.stderr.write('servers_sent: no answer\n');
      process.exit(1);
    }
    process.stdout.write(`${JSON.stringify(sent)}\n`);
    socket.close();
  });
});
