// Benchmark: the page's main-thread cost of 1,000 key, button and wheel events in Chromium.
// Each event is sent through CDP and awaited (the browser acknowledges it once the page has
// handled it); the page's cumulative ScriptDuration and TaskDuration from Performance.getMetrics
// are read before and after, and the difference is that event's cost. A trace taken over the same
// run gives each DOM event dispatch's own duration, wall and thread time: the thread time is
// what the page costs even when a loaded machine preempts the renderer.
//
// Usage: node bench/input-events.js [BUILD_DIR] [PORT]
//   BUILD_DIR defaults to $ONDREL_BUILD_DIR or ./build; PORT to one the system picks.
// Writes bench/results/input-events.md and prints the same figures.
'use strict';
const { writeReport, runMain, count } = require('./lib/report');
const { prng } = require('./lib/random');
const { startPageServer, benchTarget } = require('./lib/server');
const os = require('os');
const { chromium } = require('@playwright/test');

const target = benchTarget();
const FRAME_MS = 16;
// Key presses on the Keyboard view, button presses and wheel steps on the Mouse view, and control
// key presses on the About view; events dispatched per kind and round inside the page, and rounds.
const KEY_PRESSES = count(200, 10);
const BUTTON_PRESSES = count(100, 5);
const WHEEL_STEPS = count(400, 20);
const CONTROL_PRESSES = count(100, 5);
const IN_PAGE_EVENTS = count(400, 20);
const IN_PAGE_ROUNDS = count(10, 2);
const thousands = (n) => n.toLocaleString('en-US');

const KEYS = [
  ['KeyQ', 'q', 81], ['KeyW', 'w', 87], ['KeyA', 'a', 65], ['KeyS', 's', 83], ['Digit1', '1', 49],
  ['Space', ' ', 32], ['ShiftLeft', 'Shift', 16], ['ShiftRight', 'Shift', 16], ['Enter', 'Enter', 13],
  ['Numpad7', '7', 103], ['ArrowUp', 'ArrowUp', 38], ['F5', 'F5', 116], ['Tab', 'Tab', 9],
  ['IntlBackslash', '\\', 226],
];
const BUTTONS = [
  ['left', 1], ['right', 2], ['middle', 4], ['back', 8], ['forward', 16],
];

async function metrics(session) {
  const { metrics: m } = await session.send('Performance.getMetrics');
  const get = (n) => (m.find((x) => x.name === n) || { value: 0 }).value * 1000;
  return { script: get('ScriptDuration'), task: get('TaskDuration') };
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return { n: v.length, median: q(0.5), p95: q(0.95), p99: q(0.99), max: v[v.length - 1] };
}

