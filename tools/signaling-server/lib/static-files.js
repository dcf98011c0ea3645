'use strict';
// The server's HTTP answers besides Socket.IO: the supporter console at /,
// and with --test-pages the test supporter page under /supporter/.

const fs = require('node:fs');
const path = require('node:path');

const SUPPORTER_DIR = path.resolve(__dirname, '..', '..', 'supporter');
const CONSOLE_DIR = path.resolve(__dirname, '..', 'console');

// The console loads only its own files and the socket.io client from here;
// cursor images are data: URLs made in the page.
const CONSOLE_CSP = [
  "default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self' data:",
  "media-src 'self' blob:", "connect-src 'self'", "base-uri 'none'", "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
};

// Serves files below `root` for paths under `prefix` ("/supporter/", "/").
// Only regular files whose real path lies inside the real root are served, so
// neither "..", an encoded separator nor a symbolic link can reach anything
// outside it. `headers` go with every answer (a Content-Security-Policy).
function serveStatic(req, res, root, prefix, headers = {}) {
  const send = (status, body, extra = {}) => {
    res.writeHead(status, {
      'Content-Type': 'text/plain; charset=utf-8',
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
      ...headers,
      ...extra,
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  };
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    send(405, 'method not allowed\n', { Allow: 'GET, HEAD' });
    return;
  }
  const rawPath = req.url.split('?')[0];
  if (`${rawPath}/` === prefix) {
    send(301, '', { Location: prefix });
    return;
  }
  let rel;
  try {
    rel = decodeURIComponent(rawPath.slice(prefix.length));
  } catch {
    send(400, 'bad request\n');
    return;
  }
  if (rel === '' || rel.endsWith('/')) rel += 'index.html';
  const segments = rel.split('/');
  if (rel.includes('\0') || rel.includes('\\') || path.isAbsolute(rel) ||
      segments.some((s) => s === '..' || s === '.' || s === '')) {
    send(404, 'not found\n');
    return;
  }
  let realRoot;
  let realFile;
  try {
    realRoot = fs.realpathSync(root);
    realFile = fs.realpathSync(path.join(realRoot, ...segments));
  } catch {
    send(404, 'not found\n');
    return;
  }
  if (!realFile.startsWith(realRoot + path.sep)) {
    send(404, 'not found\n');
    return;
  }
  fs.stat(realFile, (err, st) => {
    if (err || !st.isFile()) {
      send(404, 'not found\n');
      return;
    }
    const type = CONTENT_TYPES[path.extname(realFile).toLowerCase()] || 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Length': st.size,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
      ...headers,
    });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const stream = fs.createReadStream(realFile);
    stream.on('error', () => res.destroy());
    stream.pipe(res);
  });
}

// The listener for the HTTPS server's requests. `supporterDir` is served
// only when `testPages` asks for it.
function pageHandler(options = {}) {
  const consoleDir = options.consoleDir || CONSOLE_DIR;
  const supporterDir = options.supporterDir || SUPPORTER_DIR;
  const testPages = Boolean(options.testPages);
  return (req, res) => {
    // socket.io answers its own path; /supporter/ is the test page and
    // everything else the console's files (or 404).
    if (req.url.startsWith('/signaling/')) return;
    if (testPages && (req.url === '/supporter' || req.url.startsWith('/supporter/') ||
        req.url.startsWith('/supporter?'))) {
      serveStatic(req, res, supporterDir, '/supporter/');
      return;
    }
    if (req.url.startsWith('/')) {
      serveStatic(req, res, consoleDir, '/', {
        'Content-Security-Policy': CONSOLE_CSP,
        'Referrer-Policy': 'no-referrer',
        'X-Frame-Options': 'DENY',
      });
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('not found\n');
  };
}

module.exports = { pageHandler };
