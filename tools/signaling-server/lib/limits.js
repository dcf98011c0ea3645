'use strict';
// Limits on guessing and flooding: fixed-window counters per client address,
// room or socket, each with a lock-out that doubles every time its key runs
// over again (up to --lockout-max) and is forgotten after a quiet spell.
// Counters that guessing spread over processes would multiply (access
// requests, wrong room ids, room creations, new connections) live in Redis
// with --redis; the rest (messages, open connections, what is queued for a
// client) guard this process's own resources and live here.

const net = require('node:net');
const { log } = require('./log');

// name -> [count, window seconds]; open-connections and queued-bytes are
// plain caps, request-time a time in seconds.
const DEFAULT_LIMITS = {
  'access-requests': [20, 60], // joinRoom reaching a host, per address
  'room-access-requests': [6, 60], // the same, per room: what the person sees
  'room-access-requests-per-address': [3, 60], // the same, per room and address
  'wrong-ids': [10, 60], // joinRoom to no such room, per address
  rooms: [120, 60], // createRoom and resumeRoom, per address
  messages: [200, 1], // message, per socket
  events: [400, 1], // every event, per socket
  'room-messages': [300, 1], // message, per room (both sides)
  'new-connections': [30, 1], // new Engine.IO sessions, per address
  'open-connections': [256], // Engine.IO sessions open at once, per address
  'queued-bytes': [8 * 1024 * 1024], // held for a client that does not read
  'request-time': [10], // TLS handshake and HTTP headers, seconds
};
const WINDOWED = new Set(Object.keys(DEFAULT_LIMITS).filter((k) => DEFAULT_LIMITS[k].length === 2));
const SHARED = new Set(['access-requests', 'room-access-requests', 'room-access-requests-per-address', 'wrong-ids',
  'rooms', 'new-connections']);
const DEFAULT_LOCKOUT_MAX_S = 3600;
// Floods of a legitimate kind (an office's hosts coming back at once after
// a restart, a burst of candidates) lock out for at most a minute: the long
// lock-outs are for guessing and for pestering people with requests.
const FLOOD = new Set(['rooms', 'messages', 'room-messages', 'events', 'new-connections']);
const FLOOD_LOCKOUT_MAX_S = 60;

// "NAME=COUNT/SECONDS" (or "NAME=VALUE" for the caps) into [name, value].
function parseLimit(text) {
  const m = /^([a-z-]+)=(\d+)(?:\/(\d+))?$/.exec(text);
  if (!m || !Object.hasOwn(DEFAULT_LIMITS, m[1])) throw new Error(`bad --limit: ${text}`);
  const [, name, count, seconds] = m;
  if (WINDOWED.has(name) !== (seconds !== undefined)) {
    throw new Error(`--limit ${name} takes ${WINDOWED.has(name) ? 'COUNT/SECONDS' : 'one number'}`);
  }
  const value = seconds === undefined ? [Number(count)] : [Number(count), Number(seconds)];
  if (value.some((v) => !Number.isSafeInteger(v) || v < 1 || v > 2 ** 31 - 1)) {
    throw new Error(`bad --limit: ${text}`);
  }
  return [name, value];
}

// The client's address as the limits key it: the socket's peer, or with
// `trustProxy` the last X-Forwarded-For entry (the one the trusted proxy
// appended). An IPv6 client is keyed by its /64, which one holder usually
// has whole.
function clientAddress(req, trustProxy) {
  let addr = req.socket && req.socket.remoteAddress || req.connection && req.connection.remoteAddress || '';
  if (trustProxy) {
    const forwarded = String(req.headers['x-forwarded-for'] || '').split(',').map((s) => s.trim()).filter(Boolean);
    if (forwarded.length && net.isIP(forwarded[forwarded.length - 1])) addr = forwarded[forwarded.length - 1];
  }
  return addressKey(addr);
}

function addressKey(addr) {
  const a = String(addr).replace(/^::ffff:(?=\d+\.\d+\.\d+\.\d+$)/, '');
  if (net.isIPv6(a)) {
    // Expand "::" and keep the first four groups.
    const [head, tail = ''] = a.split('::');
    const h = head ? head.split(':') : [];
    const t = tail ? tail.split(':') : [];
    const groups = a.includes('::') ? [...h, ...Array(8 - h.length - t.length).fill('0'), ...t] : h;
    return `${groups.slice(0, 4).map((g) => parseInt(g, 16).toString(16)).join(':')}::/64`;
  }
  return a;
}

// In-process counters: key -> { n, windowEnd, lockEnd, strikes, strikesEnd }.
// Past this many keys the expired ones go within a second, not only every
// 10 s.
const SWEEP_AT_KEYS = 200000;

