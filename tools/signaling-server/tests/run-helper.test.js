'use strict';
// The part of scripts/run that starts the server: what it exports lets an
// OpenSSL client verify the server, and everything is gone after exit.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { it } = require('node:test');

const FOR_RUN = path.resolve(__dirname, '..', 'for-run.sh');

it('starts a trusted server for the run and cleans up after the shell exits', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-sig-run-'));
  const marker = path.join(tmp, 'earlier-trap-ran');
  const log = path.join(tmp, 'server.log');
  const script = `
    set -euo pipefail
    trap 'touch ${marker}' EXIT          # an earlier EXIT trap (like Xvfb's) must survive
    . ${FOR_RUN}
    start_signaling_server ${log} >${tmp}/out
    echo "pid=$DESKHELP_SIGNALING_SERVER_PID"
    echo "certdir=$DESKHELP_SIGNALING_CERT_DIR"
    echo "url=$DESKHELP_SIGNALING_URL port=$DESKHELP_SIGNALING_PORT"
    echo "ca=$SSL_CERT_FILE spki=$DESKHELP_SIGNALING_SPKI"
    # What the host does: OpenSSL with the default verify paths, TLS 1.2.
    openssl s_client -connect 127.0.0.1:$DESKHELP_SIGNALING_PORT -servername localhost -tls1_2 \\
      -verify_hostname localhost -verify_return_error -brief </dev/null 2>&1 | grep -q 'Verification: OK'
    echo verified
  `;
  try {
    const r = spawnSync('bash', ['-c', script], { encoding: 'utf8', timeout: 30000 });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const pid = Number(/pid=(\d+)/.exec(r.stdout)[1]);
    const certDir = /certdir=(\S+)/.exec(r.stdout)[1];
    const port = /port=(\d+)/.exec(r.stdout)[1];
    assert.match(r.stdout, /url=wss:\/\/localhost port=\d+/);
    assert.match(r.stdout, /verified/);
    const out = fs.readFileSync(path.join(tmp, 'out'), 'utf8');
    assert.ok(out.includes(`https://localhost:${port}`), out);
    assert.match(out, /--ignore-certificate-errors-spki-list=[A-Za-z0-9+/]{43}=/);
    // Where the console is, where the room id is, and the CA to trust.
    assert.ok(out.includes(`supporter console: https://localhost:${port}/\n`), out);
    assert.match(out, /room id is in the host window/);
    const ca = /ca=(\S+)/.exec(r.stdout)[1];
    assert.equal(ca, path.join(certDir, 'ca.pem'));
    assert.ok(out.includes(`CA is ${ca} `), out);
    const spki = /spki=(\S+)/.exec(r.stdout)[1];
    assert.ok(out.includes(`--ignore-certificate-errors-spki-list=${spki}\n`), out);
    // After the shell: server stopped, CA and keys removed, earlier trap ran.
    assert.throws(() => process.kill(pid, 0), /ESRCH/);
    assert.equal(fs.existsSync(certDir), false);
    assert.equal(fs.existsSync(marker), true);
    assert.match(fs.readFileSync(log, 'utf8'), /SIGTERM: stopping/);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// Chromium's helper processes outlive the browser and go on writing into
// its profile for a moment; the console must be gone with all of them before
// its profile is removed. A stand-in browser (DESKHELP_BROWSER) shows it: a
// helper that writes into the profile, still for a second after a SIGTERM,
// and by itself stops only after 8 s.
it('closes the console with its helper processes and removes its profile', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-sig-console-'));
  const browser = path.join(tmp, 'fake-chromium');
  const helperPid = path.join(tmp, 'helper.pid');
  fs.writeFileSync(browser, `#!/usr/bin/env bash
for a; do case $a in --user-data-dir=*) dir=\${a#*=} ;; esac; done
(
  stopping=0
  trap 'stopping=1' TERM
  for i in $(seq 80); do
    mkdir -p "$dir/Default/Cache/$i" && echo data >"$dir/Default/Cache/$i/f"
    if [ $stopping -ge 1 ]; then stopping=$((stopping + 1)); [ $stopping -gt 10 ] && exit 0; fi
    sleep 0.1
  done
) &
echo $! >${helperPid}
trap 'sleep 0.5; exit 0' TERM
touch "$dir/started"
while :; do sleep 0.1; done
`, { mode: 0o755 });
  const script = `
    set -euo pipefail
    . ${FOR_RUN}
    start_signaling_server ${path.join(tmp, 'server.log')} >/dev/null
    DESKHELP_BROWSER=${browser} start_supporter_console >/dev/null
    echo "profile=$DESKHELP_CONSOLE_PROFILE certdir=$DESKHELP_SIGNALING_CERT_DIR"
    for _ in $(seq 100); do [ -e "$DESKHELP_CONSOLE_PROFILE/started" ] && break; sleep 0.1; done
    sleep 0.5
  `;
  try {
    const r = spawnSync('bash', ['-c', script], {
      encoding: 'utf8', timeout: 60000, env: { ...process.env, TMPDIR: tmp },
    });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.equal(r.stderr, '');
    // A writer still at work would bring the profile back meanwhile.
    spawnSync('sleep', ['0.5']);
    const profile = /profile=(\S+)/.exec(r.stdout)[1];
    const certDir = /certdir=(\S+)/.exec(r.stdout)[1];
    assert.equal(fs.existsSync(profile), false, 'the profile is gone');
    assert.equal(fs.existsSync(certDir), false, 'the CA folder is gone');
    const helper = Number(fs.readFileSync(helperPid, 'utf8'));
    assert.throws(() => process.kill(helper, 0), /ESRCH/, 'the helper is gone');
  } finally {
    try { process.kill(Number(fs.readFileSync(helperPid, 'utf8')), 'SIGKILL'); } catch { /* gone */ }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
