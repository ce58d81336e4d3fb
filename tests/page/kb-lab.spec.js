// Keyboard lab: keys held at once and the rollover checks, per-key timing in the Details panel, the
// CSV and JSON exports (the session replays to the same table), and capturing every key.
'use strict';
const fs = require('fs');
const { test, expect } = require('@playwright/test');
const { openPage, showTab } = require('./lib/page');
const { openPaused, cdp, rawKey, litParts } = require('./lib/input');

const note = (page) => page.locator('#note');
const held = (page) => page.locator('#kb-held');
const most = (page) => page.locator('#kb-max');
const TEN = ['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL', 'Space'];

test('keys held at once: listed, counted, released by a lost focus, cleared by Reset', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await expect(held(page)).toHaveText('Keys held now: none');
  await expect(most(page)).toHaveText('Most keys held at once: 0');
  for (const k of TEN) await page.keyboard.down(k);
  await expect(most(page)).toHaveText('Most keys held at once: 10');
  await expect(held(page)).toHaveText('Keys held now: A, S, D, F, G, H, J, K, L, Space');
  await page.keyboard.up('KeyA');
  await expect(held(page)).toHaveText('Keys held now: S, D, F, G, H, J, K, L, Space');
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await expect(held(page)).toHaveText('Keys held now: none');
  expect(await litParts(page)).toEqual([]);
  // Releases after the lost focus change nothing; the most stays until Reset.
  for (const k of TEN.slice(1)) await page.keyboard.up(k);
  await page.keyboard.down('KeyQ');
  await expect(held(page)).toHaveText('Keys held now: Q');
  await expect(most(page)).toHaveText('Most keys held at once: 10');
  await page.locator('#reset').click();
  await expect(most(page)).toHaveText('Most keys held at once: 0');
  await expect(held(page)).toHaveText('Keys held now: none');
});

test.describe('rollover checks name every key of the set that never arrived', () => {
  const A6 = ['KeyA', 'KeyS', 'KeyD', 'KeyJ', 'KeyK', 'KeyL'];
  const press = (codes) => codes.map((c) => '+' + c);
  const release = (codes) => codes.map((c) => '-' + c);
  // check, the keys the keyboard reports going down (+) and up (-), the verdict and its kind
  const CASES = [
    ['6 keys, all reported', 6, [...press(A6), ...release(A6)], '6-key check passed: all 6 keys arrived and were held together.', 'ok'],
    [
      '6 keys, one blocked', 6, [...press(A6.slice(0, 5)), ...release(A6.slice(0, 5))],
      '6-key check: L never arrived while you held the others. This keyboard reported at most 5 of these keys at once.', 'warn',
    ],
    [
      '10 keys, two blocked', 10, [...press(TEN.slice(0, 8)), ...release(TEN.slice(0, 8))],
      '10-key check: L and Space never arrived while you held the others. This keyboard reported at most 8 of these keys at once.', 'warn',
    ],
    // Every key arrived, but the hands changed over: never more than four held together.
    [
      '6 keys, not together', 6, [...press(A6.slice(0, 4)), ...release(A6.slice(0, 3)), ...press(A6.slice(4)), ...release(A6.slice(3))],
      '6-key check: every key arrived, but only 4 at a time. Hold all 6 at once, then let go.', 'ok',
    ],
  ];
  // One page for the table: each check after the first from Reset, which forgets every press.
  test('each set of keys, each way they arrive', async ({ page }) => {
    await openPaused(page, 'keyboard');
    await page.locator('#kb-roll-btn').click();
    for (const [i, [name, n, moves, verdict, kind]] of CASES.entries()) {
      await test.step(name, async () => {
        if (i > 0) {
          await page.locator('#reset').click();
          await expect(note(page)).toBeHidden();
        }
        await page.locator(`#kb-roll-${n}`).click();
        await expect(page.locator('#kb-roll-text')).toContainText(`Hold these ${n} keys together, then let go:`);
        for (const m of moves) await page.keyboard[m[0] === '+' ? 'down' : 'up'](m.slice(1));
        await expect(page.locator('#kb-roll-text')).toHaveText(verdict);
        await expect(note(page)).toHaveText(verdict);
        await expect(note(page)).toHaveAttribute('data-kind', kind);
      });
    }
  });
});

