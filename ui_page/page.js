// The window of the person being helped. The program calls the global
// on* functions below; the page answers with cefQuery commands, which are
// fire-and-forget. Texts from outside (room id, requester) are only ever
// shown as text.
'use strict';

(() => {
  const REQUEST_MS = 100000;   // how long a supporter's request waits for an answer
  const REFRESH_MS = 15000;    // how long "New ID" dims the old id at most
  const COPIED_MS = 2000;

  // Timers and the clock are looked up on window at every call, never kept
  // from load time, so a test can put a fake clock in place after load.
  const clock = {
    now: () => window.Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id),
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    main: $('main'),
    status: $('status'),
    statusTitle: $('status-title'),
    statusHint: $('status-hint'),
    waiting: $('waiting'),
    notice: $('notice'),
    granted: $('granted'),
    grantedName: $('granted-name'),
    endGrant: $('end-grant'),
    session: $('session'),
    roomId: $('room-id'),
    copyId: $('copy-id'),
    copyIdLabel: $('copy-id-label'),
    refreshId: $('refresh-id'),
    shareMouse: $('share-mouse'),
    shareMouseState: $('share-mouse-state'),
    endSession: $('end-session'),
    accessLayer: $('access-layer'),
    access: $('access'),
    requester: $('requester'),
    countdown: $('countdown'),
    countdownWords: $('countdown-words'),
    countdownRing: $('countdown-ring'),
    grant: $('grant'),
    deny: $('deny'),
    announce: $('announce'),
  };

  // Sends one command to the program. A carried-out command gets no reply;
  // a declined or cancelled one calls onFailure, which only runs `declined`.
  function send(command, declined) {
    if (typeof window.cefQuery !== 'function') {
      if (declined) declined();
      return;
    }
    try {
      window.cefQuery({
        request: command,
        persistent: false,
        onSuccess() {},
        onFailure() { if (declined) declined(); },
      });
    } catch (e) {
      if (declined) declined();
    }
  }

  // ---- State ---------------------------------------------------------------
  const state = {
    link: 'connecting',   // 'connecting' | 'disconnected' | 'signed-in' | 'no-server'
    room: '',             // valid only while link === 'signed-in'
    inSession: false,
    // The program starts with the supporter's input allowed and keeps the
    // setting across sessions; so does the page.
    remoteInput: true,
    // Why the help service cannot be reached: { kind, server, retrying },
    // from the program, until it signs in again.
    problem: null,
    // Whom the person allowed, while the supporter has not connected yet.
    grant: null,
    noServerHint: '',     // shown while link === 'no-server'
  };

  // A name from the network as it is shown: no control or format
  // characters (bidirectional overrides and isolates, zero-width ones),
  // which could make it read as something else; blanks folded.
  function cleanName(name) {
    const text = String(name).replace(/\p{Cf}/gu, '')
        .replace(/[\p{Cc}\p{Zl}\p{Zp}]/gu, ' ').replace(/\s+/gu, ' ').trim();
    return text || 'A supporter';
  }

  // A line under the id about what just happened to a request or a grant.
  function showNotice(text) {
    el.notice.textContent = text;
    el.notice.hidden = !text;
  }

  // "1234567890" reads aloud more easily as "123 456 7890": threes from
  // the left, and a last group of four rather than a lone digit.
  function groupDigits(id) {
    if (!/^[0-9]+$/.test(id)) return id;
    const groups = id.match(/\d{1,3}/g);
    if (groups.length > 1 && groups[groups.length - 1].length === 1) groups[groups.length - 2] += groups.pop();
    return groups.join(' ');
  }

  const STATUS = {
    connecting: ['Connecting…', 'Setting up a secure connection to the help service.'],
    disconnected: ['Not connected', 'Not connected to the help service.'],
    // The hint is the program's: where to set a server.
    'no-server': ['No server set', ''],
    'signed-in': ['Ready', 'Waiting for your supporter to connect.'],
    granted: ['Access allowed', 'Your supporter can connect now. End takes it back.'],
    session: ['Connected to your supporter', 'They see your screen until you end the session.'],
  };
  const SESSION_WITHOUT_SERVER =
      'The connection to the server was lost. Your session goes on; reconnecting…';

  // What went wrong, in words the person can read out to the supporter.
  const PROBLEMS = {
    'bad-address': (s) => `The help service's address (${s || 'none'}) is not valid. ` +
        'Ask your supporter for the right one.',
    'name-not-resolved': (s) => `The help service's address (${s}) was not found. ` +
        'Check the address and your internet connection.',
    refused: (s) => `The help service (${s}) refused the connection: it seems to be down.`,
    unreachable: (s) => `The help service (${s}) cannot be reached from this network. ` +
        'Check your internet connection.',
    'timed-out': (s) => `The help service (${s}) did not answer. Check your internet connection.`,
    'certificate-untrusted': (s) => `The help service (${s}) is not trusted: its certificate ` +
        'is not from a known authority. Tell your supporter.',
    'certificate-name': (s) => `The help service's certificate is not for ${s}. ` +
        'Tell your supporter.',
    'certificate-expired': (s) => `The help service's certificate (${s}) has expired or is ` +
        'not valid yet. Check the date and time of this computer, or tell your supporter.',
    'tls-handshake': (s) => `A secure connection to the help service (${s}) could not be ` +
        'set up. Tell your supporter.',
    'http-error': (s) => `${s} answers, but it is not a help service (it refused the ` +
        'connection). Tell your supporter.',
    'not-socketio': (s) => `${s} answers, but not as a help service. Tell your supporter.`,
    lost: (s) => `The connection to the help service (${s}) was lost.`,
  };

  function problemText() {
    const p = state.problem;
    const text = p && PROBLEMS[p.kind] ? PROBLEMS[p.kind](p.server) : null;
    if (!text) return null;
    return p.retrying ? `${text} Retrying automatically.` : text;
  }

  function render() {
    const granted = !state.inSession && state.grant !== null;
    const view = state.inSession ? 'session' : granted ? 'granted' : state.link;
    let [title, hint] = STATUS[view];
    if (view === 'no-server') hint = state.noServerHint;
    else if (view === 'session' && state.link !== 'signed-in') hint = SESSION_WITHOUT_SERVER;
    else if (view === 'connecting' || view === 'disconnected') hint = problemText() || hint;
    // Only touch the live region when its text changes, so it is announced
    // once per change.
    if (el.statusTitle.textContent !== title) el.statusTitle.textContent = title;
    if (el.statusHint.textContent !== hint) el.statusHint.textContent = hint;
    el.status.dataset.state = view;

    el.waiting.hidden = state.inSession || granted;
    el.granted.hidden = !granted;
    if (granted && el.grantedName.textContent !== state.grant) el.grantedName.textContent = state.grant;
    el.session.hidden = !state.inSession;

    const signedIn = state.link === 'signed-in';
    const shownId = signedIn ? groupDigits(state.room) : '';
    if (el.roomId.textContent !== shownId) el.roomId.textContent = shownId;
    el.copyId.disabled = !signedIn;
    el.refreshId.disabled = !signedIn;

    el.shareMouse.setAttribute('aria-checked', state.remoteInput ? 'true' : 'false');
    el.shareMouseState.textContent = state.remoteInput
        ? 'On: your supporter can move the mouse and type.'
        : 'Off: your supporter can only watch.';

    // The document title is the window's title, e.g. in the task bar.
    let windowTitle = 'deskhelp';
    if (request.open) windowTitle = 'deskhelp – Request to connect';
    else if (state.inSession) windowTitle = 'deskhelp – Connected';
    else if (granted) windowTitle = 'deskhelp – Access allowed';
    if (document.title !== windowTitle) document.title = windowTitle;
  }

  // Keeps the keyboard focus in the page when the element holding it is
  // hidden or disabled by a state change.
  function keepFocus(fallback) {
    const active = document.activeElement;
    if (!active || active === document.body) return;
    if (active.disabled || active.offsetParent === null) fallback.focus();
  }

  // ---- New ID -------------------------------------------------------------
  let refreshTimer = 0;
  function endRefresh() {
    if (refreshTimer) clock.clearTimeout(refreshTimer);
    refreshTimer = 0;
    el.waiting.classList.remove('refreshing');
    el.refreshId.removeAttribute('aria-busy');
  }
  el.refreshId.addEventListener('click', () => {
    endRefresh();
    el.waiting.classList.add('refreshing');
    el.refreshId.setAttribute('aria-busy', 'true');
    refreshTimer = clock.setTimeout(endRefresh, REFRESH_MS);
    send('RefreshId', endRefresh);
  });

  // ---- Copy ---------------------------------------------------------------
  let copiedTimer = 0;
  function showCopied(ok) {
    if (copiedTimer) clock.clearTimeout(copiedTimer);
    el.copyIdLabel.textContent = ok ? 'Copied' : 'Copy failed';
    el.copyId.classList.toggle('copied', ok);
    copiedTimer = clock.setTimeout(() => {
      copiedTimer = 0;
      el.copyIdLabel.textContent = 'Copy';
      el.copyId.classList.remove('copied');
    }, COPIED_MS);
  }
  // The older path for when the asynchronous clipboard is not permitted.
  function copyBySelection(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'visually-hidden';
    document.body.appendChild(area);
    const previous = document.activeElement;
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    area.remove();
    if (previous && previous.focus) previous.focus();
    return ok;
  }
  el.copyId.addEventListener('click', () => {
    if (state.link !== 'signed-in') return;
    const text = state.room.replace(/\s+/g, '');
    const clipboard = navigator.clipboard;
    if (clipboard && clipboard.writeText) {
      clipboard.writeText(text).then(() => showCopied(true),
                                     () => showCopied(copyBySelection(text)));
    } else {
      showCopied(copyBySelection(text));
    }
  });

  // ---- Session controls ----------------------------------------------------
  el.shareMouse.addEventListener('click', () => {
    state.remoteInput = !state.remoteInput;
    render();
    // A failure is no proof the setting was kept: the program also cancels
    // queries it carried out (e.g. when it stops listening), so the switch
    // keeps showing what was asked.
    send(state.remoteInput ? 'ShareMouse' : 'WithdrawMouse');
  });
  el.endSession.addEventListener('click', () => send('DisconnectPeer'));
  // The program revokes a grant not used yet the same way and then says so.
  el.endGrant.addEventListener('click', () => send('DisconnectPeer'));

  $('minimize').addEventListener('click', () => send('Minimize'));
  $('close').addEventListener('click', () => send('Close'));

  // ---- Access request -----------------------------------------------------
  // At most one request is open; a new one replaces it: a new dialog, with
  // its own number (data-request) and its own 100 s. Running out of time
  // answers "deny".
  const request = { open: false, timeout: 0, ticker: 0, deadline: 0, focusBefore: null,
                    name: '', number: 0 };
  const RING = 2 * Math.PI * 28;
  el.countdownRing.style.strokeDasharray = String(RING);

  function stopRequestTimers() {
    if (request.timeout) clock.clearTimeout(request.timeout);
    if (request.ticker) clock.clearInterval(request.ticker);
    request.timeout = 0;
    request.ticker = 0;
  }

  function showCountdown() {
    const left = Math.max(0, request.deadline - clock.now());
    const seconds = Math.ceil(left / 1000);
    const text = String(seconds);
    if (el.countdown.textContent !== text) {
      el.countdown.textContent = text;
      el.countdownWords.textContent = seconds === 1 ? '1 second' : `${seconds} seconds`;
    }
    el.countdownRing.style.strokeDashoffset = String(RING * (1 - left / REQUEST_MS));
    el.access.dataset.urgent = seconds <= 15 ? 'yes' : 'no';
  }

  function closeRequest() {
    stopRequestTimers();
    if (!request.open) return;
    request.open = false;
    el.accessLayer.hidden = true;
    el.main.inert = false;
    el.announce.textContent = '';
    const back = request.focusBefore;
    request.focusBefore = null;
    if (back && back.isConnected && !back.disabled && back.offsetParent !== null) back.focus();
    render();
  }

  function answer(command) {
    if (!request.open) return;
    const name = request.name;
    closeRequest();
    if (command === 'GrantAccess') {
      state.grant = name;
      showNotice('');
      render();
      keepFocus(el.endGrant);
    }
    send(command);
  }

  // `left`: how long it may still wait (less than 100 s for a request the
  // program shows again after the page loaded anew).
  function openRequest(name, left = REQUEST_MS) {
    // The one shown before ends here, with all of its state.
    closeRequest();
    const text = cleanName(name);
    request.name = text;
    request.number += 1;
    el.access.dataset.request = String(request.number);
    el.requester.textContent = text;
    el.requester.title = text;
    showNotice('');
    const active = document.activeElement;
    request.focusBefore = active && active !== document.body ? active : null;
    request.open = true;
    const wait = Math.max(0, Math.min(REQUEST_MS, left));
    request.deadline = clock.now() + wait;
    request.timeout = clock.setTimeout(() => answer('DenyAccess'), wait);
    request.ticker = clock.setInterval(showCountdown, 1000);
    showCountdown();
    el.main.inert = true;
    el.accessLayer.hidden = false;
    // The question itself takes the focus, not a button, so a key already
    // held down cannot answer it.
    el.access.focus();
    el.announce.textContent = '';
    el.announce.textContent = `${text} asks to see your screen. Allow or deny?`;
    render();
  }

  el.grant.addEventListener('click', () => answer('GrantAccess'));
  el.deny.addEventListener('click', () => answer('DenyAccess'));
  el.access.addEventListener('keydown', (e) => {
    // A repeating key was pressed before the question appeared.
    if (e.repeat && (e.key === 'Enter' || e.key === ' ' || e.key === 'Escape')) {
      e.preventDefault();
      return;
    }
    if (e.key === 'Escape') {
      e.preventDefault();
      answer('DenyAccess');
    }
  });

  // ---- Calls from the program ---------------------------------------------
  window.onSignedIn = (id) => {
    state.link = 'signed-in';
    state.room = String(id);
    state.problem = null;
    endRefresh();
    render();
  };
  // A running session outlives the server connection (the program says
  // onPeerDisconnected when it ends); the room id does not.
  window.onConnecting = () => {
    state.link = 'connecting';
    state.room = '';
    state.grant = null;
    endRefresh();
    render();
    keepFocus(state.inSession ? el.endSession : el.status);
  };
  window.onDisconnected = () => {
    state.link = 'disconnected';
    state.room = '';
    state.grant = null;
    endRefresh();
    // The request came through the lost connection; it cannot be answered.
    closeRequest();
    render();
    keepFocus(state.inSession ? el.endSession : el.status);
  };
  window.onServerProblem = (kind, server, retrying) => {
    state.problem = { kind: String(kind), server: String(server), retrying: retrying !== 'final' };
    render();
  };
  // Nothing to connect to until a server is set: the hint says where.
  window.onNoServer = (where) => {
    state.link = 'no-server';
    state.noServerHint = String(where);
    state.room = '';
    state.inSession = false;
    endRefresh();
    closeRequest();
    render();
    keepFocus(el.status);
  };
  window.onPeerConnected = () => {
    state.inSession = true;
    state.grant = null;
    showNotice('');
    render();
    keepFocus(el.shareMouse);
  };
  window.onPeerDisconnected = () => {
    state.inSession = false;
    state.grant = null;
    render();
    keepFocus(el.roomId.textContent ? el.copyId : el.status);
  };
  window.onAccessRequested = (name) => openRequest(name);
  // The request ended without an answer: the supporter left or it timed
  // out. Nothing is sent; an Allow the server had not seen is void too.
  window.onRequestWithdrawn = (reason) => {
    const name = request.open ? request.name : state.grant;
    if (!request.open && state.grant === null) return;
    closeRequest();
    if (!state.inSession) state.grant = null;
    const who = name || 'The supporter';
    showNotice(String(reason) === 'timeout' ? `The request from ${who} timed out.`
                                            : `${who} withdrew the request.`);
    el.announce.textContent = el.notice.textContent;
    render();
    keepFocus(el.roomId.textContent ? el.copyId : el.status);
  };
  // The supporter did not connect in time with the access allowed: the
  // program has ended it.
  window.onGrantLapsed = () => {
    state.grant = null;
    showNotice('The access you allowed was not used in time and has lapsed. ' +
               'Nobody can connect with it.');
    el.announce.textContent = el.notice.textContent;
    render();
    keepFocus(el.roomId.textContent ? el.copyId : el.status);
  };
  // Everything at once, for a page that loaded again while the program ran
  // on: a JSON text of link, room, request ({name, elapsedMs} or null),
  // grant ({name} or null), session and remoteInput.
  window.onHostState = (json) => {
    let host;
    try { host = JSON.parse(String(json)); } catch (e) { return; }
    if (!host || typeof host !== 'object') return;
    const links = ['connecting', 'disconnected', 'signed-in'];
    state.link = links.includes(host.link) ? host.link : 'connecting';
    state.room = state.link === 'signed-in' ? String(host.room || '') : '';
    state.inSession = host.session === true;
    state.remoteInput = host.remoteInput !== false;
    state.problem = host.problem && typeof host.problem === 'object'
        ? { kind: String(host.problem.kind), server: String(host.problem.server),
            retrying: host.problem.retrying !== false }
        : null;
    state.grant = !state.inSession && host.grant && typeof host.grant === 'object'
        ? cleanName(host.grant.name) : null;
    endRefresh();
    if (host.request && typeof host.request === 'object') {
      const elapsed = Number(host.request.elapsedMs);
      openRequest(host.request.name, REQUEST_MS - (Number.isFinite(elapsed) ? elapsed : 0));
    } else {
      closeRequest();
    }
    render();
  };

  el.status.tabIndex = -1;
  render();
})();
