// Helpers for the report-rate tests: mouse reports with explicit time stamps sent through CDP all at
// once (one frame's wait for the lot instead of one per move), and reads of the readout and panel.
'use strict';
const path = require('path');
const { test, expect } = require('@playwright/test');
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

// Stamps as browsers on Linux/X11 give them: the X server's whole milliseconds plus a constant
// sub-millisecond phase (.305 ms here), starting a tenth of a second from now. `lengths` are the
// intervals in whole milliseconds: X merges motion that comes fast, so at 1,000 Hz some intervals
// are 2 or 3 ms, and such a report carries the movement of all the moves in it.
function x11Stamps(lengths, { startMs = Math.floor(Date.now()) + 100 } = {}) {
  return onGrid(startMs * 1000 + 305, lengths.map((ms) => ms * 1000));
}

// Stamps (seconds since the epoch) from a start and intervals in whole microseconds, each one
// divided once: seconds added one by one drift by a fraction of a microsecond at each step.
function onGrid(startUs, intervalsUs) {
  const stamps = [startUs / 1e6];
  let us = startUs;
  for (const d of intervalsUs) {
    us += d;
    stamps.push(us / 1e6);
  }
  return stamps;
}

// `count` interval lengths in whole ms of a 1,000 Hz stream whose reports X merged: `merged` of
// them (a share) 2 or 3 ms long, the rest 1 ms, from a seeded generator.
function mergedLengths(count, merged = 0.25, seed = 5) {
  const rnd = prng(seed);
  return Array.from({ length: count }, () => (rnd() < merged ? (rnd() < 0.6 ? 2 : 3) : 1));
}

// Chromium does not always deliver a move with the time stamp it was sent with: on a busy machine
// one move in a few thousand arrives 20 to 150 µs early (measured over 230 batches of 2,000 moves
// at 8,000 Hz beside the other test suites), and once in a while a whole stretch of moves is off.
// The page is judged on what it was given, so a test that needs exact stamps checks them on arrival
// and, when they are not what was sent, starts again (`asSent`).
class MovesNotAsSent extends Error {}

// Records, from here on, the time stamp of every report the page receives, as its own listeners
// see them: raw updates where the browser has them, else pointer moves, each with its coalesced
// events. Called again, it only starts a new record.
async function recordStamps(page) {
  await page.evaluate(() => {
    if (window.__testStamps) {
      window.__testStamps.length = 0;
      return;
    }
    const got = (window.__testStamps = []);
    const type = 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';
    window.addEventListener(
      type,
      (e) => {
        const list = typeof e.getCoalescedEvents === 'function' ? e.getCoalescedEvents() : [];
        for (const c of list.length ? list : [e]) got.push(c.timeStamp);
      },
      true,
    );
  });
}

// Throws MovesNotAsSent unless every move arrived, in order, each within `toleranceMs` of where it
// was sent relative to the others (their median offset, so one early move cannot shift the rest).
async function checkStamps(page, stamps) {
  const { got, isolated } = await page.evaluate(() => ({ got: window.__testStamps.slice(), isolated: window.crossOriginIsolated }));
  // Isolated the clock steps 5 µs. Otherwise it steps 100 µs and rounds either way, so two moves
  // can sit up to two steps apart from where they were sent.
  const toleranceMs = isolated ? 0.06 : 0.2;
  if (got.length !== stamps.length) throw new MovesNotAsSent(`${got.length} of ${stamps.length} moves arrived`);
  const offsets = got.map((t, i) => t - stamps[i] * 1000);
  const median = [...offsets].sort((a, b) => a - b)[offsets.length >> 1];
  let worst = 0;
  let at = 0;
  for (let i = 0; i < offsets.length; i++) {
    const off = Math.abs(offsets[i] - median);
    if (off > worst) [worst, at] = [off, i];
  }
  const backwards = got.filter((t, i) => i > 0 && t < got[i - 1]).length;
  if (worst > toleranceMs || backwards) {
    throw new MovesNotAsSent(`move ${at} of ${got.length} arrived ${worst.toFixed(3)} ms from where it was sent; ${backwards} arrived before the one sent before them`);
  }
}

// Sends one move per time stamp over the right half of the mouse drawing, clear of the panel. With
// `page`, checks that they arrived as sent (see above). With `px`, move i goes px[i] pixels along
// a line, back and forth over 200 px (never jumping back), and 1 px up or down, so that every move
// goes somewhere.
// `frames`: sent in that many parts, each once the page has drawn two frames after the last (a
// pointermove per part at least, however fast or slow the machine delivers them; needs `page`).
async function sendMoves(session, stamps, { x = 640, y = 420, page = null, px = null, frames = 1 } = {}) {
  if (page) await recordStamps(page);
  let along = 0;
  const at = (i) => {
    if (!px) return [x + (i % 200), y + (i % 2)];
    along += px[i];
    const d = along % 400;
    return [x + (d < 200 ? d : 400 - d), y + (i % 2)];
  };
  const moves = stamps.map((timestamp, i) => {
    const [mx, my] = at(i);
    return ['Input.dispatchMouseEvent', { type: 'mouseMoved', x: mx, y: my, timestamp }];
  });
  const part = Math.ceil(moves.length / frames);
  for (let from = 0; from < moves.length; from += part) {
    if (from > 0) await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await sendAll(session, moves.slice(from, from + part));
  }
  if (page) await checkStamps(page, stamps);
}

// Runs a test's body, from its start (it opens the page itself), once more when the browser did not
// deliver the moves as sent, up to three times in all; each such run is noted on the test. Any
// other failure fails at once.
async function asSent(body) {
  for (let run = 1; ; run++) {
    try {
      return await body();
    } catch (e) {
      if (!(e instanceof MovesNotAsSent)) throw e;
      if (run === 3) throw new Error(`the browser did not deliver the moves as sent in ${run} runs; the last: ${e.message}`, { cause: e });
      const description = `run ${run}: ${e.message}`;
      test.info().annotations.push({ type: 'moves not as sent', description });
      console.log(`moves not as sent, ${description}; running the test again`);
    }
  }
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

// Waits until the Details panel counts `count` intervals: it is painted a moment after the reports
// arrive, and may first show a part of them.
async function expectIntervals(page, count) {
  const n = count.toLocaleString('en-US');
  await expect(page.locator('#rate-all')).toHaveText(new RegExp(`\\(${n} intervals in |^${n} intervals over `));
}

async function openDetails(page) {
  await page.locator('#rate-open').click();
  await expect(page.locator('#rate-details')).toBeVisible();
}

// The built page's directory, for a plain static server.
function pageDir() {
  const build = process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', '..', 'build');
  return path.join(path.resolve(build), 'page');
}

module.exports = { stampsAt, x11Stamps, onGrid, mergedLengths, sendAll, sendMoves, asSent, readoutHz, figure, expectNear, expectIntervals, openDetails, pageDir };
