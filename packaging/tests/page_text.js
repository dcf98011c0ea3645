#!/usr/bin/env node
'use strict';
// Prints the text a page shows (document.body.innerText), read over
// Chromium's remote debugging port: page_text.js PORT URL_PREFIX
// Exit 1 when no such page is open (yet) or it cannot be read.
const http = require('node:http');
const WebSocket = require('ws');

const [port, prefix] = process.argv.slice(2);

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

async function main() {
  const targets = JSON.parse(await get(`http://127.0.0.1:${port}/json/list`));
  const page = targets.find((t) => t.type === 'page' && t.url.startsWith(prefix));
  if (!page) throw new Error(`no page at ${prefix}: ${targets.map((t) => t.url).join(' ')}`);
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate',
    params: { expression: 'document.body.innerText', returnByValue: true } }));
  const answer = await new Promise((resolve) => ws.on('message', (m) => {
    const message = JSON.parse(m);
    if (message.id === 1) resolve(message);
  }));
  ws.close();
  if (!answer.result || answer.result.exceptionDetails) throw new Error(JSON.stringify(answer));
  process.stdout.write(`${answer.result.result.value}\n`);
}

const timer = setTimeout(() => { process.stderr.write('no answer\n'); process.exit(1); }, 10000);
main().then(() => { clearTimeout(timer); process.exit(0); }, (e) => {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
});
