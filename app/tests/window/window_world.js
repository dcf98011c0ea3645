'use strict';
// What the window tests share, on top of the fault tests' world (the real
// host with its page read over the debugging port): what the window shows
// of requests and grants, a supporter as a bare Socket.IO client of the
// bundled server, and a scripted signaling server that says whatever a test
// tells it to (a hostile or a newer server).

const fs = require('node:fs');
const https = require('node:https');
const { Server } = require('socket.io');
const w = require('../faults/fault_world');

// What the window shows, beyond fault_world's state(): the request dialog
// (its number, name, countdown, how the name is laid out), the grant view
// and the notice line.
function shown(host) {
  return host.page.evaluate(`(() => {
    const $ = (id) => document.getElementById(id);
    const visible = (id) => !!$(id) && !$(id).hidden && $(id).offsetParent !== null;
    const requester = $('requester');
    const style = getComputedStyle(requester);
    return {
      state: $('status').dataset.state, title: $('status-title').textContent,
      room: $('room-id').textContent.replace(/\\s/g, ''),
      waiting: !$('waiting').hidden, session: !$('session').hidden,
      request: !$('access-layer').hidden, requestNumber: $('access').dataset.request || '',
      requester: requester.textContent, countdown: $('countdown').textContent,
      bidi: style.unicodeBidi, direction: style.direction,
      announce: $('announce').textContent,
      granted: visible('granted'), grantedName: $('granted-name') ? $('granted-name').textContent : '',
      endGrant: visible('end-grant'),
      notice: visible('notice') ? $('notice').textContent : '',
      refreshEnabled: !$('refresh-id').disabled,
      marked: window.__marked === true,  // set by a test on the document it saw
    };
  })()`);
}

async function waitShown(host, what, check, ms = 30000) {
  let last = null;
  try {
    return await w.xw.waitFor(what, async () => {
      last = await shown(host).catch((e) => ({ error: String(e) }));
      return check(last) ? last : null;
    }, ms, 150);
  } catch (e) {
    throw new Error(`${e.message}; the window shows ${JSON.stringify(last)}`);
  }
}

const click = (host, id) => host.page.evaluate(`document.getElementById('${id}').click()`);

// A supporter that is nothing but a Socket.IO client, as the server's
// README describes it; `received` holds every event in order.
async function supporter(server, certs, room, name) {
  const socket = await w.h.connect(server, certs);
  const answer = await w.h.ack(socket, 'joinRoom', room, name);
  if (!answer.ok) throw new Error(`joinRoom refused: ${answer.error}`);
  return socket;
}

// An offer the host's engine answers (video to receive, a data channel).
function offerText() {
  const fp = '0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9';
  const sdp = ['v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    'a=group:BUNDLE 0 1',
    'm=video 9 UDP/TLS/RTP/SAVPF 96', 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0',
    'a=ice-ufrag:Wb4x', 'a=ice-pwd:3Fq0zJ9mN4y2Qk7rT1uV8wXe', `a=fingerprint:sha-256 ${fp}`,
    'a=setup:actpass', 'a=mid:0', 'a=recvonly', 'a=rtcp-mux', 'a=rtpmap:96 VP8/90000',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
    'a=ice-ufrag:Wb4x', 'a=ice-pwd:3Fq0zJ9mN4y2Qk7rT1uV8wXe', `a=fingerprint:sha-256 ${fp}`,
    'a=setup:actpass', 'a=mid:1', 'a=sctp-port:5000', ''].join('\r\n');
  return JSON.stringify({ type: 'offer', sdp });
}

// The host's answers among what `socket` received.
const answersTo = (socket) => socket.received.filter(([event, text]) =>
  event === 'message' && typeof text === 'string' && text.includes('"answer"'));

// A Socket.IO server at wss://localhost:PORT/signaling/ that gives the host
// room `room` with the key `KEY` (which resumeRoom takes back) and otherwise
// only records: `host` is the host's socket once it asked for a room,
// `received` what it sent ([event, ...arguments]).
const KEY = 'scripted-room-key-0123456789';
async function scriptedServer(certs, room = '1234567890') {
  const web = https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) });
  const io = new Server(web, { path: '/signaling/', transports: ['websocket'] });
  const s = { host: null, received: [], io, web };
  io.on('connection', (socket) => {
    socket.emit('servers', { urls: ['stun:127.0.0.1:3478'], username: '', password: '' });
    socket.onAny((event, ...args) =>
      s.received.push([event, ...args.filter((a) => typeof a !== 'function')]));
    socket.on('createRoom', (arg, ack) => {
      s.host = socket;
      if (typeof ack === 'function') ack(room);
      socket.emit('roomKey', KEY);
    });
    socket.on('resumeRoom', (id, key, ack) => {
      const ok = id === room && key === KEY;
      if (ok) s.host = socket;
      if (typeof ack === 'function') ack(ok ? { ok, room } : { ok, error: 'no room to resume' });
    });
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  s.port = web.address().port;
  s.stop = () => new Promise((resolve) => io.close(() => resolve()));
  return s;
}

module.exports = { w, shown, waitShown, click, supporter, offerText, answersTo, scriptedServer };
