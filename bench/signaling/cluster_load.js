#!/usr/bin/env node
'use strict';
// Load on a cluster of signaling server processes sharing rooms through
// Redis: simulated hosts and supporters (socket.io clients in this process)
// create rooms, ask, are granted and relay numbered messages both ways. Every
// receiver checks that each message came from its own peer, in order, none
// missing and none twice; relay latency is send to receive on this
// process's clock. Prints the figures with each process's CPU and memory.
//
//   node bench/signaling/cluster_load.js [--clients 2000] [--messages 100000]
//        [--servers 3] [--window 1] [--rate 0] [--size 200] [--timeout 600]
//        [--idle 20] [--server-js FILE]
//
// --server-js runs another copy of server.js (to compare two versions; it
// must find socket.io, e.g. beside the build folder's node_modules).
// Everything runs on loopback and free ports: one redis-server (nothing
// saved), the server processes, the clients. Exits 0 when every message
// arrived as sent, 1 otherwise, 77 without redis-server. Method and figures:
// README.md beside this file.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../../tools/signaling-server/tests/harness');
const { procStats } = require('../lib/proc');

const DEFAULTS = {
  clients: 2000,
  messages: 100000,
  servers: 3,
  // Messages a sender has on the way at once (per direction of a pair).
  window: 1,
  // Messages per second over all senders; 0 sends as fast as the windows allow.
  rate: 0,
  // Characters per message, about an ICE candidate's text.
  size: 200,
  // Seconds for the whole run, and without any message arriving.
  timeout: 600,
  idle: 20,
  // Clients connecting and getting into a session at once, and how long
  // each step of that may take (seconds).
  setupConcurrency: 50,
  stepTimeout: 30,
};

// Checks one direction of one pair: every message must come from `peer`,
// with the next sequence number.
class StreamCheck {
  constructor(peer) {
    this.peer = peer;
    this.next = 0;
    this.received = 0;
    this.misrouted = 0;
    this.duplicates = 0;
    this.gaps = 0;
    this.malformed = 0;
  }

  // `text` as received; returns the parsed message when it is the expected
  // one, else null (and counts what was wrong).
  take(text) {
    const m = typeof text === 'string' ? /^([hs]\d+) (\d+) ([\d.]+) /.exec(text) : null;
    if (!m) {
      this.malformed++;
      return null;
    }
    const [, from, seqText, sentText] = m;
    if (from !== this.peer) {
      this.misrouted++;
      return null;
    }
    const seq = Number(seqText);
    if (seq < this.next) {
      this.duplicates++;
      return null;
    }
    if (seq > this.next) this.gaps += seq - this.next;
    this.next = seq + 1;
    this.received++;
    return { seq, sentAt: Number(sentText) };
  }

