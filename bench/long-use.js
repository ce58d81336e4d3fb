// Benchmark: a long session in Chromium. 10,000 mixed input events (keys, buttons, wheel steps, view
// switches and theme toggles, sent through CDP), then 50 microphone start/stop cycles on a fake
// device. At each checkpoint the garbage collector runs and the page's JS heap, DOM node count and
// event listener count are read (CDP Performance.getMetrics), with the live media tracks and open
// audio contexts counted by an init script. What a session leaves behind shows as growth between
// checkpoints; a page that cleans up stays flat.
//
// Usage: node bench/long-use.js [BUILD_DIR] [PORT]
//   BUILD_DIR defaults to $ONDREL_BUILD_DIR or ./build; PORT to one the system picks.
// Writes bench/results/long-use.md and prints the same figures.
'use strict';
const { writeReport, runMain, count } = require('./lib/report');
const { prng } = require('./lib/random');
const { startPageServer, benchTarget } = require('./lib/server');
const os = require('os');
const { launchWithMic } = require('../tests/page/lib/audio');
const { countLive } = require('../tests/page/lib/robust');

const target = benchTarget();
const EVENTS = count(10_000, 500);
const MIC_CYCLES = count(50, 2); // even: a checkpoint is taken halfway
const SEGMENT = 250; // events between view switches
const BATCH = 50; // CDP commands in flight at once; the browser handles them in order
const LISTENING = 'Listening to Fake Default Audio Input. Speak or clap and watch the bar.';
// Growth that still counts as flat: the heap moves by some tens of kilobytes with compiled code and
// inline caches; anything retained per event or per cycle would show as far more.
const HEAP_SLACK = 256 * 1024;

const KEYS = [
  ['KeyQ', 'q', 81], ['KeyW', 'w', 87], ['KeyA', 'a', 65], ['KeyS', 's', 83], ['Digit1', '1', 49],
  ['ShiftLeft', 'Shift', 16], ['ShiftRight', 'Shift', 16], ['Numpad7', '7', 103], ['ArrowUp', 'ArrowUp', 38],
  ['F5', 'F5', 116], ['IntlBackslash', '\\', 226],
];
// Keys that act on a focused control (Tab, Enter, Space) only where the page cancels them.
const KEYBOARD_ONLY = [['Tab', 'Tab', 9], ['Enter', 'Enter', 13], ['Space', ' ', 32]];
const BUTTONS = [['left', 1], ['right', 2], ['middle', 4], ['back', 8], ['forward', 16]];
const VIEW_ORDER = ['mouse', 'keyboard', 'dpi', 'sound', 'about'];

