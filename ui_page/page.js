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
    link: 'connecting',   // 'connecting' | 'disconnected' | 'signed-in'
    room: '',             // valid only while link === 'signed-in'
    inSession: false,
    // The program starts with the supporter's input allowed and keeps the
    // setting across sessions; so does the page.
    remoteInput: true,
    // Why the help service cannot be reached: { kind, server, retrying },
    // from the program, until it signs in again.
    problem: null,
  };

  // "123456789" reads aloud more easily as "123 456 789".
  function groupDigits(id) {
    return /^[0-9]+$/.test(id) ? id.replace(/\B(?=(\d{3})+(?!\d))/g, ' ') : id;
  }

  const STATUS = {
    connecting: ['Connecting…', 'Setting up a secure connection to the help service.'],
    disconnected: ['Not connected', 'Not connected to the help service.'],
    'signed-in': ['Ready', 'Waiting for your supporter to connect.'],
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
    const view = state.inSession ? 'session' : state.link;
    let [title, hint] = STATUS[view];
    if (view === 'session' && state.link !== 'signed-in') hint = SESSION_WITHOUT_SERVER;
    else if (view !== 'session' && view !== 'signed-in') hint = problemText() || hint;
    // Only touch the live region when its text changes, so it is announced
    // once per change.
    if (el.statusTitle.textContent !== title) el.statusTitle.textContent = title;
    if (el.statusHint.textContent !== hint) el.statusHint.textContent = hint;
    el.status.dataset.state = view;

    el.waiting.hidden = state.inSession;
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

  $('minimize').addEventListener('click', () => send('Minimize'));
  $('close').addEventListener('click', () => send('Close'));

  // ---- Access request -----------------------------------------------------
  // At most one request is open; a new one replaces it and restarts the
  // single timer. Running out of time answers "deny".
  const request = { open: false, timeout: 0, ticker: 0, deadline: 0, focusBefore: null };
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
    closeRequest();
    send(command);
  }

  function openRequest(name) {
    stopRequestTimers();
    const text = String(name);
    el.requester.textContent = text;
    el.requester.title = text;
    if (!request.open) {
      const active = document.activeElement;
      request.focusBefore = active && active !== document.body ? active : null;
    }
    request.open = true;
    request.deadline = clock.now() + REQUEST_MS;
    request.timeout = clock.setTimeout(() => answer('DenyAccess'), REQUEST_MS);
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
    endRefresh();
    render();
    keepFocus(state.inSession ? el.endSession : el.status);
  };
  window.onDisconnected = () => {
    state.link = 'disconnected';
    state.room = '';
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
  window.onPeerConnected = () => {
    state.inSession = true;
    render();
    keepFocus(el.shareMouse);
  };
  window.onPeerDisconnected = () => {
    state.inSession = false;
    render();
    keepFocus(el.roomId.textContent ? el.copyId : el.status);
  };
  window.onAccessRequested = (name) => openRequest(name);

  el.status.tabIndex = -1;
  render();
})();
