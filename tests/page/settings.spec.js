// Settings kept by the launcher: the palette, the chatter threshold and the keyboard layout chosen
// in a page served by the launcher's own server outlast its restart and a browser whose storage
// is new (as the launcher's throw-away profile is); changes land in the order made, also one made
// as the window closes; a launcher that cannot save says so once and the page falls back on local
// storage.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { test, expect } = require('@playwright/test');
const { servePage } = require('./lib/serve');

test.describe.configure({ timeout: 60_000 });

const NOT_SAVED = 'This setting could not be saved for the next start of Ondrel. It holds until Ondrel is closed.';

// Servers still running; each test's end stops them, whether it passed or not.
const running = new Set();

// The launcher's page server keeping its settings in `folder`, on a port the system picks (each
// start a new origin, as with the launcher). Resolves once it listens.
async function serve(folder, options = []) {
  const server = await servePage(['--settings', folder, ...options]);
  const stop = async () => {
    running.delete(stop);
    await server.stop();
  };
  running.add(stop);
  return { url: server.url, stop };
}

function tempFolder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-settings-'));
}

const readSettings = (file) => (fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null);

async function open(browser, url, fragment = '') {
  const context = await browser.newContext({ colorScheme: 'light' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url + (fragment ? '#' + fragment : ''));
  await page.waitForFunction(() => document.querySelector('[role=tab][aria-selected=true]') !== null);
  return { context, page, errors };
}

const palette = (page) =>
  page.evaluate(() => [document.documentElement.getAttribute('data-theme'), document.getElementById('theme').textContent]);
const localKeys = (page) => page.evaluate(() => Object.keys(localStorage).sort());

let work;
test.beforeEach(() => {
  work = tempFolder();
});
test.afterEach(async () => {
  await Promise.all([...running].map((stop) => stop()));
  fs.rmSync(work, { recursive: true, force: true });
});

test('the palette, threshold and layout chosen come back after a restart in a browser with new storage', async ({ browser }) => {
  const folder = path.join(work, 'config', 'ondrel');
  const file = path.join(folder, 'settings.json');
  const first = await serve(folder);
  const a = await open(browser, first.url, 'keyboard');
  expect(await a.page.evaluate(() => document.getElementById('settings').textContent)).toBe('{}');
  await a.page.click('#theme');
  await a.page.selectOption('#kb-layout', 'mac-iso');
  await a.page.locator('#kb-details-btn').click();
  await a.page.selectOption('#kb-chatter', '150');
  await expect
    .poll(() => readSettings(file))
    .toEqual({ 'ondrel-theme': 'dark', 'ondrel-chatter-ms': 150, 'ondrel-kb-layout': 'mac-iso' });
  // Saved by the launcher alone: the browser's own storage, thrown away with its profile, holds nothing.
  expect(await localKeys(a.page)).toEqual([]);
  expect(await a.page.locator('#note').textContent()).not.toBe(NOT_SAVED);
  expect(a.errors).toEqual([]);
  await a.context.close();
  await first.stop();

  const second = await serve(folder);
  const b = await open(browser, second.url, 'keyboard');
  expect(await palette(b.page)).toEqual(['dark', 'Light mode']);
  await expect(b.page.locator('#kb-layout')).toHaveValue('mac-iso');
  await b.page.locator('#kb-details-btn').click();
  await expect(b.page.locator('#kb-chatter')).toHaveValue('150');
  // The threshold holds on the Mouse view's chooser too.
  await b.page.click('#tab-mouse');
  await b.page.locator('#rate-open').click();
  await expect(b.page.locator('#rate-chatter')).toHaveValue('150');
  expect(b.errors).toEqual([]);
  await b.context.close();
  await second.stop();
});

test('every threshold and layout the page offers is kept by the launcher', async ({ browser }) => {
  const folder = path.join(work, 'ondrel');
  const server = await serve(folder);
  const { context, page } = await open(browser, server.url, 'keyboard');
  const source = fs.readFileSync(path.join(__dirname, '..', '..', 'page', 'src', 'core', 'press.js'), 'utf8');
  const choices = JSON.parse(/const CHATTER_CHOICES = (\[[\d, ]+\]);/.exec(source)[1]);
  expect(choices.length).toBeGreaterThan(1);
  const layouts = await page.locator('#kb-layout option').evaluateAll((os) => os.map((o) => o.value));
  expect(layouts).toContain('mac-iso');
  const cases = [
    ...choices.map((ms) => ['ondrel-chatter-ms', String(ms), ms]),
    ...layouts.map((id) => ['ondrel-kb-layout', id, id]),
    ['ondrel-theme', 'light', 'light'],
    ['ondrel-theme', 'dark', 'dark'],
  ];
  for (const [key, sent, kept] of cases) {
    const status = await page.evaluate(
      ([k, v]) => fetch('/settings', { method: 'PUT', body: JSON.stringify({ [k]: v }) }).then((r) => r.status),
      [key, sent],
    );
    expect(status, `${key} ${sent}`).toBe(204);
    expect(readSettings(path.join(folder, 'settings.json'))[key], `${key} ${sent}`).toBe(kept);
  }
  await context.close();
  await server.stop();
});

test('changes land in the order they were made, one request at a time', async ({ browser }) => {
  const folder = path.join(work, 'ondrel');
  const file = path.join(folder, 'settings.json');
  const server = await serve(folder);
  const { context, page } = await open(browser, server.url);
  // The first save is held back until two more changes have been made: sent beside it, the later
  // ones would land first and the held one would then undo them.
  let releaseFirst;
  const firstHeld = new Promise((resolve) => (releaseFirst = resolve));
  const sent = [];
  await page.route('**/settings', async (route) => {
    sent.push(route.request().postDataJSON());
    if (sent.length === 1) await firstHeld;
    await route.continue();
  });
  await page.click('#theme');
  await expect.poll(() => sent.length).toBe(1);
  await page.click('#theme');
  await page.click('#theme');
  expect(sent.length).toBe(1);
  releaseFirst();
  // The two later changes go together, after the first has landed.
  await expect.poll(() => sent).toEqual([{ 'ondrel-theme': 'dark' }, { 'ondrel-theme': 'dark' }]);
  await expect.poll(() => readSettings(file)).toEqual({ 'ondrel-theme': 'dark' });
  expect(await palette(page)).toEqual(['dark', 'Light mode']);
  await context.close();
  await server.stop();
});

test('a change made as the window closes is still saved', async ({ browser }) => {
  const folder = path.join(work, 'ondrel');
  const file = path.join(folder, 'settings.json');
  const server = await serve(folder);
  const { context, page } = await open(browser, server.url);
  // Ctrl+W at once after the click: the page goes before its request could be answered.
  await page.click('#theme');
  await page.close();
  await expect.poll(() => readSettings(file)).toEqual({ 'ondrel-theme': 'dark' });
  await context.close();
  await server.stop();
});

test('a change still waiting for an earlier save is sent at once when the page is hidden', async ({ browser }) => {
  const folder = path.join(work, 'ondrel');
  const file = path.join(folder, 'settings.json');
  const server = await serve(folder);
  const { context, page } = await open(browser, server.url);
  // The first save never gets through, so the next change waits for it.
  const sent = [];
  await page.route('**/settings', async (route) => {
    sent.push(route.request().postDataJSON());
    if (sent.length > 1) await route.continue();
  });
  await page.click('#theme');
  await expect.poll(() => sent.length).toBe(1);
  await page.click('#theme');
  expect(sent.length).toBe(1);
  // As when the window closes: the page is hidden, and what waits goes out with keepalive.
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
  await expect.poll(() => readSettings(file)).toEqual({ 'ondrel-theme': 'light' });
  expect(sent).toEqual([{ 'ondrel-theme': 'dark' }, { 'ondrel-theme': 'light' }]);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await context.close();
  await server.stop();
});

test('a launcher that cannot save says so once, and local storage keeps the choice', async ({ browser }) => {
  // A plain file where the configuration folder would be made.
  fs.writeFileSync(path.join(work, 'config'), '');
  const server = await serve(path.join(work, 'config', 'ondrel'));
  // The About view has no idle prompts that could take the note line meanwhile.
  const { context, page, errors } = await open(browser, server.url, 'about');
  const note = page.locator('#note');
  await page.click('#theme');
  await expect(note).toHaveText(NOT_SAVED);
  await expect(note).toHaveAttribute('data-kind', 'warn');
  expect(await page.evaluate(() => localStorage.getItem('ondrel-theme'))).toBe('dark');
  // On another view, the next failure is not told again: the note is decided as the choice
  // reaches local storage.
  await page.click('#tab-mouse');
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
  await page.click('#theme');
  await expect.poll(() => page.evaluate(() => localStorage.getItem('ondrel-theme'))).toBe('light');
  expect(await note.textContent()).not.toBe(NOT_SAVED);
  expect(await palette(page)).toEqual(['light', 'Dark mode']);
  expect(errors).toEqual([]);
  await context.close();
  await server.stop();
});

test('opened in the default browser for want of a safe profile folder, the page says why; otherwise not', async ({
  browser,
}) => {
  const NO_PROFILE = /^Ondrel opened in your default browser: it found a browser for a window of its own, but no folder where it could safely make that window a private profile/;
  for (const [options, told] of [
    [['--tab-mode', '--no-profile'], true],
    [['--tab-mode'], false],
  ]) {
    const server = await serve(path.join(work, 'config'), options);
    const { context, page, errors } = await open(browser, server.url, 'about');
    const note = page.locator('#note');
    if (told) {
      await expect(note).toHaveText(NO_PROFILE);
      await expect(note).toHaveAttribute('data-kind', 'warn');
    } else {
      // The About view writes no note of its own at start.
      await expect(page.locator('#launcher-note')).toHaveCount(0);
      expect(await note.textContent()).not.toMatch(NO_PROFILE);
    }
    expect(errors).toEqual([]);
    await context.close();
    await server.stop();
  }
});
