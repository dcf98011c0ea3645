'use strict';
// The console's verification code derivation (console/verification.js) in
// Chromium and in Firefox ESR, on the console as the bundled server serves
// it: the same known answers as the host's test
// (rtc/tests/dtls_identity_test.cc), in either order, and the fingerprint
// an SDP names. The whole sessions are app/tests/window/verification_*.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');
const h = require('../harness');
const sw = require('./session_world');

// Computed with Node's crypto.pbkdf2Sync and Python's hashlib; the second
// keeps a leading zero.
const VECTORS = [
  ['EF:A2:35:32:C0:B7:51:3D:2C:DB:16:A5:25:F5:A4:13:1C:8B:AC:13:2C:DE:D5:16:A6:DC:D5:04:E9:B6:6A:EE',
   '5B:2C:6E:1C:17:85:20:64:F4:44:30:E0:0B:29:66:9B:46:2A:59:12:CF:27:FD:F2:C1:16:95:96:0A:F7:F4:D7',
   '64949939'],
  ['08:12:34:EC:CD:2D:18:EA:C1:09:84:44:32:FA:77:C2:F6:08:62:45:6E:2A:21:09:FF:33:10:56:99:BD:FE:48',
   '6F:2D:C7:65:73:9A:99:C5:52:48:5B:7C:15:51:BE:51:6B:4C:3E:3A:14:3D:7F:72:C8:2C:94:A3:10:1F:A6:6A',
   '02865321'],
];

describe('the console\'s verification code', { timeout: 120000 }, () => {
  let certs;
  let server;
  before(async () => {
    certs = h.makeCerts();
    server = await h.startServer(certs, []);
  });
  after(async () => {
    if (server) await server.stop();
    if (certs) certs.cleanup();
  });

  for (const kind of ['chromium', 'firefox']) {
    it(`derives the host's code in ${kind}`, async () => {
      const why = sw.missing(kind);
      if (why && !why.startsWith('no deskhelp')) assert.fail(`cannot run: ${why}`);
      const { browser, page } = await sw.openBrowser(kind, sw.spkiOf(certs.cert));
      try {
        await page.goto(`https://localhost:${server.port}/`);
        const got = await page.evaluate(async (vectors) => {
          const v = window.consoleVerification;
          const out = [];
          for (const [a, b] of vectors) {
            out.push([await v.codeOf(a, b), await v.codeOf(b, a),
                      await v.codeOf(a.toLowerCase(), ` ${b}`)]);
          }
          return { codes: out, empty: await v.codeOf('', vectors[0][1]),
                   hidden: document.getElementById('verification').hidden };
        }, VECTORS);
        for (const [i, [, , code]] of VECTORS.entries()) {
          assert.deepEqual(got.codes[i], [code, code, code], `vector ${i}`);
        }
        assert.equal(got.empty, '');
        assert.equal(got.hidden, true, 'no code before a connection');

        const [a, b] = VECTORS[0];
        const described = await page.evaluate((cases) => cases.map(
          (sdp) => window.consoleVerification.described(sdp)), [
          `v=0\r\na=fingerprint:sha-256 ${a.toLowerCase()}\r\nm=video 9 x\r\n`,
          `v=0\r\nm=video 9 x\r\na=fingerprint:sha-1 00:11\r\na=fingerprint:sha-256 ${a}\r\n` +
            `m=application 9 x\r\na=fingerprint:sha-256 ${a}\r\n`,
          // Two different certificates named: no one fingerprint to trust.
          `v=0\r\na=fingerprint:sha-256 ${a}\r\nm=video 9 x\r\na=fingerprint:sha-256 ${b}\r\n`,
          'v=0\r\nm=video 9 x\r\n',
        ]);
        assert.deepEqual(described, [a, a, '', '']);
      } finally {
        await browser.close();
      }
    });
  }
});