async function main() {
  const server = await startPageServer(target);
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--disable-quic', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    const session = await page.context().newCDPSession(page);
    await session.send('Performance.enable');
    await browser.startTracing(page, { categories: ['devtools.timeline'] });
    const rnd = prng(20260302);
    const samples = []; // { kind, script, task, wall }

    async function measure(kind, send) {
      const before = await metrics(session);
      const t0 = performance.now();
      await send();
      const wall = performance.now() - t0;
      const after = await metrics(session);
      samples.push({ kind, script: after.script - before.script, task: after.task - before.task, wall });
    }

    // Keyboard view: presses, each a key-down and a key-up.
    await page.goto(target.url + '#keyboard');
    await page.waitForSelector('#kb g.key');
    for (let i = 0; i < KEY_PRESSES; i++) {
      const [code, key, vk] = KEYS[Math.floor(rnd() * KEYS.length)];
      for (const type of ['rawKeyDown', 'keyUp']) {
        await measure('key', () =>
          session.send('Input.dispatchKeyEvent', { type, code, key, windowsVirtualKeyCode: vk }),
        );
      }
    }

    // Mouse view: button presses and releases mixed with wheel steps.
    await page.goto(target.url);
    await page.waitForSelector('#b0');
    const box = await page.locator('#mouse').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    let presses = BUTTON_PRESSES;
    let wheels = WHEEL_STEPS;
    while (presses + wheels > 0) {
      if (presses > 0 && rnd() < presses / (presses + wheels)) {
        presses -= 1;
        const [button, mask] = BUTTONS[Math.floor(rnd() * BUTTONS.length)];
        await measure('button', () =>
          session.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button, buttons: mask, clickCount: 1 }),
        );
        await measure('button', () =>
          session.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button, buttons: 0, clickCount: 1 }),
        );
      } else {
        wheels -= 1;
        const deltaY = rnd() < 0.5 ? -120 : 120;
        await measure('wheel', () =>
          session.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x, y, deltaX: 0, deltaY }),
        );
      }
    }

    // Control: key events on the About view, where the page's listeners return at once. Their
    // figures are the floor this machine and the tracing set under every dispatch.
    await page.goto(target.url + '#about');
    await page.waitForSelector('#tab-about[aria-selected=true]');
    for (let i = 0; i < CONTROL_PRESSES; i++) {
      const [code, key, vk] = KEYS[Math.floor(rnd() * KEYS.length)];
      for (const type of ['rawKeyDown', 'keyUp']) {
        await measure('control', () =>
          session.send('Input.dispatchKeyEvent', { type, code, key, windowsVirtualKeyCode: vk }),
        );
      }
    }

    const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));

    // The listeners alone: synthetic events dispatched in a loop inside the page, without the
    // browser's input pipeline, CDP or tracing around them: mean per event of the best of
    // IN_PAGE_ROUNDS rounds of 2 × IN_PAGE_EVENTS events of each kind.
    const inPage = {};
    for (const view of ['keyboard', 'mouse', 'about']) {
      await page.goto(target.url + '#' + view);
      await page.waitForSelector(`#tab-${view}[aria-selected=true]`);
      inPage[view] = await page.evaluate(([N, rounds]) => {
        const codes = ['KeyQ', 'KeyW', 'KeyA', 'Space', 'Numpad7', 'IntlBackslash'];
        const svg = document.getElementById('mouse');
        const opts = { bubbles: true, cancelable: true };
        const timed = (fn) => {
          const t = performance.now();
          fn();
          return (performance.now() - t) / (2 * N);
        };
        // Several rounds of each kind; the best is the one least disturbed by other processes.
        const best = { key: Infinity, button: Infinity, wheel: Infinity };
        for (let round = 0; round < rounds; round++) {
          best.key = Math.min(best.key, timed(() => {
            for (let i = 0; i < N; i++) {
              const code = codes[i % codes.length];
              window.dispatchEvent(new KeyboardEvent('keydown', { ...opts, code, key: 'x' }));
              window.dispatchEvent(new KeyboardEvent('keyup', { ...opts, code, key: 'x' }));
            }
          }));
          best.button = Math.min(best.button, timed(() => {
            for (let i = 0; i < N; i++) {
              svg.dispatchEvent(new MouseEvent('mousedown', { ...opts, button: i % 5 }));
              svg.dispatchEvent(new MouseEvent('mouseup', { ...opts, button: i % 5 }));
            }
          }));
          best.wheel = Math.min(best.wheel, timed(() => {
            for (let i = 0; i < 2 * N; i++) window.dispatchEvent(new WheelEvent('wheel', { ...opts, deltaY: i % 3 ? 120 : -120 }));
          }));
        }
        return best;
      }, [IN_PAGE_EVENTS, IN_PAGE_ROUNDS]);
    }
    const TYPES = { keydown: 'key', keyup: 'key', mousedown: 'button', mouseup: 'button', wheel: 'wheel' };
    const listened = (trace.traceEvents || [])
      .filter((e) => e.name === 'EventDispatch' && e.ph === 'X' && e.args && e.args.data && TYPES[e.args.data.type])
      .sort((a, b) => a.ts - b.ts);
    // The trace holds the dispatches in sending order: the last ones are the control's.
    const dispatches = listened.map((e, i) => ({
      kind: i >= listened.length - 2 * CONTROL_PRESSES ? 'control' : TYPES[e.args.data.type],
      wall: e.dur / 1000,
      cpu: (e.tdur ?? e.dur) / 1000,
    }));
    const measured = samples.filter((x) => x.kind !== 'control');

    const fmt = (n) => (n === undefined ? '-' : n.toFixed(3));
    const rows = [];
    const traceRows = [];
    for (const kind of ['all', 'key', 'button', 'wheel', 'control']) {
      const set = kind === 'all' ? measured : samples.filter((x) => x.kind === kind);
      const sc = stats(set.map((s) => s.script));
      const tk = stats(set.map((s) => s.task));
      const slow = set.filter((s) => s.script >= FRAME_MS).length;
      rows.push(
        `| ${kind} | ${sc.n} | ${fmt(sc.median)} | ${fmt(sc.p95)} | ${fmt(sc.p99)} | ${fmt(sc.max)} | ${slow} | ${fmt(tk.median)} | ${fmt(tk.max)} |`,
      );
      const ds = kind === 'all' ? dispatches.filter((d) => d.kind !== 'control') : dispatches.filter((d) => d.kind === kind);
      if (ds.length) {
        const cpu = stats(ds.map((d) => d.cpu));
        const w = stats(ds.map((d) => d.wall));
        const slowCpu = ds.filter((d) => d.cpu >= FRAME_MS).length;
        const slowWall = ds.filter((d) => d.wall >= FRAME_MS).length;
        traceRows.push(
          `| ${kind} | ${ds.length} | ${fmt(cpu.median)} | ${fmt(cpu.p99)} | ${fmt(cpu.max)} | ${slowCpu} | ${fmt(w.median)} | ${fmt(w.max)} | ${slowWall} |`,
        );
      }
    }
    const wall = stats(measured.map((x) => x.wall));
    const version = browser.version();
    const report = [
      '# Input events: page scripting time per event',
      '',
      `Run of \`node bench/input-events.js\` on ${new Date().toISOString().slice(0, 10)}: Chromium ${version} (headless),`,
      `${os.cpus().length} CPUs (${os.cpus()[0].model.trim()}), load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at the end.`,
      '',
      'Each event is sent through CDP and awaited; the cost is the change in the page\'s',
      '`ScriptDuration` (JavaScript) and `TaskDuration` (all main-thread work: script, style,',
      `layout) from \`Performance.getMetrics\` across it. Keys go to the Keyboard view (${KEY_PRESSES}`,
      'presses of 14 keys, one of them without a cap); buttons (all five) and wheel steps (random',
      `direction, so reversal notes occur) to the Mouse view. "all" is these ${thousands(measured.length)} events; "control"`,
      `is ${2 * CONTROL_PRESSES} further key events on the About view, where every listener of the page returns at`,
      'once, so it shows the floor of the measurement itself. Times in milliseconds.',
      '',
      '| events | n | script median | script p95 | script p99 | script max | script ≥ 16 ms | task median | task max |',
      '|---|---|---|---|---|---|---|---|---|',
      ...rows,
      '',
      'Trace: each dispatch of a listened DOM event (`keydown`, `keyup`, `mousedown`, `mouseup`,',
      '`wheel`) as its `EventDispatch` slice, thread (CPU) time and wall time:',
      '',
      '| events | dispatches | CPU median | CPU p99 | CPU max | CPU ≥ 16 ms | wall median | wall max | wall ≥ 16 ms |',
      '|---|---|---|---|---|---|---|---|---|',
      ...traceRows,
      '',
      'Listeners alone: synthetic events dispatched in a loop inside the page (no input pipeline,',
      `CDP or tracing), mean milliseconds per event in the best of ${IN_PAGE_ROUNDS} rounds of ${2 * IN_PAGE_EVENTS} events of`,
      'each kind; the About view again as the floor:',
      '',
      '| view | key | button | wheel |',
      '|---|---|---|---|',
      ...Object.entries(inPage).map(([v, r]) => `| ${v} | ${fmt(r.key)} | ${fmt(r.button)} | ${fmt(r.wheel)} |`),
      '',
      `CDP round trip per event (send to acknowledgement, includes the browser's own work): median ${fmt(wall.median)} ms, p99 ${fmt(wall.p99)} ms, max ${fmt(wall.max)} ms.`,
      '',
      `Target: median scripting well under 0.5 ms and no event at ${FRAME_MS} ms or more.`,
      '',
      'Reading the figures: `ScriptDuration`, `TaskDuration` and the wall times are wall-clock',
      'sums, so on a machine with more runnable processes than CPUs they include time the renderer',
      'spent preempted; the control row shows how much of that lands even on listeners that do',
      'nothing. The trace\'s CPU column is thread time and the in-page table the best round, the',
      'two figures least affected by other load.',
      '',
    ].join('\n');
    writeReport('input-events.md', report);
  } finally {
    if (browser) await browser.close();
    server.kill();
  }
}

runMain(main);
