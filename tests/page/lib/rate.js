// Helpers for the report-rate tests: mouse reports with explicit time stamps sent through CDP all at
// once (one frame's wait for the lot instead of one per move), and reads of the readout and panel.
'use strict';
const path = require('path');
const { expect } = require('@playwright/test');
const { prng } = require('../../../bench/lib/random');

// Time stamps (seconds since the epoch, as CDP takes them) of `count` reports at `hz`, starting
// `startAt` or a tenth of a second from now (clear of any real movement before). `jitter` (0..1)
// spreads each interval evenly over ±jitter of its length, from a seeded generator.
function stampsAt(hz, count, { startAt, jitter = 0, seed = 14 } = {}) {
  const rnd = prng(seed);
  const stamps = [startAt ?? Date.now() / 1000 + 0.1];
  for (let i = 1; i < count; i++) {
    const spread = jitter ? 1 + jitter * (2 * rnd() - 1) : 1;
    stamps.push(stamps[i - 1] + spread / hz);
  }
  return stamps;
}

// Sends CDP commands all at once and waits for the lot. Playwright Test reports every API call as a
// step of the test, which costs about a millisecond each in this process (4,800 moves took 30 s);
// inside one wrapped call they are reported once. Without that (private) wrapper they are sent plainly.
async function sendAll(session, commands) {
  const send = () => Promise.all(commands.map(([method, params]) => session.send(method, params)));
  if (typeof session._wrapApiCall === 'function') await session._wrapApiCall(send, { title: `${commands.length} CDP input events` });
  else await send();
}

// Sends one move per time stamp over the right half of the mouse drawing, clear of the panel.
async function sendMoves(session, stamps, { x = 640, y = 420 } = {}) {
  await sendAll(
    session,
    stamps.map((timestamp, i) => ['Input.dispatchMouseEvent', { type: 'mouseMoved', x: x + (i % 200), y: y + (i % 2), timestamp }]),
  );
}

// The live readout as a number, NaN while it shows its hint.
async function readoutHz(page) {
  const text = await page.locator('#rate-hz').textContent();
  return /^[\d,]+ Hz$/.test(text) ? Number(text.replace(/[, Hz]/g, '')) : NaN;
}

// The first number of a Details figure (its thousands separators removed), NaN for none.
async function figure(page, key) {
  const text = await page.locator('#rate-' + key).textContent();
  const m = text.match(/^[\d,]+(\.\d+)?/);
  return m ? Number(m[0].replace(/,/g, '')) : NaN;
}

// Waits until a figure reads within `share` of `want`.
async function expectNear(read, want, share, message) {
  await expect.poll(async () => Math.abs((await read()) / want - 1), { message }).toBeLessThanOrEqual(share);
}

async function openDetails(page) {
  await page.locator('#rate-open').click();
  await expect(page.locator('#rate-details')).toBeVisible();
}

// The joined page's directory, for a plain static server.
function pageDir() {
  const build = process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', '..', 'build');
  return path.join(path.resolve(build), 'page');
}

module.exports = { stampsAt, sendAll, sendMoves, readoutHz, figure, expectNear, openDetails, pageDir };