// The Details table's rows (first `n`) as their cells' text.
async function tableRows(page, n) {
  return page.locator('#kb-table .kb-body [role=row]').evaluateAll(
    (trs, count) => trs.slice(0, count).map((tr) => [...tr.children].map((c) => c.textContent)),
    n,
  );
}

test('hold times, shortest gap and chatter on press and release come from the events\' time stamps', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.locator('#kb-details-btn').click();
  // Q: held 80, released 5 before the next press (release chatter), held 30, then 450 later held 100.
  // R: held 25, then 100 later held 95: two holds, whose median is their mean (60), not the first.
  // W: held 10, pressed again 20 after its first press (chatter on press), held 10. The table is
  // redrawn at most every 100 ms, so the last step waits that long.
  const steps = [
    ['down', 'KeyQ', 80], ['up', 'KeyQ', 5], ['down', 'KeyQ', 30], ['up', 'KeyQ', 450], ['down', 'KeyQ', 100], ['up', 'KeyQ', 500],
    ['down', 'KeyR', 25], ['up', 'KeyR', 100], ['down', 'KeyR', 95], ['up', 'KeyR', 500],
    ['down', 'KeyW', 10], ['up', 'KeyW', 10], ['down', 'KeyW', 10], ['up', 'KeyW', 100],
  ];
  for (const [type, key, then] of steps) {
    await page.keyboard[type](key);
    await page.clock.runFor(then);
  }
  const header = await page.locator('#kb-table [role=columnheader]').allTextContents();
  expect(header).toEqual([
    'Key', 'Code', 'Presses', 'Hold median (ms)', 'Shortest hold (ms)', 'Longest hold (ms)',
    'Shortest gap (ms)', 'Chatter on press', 'Chatter on release',
  ]);
  // Most chatter first, then most presses.
  expect(await tableRows(page, 4)).toEqual([
    ['Q', 'KeyQ', '3', '80', '30', '100', '85', '0', '1'],
    ['W', 'KeyW', '2', '10', '10', '10', '20', '1', '0'],
    ['R', 'KeyR', '2', '60', '25', '95', '125', '0', '0'],
    ['Esc', 'Escape', '0', '\u2013', '\u2013', '\u2013', '\u2013', '0', '0'],
  ]);
  await expect(page.locator('#kb-table [role=columnheader]').nth(7)).not.toHaveAttribute('aria-sort');
  // Sorting by a column, then the other way round.
  await page.locator('#kb-table [role=columnheader] button', { hasText: 'Longest hold (ms)' }).click();
  await expect(page.locator('#kb-table [role=columnheader]').nth(5)).toHaveAttribute('aria-sort', 'descending');
  expect((await tableRows(page, 2)).map((r) => r[1])).toEqual(['KeyQ', 'KeyR']);
  await page.locator('#kb-table [role=columnheader] button', { hasText: 'Longest hold (ms)' }).click();
  await expect(page.locator('#kb-table [role=columnheader]').nth(5)).toHaveAttribute('aria-sort', 'ascending');
  expect((await tableRows(page, 1))[0][1]).toBe('KeyW');
  // The heat view tints the caps by their share of the busiest key.
  await page.selectOption('#kb-heat', 'presses');
  const heat = (code) => page.locator(`#kb g.key[data-code="${code}"]`).evaluate((g) => g.style.getPropertyValue('--h'));
  expect([await heat('KeyQ'), await heat('KeyW'), await heat('KeyE')]).toEqual(['1.000', '0.667', '0.000']);
  await page.selectOption('#kb-heat', 'chatter');
  expect([await heat('KeyQ'), await heat('KeyW'), await heat('KeyE')]).toEqual(['1.000', '1.000', '0.000']);
  // Keys pressed while the heat view is off show when it is on again.
  await page.selectOption('#kb-heat', '');
  await expect(page.locator('#kb')).not.toHaveClass(/kb-heat/);
  await page.keyboard.press('KeyE');
  await page.clock.runFor(100);
  await page.selectOption('#kb-heat', 'presses');
  expect([await heat('KeyQ'), await heat('KeyW'), await heat('KeyE')]).toEqual(['1.000', '0.667', '0.333']);
});

