// The supporter's side of a session, for tests and benchmarks: offers, answers
// the host's own offer, shows the host's screen and talks on a data channel.
// Texts to the host go through window.toHost(text) and events through
// window.report(event); both are provided by whoever drives the page.
'use strict';

const supporter = (() => {
  let pc = null;
  let channel = null;
  let options = {};
  const video = document.getElementById('screen');
  const sentCandidates = [];
  const receivedCandidates = [];

  function send(obj) { window.toHost(JSON.stringify(obj)); }
  function report(event) { if (window.report) window.report(event); }

  // Only loopback candidates leave the page when asked, so a test talks to
  // 127.0.0.1 alone (relay candidates from a TURN server there included).
  function candidateAllowed(c) {
    if (!options.loopbackOnly) return true;
    const parts = c.candidate.split(' ');
    return parts.length > 4 && parts[4] === '127.0.0.1';
  }

  function watchChannel(dc) {
    channel = dc;
    dc.onopen = () => report({ type: 'dc-state', state: 'open', label: dc.label });
    dc.onclose = () => report({ type: 'dc-state', state: 'closed', label: dc.label });
    dc.onmessage = (e) => report({ type: 'dc-message', text: String(e.data) });
  }

  async function start(opts) {
    options = opts || {};
    pc = new RTCPeerConnection({
      iceServers: options.iceServers || [],
      iceTransportPolicy: options.relayOnly ? 'relay' : 'all',
    });
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      if (!candidateAllowed(e.candidate)) return;
      sentCandidates.push(e.candidate.candidate);
      send({ candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
             sdpMLineIndex: e.candidate.sdpMLineIndex });
    };
    pc.ontrack = (e) => {
      video.srcObject = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
      report({ type: 'track', kind: e.track.kind, mid: e.transceiver && e.transceiver.mid,
               streams: (e.streams || []).map((stream) => stream.id) });
    };
    pc.onconnectionstatechange = () => report({ type: 'pc-state', state: pc.connectionState });
    watchChannel(pc.createDataChannel(options.label || 'control'));
    pc.ondatachannel = (e) => report({ type: 'remote-dc', label: e.channel.label });

    if (options.shape !== 'data') {
      const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
      if (options.codecs && options.codecs.length) {
        // Put the asked codecs first, in the asked order, keeping the rest.
        const all = RTCRtpReceiver.getCapabilities('video').codecs;
        const rank = (c) => {
          const name = c.mimeType.split('/')[1].toUpperCase();
          const i = options.codecs.indexOf(name);
          return i < 0 ? options.codecs.length : i;
        };
        transceiver.setCodecPreferences([...all].sort((a, b) => rank(a) - rank(b)));
      }
    }
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    send({ sdp: pc.localDescription.sdp, type: pc.localDescription.type });
    report({ type: 'offer-sent', at: performance.now() });
    return true;
  }

  // Texts are handled one after another, in the order they came.
  let chain = Promise.resolve();
  function receive(text) {
    const next = chain.then(() => handle(text));
    chain = next.catch(() => {});
    return next;
  }

  async function handle(text) {
    const msg = JSON.parse(text);
    if (msg.type) {
      await pc.setRemoteDescription({ type: msg.type, sdp: msg.sdp });
      report({ type: 'remote-description', sdpType: msg.type });
      if (msg.type === 'offer') {
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        send({ sdp: pc.localDescription.sdp, type: pc.localDescription.type });
      }
    } else {
      await pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid,
                                 sdpMLineIndex: msg.sdpMLineIndex });
      receivedCandidates.push(msg.candidate);
    }
    return true;
  }

  async function stats() {
    const result = { framesDecoded: 0, frameWidth: 0, frameHeight: 0, codec: '',
                     localCandidateType: '', remoteCandidateType: '',
                     sentCandidates: sentCandidates.length,
                     receivedCandidates: receivedCandidates.length,
                     signalingState: pc ? pc.signalingState : 'none',
                     connectionState: pc ? pc.connectionState : 'none',
                     videoWidth: video.videoWidth, videoHeight: video.videoHeight };
    if (!pc) return result;
    const report = await pc.getStats();
    const byId = new Map();
    report.forEach((s) => byId.set(s.id, s));
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        result.framesDecoded = s.framesDecoded || 0;
        result.frameWidth = s.frameWidth || 0;
        result.frameHeight = s.frameHeight || 0;
        const codec = byId.get(s.codecId);
        if (codec) result.codec = codec.mimeType;
      }
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const pair = byId.get(s.selectedCandidatePairId);
        if (pair) {
          const local = byId.get(pair.localCandidateId);
          const remote = byId.get(pair.remoteCandidateId);
          if (local) result.localCandidateType = local.candidateType;
          if (remote) result.remoteCandidateType = remote.candidateType;
        }
      }
    });
    return result;
  }

  // The colours of the decoded picture at the given points of its own size.
  function sample(points) {
    const canvas = document.getElementById('grab');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    if (!canvas.width || !canvas.height) return null;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(video, 0, 0);
    return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }

  function sendText(text) {
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(text);
    return true;
  }

  function close() {
    if (pc) pc.close();
    pc = null;
    channel = null;
    return true;
  }

  return { start, receive, stats, sample, sendText, close };
})();
window.supporter = supporter;