  get wrong() {
    return this.misrouted + this.duplicates + this.gaps + this.malformed;
  }
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

function latencySummary(values) {
  const sorted = Float64Array.from(values).sort();
  return {
    count: sorted.length,
    p50: percentile(sorted, 50),
    p90: percentile(sorted, 90),
    p99: percentile(sorted, 99),
    max: sorted.length ? sorted[sorted.length - 1] : NaN,
  };
}

// Runs `task(i)` for i in [0, n) with at most `limit` at once.
async function pool(n, limit, task) {
  let nextIndex = 0;
  const worker = async () => {
    while (nextIndex < n) await task(nextIndex++);
  };
  await Promise.all(Array.from({ length: Math.min(limit, n) }, worker));
}

// One run. Resolves with the counts, latencies and process figures; rejects
// only when the set-up fails (servers or Redis that do not start, a client
// that cannot get into its session).
async function runLoad(options = {}) {
  const o = { ...DEFAULTS, ...options };
  const log = o.log || (() => {});
  const redisBin = h.findRedis();
  if (!redisBin) throw Object.assign(new Error('redis-server not found'), { code: 'NO_REDIS' });
  const pairs = Math.floor(o.clients / 2);
  if (pairs < 1 || o.servers < 1) throw new Error('need at least 2 clients and 1 server');

  const started = Date.now();
  const deadline = started + o.timeout * 1000;
  const load = { start: os.loadavg() };
  log('starting redis-server and the servers');
  const certs = h.makeCerts();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-load-redis-'));
  const redis = h.redisServer(await h.freePort(), dir, redisBin);
  const servers = [];
  const sockets = [];
  const result = { options: { ...o, log: undefined }, pairs, clients: pairs * 2 };
  try {
    await redis.start();
    const starting = Array.from({ length: o.servers },
        () => h.startServer(certs, ['--redis', redis.url], o.serverJs || h.SERVER_JS));
    const outcomes = await Promise.allSettled(starting);
    for (const x of outcomes) if (x.status === 'fulfilled') servers.push(x.value);
    const failed = outcomes.find((x) => x.status === 'rejected');
    if (failed) throw failed.reason;
    log(`redis-server on ${redis.port}, servers on ${servers.map((s) => s.port).join(', ')}`);

    // Set-up: each pair's host on one process, its supporter on the next.
    const setupStart = Date.now();
    const pairList = new Array(pairs);
    const failures = [];
    // Each step of getting a pair into its session, bounded in time; the
    // first failure stops the set-up.
    const step = async (i, what, promise) => {
      let timer;
      try {
        return await Promise.race([promise, new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('no answer')), o.stepTimeout * 1000);
        })]);
      } catch (e) {
        throw new Error(`pair ${i}: ${what}: ${e.message}`);
      } finally {
        clearTimeout(timer);
      }
    };
    const connect = async (i, server) => {
      const s = await step(i, `connecting to ${server.port}`, h.connect(server, certs));
      s.offAny(); // the harness keeps every event; not wanted for 100 000 messages
      s.received = null;
      sockets.push(s);
      return s;
    };
    const waitFor = (socket, event) => new Promise((resolve) => socket.once(event, (...args) => resolve(args)));
    await pool(pairs, o.setupConcurrency, async (i) => {
      if (failures.length) return;
      try {
        const hostServer = servers[i % servers.length];
        const supServer = servers[(i + 1) % servers.length];
        const host = await connect(i, hostServer);
        const room = await step(i, 'createRoom', host.emitWithAck('createRoom', ''));
        const sup = await connect(i, supServer);
        const requested = waitFor(host, 'requestAccess');
        const granted = waitFor(sup, 'accessGranted');
        const answer = await step(i, 'joinRoom', sup.emitWithAck('joinRoom', room, `sup ${i}`));
        if (!answer.ok) throw new Error(`pair ${i}: joinRoom refused: ${answer.error}`);
        await step(i, 'requestAccess at the host', requested);
        host.emit('grantAccess', '');
        await step(i, 'accessGranted at the supporter', granted);
        pairList[i] = { i, host, sup, room, hostServer, supServer };
        if ((i + 1) % 500 === 0) log(`${i + 1} pairs in session`);
      } catch (e) {
        failures.push(e.message);
      }
    });
    if (failures.length) {
      for (const srv of servers) {
        const lines = srv.stderr.split('\n').filter((l) => /refused|joinRoom|no answer|redis/.test(l));
        for (const l of lines.slice(-5)) log(`server ${srv.port}: ${l}`);
      }
      throw new Error(`set-up failed after ${((Date.now() - setupStart) / 1000).toFixed(1)} s: ` +
          `${failures.slice(0, 5).join('; ')}${failures.length > 5 ? ` (${failures.length} failures)` : ''}`);
    }
    result.setupSeconds = (Date.now() - setupStart) / 1000;
    result.crossProcessPairs = pairList.filter((p) => p.hostServer !== p.supServer).length;

    // Relay: two streams per pair (host to supporter and back); the
    // messages are shared out over the streams.
    const streams = [];
    for (const p of pairList) {
      streams.push({ from: p.host, to: p.sup, tag: `h${p.i}`, dir: 'toSupporter' });
      streams.push({ from: p.sup, to: p.host, tag: `s${p.i}`, dir: 'toHost' });
    }
    const total = o.messages;
    streams.forEach((st, k) => {
      st.total = Math.floor(total / streams.length) + (k < total % streams.length ? 1 : 0);
      st.sent = 0;
      st.inFlight = 0;
      st.check = new StreamCheck(st.tag);
    });
    const latencies = { toSupporter: [], toHost: [] };
    let sentTotal = 0;
    let receivedTotal = 0;
    const pad = 'x'.repeat(Math.max(0, o.size - 40));
    const ready = streams.filter((st) => st.total > 0);
    let relayStart = 0;
    let lastReceive = 0;
    let allowanceTimer = null;
    let finish;
    const finished = new Promise((resolve) => { finish = resolve; });

    const sendOne = (st) => {
      const text = `${st.tag} ${st.sent} ${performance.now().toFixed(3)} ${pad}`;
      st.sent++;
      st.inFlight++;
      sentTotal++;
      st.from.emit('message', text);
    };
    const pump = () => {
      const allowed = o.rate > 0 ? Math.floor((o.rate * (performance.now() - relayStart)) / 1000) + 1 : Infinity;
      while (ready.length && sentTotal < allowed) {
        const st = ready.shift();
        sendOne(st);
        if (st.inFlight < o.window && st.sent < st.total) ready.push(st);
      }
    };
    // Receivers: each socket receives one stream (its peer's).
    for (const st of streams) {
      st.to.on('message', (text) => {
        const now = performance.now();
        const got = st.check.take(text);
        if (!got) return;
        latencies[st.dir].push(now - got.sentAt);
        receivedTotal++;
        lastReceive = now;
        st.inFlight--;
        if (st.sent < st.total && st.inFlight === o.window - 1) ready.push(st);
        if (receivedTotal === total) finish();
        else pump();
      });
    }

    const before = servers.map((s) => procStats(s.child.pid));
    const redisBefore = procStats(redis.child.pid);
    const selfBefore = process.cpuUsage();
    relayStart = performance.now();
    log(`relaying ${total} messages over ${streams.length} streams`);
    if (o.rate > 0) allowanceTimer = setInterval(pump, 5);
    pump();
    // A lost message stalls its stream for good: stop once nothing at all
    // arrived for `idle` seconds, or at the deadline.
    const timer = setTimeout(finish, Math.max(0, deadline - Date.now()));
    const watch = setInterval(() => {
      if (performance.now() - Math.max(lastReceive, relayStart) > o.idle * 1000) finish();
    }, 500);
    await finished;
    clearTimeout(timer);
    clearInterval(watch);
    if (allowanceTimer) clearInterval(allowanceTimer);
    result.relaySeconds = ((receivedTotal === total ? lastReceive : performance.now()) - relayStart) / 1000;
    result.timedOut = receivedTotal !== total;
    const selfCpu = process.cpuUsage(selfBefore);
    const after = servers.map((s) => procStats(s.child.pid));
    const redisAfter = procStats(redis.child.pid);
    // Late duplicates or strays would arrive now.
    await h.sleep(500);

    result.sent = sentTotal;
    result.received = receivedTotal;
    const sum = (f) => streams.reduce((n, st) => n + f(st), 0);
    result.lost = sum((st) => st.sent - st.check.received);
    result.misrouted = sum((st) => st.check.misrouted);
    result.duplicates = sum((st) => st.check.duplicates);
    result.gaps = sum((st) => st.check.gaps);
    result.malformed = sum((st) => st.check.malformed);
    result.ok = !result.timedOut && result.sent === total && result.lost === 0 &&
        sum((st) => st.check.wrong) === 0 && servers.every((s) => s.alive());
    result.latencyMs = {
      all: latencySummary([...latencies.toSupporter, ...latencies.toHost]),
      toSupporter: latencySummary(latencies.toSupporter),
      toHost: latencySummary(latencies.toHost),
    };
    result.servers = servers.map((s, k) => ({
      port: s.port,
      pid: s.child.pid,
      alive: s.alive(),
      // How a server that ended on its own went, with its last words.
      ended: s.alive() ? null : `exit ${s.child.exitCode}, signal ${s.child.signalCode}: ` +
          s.stderr.trim().split('\n').slice(-8).join('\n    '),
      cpuSeconds: after[k] ? after[k].cpu : NaN,
      relayCpuSeconds: after[k] && before[k] ? after[k].cpu - before[k].cpu : NaN,
      rssMb: after[k] ? after[k].rssMb : NaN,
      peakRssMb: after[k] ? after[k].peakRssMb : NaN,
    }));
    result.redis = {
      cpuSeconds: redisAfter ? redisAfter.cpu : NaN,
      relayCpuSeconds: redisAfter && redisBefore ? redisAfter.cpu - redisBefore.cpu : NaN,
      rssMb: redisAfter ? redisAfter.rssMb : NaN,
      peakRssMb: redisAfter ? redisAfter.peakRssMb : NaN,
    };
    result.clientProcess = {
      relayCpuSeconds: (selfCpu.user + selfCpu.system) / 1e6,
      peakRssMb: process.resourceUsage().maxRSS / 1024,
    };
  } finally {
    log('closing clients, stopping servers');
    for (const s of sockets) s.close();
    await Promise.all(servers.map((s) => s.stop()));
    await redis.stop();
    certs.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
    load.end = os.loadavg();
    result.load = load;
    result.elapsedSeconds = (Date.now() - started) / 1000;
    log('stopped');
  }
  return result;
}

