// The smallest page the program can drive: the room id in one label, and a
// grant/deny pair while a supporter's request is open.
'use strict';

(() => {
  const REQUEST_MS = 100000;
  const roomId = document.getElementById('room-id');
  const access = document.getElementById('access');
  let timer = 0;

  function send(command) {
    if (typeof window.cefQuery !== 'function') return;
    try {
      window.cefQuery({request: command, persistent: false, onSuccess() {}, onFailure() {}});
    } catch (e) {
      // Nothing to undo: the request stays hidden either way.
    }
  }

  // The timer functions are looked up on window at each call, so a test can
  // put a fake clock in place after load.
  function stopTimer() {
    if (timer) window.clearTimeout(timer);
    timer = 0;
  }

  function answer(command) {
    stopTimer();
    access.hidden = true;
    send(command);
  }

  window.onSignedIn = (id) => { roomId.textContent = String(id); };
  window.onDisconnected = () => { roomId.textContent = ''; };
  window.onAccessRequested = () => {
    stopTimer();
    access.hidden = false;
    timer = window.setTimeout(() => answer('DenyAccess'), REQUEST_MS);
  };
  // The supporter left or the request timed out: nothing to answer.
  window.onRequestWithdrawn = () => {
    stopTimer();
    access.hidden = true;
  };
  window.onNoServer = () => { roomId.textContent = ''; };
  // The list of past sessions is the full window's only.
  window.onSessionHistory = () => {};
  // The bare page shows no verification code.
  window.onVerificationCode = () => {};
  document.getElementById('grant').addEventListener('click', () => answer('GrantAccess'));
  document.getElementById('deny').addEventListener('click', () => answer('DenyAccess'));
})();
