// The verification code of the running connection, as this browser saw it:
// derived from the SHA-256 fingerprints of its own certificate and of the
// one the host presented in the DTLS handshake, never from what the server
// sent alone. The host derives the same code from the same two; a relay in
// the middle holds certificates of its own, so each side then gets another
// code. Derivation: the two fingerprint texts sorted and joined by a line
// feed, PBKDF2-HMAC-SHA256 (100000 rounds, salt "deskhelp verification
// code v1"), the first four bytes big-endian mod 10^8, eight digits.
'use strict';

window.consoleVerification = (() => {
  const SALT = 'deskhelp verification code v1';
  const ROUNDS = 100000;
  let current = null;  // the peer connection the code is for

  const hex = (bytes) => Array.from(new Uint8Array(bytes),
    (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(':');
  const normal = (fingerprint) => String(fingerprint || '').trim().toUpperCase();

  async function codeOf(first, second) {
    const a = normal(first);
    const b = normal(second);
    if (!a || !b) return '';
    // Byte order: the texts are ASCII, so code unit order is byte order.
    const password = [a, b].sort().join('\n');
    const enc = new TextEncoder();
    const key = await crypto.subtle.importKey('raw', enc.encode(password), 'PBKDF2', false,
                                              ['deriveBits']);
    const bits = await crypto.subtle.deriveBits(
      { name: 'PBKDF2', hash: 'SHA-256', salt: enc.encode(SALT), iterations: ROUNDS }, key, 32);
    const n = new DataView(bits).getUint32(0) % 100000000;
    return String(n).padStart(8, '0');
  }

  // The sha-256 fingerprint an SDP names ('' when none, or when its lines
  // name more than one).
  function described(sdp) {
    const found = new Set();
    for (const line of String(sdp || '').split(/\r?\n/)) {
      const m = /^a=fingerprint:(\S+)\s+(\S+)/.exec(line);
      if (m && m[1].toLowerCase() === 'sha-256') found.add(normal(m[2]));
    }
    return found.size === 1 ? [...found][0] : '';
  }

  // Chromium: the certificate stats of the transport in use, which hold
  // the certificates of the running handshake.
  async function fromStats(pc) {
    const stats = await pc.getStats();
    for (const transport of stats.values()) {
      if (transport.type !== 'transport' || transport.dtlsState !== 'connected') continue;
      const local = stats.get(transport.localCertificateId);
      const remote = stats.get(transport.remoteCertificateId);
      const sha256 = (c) => c && String(c.fingerprintAlgorithm).toLowerCase() === 'sha-256';
      if (sha256(local) && sha256(remote)) {
        return { local: normal(local.fingerprint), remote: normal(remote.fingerprint),
                 source: 'stats' };
      }
    }
    return null;
  }

  // The host's certificate as received (DER), where the browser gives it.
  async function fromTransport(pc) {
    const sender = pc.getSenders().find((s) => s.transport) ||
      pc.getReceivers().find((r) => r.transport);
    const transport = sender && sender.transport;
    if (!transport || transport.state !== 'connected' ||
        typeof transport.getRemoteCertificates !== 'function') return null;
    const der = transport.getRemoteCertificates()[0];
    const local = described(pc.localDescription && pc.localDescription.sdp);
    if (!der || !local) return null;
    return { local, remote: hex(await crypto.subtle.digest('SHA-256', der)),
             source: 'certificate' };
  }

  // Elsewhere (Firefox): the descriptions in force. Once connected they
  // name the running connection's certificates, since the browser refuses
  // a peer whose certificate is not the one the remote description names.
  function fromDescriptions(pc) {
    const local = described(pc.localDescription && pc.localDescription.sdp);
    const remote = described(pc.remoteDescription && pc.remoteDescription.sdp);
    return local && remote ? { local, remote, source: 'descriptions' } : null;
  }

  async function fingerprints(pc) {
    return (await fromStats(pc).catch(() => null)) ||
      (await fromTransport(pc).catch(() => null)) || fromDescriptions(pc);
  }

  function show(code) {
    const box = document.getElementById('verification');
    const text = document.getElementById('verification-code');
    if (!box || !text) return;
    const digits = /^[0-9]{8}$/.test(code) ? code : '';
    text.textContent = digits ? `${digits.slice(0, 4)} ${digits.slice(4)}` : '';
    box.hidden = !digits;
  }

  const state = { code: '', source: '' };

  async function derive(pc) {
    const f = await fingerprints(pc);
    if (current !== pc || !f) return;
    const code = await codeOf(f.local, f.remote);
    if (current !== pc || !code) return;
    state.code = code;
    state.source = f.source;
    show(code);
  }

  // From a new peer connection on; the code shows once it is connected.
  function watch(pc) {
    current = pc;
    state.code = '';
    state.source = '';
    show('');
    const check = () => {
      if (current === pc && pc.connectionState === 'connected' && !state.code) {
        derive(pc).catch((e) => console.warn(`No verification code: ${e.message}`));
      }
    };
    pc.addEventListener('connectionstatechange', check);
    check();
  }

  function stop() {
    current = null;
    state.code = '';
    state.source = '';
    show('');
  }

  return { watch, stop, codeOf, described, state: () => ({ ...state }) };
})();
