'use strict';
// The STUN/TURN entry ("servers") sent to every client on connection.

const DEFAULT_SERVERS = {
  urls: ['stun:127.0.0.1:3478'],
  username: '',
  password: '',
};

// Checks a "servers" object: urls an array of strings, username and password
// strings. Returns a normalised copy or throws.
function validateServers(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('servers must be a JSON object');
  }
  const { urls, username = '', password = '' } = value;
  if (!Array.isArray(urls) || !urls.every((u) => typeof u === 'string')) {
    throw new Error('servers.urls must be an array of strings');
  }
  if (typeof username !== 'string' || typeof password !== 'string') {
    throw new Error('servers.username and servers.password must be strings');
  }
  return { urls: [...urls], username, password };
}

// What may be logged about a "servers" object: never the password.
function describeServers(servers) {
  return `urls=${JSON.stringify(servers.urls)} username=${JSON.stringify(servers.username)} ` +
      `password=${servers.password ? '(set)' : '(empty)'}`;
}

module.exports = { DEFAULT_SERVERS, validateServers, describeServers };
