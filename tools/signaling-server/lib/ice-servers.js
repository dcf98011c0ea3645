'use strict';
// The STUN/TURN entry ("servers") sent to every client on connection.

const DEFAULT_SERVERS = {
  urls: ['stun:127.0.0.1:3478'],
  username: '',
  password: '',
};

// stun:/stuns:/turn:/turns: HOST[:PORT], HOST a name, an IPv4 address or an
// IPv6 address in brackets; only TURN may name its transport.
const ICE_URL = /^(stuns?|turns?):(\[[0-9a-fA-F:.]+\]|[^\s/?#@:[\]]+)(?::(\d{1,5}))?(\?transport=(?:udp|tcp))?$/;

// Why a peer could not use `url` with these credentials, or null.
function urlProblem(url, username, password, perClient) {
  if (url === '') return 'an empty URL';
  const m = ICE_URL.exec(url);
  if (!m) return 'not a stun:, stuns:, turn: or turns: HOST[:PORT] URL';
  if (m[3] !== undefined && (Number(m[3]) < 1 || Number(m[3]) > 65535)) return 'a bad port';
  const turn = m[1].startsWith('turn');
  if (!turn && m[4]) return 'a STUN URL with a transport';
  if (turn && !perClient && (!username || !password)) return 'a TURN URL without username and password';
  return null;
}

// Checks a "servers" object: urls an array of strings, username and password
// strings; anything else throws (the setting is not what it should be at
// all). A URL no peer could use (empty, another scheme, malformed, TURN
// without credentials) is left out with a warning through `warn`, and so is
// a missing urls list: clients are then sent no entry (see handleSockets).
// With `perClient` (--turn-secret-file) each client gets TURN credentials
// of its own, so TURN URLs need none here. Returns a normalised copy.
function validateServers(value, warn = () => {}, { perClient = false } = {}) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('servers must be a JSON object');
  }
  const { urls = null, username = '', password = '' } = value;
  if (urls !== null && (!Array.isArray(urls) || !urls.every((u) => typeof u === 'string'))) {
    throw new Error('servers.urls must be an array of strings');
  }
  if (typeof username !== 'string' || typeof password !== 'string') {
    throw new Error('servers.username and servers.password must be strings');
  }
  if (urls === null) warn('servers: the entry has no "urls"; no STUN/TURN server is sent');
  const usable = [];
  for (const url of urls || []) {
    const problem = urlProblem(url, username, password, perClient);
    if (problem) warn(`servers: skipped ${JSON.stringify(url)}: ${problem}`);
    else usable.push(url);
  }
  if (urls && urls.length && !usable.length) warn('servers: no usable URL left; no STUN/TURN server is sent');
  return { urls: usable, username, password };
}

// What may be logged about a "servers" object: never the password, and
// with per-client credentials (`ttlS` set) not even a username.
function describeServers(servers, ttlS) {
  if (!servers.urls.length) return 'none (clients use their own addresses only)';
  if (ttlS !== undefined) {
    return `urls=${JSON.stringify(servers.urls)} credentials=per client, valid ${ttlS} s`;
  }
  return `urls=${JSON.stringify(servers.urls)} username=${JSON.stringify(servers.username)} ` +
      `password=${servers.password ? '(set)' : '(empty)'}`;
}

module.exports = { DEFAULT_SERVERS, validateServers, describeServers };