function formatReport(r) {
  const f = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-');
  const lat = (name, l) =>
    `  ${name.padEnd(13)} p50 ${f(l.p50)}  p90 ${f(l.p90)}  p99 ${f(l.p99)}  max ${f(l.max)} ms  (${l.count})`;
  const o = r.options;
  const lines = [
    `clients ${r.clients} (${r.pairs} hosts, ${r.pairs} supporters; ${r.crossProcessPairs ?? 0} pairs across processes)` +
        ` on ${o.servers} server processes and one redis-server`,
    `messages ${o.messages} (${o.size} chars, window ${o.window} per sender, rate ${o.rate || 'unlimited'})` +
        `: sent ${r.sent ?? 0}, received in order ${r.received ?? 0}`,
    `lost ${r.lost ?? '-'}, misrouted ${r.misrouted ?? '-'}, duplicated ${r.duplicates ?? '-'}, ` +
        `skipped ${r.gaps ?? '-'}, malformed ${r.malformed ?? '-'}` +
        `${r.timedOut ? ' (stopped waiting: time out or nothing arriving)' : ''}`,
    `elapsed ${f(r.elapsedSeconds, 1)} s (set-up ${f(r.setupSeconds, 1)} s, relay ${f(r.relaySeconds, 2)} s, ` +
        `${f((r.received || 0) / r.relaySeconds, 0)} messages/s)`,
    'relay latency (send to receive, ms):',
  ];
  if (r.latencyMs) {
    lines.push(lat('both ways', r.latencyMs.all), lat('to supporter', r.latencyMs.toSupporter),
        lat('to host', r.latencyMs.toHost));
  }
  const perMsg = (cpu) => f((cpu * 1e6) / (r.received || NaN), 0);
  for (const [k, s] of (r.servers || []).entries()) {
    lines.push(`server ${k + 1} (pid ${s.pid}${s.alive ? '' : ', DIED'}): CPU ${f(s.cpuSeconds)} s ` +
        `(relay ${f(s.relayCpuSeconds)} s, ${perMsg(s.relayCpuSeconds)} us/message), ` +
        `RSS ${f(s.rssMb, 1)} MB, peak ${f(s.peakRssMb, 1)} MB`);
    if (s.ended) lines.push(`  ended: ${s.ended}`);
  }
  if (r.redis) {
    lines.push(`redis-server: CPU ${f(r.redis.cpuSeconds)} s (relay ${f(r.redis.relayCpuSeconds)} s, ` +
        `${perMsg(r.redis.relayCpuSeconds)} us/message), RSS ${f(r.redis.rssMb, 1)} MB, peak ${f(r.redis.peakRssMb, 1)} MB`);
  }
  if (r.clientProcess) {
    lines.push(`clients' process: relay CPU ${f(r.clientProcess.relayCpuSeconds)} s, peak RSS ` +
        `${f(r.clientProcess.peakRssMb, 1)} MB`);
  }
  lines.push(`load average at start ${r.load.start.map((v) => v.toFixed(2)).join(' ')}, ` +
      `at end ${r.load.end.map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);
  lines.push(r.ok ? 'result: every message arrived once, in order, from its own peer' : 'result: FAILED');
  return lines.join('\n');
}

// Each client and each server-side connection holds a descriptor. When the
// soft limit is too low for `needed`, runs this process again under a
// raised one (up to the hard limit) and exits with its status; returns
// when the limit is fine (or cannot be raised, which the run will show).
function ensureDescriptors(needed) {
  if (process.env.DESKHELP_LOAD_NOFILE_RAISED) return;
  let soft;
  let hard;
  try {
    soft = Number(execFileSync('/bin/sh', ['-c', 'ulimit -Sn']).toString().trim());
    hard = execFileSync('/bin/sh', ['-c', 'ulimit -Hn']).toString().trim();
  } catch {
    return;
  }
  if (!Number.isFinite(soft) || soft >= needed) return;
  const target = hard === 'unlimited' ? needed : Math.min(needed, Number(hard));
  if (target <= soft) return;
  const child = spawn('/bin/sh', ['-c', `ulimit -n ${target} && exec "$0" "$@"`, process.execPath,
    ...process.execArgv, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, DESKHELP_LOAD_NOFILE_RAISED: String(target) },
  });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
  // Nothing else runs here meanwhile.
  throw Object.assign(new Error('re-running with a raised descriptor limit'), { code: 'REEXEC' });
}

// Descriptors a run needs in this process: its clients, with room to spare.
const descriptorsFor = (clients) => clients + 256;

function parseArgs(argv) {
  const o = { ...DEFAULTS };
  const names = { '--clients': 'clients', '--messages': 'messages', '--servers': 'servers', '--window': 'window',
    '--rate': 'rate', '--size': 'size', '--timeout': 'timeout', '--idle': 'idle' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '-h' || argv[i] === '--help') {
      process.stdout.write('usage: cluster_load.js [--clients N] [--messages M] [--servers S] [--window W]\n' +
          '                       [--rate MSG_PER_S] [--size CHARS] [--timeout S] [--idle S]\n' +
          '                       [--server-js FILE]\n');
      process.exit(0);
    }
    if (argv[i] === '--server-js' && argv[i + 1]) {
      o.serverJs = path.resolve(argv[++i]);
      continue;
    }
    const key = names[argv[i]];
    const value = Number(argv[i + 1]);
    if (!key || !/^\d+$/.test(argv[i + 1] || '')) throw new Error(`bad option ${argv[i]} ${argv[i + 1] || ''}`);
    if (key !== 'rate' && value < 1) throw new Error(`${argv[i]} must be at least 1`);
    o[key] = value;
    i++;
  }
  if (o.size < 40) o.size = 40;
  return o;
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`cluster_load.js: ${e.message}\n`);
    process.exit(2);
  }
  try {
    ensureDescriptors(descriptorsFor(o.clients));
  } catch (e) {
    if (e.code === 'REEXEC') return;
    throw e;
  }
  const log = (m) => process.stderr.write(`${new Date().toISOString()} cluster_load: ${m}\n`);
  let r;
  try {
    r = await runLoad({ ...o, log });
  } catch (e) {
    if (e.code === 'NO_REDIS') {
      process.stderr.write('redis-server not found: skipped\n');
      process.exit(77);
    }
    process.stderr.write(`cluster_load.js: ${e.stack || e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`${formatReport(r)}\n`);
  process.exit(r.ok ? 0 : 1);
}

module.exports = { runLoad, formatReport, StreamCheck, ensureDescriptors, descriptorsFor, DEFAULTS };

if (require.main === module) main();