async function main() {
  const server = await startPageServer(target);
  let browser;
  try {
    browser = await launchWithMic('tone');
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    await page.addInitScript(countLive);
    await page.goto(target.url);
    await page.waitForSelector('#tab-mouse[aria-selected=true]');
    const session = await page.context().newCDPSession(page);
    await session.send('Performance.enable');
    await session.send('HeapProfiler.enable');

    const checkpoints = [];
    async function checkpoint(label) {
      // Twice: the first pass may only queue finalizers whose objects the second frees.
      await session.send('HeapProfiler.collectGarbage');
      await session.send('HeapProfiler.collectGarbage');
      const { metrics: m } = await session.send('Performance.getMetrics');
      const get = (n) => (m.find((x) => x.name === n) || { value: NaN }).value;
      const live = await page.evaluate(() => ({
        tracks: window.__live.tracks(),
        contexts: window.__live.contexts(),
        made: window.__live.made(),
      }));
      const row = {
        label,
        heap: get('JSHeapUsedSize'),
        nodes: get('Nodes'),
        listeners: get('JSEventListeners'),
        ...live,
      };
      checkpoints.push(row);
      process.stderr.write(`${label}: heap ${(row.heap / 1024).toFixed(0)} KB, nodes ${row.nodes}, ` +
        `listeners ${row.listeners}, tracks ${row.tracks}, contexts ${row.contexts}\n`);
    }

    const centreOf = async (sel) => {
      const b = await page.locator(sel).boundingBox();
      return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    };
    const tabAt = {};
    for (const v of VIEW_ORDER) tabAt[v] = await centreOf('#tab-' + v);
    const themeAt = await centreOf('#theme');
    const drawingAt = await centreOf('#mouse');

    const key = (type, [code, k, vk]) => ['Input.dispatchKeyEvent', { type, code, key: k, windowsVirtualKeyCode: vk }];
    const mouse = (type, at, button, mask) => [
      'Input.dispatchMouseEvent',
      { type, x: at.x, y: at.y, button, buttons: type === 'mousePressed' ? mask : 0, clickCount: 1 },
    ];
    const wheel = (at, deltaY) => ['Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY }];
    const click = (at) => [mouse('mousePressed', at, 'left', 1), mouse('mouseReleased', at, 'left', 1)];

    async function send(cmds) {
      for (let i = 0; i < cmds.length; i += BATCH) {
        await Promise.all(cmds.slice(i, i + BATCH).map(([m, p]) => session.send(m, p)));
      }
    }

    const rnd = prng(20261217);
    const counts = { key: 0, button: 0, wheel: 0, switch: 0, theme: 0 };
    let sent = 0;
    let view = 'mouse';
    let themeClicks = 0;
    async function segment(n) {
      const cmds = [];
      while (cmds.length < n) {
        const r = rnd();
        if (r < 0.03 && cmds.length + 2 <= n) {
          cmds.push(...click(themeAt));
          counts.theme += 2;
          themeClicks += 1;
        } else if (view === 'mouse' && r < 0.5 && cmds.length + 2 <= n) {
          const [button, mask] = BUTTONS[Math.floor(rnd() * BUTTONS.length)];
          cmds.push(mouse('mousePressed', drawingAt, button, mask), mouse('mouseReleased', drawingAt, button, mask));
          counts.button += 2;
        } else if (view === 'mouse' || (view !== 'keyboard' && r < 0.6)) {
          cmds.push(wheel(drawingAt, rnd() < 0.5 ? -120 : 120));
          counts.wheel += 1;
        } else if (cmds.length + 2 <= n) {
          const pool = view === 'keyboard' ? KEYS.concat(KEYBOARD_ONLY) : KEYS;
          const k = pool[Math.floor(rnd() * pool.length)];
          cmds.push(key('rawKeyDown', k), key('keyUp', k));
          counts.key += 2;
        } else {
          cmds.push(wheel(drawingAt, 120));
          counts.wheel += 1;
        }
      }
      await send(cmds);
      sent += cmds.length;
    }
    async function switchTo(v) {
      await send(click(tabAt[v]));
      sent += 2;
      counts.switch += 2;
      await page.waitForSelector(`#tab-${v}[aria-selected=true]`);
      view = v;
    }

    await checkpoint('start');
    const t0 = Date.now();
    let next = 0;
    while (sent < EVENTS) {
      const v = VIEW_ORDER[(next += 1) % VIEW_ORDER.length];
      await switchTo(v);
      const room = EVENTS - sent;
      const half = EVENTS / 2 - sent;
      // Segments end exactly at the midpoint, where the middle checkpoint is taken.
      const n = Math.min(SEGMENT - 2, room, half > 0 ? half : room);
      await segment(n);
      if (sent === EVENTS / 2) await checkpoint(`after ${sent.toLocaleString('en-US')} input events`);
    }
    const inputSecs = (Date.now() - t0) / 1000;
    await checkpoint(`after ${sent.toLocaleString('en-US')} input events`);

    // Microphone cycles on the Sound view: start, wait until it listens, stop.
    await page.locator('#tab-sound').click();
    await page.waitForSelector('#tab-sound[aria-selected=true]');
    const note = page.locator('#snd-mic-note');
    const t1 = Date.now();
    for (let i = 1; i <= MIC_CYCLES; i++) {
      await page.locator('#snd-mic').click();
      await page.waitForFunction((t) => document.getElementById('snd-mic-note').textContent === t, LISTENING, {
        timeout: 30_000,
      });
      await page.locator('#snd-mic').click();
      await page.waitForFunction(() => document.getElementById('snd-mic-note').textContent === 'Microphone stopped.');
      if (i === MIC_CYCLES / 2) await checkpoint(`after ${i} microphone cycles`);
    }
    const micSecs = (Date.now() - t1) / 1000;
    await checkpoint(`after ${MIC_CYCLES} microphone cycles`);
    await page.locator('#tab-mouse').click();
    await page.waitForSelector('#tab-mouse[aria-selected=true]');
    await checkpoint('back on the Mouse view');
    const lastNote = await note.textContent();

    const first = checkpoints[0];
    const afterInput = checkpoints[2];
    const last = checkpoints[checkpoints.length - 1];
    const kb = (b) => (b / 1024).toFixed(0);
    const signed = (d, f = (x) => x) => (d > 0 ? '+' : '') + f(d);
    const made = last.made;
    const heapGrowth = last.heap - first.heap;
    const inputHeapGrowth = afterInput.heap - checkpoints[1].heap;
    const micRows = checkpoints.slice(2, 5);
    const micHeapGrowth = micRows[2].heap - micRows[1].heap;
    const flat = {
      heap: Math.max(inputHeapGrowth, micHeapGrowth) <= HEAP_SLACK,
      nodes: checkpoints.slice(1).every((c) => Math.abs(c.nodes - checkpoints[1].nodes) <= 50),
      listeners: checkpoints.every((c) => c.listeners === first.listeners),
      tracks: checkpoints.every((c) => c.tracks === 0),
      contexts: checkpoints.every((c) => c.contexts === 0),
    };
    const report = [
      '# Long use: heap, DOM and media resources over a long session',
      '',
      `Run of \`node bench/long-use.js\` on ${new Date().toISOString().slice(0, 10)}: Chromium ${browser.version()} (headless, fake microphone reading a 440 Hz tone),`,
      `${os.cpus().length} CPUs, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at the end.`,
      '',
      `${sent.toLocaleString('en-US')} input events sent through CDP in segments of ${SEGMENT} on each view in turn: ${counts.key} key events, ` +
        `${counts.button} button events and ${counts.wheel} wheel steps, ${counts.switch / 2} view switches and ${themeClicks} theme toggles ` +
        `(tab and toggle clicks, two events each). Buttons and wheel go to the Mouse view's drawing, keys to every view ` +
        `(Tab, Enter and Space only on the Keyboard view, where they are cancelled). Then ${MIC_CYCLES} microphone cycles on the Sound view ` +
        `(start, wait until it listens, stop), and a switch back to the Mouse view.`,
      '',
      'At each checkpoint the garbage collector runs twice (`HeapProfiler.collectGarbage`), then',
      '`Performance.getMetrics` gives `JSHeapUsedSize`, `Nodes` and `JSEventListeners`; media tracks',
      'still live and audio contexts not closed are counted by an init script that wraps',
      '`getUserMedia` and `AudioContext` (weakly held, so the count keeps nothing alive).',
      '',
      '| checkpoint | JS heap (KB) | DOM nodes | listeners | live tracks | open audio contexts |',
      '|---|---|---|---|---|---|',
      ...checkpoints.map((c) => `| ${c.label} | ${kb(c.heap)} | ${c.nodes} | ${c.listeners} | ${c.tracks} | ${c.contexts} |`),
      '',
      `Heap change over the ${sent.toLocaleString('en-US')} input events: ${signed(inputHeapGrowth / 1024, (x) => x.toFixed(0))} KB ` +
        `(first half to second half, after warm-up); over the second ${MIC_CYCLES / 2} microphone cycles: ` +
        `${signed(micHeapGrowth / 1024, (x) => x.toFixed(0))} KB; start to end: ${signed(heapGrowth / 1024, (x) => x.toFixed(0))} KB.`,
      `Media tracks opened: ${made.tracks}; audio contexts made: ${made.contexts} (one analysis context per microphone start; ` +
        'no beep was played, so the speakers\' context, which is kept by design, was never made).',
      `Time: ${inputSecs.toFixed(1)} s for the input events, ${micSecs.toFixed(1)} s for the microphone cycles ` +
        `(${((micSecs / MIC_CYCLES) * 1000).toFixed(0)} ms per cycle). Script errors: ${errors.length ? errors.join('; ') : 'none'}.`,
      `Microphone line after the session: "${lastNote}" (the view was left, so it is cleared).`,
      '',
      'Flat means: the heap grows by at most 256 KB across the second half of the input events and across',
      'the second half of the microphone cycles, the DOM node count stays within 50 of its count after',
      'warm-up, the listener count never changes, and no track or analysis context stays open.',
      '',
      '| measure | flat |',
      '|---|---|',
      ...Object.entries(flat).map(([k, v]) => `| ${k} | ${v ? 'yes' : 'NO'} |`),
      '',
    ].join('\n');
    writeReport('long-use.md', report);
  } finally {
    if (browser) await browser.close();
    server.kill();
  }
}

runMain(main);