test('the Details table follows the keys within a tenth of a second, at most ten times a second', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.locator('#kb-details-btn').click();
  const presses = (code) =>
    page.locator('#kb-table .kb-body [role=row]').evaluateAll((trs, c) => trs.find((tr) => tr.children[1].textContent === c).children[2].textContent, code);
  // The panel was drawn as it opened; a tenth of a second later a key shows at once.
  await page.clock.runFor(100);
  await page.keyboard.press('KeyQ');
  await page.clock.runFor(1);
  expect(await presses('KeyQ')).toBe('1');
  // Drawn a moment ago: the next change waits for the tenth of a second to pass.
  await page.clock.runFor(40);
  await page.keyboard.press('KeyW');
  await page.clock.runFor(58);
  expect(await presses('KeyW')).toBe('0');
  await page.clock.runFor(2);
  expect(await presses('KeyW')).toBe('1');
  // Several rows moving in one redraw land in the table's order: chatter first, then most presses,
  // then the board's order.
  const firstCodes = () =>
    page.locator('#kb-table .kb-body [role=row]').evaluateAll((rows) => rows.slice(0, 6).map((r) => r.children[1].textContent));
  await page.clock.runFor(100);
  for (const k of ['KeyA', 'KeyS', 'KeyD']) await page.keyboard.press(k);
  await page.clock.runFor(100);
  expect(await firstCodes()).toEqual(['KeyQ', 'KeyW', 'KeyA', 'KeyS', 'KeyD', 'Escape']);
  // D twice at once (chatter), S and Q again.
  for (const k of ['KeyD', 'KeyS', 'KeyD', 'KeyQ']) await page.keyboard.press(k);
  await page.clock.runFor(100);
  expect(await firstCodes()).toEqual(['KeyD', 'KeyQ', 'KeyS', 'KeyW', 'KeyA', 'Escape']);
});

test('the chatter threshold chosen in Details is the one stored for both views', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.locator('#kb-details-btn').click();
  await expect(page.locator('#kb-chatter')).toHaveValue('60');
  await page.selectOption('#kb-chatter', '30');
  expect(await page.evaluate(() => localStorage.getItem('ondrel-chatter-ms'))).toBe('30');
  // 40 ms apart is chatter under 60 ms, a double press under 30 ms.
  await page.keyboard.press('KeyQ');
  await page.clock.runFor(40);
  await page.keyboard.press('KeyQ');
  await expect(note(page)).toHaveText('Double press on the Q key (40 ms apart). Double presses so far: 1. Tested 1 of 104 keys.');
  // A choice stored by the other view shows here.
  await page.evaluate(() => localStorage.setItem('ondrel-chatter-ms', '150'));
  await page.reload();
  await page.locator('#kb-details-btn').click();
  await expect(page.locator('#kb-chatter')).toHaveValue('150');
});

test('a long task between two presses does not make them chatter', async ({ page }) => {
  await openPage(page, 'keyboard');
  const session = await cdp(page);
  const key = (type, t) =>
    session.send('Input.dispatchKeyEvent', { type, code: 'KeyQ', key: 'q', windowsVirtualKeyCode: 81, timestamp: t });
  const t0 = Date.now() / 1000;
  await key('rawKeyDown', t0);
  await key('keyUp', t0 + 0.05);
  // The page is busy for 300 ms from its next task on; the second press waits behind it.
  await page.evaluate(() =>
    setTimeout(() => {
      const end = performance.now() + 300;
      while (performance.now() < end);
    }, 0),
  );
  await Promise.all([key('rawKeyDown', t0 + 0.15), key('keyUp', t0 + 0.2)]);
  await expect(note(page)).toHaveText('Double press on the Q key (150 ms apart). Double presses so far: 1. Tested 1 of 104 keys.');
});

