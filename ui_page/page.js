// The page's side of the host's calls: what the window shows of the
// connection and the session. Texts from outside are shown as text only.
'use strict';

(() => {
  const roomId = document.getElementById('room-id');
  const status = document.getElementById('status');
  const access = document.getElementById('access');
  const requester = document.getElementById('requester');

  function setStatus(text, state) {
    status.textContent = text;
    status.dataset.state = state;
  }

  // "123456789" reads aloud more easily as "123 456 789".
  function group(id) {
    return /^[0-9]+$/.test(id) ? id.replace(/\B(?=(\d{3})+(?!\d))/g, ' ') : id;
  }

  window.onSignedIn = (id) => {
    roomId.textContent = group(id);
    setStatus('Connected. Waiting for your supporter.', 'signed-in');
  };
  window.onConnecting = () => {
    roomId.textContent = '';
    setStatus('Connecting to the server…', 'connecting');
  };
  window.onDisconnected = () => {
    roomId.textContent = '';
    access.hidden = true;
    setStatus('Not connected. Check your network; trying again shortly.', 'disconnected');
  };
  window.onAccessRequested = (name) => {
    requester.textContent = name;
    access.hidden = false;
  };
  window.onPeerConnected = () => {
    access.hidden = true;
    setStatus('Your supporter sees your screen.', 'session');
  };
  window.onPeerDisconnected = () => setStatus('The session has ended.', 'signed-in');
})();