function memoryStore() {
  const entries = new Map();
  let swept = 0;
  const sweepNow = () => {
    const now = Date.now();
    swept = now;
    for (const [k, e] of entries) {
      if (e.windowEnd <= now && e.lockEnd <= now && e.strikesEnd <= now) entries.delete(k);
    }
  };
  const sweep = setInterval(sweepNow, 10000);
  sweep.unref();
  return {
    // Same answer as the Redis script below: [allowed, retryMs, strikes of
    // a lock-out that began now or 0].
    hit(key, count, windowMs, lockMaxMs, check, add) {
      const now = Date.now();
      let e = entries.get(key);
      if (!e) {
        // At most once a second: a sweep that frees nothing costs as much.
        if (entries.size >= SWEEP_AT_KEYS && now - swept >= 1000) sweepNow();
        e = { n: 0, windowEnd: 0, lockEnd: 0, strikes: 0, strikesEnd: 0 };
        entries.set(key, e);
      }
      if (e.windowEnd <= now) e.n = 0;
      if (e.strikesEnd <= now) e.strikes = 0;
      if (check) {
        if (e.lockEnd > now) return [0, e.lockEnd - now, 0];
        if (e.n >= count) {
          e.strikes++;
          e.strikesEnd = now + 2 * lockMaxMs;
          const ms = Math.min(windowMs * 2 ** (e.strikes - 1), lockMaxMs);
          e.lockEnd = now + ms;
          e.n = 0;
          e.windowEnd = 0;
          return [0, ms, e.strikes];
        }
      }
      if (add) {
        if (e.n === 0) e.windowEnd = now + windowMs;
        e.n++;
      }
      return [1, 0, 0];
    },
    close() { clearInterval(sweep); },
  };
}

const HIT_SCRIPT = `
local count, windowMs, lockMaxMs = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
if ARGV[4] == '1' then
  local lock = redis.call('PTTL', KEYS[2])
  if lock > 0 then return {0, lock, 0} end
  local n = tonumber(redis.call('GET', KEYS[1]) or '0')
  if n >= count then
    local s = redis.call('INCR', KEYS[3])
    redis.call('PEXPIRE', KEYS[3], 2 * lockMaxMs)
    local ms = math.min(windowMs * 2 ^ (s - 1), lockMaxMs)
    redis.call('SET', KEYS[2], '1', 'PX', ms)
    redis.call('DEL', KEYS[1])
    return {0, ms, s}
  end
end
if ARGV[5] == '1' then
  if redis.call('INCR', KEYS[1]) == 1 then redis.call('PEXPIRE', KEYS[1], windowMs) end
end
return {1, 0, 0}`;

// `settings`: name -> value as in DEFAULT_LIMITS (missing ones default),
// `lockoutMaxS` the longest lock-out, `command(args)` Redis's sendCommand
// or null. If Redis cannot be reached the shared counters fall back to this
// process's own: limits then hold per process (at worst multiplied by the
// number of processes for the outage) instead of either stopping everybody
// (a Redis outage already stops new rooms; it need not also stop supporters
// of rooms that live) or stopping nobody (guessing unchecked).
function createLimits({ settings = {}, lockoutMaxS = DEFAULT_LOCKOUT_MAX_S, command = null, trustProxy = false } = {}) {
  const limits = { ...DEFAULT_LIMITS, ...settings };
  const lockMax = (name) => 1000 * (FLOOD.has(name) ? Math.min(lockoutMaxS, FLOOD_LOCKOUT_MAX_S) : lockoutMaxS);
  const memory = memoryStore();
  let redisDown = false;

  const logLockout = (name, key, ms, strikes) => {
    log(`limit ${name}: ${key} locked out for ${Math.ceil(ms / 1000)} s (time ${strikes})`);
  };

  // Counts one event of limit `name` for `key`. `check` refuses it when the
  // key is locked out or its window is full, `add` counts it. Resolves with
  // null (allowed) or the seconds until it may be tried again.
  async function hit(name, key, { check = true, add = true } = {}) {
    const [count, windowS] = limits[name];
    const windowMs = windowS * 1000;
    const lockMaxMs = lockMax(name);
    const k = `${name}:${key}`;
    let answer = null;
    if (command && SHARED.has(name)) {
      const base = `deskhelp:limit:${k}`;
      try {
        answer = (await command(['EVAL', HIT_SCRIPT, '3', `${base}:n`, `${base}:lock`, `${base}:strikes`,
          String(count), String(windowMs), String(lockMaxMs), check ? '1' : '0', add ? '1' : '0'])).map(Number);
        if (redisDown) log('limits: counting in Redis again');
        redisDown = false;
      } catch (e) {
        if (!redisDown) log(`limits: Redis unreachable (${e.message}); counting in this process meanwhile`);
        redisDown = true;
      }
    }
    if (!answer) answer = memory.hit(k, count, windowMs, lockMaxMs, check, add);
    const [allowed, retryMs, strikes] = answer;
    if (strikes > 0) logLockout(name, key, retryMs, strikes);
    return allowed ? null : Math.max(1, Math.ceil(retryMs / 1000));
  }

  // The same for a counter of this process alone, at once.
  function hitNow(name, key) {
    const [count, windowS] = limits[name];
    const [allowed, retryMs, strikes] = memory.hit(`${name}:${key}`, count, windowS * 1000, lockMax(name), true, true);
    if (strikes > 0) logLockout(name, key, retryMs, strikes);
    return allowed ? null : Math.max(1, Math.ceil(retryMs / 1000));
  }

  return {
    limits,
    trustProxy,
    hit,
    hitNow,
    address: (req) => clientAddress(req, trustProxy),
    value: (name) => limits[name][0],
    close: () => memory.close(),
  };
}

module.exports = { DEFAULT_LIMITS, DEFAULT_LOCKOUT_MAX_S, FLOOD_LOCKOUT_MAX_S, parseLimit, clientAddress, addressKey, createLimits };