// The Details table as shown, header first.
const shownTable = (page) =>
  page.locator('#kb-table').evaluate((t) => [...t.querySelectorAll('[role=row]')].map((r) => [...r.children].map((c) => c.textContent)));

// A row of the shown table as the CSV writes it: signs named in words, no dashes for empty cells,
// and the threshold the counts were judged by.
const SIGN_WORDS = {
  '`': 'Backquote', '-': 'Minus', '=': 'Equals', '[': 'Left bracket', ']': 'Right bracket', '\\': 'Backslash',
  ';': 'Semicolon', "'": 'Quote', ',': 'Comma', '.': 'Period', '/': 'Slash',
};
const asCsvRow = (ms) => (row, i) =>
  i === 0
    ? [...row, 'Chatter threshold (ms)']
    : [SIGN_WORDS[row[0]] || row[0], ...row.slice(1).map((c) => (c === '\u2013' ? '' : c)), String(ms)];

// Minimal CSV reading: quoted cells with doubled quotes, CRLF rows.
function parseCsv(text) {
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') {
      row.push(cell);
      cell = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(cell);
      rows.push(row);
      row = [];
      cell = '';
      i++;
    } else cell += c;
  }
  return rows;
}

async function save(page, id) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.locator(id).click()]);
  return { name: dl.suggestedFilename(), text: fs.readFileSync(await dl.path(), 'utf8') };
}

test('the saved table matches the one shown, and the saved session replays to the same table', async ({ page, context }) => {
  await page.addInitScript(() => delete Navigator.prototype.keyboard);
  await openPaused(page, 'keyboard');
  await page.selectOption('#kb-layout', 'iso-tkl');
  await page.locator('#kb-details-btn').click();
  // Chatter, release chatter, repeats, punctuation (whose names a spreadsheet could take for
  // formulas), a key of another layout, and a lost focus while a key is held.
  const steps = [
    ['down', 'Minus', 70], ['up', 'Minus', 5], ['down', 'Minus', 90], ['up', 'Minus', 300],
    ['down', 'Equal', 15], ['up', 'Equal', 10], ['down', 'Equal', 40], ['up', 'Equal', 200],
    ['down', 'Comma', 50], ['down', 'Comma', 30], ['up', 'Comma', 100],
    ['down', 'NumpadEnter', 40], ['up', 'NumpadEnter', 100],
    ['down', 'KeyA', 60], ['down', 'KeyS', 40], ['up', 'KeyA', 20], ['up', 'KeyS', 400],
    ['down', 'KeyD', 30],
  ];
  for (const [type, key, then] of steps) {
    await page.keyboard[type](key);
    await page.clock.runFor(then);
  }
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.keyboard.up('KeyD');
  await page.clock.runFor(20);

  const csv = await save(page, '#kb-export-csv');
  expect(csv.name).toMatch(/^ondrel-keyboard-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.csv$/);
  const shown = await shownTable(page);
  expect(parseCsv(csv.text)).toEqual(shown.map(asCsvRow(60)));
  // Most chatter first (one each: on release for Minus, on press for Equal), then the board's order.
  expect(shown.slice(1, 3).map((r) => r.slice(0, 3).concat(r.slice(7)))).toEqual([
    ['-', 'Minus', '2', '0', '1'], ['=', 'Equal', '2', '1', '0'],
  ]);
  // The board's 88 keys, then the key of another layout, timed all the same.
  expect(shown.length).toBe(1 + 88 + 1);
  expect(shown.find((r) => r[1] === 'NumpadEnter').slice(0, 3)).toEqual(['Numpad Enter', 'NumpadEnter', '1']);

  const json = await save(page, '#kb-export-json');
  expect(json.name).toMatch(/\.json$/);
  const session = JSON.parse(json.text);
  expect(session).toMatchObject({ app: 'Ondrel', kind: 'keyboard session', layout: 'iso-tkl', chatterMs: 60, legends: 'us' });
  expect(session.events.filter((e) => e.type === 'down' && e.repeat)).toHaveLength(1);
  expect(session.events.filter((e) => e.type === 'blur')).toHaveLength(1);

  // Replay in a fresh page: each event dispatched with its saved time stamp.
  const replay = await context.newPage();
  await replay.addInitScript(() => {
    delete Navigator.prototype.keyboard;
    let now = 0;
    Object.defineProperty(Event.prototype, 'timeStamp', { configurable: true, get: () => now });
    window.replayEvent = (e) => {
      now = e.t;
      if (e.type === 'blur') window.dispatchEvent(new Event('blur'));
      else if (e.type === 'down' || e.type === 'up') {
        const init = { code: e.code, key: e.key, repeat: !!e.repeat, bubbles: true, cancelable: true };
        window.dispatchEvent(new KeyboardEvent(e.type === 'down' ? 'keydown' : 'keyup', init));
      }
    };
  });
  await openPage(replay, 'keyboard');
  await replay.selectOption('#kb-layout', session.layout);
  await replay.locator('#kb-details-btn').click();
  await replay.evaluate((events) => events.forEach((e) => window.replayEvent(e)), session.events.filter((e) => e.type !== 'layout'));
  const again = await save(replay, '#kb-export-csv');
  expect(again.text).toBe(csv.text);
});

