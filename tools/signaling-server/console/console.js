// The supporter console: joins a host's room through the signaling server,
// negotiates the session (our offer with a receive-only video and a data
// channel, then an answer to the host's own offer), shows the host's screen
// and sends mouse and keyboard on the data channel.
'use strict';

(() => {
  const { MOUSE, BUTTONS, SCAN_CODES, hostPoint, buttonRelease, WheelAccumulator,
          unicodeMessages, parseRoomId, preferredCodecs } = window.consoleInput;
  const $ = (id) => document.getElementById(id);
  const el = {
    link: $('link-state'), joinView: $('join-view'), waitView: $('wait-view'),
    sessionView: $('session-view'), joinForm: $('join-form'), room: $('room-id'),
    name: $('your-name'), join: $('join'), joinMessage: $('join-message'),
    waitTitle: $('wait-title'), cancel: $('cancel'), viewFit: $('view-fit'),
    viewFull: $('view-full'), fullscreen: $('fullscreen'), typeForm: $('type-form'),
    typeText: $('type-text'), typeSend: $('type-send'), end: $('end'),
    controlOff: $('control-off'), serverLost: $('server-lost'), stage: $('stage'),
    video: $('screen'),
    stageNote: $('stage-note'), stConn: $('st-conn-v'), stRes: $('st-res'),
    stFps: $('st-fps'), stBitrate: $('st-bitrate'), stRtt: $('st-rtt'),
    stLayout: $('st-layout'), announce: $('announce'), cursorCanvas: $('cursor-canvas'),
  };

  // ---- State --------------------------------------------------------------
  // phase: 'join' | 'waiting' | 'session'
  // control: whether the person lets us drive their mouse and keyboard (a
  // host that does not say is taken to). serverLost: our signaling socket
  // dropped during this session. roomClosed: the server said the room went
  // while our peer connection still lived.
  const state = { phase: 'join', room: '', iceServers: [], host: { width: 0, height: 0 },
                  control: true, serverLost: false, roomClosed: false };
  let pc = null;
  let channel = null;
  let statsTimer = 0;
  let lastStats = null;
  let videoCodec = '';  // the codec the screen comes in, from the stats
  let textChain = Promise.resolve();

  const socket = io({ path: '/signaling/' });

  function announce(text) {
    el.announce.textContent = '';
    el.announce.textContent = text;
  }

  function show(phase) {
    state.phase = phase;
    el.joinView.hidden = phase !== 'join';
    el.waitView.hidden = phase !== 'waiting';
    el.sessionView.hidden = phase !== 'session';
    if (phase === 'join') el.join.disabled = !socket.connected;
    if (phase === 'waiting') el.waitTitle.focus();
    renderLink();
  }

  function message(text, kind = 'error') {
    el.joinMessage.textContent = text;
    el.joinMessage.dataset.kind = kind;
    el.joinMessage.hidden = !text;
  }

  function renderLink() {
    let s = 'connecting';
    let text = 'Connecting…';
    if (socket.connected) {
      s = state.phase === 'session' ? 'session' : 'online';
      text = state.phase === 'session' ? `In session · ${groupId(state.room)}` : 'Online';
    } else if (!socket.active) {
      // Gone for good: the client has stopped trying to reconnect.
      s = 'offline';
      text = 'Offline';
    } else if (state.everConnected) {
      text = 'Reconnecting…';
    }
    el.link.dataset.state = s;
    el.link.textContent = text;
  }

  // As the host's window shows it: "123 456 7890".
  const groupId = (id) => id.replace(/(\d{3})(?=\d{4})/g, '$1 ');

  // The server's STUN/TURN entry as RTCPeerConnection takes it ("password"
  // is its "credential"). One URL the browser refuses makes it refuse the
  // whole configuration, so such URLs (empty, another scheme, malformed,
  // TURN without credentials) are left out with a warning, and an entry
  // with none left is no entry: the browser then uses its own addresses.
  const ICE_URL = /^(stuns?|turns?):(\[[0-9a-fA-F:.]+\]|[^\s/?#@:[\]]+)(?::(\d{1,5}))?(\?transport=(?:udp|tcp))?$/;
  function usableIceServers(s) {
    if (!s || typeof s !== 'object') return [];
    const username = typeof s.username === 'string' ? s.username : '';
    const credential = typeof s.credential === 'string' ? s.credential
      : typeof s.password === 'string' ? s.password : '';
    const listed = Array.isArray(s.urls) ? s.urls : s.urls === undefined ? [] : [s.urls];
    const urls = listed.filter((url) => {
      const m = typeof url === 'string' ? ICE_URL.exec(url) : null;
      const turn = m && m[1].startsWith('turn');
      const ok = m && !(m[3] && (Number(m[3]) < 1 || Number(m[3]) > 65535)) && (turn || !m[4]) &&
        (!turn || (username && credential));
      if (!ok) console.warn(`ICE server URL skipped: ${JSON.stringify(url)}`);
      return ok;
    });
    return urls.length ? [{ urls, username, credential }] : [];
  }

  // ---- Signaling ----------------------------------------------------------
  socket.on('connect', () => {
    state.everConnected = true;
    show(state.phase);
  });
  socket.on('disconnect', () => {
    if (state.phase === 'session' && peerLives()) {
      // The picture and the input do not go through the server: the
      // session goes on while its peer connection does.
      state.serverLost = true;
      renderNotices();
      announce('The connection to the server was lost.');
    } else if (state.phase !== 'join') {
      endSession(false);
      message('The connection to the server was lost.');
    }
    renderLink();
    el.join.disabled = true;
  });
  socket.io.on('reconnect_failed', renderLink);
  socket.on('servers', (s) => { state.iceServers = usableIceServers(s); });
  // The server refused something for a limit; a refused join says so in
  // its own answer, anything else here.
  const tooMany = (seconds) => {
    const n = Number.isFinite(Number(seconds)) && Number(seconds) > 0 ? Math.ceil(Number(seconds)) : 60;
    return `Too many attempts. Try again in ${n} s.`;
  };
  socket.on('rateLimited', (r) => {
    if (r && r.event === 'joinRoom') return;
    announce(`The server is refusing requests. ${tooMany(r && r.retryAfter)}`);
  });
  socket.on('accessGranted', (room) => {
    if (state.phase !== 'waiting' || room !== state.room) return;
    startSession().catch((e) => {
      endSession(true);
      message(`The session could not start: ${e.message}`);
    });
  });
  socket.on('accessDenied', (room, reason) => {
    if (room !== state.room) return;
    show('join');
    message(reason === 'timeout'
      ? 'They did not answer in time. You can ask again.'
      : 'They declined your request.');
    el.room.focus();
  });
  socket.on('roomClosed', (room) => {
    if (room !== state.room) return;
    const wasSession = state.phase === 'session';
    if (wasSession && peerLives()) {
      // Their side of the server went (a server going down says so too);
      // whether they closed deskhelp shows in the peer connection.
      state.roomClosed = true;
      return;
    }
    endSession(false);
    message(wasSession ? 'They closed deskhelp; the session has ended.'
                       : 'That ID is no longer in use. Ask them for the current one.');
  });
  socket.on('message', (text) => {
    if (text === 'BYE') {
      if (state.phase === 'session') {
        endSession(false);
        message('They ended the session.', 'info');
      }
      return;
    }
    // Texts are handled one after another, in the order they came.
    textChain = textChain.then(() => handleHostText(text)).catch((e) => {
      console.warn('host text', e);
    });
  });

  el.joinForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const room = parseRoomId(el.room.value);
    const name = el.name.value.trim();
    el.room.setAttribute('aria-invalid', room ? 'false' : 'true');
    el.name.setAttribute('aria-invalid', name ? 'false' : 'true');
    if (!room) {
      message('Enter the ten-digit ID from their window.');
      el.room.focus();
      return;
    }
    if (!name) {
      message('Enter your name so they know who is asking.');
      el.name.focus();
      return;
    }
    message('');
    el.join.disabled = true;
    state.room = room;
    socket.timeout(10000).emit('joinRoom', room, name, (err, reply) => {
      el.join.disabled = !socket.connected;
      if (err || !reply || !reply.ok) {
        const why = err ? 'the server did not answer' : reply && reply.error;
        message(why === 'too many requests' ? tooMany(reply.retryAfter) : {
          'no such room': 'No one is waiting with that ID. Check the digits with them.',
          'room busy': 'Someone else is already connecting to them.',
        }[why] || `Could not ask to connect: ${why}.`);
        el.room.focus();
        return;
      }
      show('waiting');
    });
  });

  el.cancel.addEventListener('click', () => {
    socket.emit('leaveRoom');
    show('join');
    message('Request cancelled.', 'info');
    el.room.focus();
  });

  // ---- Session ------------------------------------------------------------
  function sendSignal(obj) { socket.emit('message', JSON.stringify(obj)); }

  async function startSession() {
    show('session');
    el.stageNote.hidden = false;
    el.stageNote.textContent = 'Waiting for their screen…';
    announce('Access granted.');
    state.control = true;
    state.serverLost = false;
    state.roomClosed = false;
    renderNotices();
    pc = new RTCPeerConnection({ iceServers: state.iceServers });
    window.consoleVerification.watch(pc);
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      sendSignal({ candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                   sdpMLineIndex: e.candidate.sdpMLineIndex });
    };
    pc.ontrack = (e) => {
      el.video.srcObject = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
    };
    pc.onconnectionstatechange = () => {
      el.stConn.textContent = pc ? pc.connectionState : '—';
      if (!pc) return;
      const s = pc.connectionState;
      if ((state.serverLost || state.roomClosed) && s !== 'connected' && s !== 'connecting') {
        // Without the server nothing can mend it; the reason is what ended
        // the server's part.
        const why = state.serverLost
          ? 'The connection to the server was lost; the session has ended.'
          : 'They closed deskhelp; the session has ended.';
        endSession(false);
        message(why);
      } else if (s === 'failed') {
        endSession(true);
        message('The connection to their computer failed.');
      }
    };
    watchChannel(pc.createDataChannel('control'));
    // Reports may also come on a channel the host opens.
    pc.ondatachannel = (e) => watchChannel(e.channel, true);
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    if (transceiver.setCodecPreferences && RTCRtpReceiver.getCapabilities) {
      const caps = RTCRtpReceiver.getCapabilities('video');
      if (caps) transceiver.setCodecPreferences(preferredCodecs(caps.codecs));
    }
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    sendSignal({ sdp: pc.localDescription.sdp, type: pc.localDescription.type });
    statsTimer = setInterval(updateStats, 1000);
    el.video.focus();
  }

  async function handleHostText(text) {
    if (!pc) return;
    const msg = JSON.parse(text);
    if (msg.type) {
      await pc.setRemoteDescription({ type: msg.type, sdp: msg.sdp });
      if (msg.type === 'offer') {
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        sendSignal({ sdp: pc.localDescription.sdp, type: pc.localDescription.type });
      }
    } else if (msg.candidate) {
      await pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid,
                                 sdpMLineIndex: msg.sdpMLineIndex });
    }
  }

  function watchChannel(dc, remote = false) {
    if (!remote) channel = dc;
    dc.onmessage = (e) => {
      if (typeof e.data === 'string') handleReport(e.data);
    };
    dc.onopen = () => { if (!remote) syncNumLockNext = true; };
  }

  const reportCounts = {};
  function handleReport(text) {
    let r;
    try {
      r = JSON.parse(text);
    } catch {
      return;
    }
    reportCounts[r.type] = (reportCounts[r.type] || 0) + 1;
    if (r.type === 'resolution') {
      state.host.width = Number(r.width) || 0;
      state.host.height = Number(r.height) || 0;
      el.stRes.textContent = `${state.host.width} × ${state.host.height}`;
      layoutVideo();
    } else if (r.type === 'keyboard_layout') {
      el.stLayout.textContent = String(r.keyboard_layout || '—');
    } else if (r.type === 'mouse_cursor') {
      setCursor(r);
    } else if (r.type === 'control_state' && typeof r.allowed === 'boolean') {
      setControl(r.allowed);
    }
  }

  // While the person has control turned off nothing is sent for the mouse
  // and keyboard, and the controls that would send it are off.
  function setControl(allowed) {
    if (allowed === state.control) return;
    if (!allowed) releaseAll();
    state.control = allowed;
    renderNotices();
    announce(allowed ? 'They turned your control of their mouse and keyboard back on.'
                     : 'They turned off your control of their mouse and keyboard.');
  }

  function renderNotices() {
    const off = state.phase === 'session' && !state.control;
    el.controlOff.hidden = !off;
    el.serverLost.hidden = !(state.phase === 'session' && state.serverLost);
    el.typeText.disabled = off;
    el.typeSend.disabled = off;
    el.video.setAttribute('aria-label', off
      ? 'Remote screen; they have turned off your control of their mouse and keyboard'
      : 'Remote screen; click or focus to control their mouse and keyboard');
  }

  // Whether the session can go on without the server: only once the host's
  // answer is in; before that nothing more can come.
  function peerLives() {
    return Boolean(pc && pc.remoteDescription) &&
      ['new', 'connecting', 'connected'].includes(pc.connectionState);
  }

  // ends the session; `tellHost` sends BYE and leaves the room.
  function endSession(tellHost) {
    // A socket that dropped would send these to a server that no longer
    // knows the room once it is back.
    if (tellHost && state.phase === 'session' && socket.connected && !state.serverLost) {
      socket.emit('message', 'BYE');
      socket.emit('leaveRoom');
    }
    releaseAll();
    if (pc) pc.close();
    pc = null;
    window.consoleVerification.stop();
    channel = null;
    clearInterval(statsTimer);
    statsTimer = 0;
    lastStats = null;
    videoCodec = '';
    el.video.srcObject = null;
    el.video.style.cursor = '';
    state.host = { width: 0, height: 0 };
    state.control = true;
    state.serverLost = false;
    state.roomClosed = false;
    lastSent = null;
    for (const k of ['stConn', 'stRes', 'stFps', 'stBitrate', 'stRtt', 'stLayout']) {
      el[k].textContent = '—';
    }
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    if (state.phase !== 'join') show('join');
    renderNotices();
    el.room.focus();
  }

  el.end.addEventListener('click', () => {
    endSession(true);
    message('You ended the session.', 'info');
  });
  window.addEventListener('pagehide', () => endSession(true));

  el.video.addEventListener('loadedmetadata', () => {
    el.stageNote.hidden = true;
    layoutVideo();
  });
  el.video.addEventListener('resize', layoutVideo);

  // ---- Views --------------------------------------------------------------
  function setView(view) {
    el.stage.dataset.view = view;
    el.viewFit.setAttribute('aria-pressed', String(view === 'fit'));
    el.viewFull.setAttribute('aria-pressed', String(view === 'full'));
    layoutVideo();
  }

  // Full size shows one host pixel per CSS pixel; fit lets CSS letterbox.
  function layoutVideo() {
    const full = el.stage.dataset.view === 'full';
    const w = state.host.width || el.video.videoWidth;
    const h = state.host.height || el.video.videoHeight;
    el.video.style.width = full && w ? `${w}px` : '';
    el.video.style.height = full && h ? `${h}px` : '';
  }

  el.viewFit.addEventListener('click', () => setView('fit'));
  el.viewFull.addEventListener('click', () => setView('full'));
  el.fullscreen.addEventListener('click', () => {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
    } else {
      el.sessionView.requestFullscreen().then(() => {
        // In full screen, Escape and system shortcuts can go to the host.
        if (navigator.keyboard && navigator.keyboard.lock) navigator.keyboard.lock().catch(() => {});
      }).catch(() => {});
    }
  });
  document.addEventListener('fullscreenchange', () => {
    el.fullscreen.setAttribute('aria-pressed', String(Boolean(document.fullscreenElement)));
    if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) {
      navigator.keyboard.unlock();
    }
  });

  // ---- Status -------------------------------------------------------------
  async function updateStats() {
    if (!pc) return;
    const report = await pc.getStats();
    let frames = 0;
    let bytes = 0;
    let rtt = null;
    let fps = null;
    const byId = new Map();
    report.forEach((s) => byId.set(s.id, s));
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        frames = s.framesDecoded || 0;
        bytes = s.bytesReceived || 0;
        if (typeof s.framesPerSecond === 'number') fps = s.framesPerSecond;
        const codec = s.codecId && byId.get(s.codecId);
        if (codec) videoCodec = codec.mimeType;
      }
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const pair = byId.get(s.selectedCandidatePairId);
        if (pair && typeof pair.currentRoundTripTime === 'number') rtt = pair.currentRoundTripTime;
      }
    });
    if (rtt === null) {
      // Browsers without a transport entry flag the pair in use itself.
      report.forEach((s) => {
        if (s.type !== 'candidate-pair' || s.state !== 'succeeded' || !(s.selected || s.nominated)) {
          return;
        }
        if (typeof s.currentRoundTripTime === 'number') rtt = s.currentRoundTripTime;
        else if (s.responsesReceived > 0 && typeof s.totalRoundTripTime === 'number') {
          rtt = s.totalRoundTripTime / s.responsesReceived;
        }
      });
    }
    const now = performance.now();
    if (lastStats) {
      const dt = (now - lastStats.at) / 1000;
      if (fps === null) fps = (frames - lastStats.frames) / dt;
      const kbps = ((bytes - lastStats.bytes) * 8) / dt / 1000;
      el.stBitrate.textContent = kbps >= 1000 ? `${(kbps / 1000).toFixed(1)} Mbit/s`
                                              : `${Math.round(kbps)} kbit/s`;
    }
    if (fps !== null) el.stFps.textContent = `${Math.round(fps)} fps`;
    el.stRtt.textContent = rtt === null ? '—' : `${Math.round(rtt * 1000)} ms`;
    lastStats = { at: now, frames, bytes };
  }

  // ---- Host cursor --------------------------------------------------------
  function setCursor(r) {
    const w = Number(r.width) || 0;
    const h = Number(r.height) || 0;
    if (!w || !h) {
      el.video.style.cursor = 'none';
      return;
    }
    const raw = atob(String(r.mouse_cursor || ''));
    if (raw.length < w * h * 4) return;
    const canvas = el.cursorCanvas;
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    const image = ctx.createImageData(w, h);
    for (let i = 0; i < w * h * 4; i += 4) {  // B,G,R,A -> R,G,B,A
      image.data[i] = raw.charCodeAt(i + 2);
      image.data[i + 1] = raw.charCodeAt(i + 1);
      image.data[i + 2] = raw.charCodeAt(i);
      image.data[i + 3] = raw.charCodeAt(i + 3);
    }
    ctx.putImageData(image, 0, 0);
    const x = Math.min(w - 1, Math.max(0, Number(r.x) || 0));
    const y = Math.min(h - 1, Math.max(0, Number(r.y) || 0));
    el.video.style.cursor = `url(${canvas.toDataURL('image/png')}) ${x} ${y}, auto`;
  }

  // ---- Input --------------------------------------------------------------
  function sendControl(obj) {
    if (!channel || channel.readyState !== 'open' || !state.control) return false;
    channel.send(JSON.stringify(obj));
    return true;
  }

  const heldKeys = new Set();
  const heldButtons = new Set();
  const wheel = new WheelAccumulator();
  let pendingMove = null;
  let lastSent = null;  // the host position the last mouse message carried
  let moveFrame = 0;
  let syncNumLockNext = true;

  // Pointer events carry the device pixel under the pointer, mouse events
  // only whole CSS pixels: the mouse event just after a pointer event at
  // the same place (it always comes first) takes its position.
  let precise = null;
  const notePointer = (e) => { precise = { x: e.clientX, y: e.clientY }; };
  for (const type of ['pointermove', 'pointerdown', 'pointerup']) {
    window.addEventListener(type, notePointer, { capture: true, passive: true });
  }

  function pointAt(e) {
    let { clientX, clientY } = e;
    if (precise && Math.abs(precise.x - clientX) < 1 && Math.abs(precise.y - clientY) < 1) {
      ({ x: clientX, y: clientY } = precise);
    }
    return hostPoint(clientX, clientY, el.video.getBoundingClientRect(),
                     el.video.videoWidth || state.host.width,
                     el.video.videoHeight || state.host.height,
                     state.host.width, state.host.height, window.devicePixelRatio || 1);
  }

  function sendMouse(p, flags, data = 0) {
    lastSent = p;
    sendControl({ type: 'mousemove', x: p.x, y: p.y, flags: flags | MOUSE.MOVE | MOUSE.ABSOLUTE,
                  mousedata: data });
  }

  // Moves go out at most once a display frame; anything else sends the
  // waiting move first so that order is kept.
  function flushMove() {
    if (moveFrame) cancelAnimationFrame(moveFrame);
    moveFrame = 0;
    if (pendingMove) sendMouse(pendingMove, 0);
    pendingMove = null;
  }

  function syncNumLock(e) {
    if (!syncNumLockNext || !e.getModifierState || e.code === 'NumLock') return;
    if (sendControl({ type: 'numlock', active: e.getModifierState('NumLock') })) {
      syncNumLockNext = false;
    }
  }

  el.video.addEventListener('mousemove', (e) => {
    if (!state.control) return;
    const p = pointAt(e);
    if (!p) return;
    syncNumLock(e);
    pendingMove = p;
    if (!moveFrame) moveFrame = requestAnimationFrame(() => { moveFrame = 0; flushMove(); });
  });
  el.video.addEventListener('mousedown', (e) => {
    e.preventDefault();  // no autoscroll, no text selection
    el.video.focus();
    if (!state.control) return;
    syncNumLock(e);
    const b = BUTTONS[e.button];
    const p = pointAt(e);
    if (!b || !p) return;
    flushMove();
    heldButtons.add(e.button);
    sendMouse(p, b[0], b[2]);
  });
  const buttonUp = (e) => {
    if (!heldButtons.has(e.button)) return;
    e.preventDefault();  // the X buttons would navigate back and forward
    heldButtons.delete(e.button);
    flushMove();
    const release = buttonRelease(e.button, pointAt(e), lastSent);
    if (!release) return;
    if (release.flags & MOUSE.MOVE) lastSent = { x: release.x, y: release.y };
    sendControl(release);
  };
  window.addEventListener('mouseup', buttonUp);
  el.video.addEventListener('contextmenu', (e) => e.preventDefault());
  el.video.addEventListener('auxclick', (e) => e.preventDefault());
  el.video.addEventListener('wheel', (e) => {
    if (!state.control) return;
    e.preventDefault();
    const p = pointAt(e);
    if (!p) return;
    flushMove();
    const turn = wheel.add(e.deltaX, e.deltaY, e.deltaMode, e.wheelDeltaX, e.wheelDeltaY);
    if (turn.vertical) sendMouse(p, MOUSE.WHEEL, turn.vertical);
    if (turn.horizontal) sendMouse(p, MOUSE.HWHEEL, turn.horizontal);
  }, { passive: false });

  el.video.addEventListener('keydown', (e) => {
    const scan = SCAN_CODES[e.code];
    if (scan === undefined || !state.control) return;
    // Browser shortcuts belong to the remote screen while it has the focus.
    e.preventDefault();
    syncNumLock(e);
    flushMove();
    heldKeys.add(scan);
    sendControl({ type: 'keyboard', scancode: scan, pressed: true });
  });
  el.video.addEventListener('keyup', (e) => {
    const scan = SCAN_CODES[e.code];
    if (scan === undefined) return;
    e.preventDefault();
    heldKeys.delete(scan);
    sendControl({ type: 'keyboard', scancode: scan, pressed: false });
  });
  el.video.addEventListener('focus', () => { syncNumLockNext = true; });
  el.video.addEventListener('blur', releaseAll);
  window.addEventListener('blur', releaseAll);

  // Nothing stays held on the host once the screen loses the focus.
  function releaseAll() {
    flushMove();
    for (const scan of heldKeys) sendControl({ type: 'keyboard', scancode: scan, pressed: false });
    heldKeys.clear();
    for (const button of heldButtons) {
      const b = BUTTONS[button];
      sendControl({ type: 'mousemove', x: 0, y: 0, flags: b[1], mousedata: b[2] });
    }
    heldButtons.clear();
    wheel.reset();
  }

  el.typeForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = el.typeText.value;
    if (!text) return;
    let sent = true;
    for (const m of unicodeMessages(text)) sent = sendControl(m) && sent;
    if (sent) {
      el.typeText.value = '';
      announce('Text sent.');
    } else {
      announce('Not connected yet; text not sent.');
    }
  });

  // For tests and diagnostics: what the console holds now.
  window.deskhelpConsole = {
    state: () => ({ phase: state.phase, room: state.room, host: { ...state.host },
                    channel: channel ? channel.readyState : 'none',
                    connection: pc ? pc.connectionState : 'none',
                    cursor: el.video.style.cursor,
                    layout: el.stLayout.textContent, reports: { ...reportCounts },
                    videoCodec, control: state.control, serverLost: state.serverLost,
                    lastSent: lastSent && { x: lastSent.x, y: lastSent.y } }),
  };

  show('join');
  el.room.focus();
})();
