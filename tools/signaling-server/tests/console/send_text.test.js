'use strict';
// "Send text" the way a supporter uses it, on a loaded machine: the console
// in Chromium and in Firefox ESR on a display of the supporter's own, the
// real host on its own display with openbox and a Tk text widget there. The
// supporter clicks the Tk window in the picture (so it gets the keyboard),
// then, line after line, puts a 200-character line of ASCII, accented
// Latin, Cyrillic, CJK and emoji in "Type text on their screen" and clicks
// "Send text" with the real pointer, while busy loops run on every core.
// Every line must arrive in the Tk widget exactly.
//
// CONSOLE_SEND_TEXT_LINES: how many lines per browser (default 100).
// CONSOLE_SEND_TEXT_BROWSERS: the browsers, comma-separated (default chromium,firefox).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const xw = require('./x_world');
const sw = require('./session_world');

const SUPPORTER_SCREEN = { width: 1600, height: 1000 };
const LINES = Number(process.env.CONSOLE_SEND_TEXT_LINES || 100);

// 200 characters (code points), the emoji beyond U+FFFF.
const LINE = 'The quick brown fox jumps over the lazy dog 0123456789 ' +
             '!@#$%^&*()-_=+:\'",.<>/?\\|`~ ' +
             'Ça été déjà vu: naïve façade, Œuvre, ñandú, Ærø, ßüöä ' +
             'Съешь же ещё этих мягких булок ' +
             '中文字符测试，日本語のテキスト。한국어 ' +
             '😀😃🎉🚀🌍👍🔥💡🐍🍕🎵✨';

// A Tk text widget that reports its whole content (one line, UTF-8) each
// time it changes, and empties itself when told CLEAR on its stdin.
const TK_CLIENT = `
fconfigure stdout -encoding utf-8 -translation lf
fconfigure stdin -encoding utf-8 -translation lf -blocking 0
wm title . send-text-client
wm geometry . 660x300+600+440
text .t -width 80 -height 12
pack .t -fill both -expand 1
set last ""
proc poll {} {
  global last
  set now [.t get 1.0 end-1c]
  if {$now ne $last} {
    set last $now
    puts "TEXT $now"
    flush stdout
  }
  after 40 poll
}
proc command {} {
  global last
  if {[gets stdin line] < 0} {
    if {[eof stdin]} exit
    return
  }
  if {$line eq "CLEAR"} {
    .t delete 1.0 end
    set last ""
    puts "TEXT "
    puts CLEARED
    flush stdout
  }
}
fileevent stdin readable command
bind .t <FocusIn> {puts FOCUS; flush stdout}
update
puts READY
flush stdout
poll
`;

// Busy loops, one per core, stopped by stop(); each dies with this process
// too (a test killed from outside leaves no loop behind).
function load() {
  const loops = Array.from({ length: os.availableParallelism() }, () =>
    xw.start('setpriv', ['--pdeathsig', 'KILL', 'sh', '-c', 'while :; do :; done']));
  return {
    size: loops.length,
    stop: async () => {
      for (const l of loops) l.kill('SIGKILL');
      await Promise.all(loops.map((l) => l.exited));
    },
  };
}