test('a saved session loads into a fresh page as the table that was shown, held keys and keys of other layouts too', async ({ page, context }) => {
  await page.addInitScript(() => delete Navigator.prototype.keyboard);
  await openPaused(page, 'keyboard');
  await page.selectOption('#kb-layout', 'iso');
  await page.locator('#kb-details-btn').click();
  const session = await cdp(page);
  const ISO_KEY = { code: 'IntlBackslash', key: '\\', vk: 226 };
  const F13 = { code: 'F13', key: 'F13', vk: 124 };
  const run = async (steps) => {
    for (const [type, key, then] of steps) {
      if (typeof key === 'string') await page.keyboard[type](key);
      else await rawKey(session, type, key);
      await page.clock.runFor(then);
    }
  };
  // The ISO key twice on its own layout, a release bounce on E and chatter on W.
  await run([
    ['down', ISO_KEY, 90], ['up', ISO_KEY, 200], ['down', ISO_KEY, 60], ['up', ISO_KEY, 500],
    ['down', 'KeyE', 100], ['up', 'KeyE', 4], ['down', 'KeyE', 50], ['up', 'KeyE', 300],
    ['down', 'KeyW', 10], ['up', 'KeyW', 20], ['down', 'KeyW', 90], ['up', 'KeyW', 300],
  ]);
  // On ANSI the ISO key is not drawn; it is pressed again, and so is F13, on no layout.
  await page.selectOption('#kb-layout', 'ansi');
  await run([['down', ISO_KEY, 70], ['up', ISO_KEY, 300], ['down', F13, 50], ['up', F13, 300]]);
  // H goes down here and up on the Mouse view; J goes down here and up here after a visit there.
  // Neither release measures a hold: the view let go of both keys, as of their caps.
  await run([['down', 'KeyH', 40], ['down', 'KeyJ', 40]]);
  await showTab(page, 'mouse');
  await page.keyboard.up('KeyH');
  await page.clock.runFor(300);
  await showTab(page, 'keyboard');
  await run([['up', 'KeyJ', 500], ['down', 'KeyH', 30], ['up', 'KeyH', 200], ['down', 'KeyJ', 60], ['up', 'KeyJ', 200]]);
  await page.selectOption('#kb-chatter', '30');
  await page.clock.runFor(200);

  const shown = await shownTable(page);
  const row = (code) => shown.find((r) => r[1] === code);
  expect([row('KeyH'), row('KeyJ')]).toEqual([
    ['H', 'KeyH', '2', '30', '30', '30', '880', '0', '0'],
    ['J', 'KeyJ', '2', '60', '60', '60', '1070', '0', '0'],
  ]);
  expect(row('IntlBackslash')).toEqual(['\\', 'IntlBackslash', '3', '70', '60', '90', '290', '0', '0']);
  expect(row('F13')).toEqual(['F13', 'F13', '1', '50', '50', '50', '\u2013', '0', '0']);
  // Under 30 ms W's presses 30 ms apart are a double press; E's bounce is chatter whatever the threshold.
  expect([row('KeyE').slice(6), row('KeyW').slice(6)]).toEqual([['104', '0', '1'], ['30', '0', '0']]);
  const csv = await save(page, '#kb-export-csv');
  expect(parseCsv(csv.text)).toEqual(shown.map(asCsvRow(30)));
  const json = await save(page, '#kb-export-json');
  const saved = JSON.parse(json.text);
  expect(saved).toMatchObject({ layout: 'ansi', chatterMs: 30, releaseBounceMs: 20 });
  expect(saved.events.filter((e) => e.type === 'view')).toHaveLength(1);

  // A fresh page with another threshold stored loads the session.
  const fresh = await context.newPage();
  await fresh.addInitScript(() => delete Navigator.prototype.keyboard);
  await fresh.addInitScript(() => localStorage.setItem('ondrel-chatter-ms', '100'));
  await openPage(fresh, 'keyboard');
  await fresh.locator('#kb-details-btn').click();
  await fresh.locator('#kb-import-file').setInputFiles({ name: 'session.json', mimeType: 'application/json', buffer: Buffer.from(json.text) });
  await expect(fresh.locator('#note')).toHaveText(`Loaded the saved session: ${saved.events.length} events replayed into the table. Tested 4 of 104 keys.`);
  await expect(fresh.locator('#kb-layout')).toHaveValue('ansi');
  await expect(fresh.locator('#kb-chatter')).toHaveValue('30');
  expect(await shownTable(fresh)).toEqual(shown);
  expect((await save(fresh, '#kb-export-csv')).text).toBe(csv.text);
  // Saved again, the session holds the same events.
  expect(JSON.parse((await save(fresh, '#kb-export-json')).text).events).toEqual(saved.events);
  // The keys tested on ANSI are tinted; the ISO key counts again on its own layout.
  expect(await fresh.locator('#kb .tested').evaluateAll((gs) => gs.map((g) => g.dataset.code))).toEqual(['KeyW', 'KeyE', 'KeyH', 'KeyJ']);
  // Anything else is refused in words, and the table stays.
  await fresh.locator('#kb-import-file').setInputFiles({ name: 'other.json', mimeType: 'application/json', buffer: Buffer.from('{"app":"Other"}') });
  await expect(fresh.locator('#note')).toHaveText('This file is not a keyboard session saved by Ondrel.');
  await expect(fresh.locator('#note')).toHaveAttribute('data-kind', 'warn');
  expect(await shownTable(fresh)).toEqual(shown);
  await fresh.selectOption('#kb-layout', 'iso');
  await expect(fresh.locator('#note')).toContainText('Tested 5 of 105 keys.');
});

