'use strict';
// server.js's command line: its usage text and its options, checked.

const fs = require('node:fs');
const path = require('node:path');
const { DEFAULT_SERVERS, validateServers } = require('./ice-servers');
const { readTurnSecret, parseTurnTtl, checkTurnSettings } = require('./turn-credentials');
const { parseOrigins } = require('./origins');
const { log } = require('./log');
const { parseLimit } = require('./limits');

function usage() {
  return `usage: server.js --cert FILE --key FILE [--port N] [--host ADDR]
                 [--servers JSON | --servers-file FILE]
                 [--turn-secret-file FILE [--turn-ttl SECONDS]]
                 [--session-record FILE]
                 [--tls-min TLSv1.2|TLSv1.3] [--tls-max TLSv1.2|TLSv1.3]
                 [--request-timeout MS] [--resume-grace MS]
                 [--ping-interval MS] [--ping-timeout MS]
                 [--test-pages [--supporter-dir DIR]] [--console-dir DIR]
                 [--allowed-origins ORIGIN,...] [--trace]
                 [--redis URL [--redis-ttl MS]]
                 [--limit NAME=COUNT/SECONDS | --limit NAME=N]...
                 [--lockout-max SECONDS] [--trust-proxy]

  --port 0 picks a free port. Prints "listening <port>" on stdout when ready;
  logs go to stderr. --servers is the STUN/TURN entry sent to every client,
  e.g. '{"urls":["turn:127.0.0.1:3478"],"username":"u","password":"p"}';
  --servers-file keeps a TURN password off the command line.
  --turn-secret-file gives every client TURN credentials of its own in
  coturn's use-auth-secret form, from the secret on the file's first line
  (then --servers has no username or password); they expire after
  --turn-ttl seconds (default 3600).
  --session-record appends one JSON line per session event (request, grant,
  deny, start, end, control) to FILE (mode 0600; a symbolic link is refused).
  --request-timeout
  denies an access request the host has not answered (default 120000 ms).
  --resume-grace is how long the room of a host whose connection dropped
  waits for it to come back with the room's key (default 60000 ms; 0
  closes it at once, as --redis always does).
  --ping-interval and --ping-timeout set the Engine.IO heartbeat (defaults
  25000 and 20000 ms).
  --test-pages serves the test supporter page under /supporter/ (for tests;
  off by default), from --supporter-dir (default tools/supporter);
  --console-dir is the supporter console served at / (default
  console/ beside this file). --allowed-origins lists the browser origins
  (e.g. https://help.example.com) whose pages may connect besides this
  server's own; clients that send no Origin header always may. --trace logs every received event on stderr (relayed
  texts only by length).
  --redis (e.g. redis://127.0.0.1:6379) shares rooms with every other
  server.js using the same Redis; without it rooms live in this process
  only. --redis-ttl is how long a room outlives a process that died without
  stopping (default 30000 ms).
  --limit sets one limit on guessing and flooding (README.md lists them and
  their defaults), e.g. --limit wrong-ids=10/60; a key that runs over is
  locked out for the window, twice that the next time, up to --lockout-max
  (default 3600 s). --trust-proxy keys the limits by the last
  X-Forwarded-For entry (set by a proxy in front) instead of the peer.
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
    if (arg === '--trace' || arg === '--test-pages' || arg === '--trust-proxy') {
      opts[{ '--trace': 'trace', '--test-pages': 'testPages', '--trust-proxy': 'trustProxy' }[arg]] = true;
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
      case '--turn-secret-file': opts.turnSecret = readTurnSecret(value); break;
      case '--turn-ttl': opts.turnTtlS = parseTurnTtl(value); break;
      case '--session-record': opts.sessionRecordFile = path.resolve(value); break;
      case '--tls-min':
      case '--tls-max':
        if (!tls.has(value)) throw new Error(`${arg} must be TLSv1.2 or TLSv1.3`);
        opts[arg === '--tls-min' ? 'tlsMin' : 'tlsMax'] = value;
        break;
      case '--supporter-dir': opts.supporterDir = path.resolve(value); break;
      case '--console-dir': opts.consoleDir = path.resolve(value); break;
      case '--allowed-origins': opts.allowedOrigins = parseOrigins(value); break;
      case '--redis':
        if (!/^rediss?:\/\//.test(value)) throw new Error(`--redis needs a redis:// or rediss:// URL: ${value}`);
        opts.redisUrl = value;
        break;
      case '--limit': {
        const [name, limit] = parseLimit(value);
        opts.limits = { ...opts.limits, [name]: limit };
        break;
      }
      case '--lockout-max':
        if (!/^\d+$/.test(value) || Number(value) < 1 || Number(value) > 2 ** 31 / 1000) {
          throw new Error(`bad ${arg}: ${value}`);
        }
        opts.lockoutMaxS = Number(value);
        break;
      case '--resume-grace':
        if (!/^\d+$/.test(value) || Number(value) > 2 ** 31 - 1) throw new Error(`bad ${arg}: ${value}`);
        opts.resumeGraceMs = Number(value);
        break;
      case '--request-timeout':
      case '--ping-interval':
      case '--ping-timeout':
      case '--redis-ttl': {
        const ms = Number(value);
        if (!/^\d+$/.test(value) || ms < 1 || ms > 2 ** 31 - 1) throw new Error(`bad ${arg}: ${value}`);
        opts[{ '--request-timeout': 'requestTimeoutMs', '--ping-interval': 'pingInterval',
          '--ping-timeout': 'pingTimeout', '--redis-ttl': 'redisTtlMs' }[arg]] = ms;
        break;
      }
      default:
        throw new Error(`unknown option ${arg}`);
    }
  }
  if (!opts.certFile || !opts.keyFile) throw new Error('--cert and --key are required');
  // A folder that would not be served is a mistake, not a setting.
  if (opts.supporterDir && !opts.testPages) throw new Error('--supporter-dir needs --test-pages');
  if (opts.serversText !== undefined) {
    let parsed;
    try {
      parsed = JSON.parse(opts.serversText);
    } catch (e) {
      throw new Error(`--servers is not valid JSON: ${e.message}`);
    }
    opts.servers = validateServers(parsed, log, { perClient: opts.turnSecret !== undefined });
  }
  checkTurnSettings({ ...opts, servers: opts.servers || DEFAULT_SERVERS });
  if (opts.tlsMin === 'TLSv1.3' && opts.tlsMax === 'TLSv1.2') {
    throw new Error('--tls-min is above --tls-max');
  }
  return opts;
}

module.exports = { usage, parseArgs };