for (const kind of (process.env.CONSOLE_SEND_TEXT_BROWSERS || 'chromium,firefox').split(',')) {
describe(`supporter console in ${kind}, Send text on a loaded machine`, { timeout: 300000 }, () => {
  const world = {};
  let supporter;
  let tk;
  let skip = '';
  const people = sw.peopleOf(world);
  const { hostRoom, hostAllows, join, inSession, picture } = people;
  const page = () => world.page;
  const sx = (...args) => xw.run(supporter.env, 'xdotool', args);
  let offset = null;  // the page's origin on the supporter's screen, CSS pixels

  // The whole lines the Tk client printed so far.
  const tkLines = () => tk.out.split('\n').slice(0, -1);
  const tkText = () => {
    const t = tkLines().filter((l) => l.startsWith('TEXT ')).pop();
    return t === undefined ? '' : t.slice(5);
  };
  const tkCount = (word) => tkLines().filter((l) => l === word).length;

  // The supporter's screen pixel over page point (x, y), CSS pixels.
  const screenOfPage = async (x, y) => {
    const dpr = await page().evaluate(() => window.devicePixelRatio);
    return { x: Math.floor((x + offset.x) * dpr), y: Math.floor((y + offset.y) * dpr) };
  };
  const centreOf = (id) => page().evaluate((i) => {
    const r = document.getElementById(i).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, id);

  before(async () => {
    skip = sw.missing(kind);
    if (skip) return;
    await sw.startHostSide(world);
    const script = path.join(world.tmp, 'text_client.tcl');
    fs.writeFileSync(script, TK_CLIENT);
    tk = xw.start('wish', [script], { env: { ...world.x.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
                                      stdio: ['pipe', 'pipe', 'pipe'] });
    await xw.waitFor('the Tk client', () => tkCount('READY') > 0 || tk.exitCode !== null, 30000);
    if (tk.exitCode !== null) throw new Error(`wish failed: ${tk.err}`);
    fs.mkdirSync(path.join(world.tmp, 'supporter'));
    supporter = await xw.startX(path.join(world.tmp, 'supporter'), SUPPORTER_SCREEN.width,
                                SUPPORTER_SCREEN.height);
    Object.assign(world, await sw.openBrowser(kind, sw.spkiOf(world.certs.cert),
                                              { display: { ...supporter, ...SUPPORTER_SCREEN } }));
  });

  after(() => sw.stopWorld(world));

  it('starts a session and gives the Tk window the keyboard by a click in the picture',
     async () => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    const room = await hostRoom();
    await page().goto(`https://localhost:${world.server.port}/`);
    await page().evaluate(() => {
      window.pointerSeen = 0;
      window.addEventListener('pointermove', (e) => {
        window.pointerSeen++;
        window.pointerOffset = { x: e.screenX - e.clientX, y: e.screenY - e.clientY };
      }, { capture: true });
    });
    await join(room, 'Sam Supporter');
    await hostAllows(1);
    await inSession();
    sx('mousemove', '300', '300');
    offset = await xw.waitFor('a pointer event', () => page().evaluate(() => window.pointerOffset));
    await xw.waitFor('control allowed', async () =>
      (await people.consoleState()).control === true);
    // Into the Tk window's text, in the picture.
    const box = xw.windowBox(world.x.env, Number(xw.searchWindows(world.x.env,
      ['--name', '^send-text-client$'])[0]));
    const p = await picture();
    const at = await screenOfPage(p.left + (box.x + box.width / 2) * p.scale,
                                  p.top + (box.y + box.height / 2) * p.scale);
    const focused = tkCount('FOCUS');
    sx('mousemove', String(at.x), String(at.y));
    await xw.sleep(300);
    sx('click', '1');
    await xw.waitFor('the Tk window focused by the click', () => tkCount('FOCUS') > focused,
                     30000);
  });

  it(`types ${LINES} mixed lines exactly while every core is busy`, async (t) => {
    if (skip) assert.fail(`cannot run: ${skip}`);
    assert.equal([...LINE].length, 200);
    const send = await screenOfPage(...Object.values(await centreOf('type-send')));
    const busy = load();
    const started = Date.now();
    const wrong = [];
    let sent = 0;
    try {
      for (let i = 0; i < LINES; i++, sent++) {
        await page().evaluate((text) => {
          const field = document.getElementById('type-text');
          field.value = text;
          field.dispatchEvent(new Event('input', { bubbles: true }));
        }, LINE);
        sx('mousemove', String(send.x), String(send.y), 'click', '1');
        // The line is in, or something else is that will not become it:
        // as long as the line or more, or no change for 15 s.
        let seen = '';
        let since = Date.now();
        const got = await xw.waitFor(`line ${i + 1} in the Tk widget`, () => {
          const now = tkText();
          if (now === LINE) return { text: now };
          if (now !== seen) {
            seen = now;
            since = Date.now();
          }
          if (Buffer.byteLength(now) >= Buffer.byteLength(LINE) ||
              (now && Date.now() - since > 15000)) {
            return { text: now };
          }
          return null;
        }, 60000, 50);
        if (got.text !== LINE) wrong.push({ line: i + 1, text: got.text });
        // The field empties once the console sent the text.
        assert.equal(await page().inputValue('#type-text'), '', `line ${i + 1}`);
        const cleared = tkCount('CLEARED');
        tk.stdin.write('CLEAR\n');
        await xw.waitFor('the Tk widget emptied', () => tkCount('CLEARED') > cleared);
        if (wrong.length >= 5) {
          sent++;
          break;
        }
      }
    } finally {
      await busy.stop();
    }
    t.diagnostic(`${sent} lines with ${busy.size} busy loops in ${Date.now() - started} ms`);
    assert.deepEqual(wrong, [], `lines that arrived wrong:\n${
      wrong.map((w) => `${w.line}: ${w.text}`).join('\n')}`);
  });
});
}