test('a new threshold judges the keyboard table, its heat and its saves again', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.locator('#kb-details-btn').click();
  await page.selectOption('#kb-heat', 'chatter');
  // Q pressed 40 ms apart (chatter under 60, a double press under 30); A bounces 3 ms after a release.
  for (const [type, key, then] of [
    ['down', 'KeyQ', 20], ['up', 'KeyQ', 20], ['down', 'KeyQ', 50], ['up', 'KeyQ', 300],
    ['down', 'KeyA', 100], ['up', 'KeyA', 3], ['down', 'KeyA', 5], ['up', 'KeyA', 200],
  ]) {
    await page.keyboard[type](key);
    await page.clock.runFor(then);
  }
  const counts = async () => (await tableRows(page, 3)).map((r) => [r[1], r[7], r[8]]);
  const heat = (code) => page.locator(`#kb g.key[data-code="${code}"]`).evaluate((g) => g.style.getPropertyValue('--h'));
  expect(await counts()).toEqual([['KeyQ', '1', '0'], ['KeyA', '0', '1'], ['Escape', '0', '0']]);
  expect([await heat('KeyQ'), await heat('KeyA')]).toEqual(['1.000', '1.000']);
  await page.selectOption('#kb-chatter', '30');
  expect(await counts()).toEqual([['KeyA', '0', '1'], ['KeyQ', '0', '0'], ['Escape', '0', '0']]);
  expect([await heat('KeyQ'), await heat('KeyA')]).toEqual(['0.000', '1.000']);
  // The next note counts what the new threshold makes of the earlier presses.
  await page.keyboard.press('KeyQ');
  await expect(note(page)).toHaveText('Q key pressed. Tested 2 of 104 keys.');
  await page.clock.runFor(35);
  await page.keyboard.press('KeyQ');
  await expect(note(page)).toHaveText('Double press on the Q key (35 ms apart). Double presses so far: 2. Tested 2 of 104 keys.');
  const csv = parseCsv((await save(page, '#kb-export-csv')).text);
  expect(csv[0].slice(-3)).toEqual(['Chatter on press', 'Chatter on release', 'Chatter threshold (ms)']);
  expect(csv.slice(1, 3).map((r) => [r[1], r[7], r[8], r[9]])).toEqual([['KeyA', '0', '1', '30'], ['KeyQ', '0', '0', '30']]);
  expect(JSON.parse((await save(page, '#kb-export-json')).text).chatterMs).toBe(30);
});

