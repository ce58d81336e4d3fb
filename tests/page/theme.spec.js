// Light and dark palette: system preference, the stored choice, the toggle, storage failures.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');

// Generous: these run beside other suites on a shared machine.
test.describe.configure({ timeout: 60_000 });

const LIGHT = {
  '--bg': '#e8edf4',
  '--shell': '#ffffff',
  '--shell-edge': '#b9c4d4',
  '--lit': '#1d6bff',
  '--tested': '#a9c6ff',
  '--wheel': '#d5dce8',
  '--line': '#46708a',
  '--wall': '#e3e9f2',
  '--fg': '#14202e',
  '--muted': '#52657a',
  '--on-lit': '#ffffff',
};
const DARK = {
  '--bg': '#0f1520',
  '--shell': '#1b2433',
  '--shell-edge': '#3b4a63',
  '--lit': '#4d8dff',
  '--tested': '#2b4a85',
  '--wheel': '#2a364b',
  '--line': '#8fb4d0',
  '--wall': '#151d2b',
  '--fg': '#e8f0f9',
  '--muted': '#9db0c6',
  '--on-lit': '#0b1220',
};

// What the page looks like now: every token, the root's colour scheme, the body's colours, the button.
async function looks(page) {
  return page.evaluate((names) => {
    const cs = getComputedStyle(document.documentElement);
    const tokens = {};
    for (const n of names) tokens[n] = cs.getPropertyValue(n).trim().toLowerCase();
    return {
      tokens,
      scheme: cs.colorScheme,
      body: getComputedStyle(document.body).backgroundColor,
      button: document.getElementById('theme').textContent,
      attr: document.documentElement.getAttribute('data-theme'),
    };
  }, Object.keys(LIGHT));
}

const DARK_BODY = 'rgb(15, 21, 32)';
const LIGHT_BODY = 'rgb(232, 237, 244)';

async function expectPalette(page, dark) {
  const l = await looks(page);
  expect(l.tokens).toEqual(dark ? DARK : LIGHT);
  expect(l.scheme).toBe(dark ? 'dark' : 'light');
  expect(l.body).toBe(dark ? DARK_BODY : LIGHT_BODY);
  expect(l.button).toBe(dark ? 'Light mode' : 'Dark mode');
}

const stored = (page) => page.evaluate(() => localStorage.getItem('ondrel-theme'));

// stored value (null: none) x system scheme -> the palette the page must load with.
const START_CASES = [
  [null, 'light', false],
  [null, 'dark', true],
  ['dark', 'light', true],
  ['light', 'dark', false],
  ['blue', 'dark', true],
  ['blue', 'light', false],
  ['DARK', 'light', false],
  ['', 'dark', true],
];
// One page for the table: each case stores its value (or none), then loads the page again.
test('each stored value with each system scheme: the palette it loads with', async ({ page }) => {
  await openPage(page);
  for (const [value, system, dark] of START_CASES) {
    const name = `stored ${JSON.stringify(value)} with a ${system} system loads ${dark ? 'dark' : 'light'}`;
    await page.emulateMedia({ colorScheme: system });
    await page.evaluate((v) => {
      if (v === null) localStorage.removeItem('ondrel-theme');
      else localStorage.setItem('ondrel-theme', v);
    }, value);
    await page.reload();
    await page.waitForFunction(() => document.querySelector('[role=tab][aria-selected=true]') !== null);
    expect(await stored(page), name).toBe(value);
    await test.step(name, () => expectPalette(page, dark));
    // Only a valid stored choice becomes the attribute; anything else leaves the system in charge.
    expect((await looks(page)).attr, name).toBe(value === 'light' || value === 'dark' ? value : null);
  }
});

test('a click on a dark system makes the page light, stores it and stops following the system', async ({ page }) => {
  await page.emulateMedia({ colorScheme: 'dark' });
  await openPage(page);
  await expectPalette(page, true);
  await page.click('#theme');
  await expectPalette(page, false);
  expect(await stored(page)).toBe('light');
  // The system going light and back to dark no longer moves the page.
  await page.emulateMedia({ colorScheme: 'light' });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await expectPalette(page, false);
  await page.click('#theme');
  await expectPalette(page, true);
  expect(await stored(page)).toBe('dark');
  await page.reload();
  await expectPalette(page, true);
  expect((await looks(page)).attr).toBe('dark');
});

// How the media query reports changes: the standard event, or only the older addListener.
const FOLLOW_CASES = [
  ['change events', null],
  [
    'only addListener',
    () => Object.defineProperty(MediaQueryList.prototype, 'addEventListener', { value: undefined }),
  ],
];
for (const [name, breakIt] of FOLLOW_CASES) {
  test(`with nothing stored the page follows a live system switch (${name})`, async ({ page }) => {
    if (breakIt) await page.addInitScript(breakIt);
    await page.emulateMedia({ colorScheme: 'light' });
    await openPage(page);
    await expectPalette(page, false);
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect(page.locator('#theme')).toHaveText('Light mode');
    await expectPalette(page, true);
    await page.emulateMedia({ colorScheme: 'light' });
    await expect(page.locator('#theme')).toHaveText('Dark mode');
    await expectPalette(page, false);
    expect(await stored(page)).toBeNull();
  });
}

// Ways local storage can fail; the page must neither throw nor stop toggling.
const STORAGE_CASES = [
  [
    'getItem and setItem throw',
    () => {
      const fail = () => {
        throw new DOMException('The operation is insecure.', 'SecurityError');
      };
      Storage.prototype.getItem = fail;
      Storage.prototype.setItem = fail;
    },
  ],
  [
    'the localStorage getter throws',
    () =>
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('Access is denied for this document.', 'SecurityError');
        },
      }),
  ],
  ['localStorage is missing', () => Object.defineProperty(window, 'localStorage', { value: undefined })],
];
// One page for the table: each case loads the page anew with its own failure, and only that one.
test('storage failures are ignored: each way storage can fail', async ({ page }) => {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.emulateMedia({ colorScheme: 'dark' });
  for (const [name, breakIt] of STORAGE_CASES) {
    const broken = await page.addInitScript(breakIt);
    await openPage(page);
    await test.step(name, async () => {
      await expectPalette(page, true);
      await page.click('#theme');
      await expectPalette(page, false);
      await page.click('#theme');
      await expectPalette(page, true);
    });
    // The script ran to its end: the first view was shown.
    await expect(page.locator('#view-mouse'), name).toBeVisible();
    expect(errors, name).toEqual([]);
    await broken.dispose();
  }
});

test('without media queries the page is light and the toggle still works', async ({ page }) => {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => Object.defineProperty(window, 'matchMedia', { value: undefined }));
  await openPage(page);
  await expectPalette(page, false);
  await page.click('#theme');
  await expectPalette(page, true);
  expect(await stored(page)).toBe('dark');
  expect(errors).toEqual([]);
});
