// The verification code of the running connection in the session's card:
// eight digits the program derives from the two certificates of the
// connection, shown in two groups of four for the person to compare with
// the code their supporter reads out. The program says "" when the
// connection ends; a page that loads again hears it in onHostState.
'use strict';

(() => {
  const box = document.getElementById('verification');
  const code = document.getElementById('verification-code');

  function show(text) {
    const digits = /^[0-9]{8}$/.test(String(text)) ? String(text) : '';
    code.textContent = digits ? `${digits.slice(0, 4)} ${digits.slice(4)}` : '';
    box.hidden = !digits;
  }

  window.onVerificationCode = (text) => show(text);

  // The page's own handlers stay as they are; the code follows them.
  const hostState = window.onHostState;
  window.onHostState = (json) => {
    if (typeof hostState === 'function') hostState(json);
    let host = null;
    try { host = JSON.parse(String(json)); } catch (e) { return; }
    show(host && host.session === true ? host.verificationCode : '');
  };
  const peerDisconnected = window.onPeerDisconnected;
  window.onPeerDisconnected = () => {
    show('');
    if (typeof peerDisconnected === 'function') peerDisconnected();
  };
  show('');
})();
