'use strict';
// The Origin check (lib/origins.js) on its own: the cases a real browser
// connection in console-and-origins.test.js cannot easily make (no Host
// header, odd letter case, another scheme for the server's own host) and
// the --allowed-origins entries that must be refused or kept.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { originAllowed, parseOrigins } = require('../lib/origins');

const req = (headers) => ({ headers });

describe('origin policy', () => {
  it('judges a request by its Origin against its Host and the allowed list', () => {
    const allowed = ['https://help.example.com', 'https://[::1]:8443'];
    const table = [
      // [Origin, Host, allowed, expected]
      [undefined, undefined, null, true],
      [undefined, 'localhost:8443', null, true],
      ['https://localhost:8443', 'localhost:8443', null, true],
      ['https://localhost:8443', 'LocalHost:8443', null, true],
      ['HTTPS://LOCALHOST:8443', 'localhost:8443', null, true],
      ['http://localhost:8443', 'localhost:8443', null, false],
      ['https://localhost:8444', 'localhost:8443', null, false],
      ['https://localhost:8443', undefined, null, false],
      ['null', undefined, null, false],
      ['', 'localhost:8443', null, false],
      ['https://help.example.com', 'localhost:8443', null, false],
      ['https://help.example.com', 'localhost:8443', allowed, true],
      ['https://Help.Example.COM', 'localhost:8443', allowed, true],
      ['https://help.example.com:8443', 'localhost:8443', allowed, false],
      ['https://[::1]:8443', 'localhost:8443', allowed, true],
      ['https://evil.example', 'localhost:8443', allowed, false],
    ];
    for (const [origin, host, list, expected] of table) {
      const headers = {};
      if (origin !== undefined) headers.origin = origin;
      if (host !== undefined) headers.host = host;
      assert.equal(originAllowed(req(headers), list), expected,
                   `Origin ${origin} Host ${host} allowed ${JSON.stringify(list)}`);
    }
  });

  it('keeps scheme://host[:port] entries, normalised, and refuses anything more', () => {
    assert.deepEqual(parseOrigins(' https://A.example , http://b.example:8080/,https://[::1]:8443,'),
                     ['https://a.example', 'http://b.example:8080', 'https://[::1]:8443']);
    for (const bad of ['https://u@a.example', 'https://a.example?x=1', 'https://a.example/#x',
                       'https://a.example:443', 'wss://a.example', 'file:///etc', ' , ']) {
      assert.throws(() => parseOrigins(bad), /origin/, bad);
    }
  });
});