test('in the saved table only text from the browser is kept from reading as a formula', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.locator('#kb-details-btn').click();
  // A key with no code whose key value begins like a formula, and the Minus and Equal keys.
  await page.evaluate(() => {
    for (const type of ['keydown', 'keyup']) window.dispatchEvent(new KeyboardEvent(type, { key: '=1+1', code: '', bubbles: true, cancelable: true }));
  });
  await page.keyboard.press('Minus');
  await page.keyboard.press('Equal');
  await page.clock.runFor(100);
  const csv = parseCsv((await save(page, '#kb-export-csv')).text);
  const byCode = (code) => csv.find((r) => r[1] === code).slice(0, 3);
  expect([byCode("'=1+1"), byCode('Minus'), byCode('Equal')]).toEqual([
    ["'=1+1", "'=1+1", '1'], ['Minus', 'Minus', '1'], ['Equals', 'Equal', '1'],
  ]);
});

// navigator.keyboard for the capture tests: lock granted, lock refused, or no keyboard API at all;
// `fullscreen: 'refuse'` makes full screen fail too. Calls land in window.__lock.
function keyboardStub({ lock, fullscreen }) {
  window.__lock = [];
  if (fullscreen === 'refuse') {
    Element.prototype.requestFullscreen = () => Promise.reject(new TypeError('not allowed'));
  }
  if (lock === 'absent') {
    delete Navigator.prototype.keyboard;
    return;
  }
  const kb = {
    lock: () => {
      window.__lock.push('lock');
      return lock === 'grant' ? Promise.resolve() : Promise.reject(new DOMException('refused', 'NotAllowedError'));
    },
    unlock: () => window.__lock.push('unlock'),
    getLayoutMap: () => Promise.resolve(new Map()),
  };
  Object.defineProperty(Navigator.prototype, 'keyboard', { configurable: true, get: () => kb });
}

const lockCalls = (page) => page.evaluate(() => window.__lock);
const fullscreen = (page) => page.evaluate(() => document.fullscreenElement !== null);
const CAPTURING = 'Capturing every key, Escape and system keys too. To stop, hold Escape for two seconds or press Stop capturing.';

