'use strict';
// ./scripts/run as a person runs it: its build step builds what running
// needs and nothing else; on a built tree it prints no build output; and
// however the run ends (the host's window closed, the run sent SIGTERM), it
// exits 0 and leaves nothing behind: no server, console, Chromium helper,
// CA folder (with its private key) or console profile.
//
// DESKHELP_BUILD_DIR: the built tree to run from (default build/).

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, after } = require('node:test');
const xw = require('../../tools/signaling-server/tests/console/x_world');
const { processesMarked } = require('../../app/tests/faults/fault_world');

const ROOT = path.resolve(__dirname, '..', '..');
const RUN = path.join(ROOT, 'scripts', 'run');
const BUILD = path.resolve(process.env.DESKHELP_BUILD_DIR || path.join(ROOT, 'build'));

// What a build prints: make's progress and target lines, CMake's configure
// lines, compiler commands.
const BUILD_LINE = /\[\s*\d+%\]|Built target|Building C|Linking C|Scanning dependencies|^-- (Configuring|Generating|Build files)|Consolidate compiler/m;

// `promise`, or null once `ms` have passed.
function within(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((r) => { timer = setTimeout(() => r(null), ms); })])
    .finally(() => clearTimeout(timer));
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-run-test-'));
after(async () => {
  await xw.stopAll();
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('./scripts/run', { timeout: 280000 }, () => {
  it('builds only the host and its page, and shows the build\'s output when it fails', () => {
    // A fresh tree, built "dry" (make -n): every compile the run's build
    // step would do is in its log, and it fails at the first link, as a
    // broken build does.
    const fresh = fs.mkdtempSync(path.join(tmp, 'fresh-build-'));
    const configured = spawnSync('cmake', ['-S', ROOT, '-B', fresh, '-G', 'Unix Makefiles',
                                           '-DCMAKE_BUILD_TYPE=RelWithDebInfo'],
                                 { encoding: 'utf8' });
    assert.equal(configured.status, 0, configured.stderr);
    const r = spawnSync(RUN, [], {
      encoding: 'utf8', timeout: 120000,
      env: { ...process.env, DESKHELP_BUILD_DIR: fresh, MAKEFLAGS: 'nk', DESKHELP_BUILD_JOBS: '2',
             DISPLAY: '' },
    });
    assert.notEqual(r.status, 0, 'a failed build ends the run');
    const log = fs.readFileSync(path.join(fresh, 'run-build.log'), 'utf8');
    const compiled = [...log.matchAll(/ -c (\/\S+\.cc)\b/g)].map((m) => path.relative(ROOT, m[1]));
    assert.ok(compiled.includes('app/main.cc'), `the host's main among ${compiled.join(' ')}`);
    assert.ok(log.includes('ui.qz'), 'the page is packed');
    const notForRunning = compiled.filter((f) => /(^|\/)(tests|fuzz|bench|testing)\//.test(f));
    assert.deepEqual(notForRunning, [], 'test, fuzz and bench sources compiled for a run');
    // The failure is shown: the output that was kept quiet, and why.
    assert.match(r.stderr, /run: the build failed/);
    assert.ok(r.stderr.includes(' -c ' + path.join(ROOT, 'app', 'main.cc')), r.stderr.slice(-2000));
    assert.equal(fs.existsSync(path.join(fresh, 'deskhelp')), false);
  });

  // Runs ./scripts/run --supporter on a display of its own until both
  // windows are up (the console on a second display of its own with
  // `consoleApart`), ends it with `end`, and checks what is left.
  async function runAndEnd(how, end, consoleApart = false) {
    const x = await xw.startX(tmp, 1600, 900);
    xw.start('openbox', ['--sm-disable'], { env: x.env });
    const consoleX = consoleApart ? await xw.startX(tmp, 1280, 800) : x;
    const scratch = fs.mkdtempSync(path.join(tmp, 'tmpdir-'));
    const marker = `DESKHELP_RUN_TEST=${process.pid}-${path.basename(scratch)}`;
    const [markName, markValue] = marker.split('=');
    const args = consoleApart ? ['--supporter-display', consoleX.display] : ['--supporter'];
    const run = spawn(RUN, args, {
      stdio: ['ignore', 'pipe', 'pipe'], detached: true,
      env: { ...x.env, DESKHELP_BUILD_DIR: BUILD, TMPDIR: scratch, DESKHELP_BUILD_JOBS: '2',
             [markName]: markValue },
    });
    let out = '';
    run.stdout.on('data', (d) => { out += d; });
    run.stderr.on('data', (d) => { out += d; });
    const exited = new Promise((r) => run.on('exit', (code, signal) => r({ code, signal })));
    try {
      const windowNamed = (name, on = x) => {
        const r = spawnSync('xdotool', ['search', '--name', name], { env: on.env, encoding: 'utf8' });
        return r.status === 0 ? r.stdout.trim().split('\n')[0] : null;
      };
      const host = await xw.waitFor(`the host's window (${how})`, () => {
        if (run.exitCode !== null) throw new Error(`the run ended early: ${out}`);
        return windowNamed('^deskhelp$');
      }, 120000, 250);
      await xw.waitFor('the console\'s page', () => windowNamed('Supporter console', consoleX),
                       60000, 250);
      if (consoleApart) {
        assert.equal(windowNamed('Supporter console', x), null, 'no console on the host\'s display');
        assert.equal(windowNamed('^deskhelp$', consoleX), null, 'no host on the console\'s display');
      }
      const profiles = () => fs.readdirSync(scratch).filter((n) => n.startsWith('deskhelp-console.'));
      assert.equal(profiles().length, 1, 'the console has its profile');
      const ca = /this run's CA is (\S+)/.exec(out)[1];
      assert.ok(fs.existsSync(ca));

      await end({ run, host, env: x.env });
      const ended = await within(exited, 60000);
      assert.ok(ended, `the run still going 60 s after it was ended (${how}):\n${out}`);
      assert.deepEqual(ended, { code: 0, signal: null }, out);
      assert.doesNotMatch(out, BUILD_LINE, 'a run on a built tree prints no build output');
      assert.doesNotMatch(out, /^rm: /m);
      assert.deepEqual(fs.readdirSync(scratch), [], 'the CA folder and the profile are gone');
      assert.equal(fs.existsSync(ca), false);
      await xw.waitFor('nothing of the run left', () => processesMarked(marker).length === 0, 10000)
        .catch(() => assert.fail(`left running: ${JSON.stringify(processesMarked(marker))}`));
    } finally {
      for (const p of processesMarked(marker)) {
        try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
      }
      await xw.stopAll();
    }
  }

  it('prints no build lines, and closing the host\'s window ends it all with 0', async () => {
    await runAndEnd('window closed', ({ host, env }) => {
      // As a person closes it: the window manager's Alt+F4.
      xw.run(env, 'xdotool', ['windowactivate', '--sync', host, 'key', '--clearmodifiers', 'alt+F4']);
    });
  });

  it('ends it all with 0 when the run itself gets SIGTERM', async () => {
    await runAndEnd('SIGTERM', ({ run }) => { run.kill('SIGTERM'); });
  });

  it('opens the console on the display --supporter-display names', async () => {
    await runAndEnd('console apart', ({ run }) => { run.kill('SIGINT'); }, true);
  });
});
