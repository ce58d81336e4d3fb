// Screenshots of the Gamepad view mid-check, with a stand-in standard pad played on the page clock
// (buttons tested, one held, a trigger half pressed, drift measured, the left stick rolled around
// its edge): at the app window's size into docs/gamepad-light.png and docs/gamepad-dark.png for
// the README, and at a phone's width into a temporary folder (printed) to look at.
// Usage: node tests/page/screenshots-gamepad.js [BUILD_DIR] [PORT]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('@playwright/test');
const { startPageServer, benchTarget } = require('../../bench/lib/server');
const { CHROMIUM_PATH, QUIET_ARGS } = require('./lib/page');
const { padStub, spaced } = require('./lib/gamepad');

const repo = path.resolve(__dirname, '..', '..');
const target = benchTarget();
const narrowDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-gamepad-'));
const SIZES = { wide: { width: 1280, height: 860 }, narrow: { width: 390, height: 844 } };

// A pad at rest for 3.2 s (left stick a little off centre), then buttons pressed one by one, the
// left stick rolled once around a rounded square that stops a little short on the left, the right
// trigger pressed to 0.6, and the bottom button and the left trigger held at the end.
function timeline() {
  const rest = [];
  for (let k = 0; k < 40; k++) rest.push({ a: [0.06 + (k % 2) * 0.01, -0.03, 0.01, 0] });
  const states = [...spaced(rest, 80)];
  let at = 3300;
  for (const b of [1, 2, 3, 4, 5, 8, 9, 12, 14, 16]) {
    states.push({ at, b: { [b]: 1 } }, { at: at + 60 });
    at += 120;
  }
  states.push({ at, b: { 12: 1, 14: 1 } }, { at: at + 60 });
  at += 120;
  for (let k = 0; k < 72; k++) {
    const a = (k * 5 * Math.PI) / 180;
    const c = Math.cos(a);
    const s = Math.sin(a);
    const r = 1 / Math.pow(Math.pow(Math.abs(c), 4) + Math.pow(Math.abs(s), 4), 0.25);
    states.push({ at, a: [Math.max(-0.93, r * c), -r * s, 0, 0] });
    at += 32;
  }
  for (let k = 0; k <= 6; k++) {
    states.push({ at, b: { 7: k / 10 } });
    at += 48;
  }
  states.push({ at });
  at += 100;
  for (let k = 1; k <= 7; k++) {
    states.push({ at, b: { 0: 1, 6: k / 10 }, a: [0.4, -0.3, 0, 0] });
    at += 48;
  }
  return states;
}

async function main() {
  const server = await startPageServer(target);
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
  try {
    for (const [size, viewport] of Object.entries(SIZES)) {
      for (const scheme of ['light', 'dark']) {
        const context = await browser.newContext({ viewport, colorScheme: scheme });
        const page = await context.newPage();
        await page.addInitScript(padStub);
        await page.clock.install();
        await page.goto(target.url + '#gamepad');
        await page.waitForSelector('#gp-pad');
        const now = await page.evaluate(() => Date.now());
        await page.clock.pauseAt(now + 500);
        await page.evaluate((t) => {
          window.__pads.connect({ id: 'Wireless Controller (STANDARD GAMEPAD Vendor: 045e Product: 0b13)', rumble: ['dual-rumble', 'trigger-rumble'], timeline: t });
        }, timeline());
        await page.clock.runFor(100);
        await page.click('#gp-drift');
        await page.clock.runFor(8000);
        const file = size === 'wide' ? path.join(repo, 'docs', `gamepad-${scheme}.png`) : path.join(narrowDir, `gamepad-${size}-${scheme}.png`);
        // The top of the column (pressing Measure drift scrolled it down).
        await page.locator('#view-gamepad .about').evaluate((e) => {
          e.scrollTop = 0;
        });
        await page.clock.runFor(50);
        await page.screenshot({ path: file });
        console.log(file);
        // Further down the column: the drawing, the sticks, the triggers and the rest.
        for (const part of ['gp-pad', 'gp-stick-0', 'gp-curve-0', 'gp-rumble']) {
          await page.locator('#' + part).evaluate((e) => e.scrollIntoView({ block: 'start' }));
          await page.clock.runFor(50);
          await page.screenshot({ path: path.join(narrowDir, `${part}-${size}-${scheme}.png`) });
        }
        await context.close();
      }
    }
    console.log('more in ' + narrowDir);
  } finally {
    await browser.close();
    server.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