test('capturing every key: browser shortcuts are kept, and holding Escape always leaves', async ({ page }) => {
  await page.addInitScript(keyboardStub, { lock: 'grant' });
  await openPaused(page, 'keyboard');
  await page.locator('#kb-capture').click();
  await expect(note(page)).toHaveText(CAPTURING);
  await expect(page.locator('#kb-capture')).toHaveText('Stop capturing');
  expect(await fullscreen(page)).toBe(true);
  expect(await lockCalls(page)).toEqual(['lock']);
  const cancelled = () =>
    page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { code: 'KeyW', key: 'w', ctrlKey: true, bubbles: true, cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
  expect(await cancelled()).toBe(true);
  // A short Escape is a key under test; two seconds of it end the capture and full screen.
  await page.keyboard.down('Escape');
  await page.clock.runFor(1000);
  await page.keyboard.up('Escape');
  await page.clock.runFor(3000);
  expect(await lockCalls(page)).toEqual(['lock']);
  await page.keyboard.down('Escape');
  await page.clock.runFor(1999);
  expect(await lockCalls(page)).toEqual(['lock']);
  await page.clock.runFor(1);
  await expect(note(page)).toHaveText('Stopped capturing every key.');
  expect(await lockCalls(page)).toEqual(['lock', 'unlock']);
  await expect.poll(() => fullscreen(page)).toBe(false);
  await expect(page.locator('#kb-capture')).toHaveText('Capture every key');
  await page.keyboard.up('Escape');

  // Leaving full screen any other way, or leaving the view, ends the capture too.
  for (const leave of [() => page.evaluate(() => document.exitFullscreen()), () => page.locator('#tab-mouse').click()]) {
    await page.locator('#tab-keyboard').click();
    await page.locator('#kb-capture').click();
    await expect(note(page)).toHaveText(CAPTURING);
    const before = (await lockCalls(page)).length;
    await leave();
    await expect.poll(async () => (await lockCalls(page)).slice(before)).toEqual(['unlock']);
  }
  await page.locator('#tab-keyboard').click();
  await expect(note(page)).toHaveText('Stopped capturing every key.');
});

test.describe('when every key cannot be captured, the view says why and leaves no trace', () => {
  const CASES = [
    ['lock refused', { lock: 'refuse' }, 'The browser refused to capture every key, so Escape and system keys stay with the system.', ['lock', 'unlock']],
    [
      'no keyboard lock', { lock: 'absent' },
      'This browser cannot capture every key, so Escape, the Windows or Command key and browser shortcuts stay with the browser and the system.',
      [],
    ],
    ['full screen refused', { lock: 'grant', fullscreen: 'refuse' }, 'Full screen was refused, so keys cannot be captured.', []],
  ];
  for (const [name, stub, words, calls] of CASES) {
    test(name, async ({ page }) => {
      await page.addInitScript(keyboardStub, stub);
      await openPaused(page, 'keyboard');
      await page.locator('#kb-capture').click();
      await expect(note(page)).toHaveText(words);
      await expect(note(page)).toHaveAttribute('data-kind', 'warn');
      expect(await lockCalls(page)).toEqual(calls);
      await expect.poll(() => fullscreen(page)).toBe(false);
      await expect(page.locator('#kb-capture')).toHaveText('Capture every key');
      // Keys are tested as before.
      await page.keyboard.press('KeyQ');
      await expect(note(page)).toHaveText('Q key pressed. Tested 1 of 104 keys.');
    });
  }
});

test('axe finds nothing on the opened lab in either palette', async ({ page }) => {
  const AxeBuilder = require('@axe-core/playwright').default;
  // axe runs on the page's own timers: the page clock is left alone here. The rest of the view is
  // scanned with every other view; here only what the lab adds, in one page for both palettes, and
  // of the table's rows, all alike, the first three.
  test.setTimeout(120_000);
  await openPage(page, 'keyboard');
  await page.locator('#kb-details-btn').click();
  await page.locator('#kb-roll-btn').click();
  await page.keyboard.press('KeyQ');
  await expect(page.locator('#kb-table .kb-body [role=row]').first()).toContainText('KeyQ');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const result = await new AxeBuilder({ page }).include('.kb-bar').include('#kb-roll').include('#kb-details')
      .exclude('#kb-table .kb-body [role=row]:nth-child(n+4)').analyze();
    expect(result.violations.map((v) => `${scheme} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
  }
});
