#!/usr/bin/env node
'use strict';
// An HTTPS server that is no Socket.IO server: every request, a WebSocket
// upgrade too, gets "404 Not Found".
//   http_only_server.js CERT KEY
// Prints "listening <port>" when ready.
const fs = require('node:fs');
const https = require('node:https');

const [cert, key] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
                                  (req, res) => { res.writeHead(404); res.end('not here\n'); });
server.on('upgrade', (req, socket) => {
  socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
