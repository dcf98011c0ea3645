'use strict';
// The Origin check on Socket.IO connections and the --allowed-origins list.

const { log } = require('./log');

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

// socket.io's allowRequest: refuses (and logs) a page from another origin.
function allowRequest(allowed) {
  return (req, callback) => {
    if (originAllowed(req, allowed)) return callback(null, true);
    log(`refused a connection from origin ${JSON.stringify(String(req.headers.origin))}`);
    return callback('origin not allowed', false);
  };
}

module.exports = { originAllowed, parseOrigins, allowRequest };
