// The JSON-lines protocol the test programs speak to a node script: commands
// {"id", "cmd", "arg"} on stdin, replies {"id", "result"} or {"id", "error"}
// and events {"event": {...}} on stdout.
'use strict';

const readline = require('readline');

function out(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

// Answers commands with `calls` (name -> async function of arg) until "quit"
// or the end of stdin, then runs `shutdown` and exits with 0.
function serve(calls, shutdown) {
  const lines = readline.createInterface({ input: process.stdin });
  let quitting = false;
  const quit = async () => {
    if (quitting) return;
    quitting = true;
    await Promise.resolve().then(shutdown).catch(() => {});
    process.exit(0);
  };
  lines.on('close', quit);
  lines.on('line', async (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch (e) { return; }
    if (msg.cmd === 'quit') return quit();
    const call = calls[msg.cmd];
    if (!call) return out({ id: msg.id, error: `unknown command ${msg.cmd}` });
    try {
      out({ id: msg.id, result: await call(msg.arg) });
    } catch (e) {
      out({ id: msg.id, error: String(e && e.message || e) });
    }
  });
}

// Runs `main`; a failure is reported as a "fatal" event and exit code 1.
function run(main) {
  main().catch((e) => {
    out({ event: { type: 'fatal', text: String(e && e.stack || e) } });
    process.exit(1);
  });
}

module.exports = { out, serve, run };
