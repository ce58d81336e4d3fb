// Screenshots of every view at the app window's size and a phone's, in both palettes, and of the
// keyboard lab for the README, into docs/screenshots/. Usage: node tests/page/screenshots.js [BUILD_DIR] [PORT]
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const { spawn } = require('child_process');
const { chromium } = require('@playwright/test');
const { CHROMIUM_PATH, QUIET_ARGS, TEST_PORT } = require('./lib/page');

const repo = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || path.join(repo, 'build'));
const port = Number(process.argv[3] || TEST_PORT);
const outDir = path.join(repo, 'docs', 'screenshots');
const SIZES = { wide: { width: 1280, height: 860 }, narrow: { width: 360, height: 740 } };
const VIEWS = ['mouse', 'keyboard', 'dpi', 'sound', 'gamepad', 'about'];

// Mouse reports or DPI runs with explicit time stamps, sent through CDP at once.
// With `inTurn`, each move waits for the one before (a DPI run: every count must land).
async function sendMoves(page, moves, { inTurn = false } = {}) {
  const session = await page.context().newCDPSession(page);
  const send = (m) => session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', ...m });
  if (!inTurn) {
    await Promise.all(moves.map(send));
    return;
  }
  for (const m of moves) await send(m);
}

// The labs on the Mouse and DPI views, shown with data in them.
const LABS = {
  // The report-rate panel after 1.2 s of a 1,000 Hz mouse whose intervals wander by ±10 %, and a few
  // presses of the left and right buttons.
  rate: async (page) => {
    await page.locator('#rate-open').focus();
    await page.keyboard.press('Enter');
    const box = await page.locator('#mouse').boundingBox();
    const x = box.x + box.width * 0.7;
    const y = box.y + box.height / 2;
    let t = Date.now() / 1000 + 0.1;
    const moves = [];
    for (let i = 0; i < 1200; i++) {
      t += (1 + 0.1 * Math.sin(i * 1.7) * Math.cos(i * 0.37)) / 1000;
      moves.push({ x: x + (i % 100), y: y + ((i >> 3) % 5), timestamp: t });
    }
    await sendMoves(page, moves);
    for (const button of ['left', 'left', 'right']) await page.mouse.click(x, y, { button, delay: 90 });
    await page.locator('#rate-hz').filter({ hasText: 'Hz' }).waitFor();
    await page.waitForTimeout(400);
  },
  // The sensor check after a slightly curved run.
  sensor: async (page) => {
    // Where Start is clicked is where the moves start: taken before it grows to read "Measuring".
    const box = await page.locator('#dpi-start').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    // The pointer lock Start asks for is granted (or refused) a little later; moves sent while it
    // changes are counted from another origin in headless Chromium. Two frames let it settle.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    let x = box.x + box.width / 2;
    let y = box.y + box.height / 2;
    const t = Date.now() / 1000 + 0.05;
    const moves = [];
    for (let i = 0; i < 60; i++) {
      x -= 6;
      y += Math.round(3 * Math.sin(i / 9));
      moves.push({ x, y, timestamp: t + i * 0.01 });
    }
    await sendMoves(page, moves, { inTurn: true });
    await page.waitForTimeout(300);
    await page.keyboard.press('Space');
    await page.locator('#sensor-pair').scrollIntoViewIfNeeded();
  },
};

function serverUp(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    }).on('error', () => resolve(false));
  });
}

async function main() {
  const url = `http://127.0.0.1:${port}/`;
  const server = spawn(path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page'), [String(port)], { stdio: 'inherit' });
  try {
    for (let i = 0; !(await serverUp(url)); i++) {
      if (i > 100 || server.exitCode !== null) throw new Error('the page server did not start');
      await new Promise((r) => setTimeout(r, 100));
    }
    fs.mkdirSync(outDir, { recursive: true });
    const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
    for (const [size, viewport] of Object.entries(SIZES)) {
      for (const scheme of ['light', 'dark']) {
        const context = await browser.newContext({ viewport, colorScheme: scheme });
        const page = await context.newPage();
        for (const view of VIEWS) {
          await page.goto(`${url}#${view}`);
          await page.reload();
          // A press on the drawing views, so the note line and the lit/tested tints show.
          if (view === 'mouse') {
            const box = await page.locator('#view-mouse svg').first().boundingBox();
            await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
            await page.mouse.wheel(0, 120);
          } else if (view === 'keyboard') {
            await page.keyboard.press('KeyA');
            await page.keyboard.down('KeyS');
          }
          const file = path.join(outDir, `${view}-${size}-${scheme}.png`);
          await page.screenshot({ path: file });
          console.log(path.relative(repo, file));
        }
        for (const [name, stage] of Object.entries(LABS)) {
          await page.goto(`${url}#${name === 'rate' ? 'mouse' : 'dpi'}`);
          await page.reload();
          await stage(page);
          const file = path.join(outDir, `${name}-${size}-${scheme}.png`);
          await page.screenshot({ path: file });
          console.log(path.relative(repo, file));
        }
        await context.close();
      }
    }
    await labShots(browser, url);
    await browser.close();
  } finally {
    server.kill();
  }
}

// The keyboard lab for the README: two layouts and the Details panel, after presses sent with
// their own time stamps (milliseconds from now: code, down, up), so holds and chatter show.
const TYPED = [
  ['KeyQ', 0, 90], ['KeyW', 200, 260], ['KeyE', 400, 470], ['KeyE', 490, 560], ['KeyR', 700, 780],
  ['KeyT', 900, 1010], ['KeyA', 1100, 1190], ['KeyS', 1250, 1275], ['KeyS', 1290, 1400], ['KeyD', 1500, 1560],
  ['Space', 1600, 1700], ['Space', 1900, 1990], ['ShiftLeft', 2100, 2400], ['IntlBackslash', 2150, 2250],
  ['Enter', 2500, 2580], ['KeyE', 2700, 2760], ['KeyE', 2775, 2840], ['Backslash', 2900, 2990],
];
const LAB = [
  { file: 'keyboard-iso.png', scheme: 'light', layout: 'iso' },
  { file: 'keyboard-ansi-65.png', scheme: 'dark', layout: 'ansi-65' },
  { file: 'keyboard-details.png', scheme: 'light', layout: 'iso-tkl', details: true },
];

async function labShots(browser, url) {
  for (const shot of LAB) {
    const context = await browser.newContext({ viewport: SIZES.wide, colorScheme: shot.scheme });
    const page = await context.newPage();
    await page.goto(`${url}#keyboard`);
    await page.selectOption('#kb-layout', shot.layout);
    if (shot.details) {
      await page.locator('#kb-details-btn').click();
      await page.selectOption('#kb-heat', 'presses');
    }
    const session = await context.newCDPSession(page);
    const t0 = Date.now() / 1000;
    const events = TYPED.flatMap(([code, down, up]) => [
      { type: 'rawKeyDown', code, at: down },
      { type: 'keyUp', code, at: up },
    ]).sort((a, b) => a.at - b.at);
    for (const e of events) {
      await session.send('Input.dispatchKeyEvent', { type: e.type, code: e.code, key: e.code, timestamp: t0 + e.at / 1000 });
    }
    await page.keyboard.down('KeyF');
    // The table is redrawn at most ten times a second: wait until it shows the last key sent.
    if (shot.details) {
      await page.waitForFunction(() => [...document.querySelectorAll('#kb-details [role="cell"]')].some((td) => td.textContent === 'Backslash'));
    }
    const file = path.join(outDir, shot.file);
    await page.screenshot({ path: file });
    console.log(path.relative(repo, file));
    await context.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
