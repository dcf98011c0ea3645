'use strict';
// Time-limited TURN credentials in coturn's REST form (use-auth-secret):
// each client gets its own username "EXPIRY:RANDOM" (EXPIRY in Unix
// seconds) and the password base64(HMAC-SHA1(secret, username)), so the
// TURN server checks them with the shared secret alone and refuses them
// once EXPIRY has passed. Neither the secret nor a password is ever logged.

const crypto = require('node:crypto');
const fs = require('node:fs');

const DEFAULT_TURN_TTL_S = 3600;
// A week: longer-lived credentials would be as good as a static password.
const MAX_TURN_TTL_S = 7 * 24 * 3600;
// 128 random bits per client: two clients never share a username.
const RANDOM_BYTES = 16;

// The secret is the file's first line (without its line end), so that it
// stays off the command line and out of `ps`.
function readTurnSecret(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    throw new Error(`--turn-secret-file: cannot read ${file}: ${e.code || e.message}`);
  }
  const secret = text.split('\n')[0].replace(/\r$/, '');
  if (!secret) throw new Error(`--turn-secret-file: the first line of ${file} is empty`);
  return secret;
}

function parseTurnTtl(value) {
  const s = Number(value);
  if (!/^\d+$/.test(value) || s < 1 || s > MAX_TURN_TTL_S) {
    throw new Error(`bad --turn-ttl: ${value} (seconds, 1 to ${MAX_TURN_TTL_S})`);
  }
  return s;
}

const isTurnUrl = (url) => /^turns?:/.test(url);

// Checks that a secret and the "servers" entry go together: the static
// credentials and the secret exclude each other, and a secret with no TURN
// URL to use it for is a mistake. Throws with what to change.
function checkTurnSettings({ turnSecret, turnTtlS, servers }) {
  if (turnSecret === undefined) {
    if (turnTtlS !== undefined) throw new Error('--turn-ttl needs --turn-secret-file');
    return;
  }
  if (servers.username || servers.password) {
    throw new Error('--turn-secret-file gives every client its own TURN credentials: ' +
        'remove "username" and "password" from --servers/--servers-file, or leave out ' +
        '--turn-secret-file to keep the static ones');
  }
  if (!servers.urls.some(isTurnUrl)) {
    throw new Error('--turn-secret-file needs a turn: or turns: URL in --servers/--servers-file');
  }
}

// One client's credentials, valid for `ttlS` seconds from `nowMs`.
function turnCredential(secret, ttlS, nowMs = Date.now()) {
  const expiry = Math.floor(nowMs / 1000) + ttlS;
  const username = `${expiry}:${crypto.randomBytes(RANDOM_BYTES).toString('base64url')}`;
  const password = crypto.createHmac('sha1', secret).update(username).digest('base64');
  return { username, password };
}

// Sends each connecting socket its "servers" entry: the entry as
// configured, or with a secret the same URLs with credentials of the
// socket's own. Those are renewed every half TTL while it stays connected
// (a host may wait for hours before a session), so the latest a client
// was sent is always good for at least half the TTL. No URL: nothing.
function serversSender(servers, turnSecret, ttlS = DEFAULT_TURN_TTL_S) {
  if (!servers.urls.length) return () => {};
  if (turnSecret === undefined) return (socket) => socket.emit('servers', servers);
  const renewMs = Math.max(500, (ttlS * 1000) / 2);
  return (socket) => {
    const send = () => socket.emit('servers', { urls: servers.urls, ...turnCredential(turnSecret, ttlS) });
    send();
    const timer = setInterval(send, renewMs);
    timer.unref();
    socket.once('disconnect', () => clearInterval(timer));
  };
}

module.exports = {
  DEFAULT_TURN_TTL_S, readTurnSecret, parseTurnTtl, checkTurnSettings, turnCredential, serversSender,
};
