'use strict';
// The log line every part of the server writes: a time stamp and
// "signaling:", on stderr (stdout carries only "listening <port>").

function log(...parts) {
  process.stderr.write(`${new Date().toISOString()} signaling: ${parts.join(' ')}\n`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

module.exports = { log, sleep };
