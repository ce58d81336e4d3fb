// The tab bar and the action bar at every width: side by side when they fit, else stacked, never
// overlapping, never cut off, every control reachable; in both palettes and with a wider font.
'use strict';
const { test, expect } = require('@playwright/test');
const { allowOwnFrames, openPage, showTab } = require('./lib/page');

const HEIGHT = 700;
const WIDTHS = [];
for (let w = 320; w <= 1920; w += 10) WIDTHS.push(w);

// Stand-in for a system font wider than this machine's DejaVu Sans: the same face with a tenth of an
// em between letters, about 15 % wider, at the same line height.
const WIDER_FONT = '.ui, .ui button { letter-spacing: 0.1em !important; }';

// Runs in the page: shows it in a frame of each width in turn and returns what is wrong at each.
// A frame is the page's own viewport, so the sweep needs no window resize per width; the page's
// resize listener is called as the browser would call it a frame later.
async function sweep({ widths, height, css }) {
  const frame = document.createElement('iframe');
  frame.style.cssText = `position:fixed;left:0;top:0;border:0;height:${height}px;width:${widths[0]}px;z-index:99`;
  const loaded = new Promise((r) => frame.addEventListener('load', r, { once: true }));
  frame.src = '/#mouse';
  document.body.append(frame);
  await loaded;
  const win = frame.contentWindow;
  const doc = frame.contentDocument;
  await new Promise((r) => win.requestAnimationFrame(() => r()));
  if (css) {
    const style = doc.createElement('style');
    style.textContent = css;
    doc.head.append(style);
  }
  const controls = [...doc.querySelectorAll('.tabs button'), doc.getElementById('report'), doc.getElementById('reset'), doc.getElementById('theme')];
  const name = (el) => el.id;
  const overlap = (a, b) =>
    Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const problems = [];
  const arrangement = [];
  for (const w of widths) {
    frame.style.width = w + 'px';
    void doc.documentElement.offsetWidth;
    win.dispatchEvent(new win.Event('resize'));
    const rects = controls.map((el) => el.getBoundingClientRect());
    const tabs = doc.querySelector('.tabs').getBoundingClientRect();
    const actions = doc.querySelector('.actions').getBoundingClientRect();
    const say = (what) => problems.push(`${w}px: ${what}`);
    controls.forEach((el, i) => {
      const r = rects[i];
      if (r.left < 0 || r.right > w || r.top < 0 || r.bottom > height) say(`${name(el)} is cut off`);
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const hit = doc.elementFromPoint(x, y);
      if (!hit || !el.contains(hit)) say(`${name(el)} is covered by ${hit ? hit.id || hit.className : 'nothing'}`);
      for (let j = i + 1; j < controls.length; j++) {
        if (overlap(r, rects[j])) say(`${name(el)} overlaps ${name(controls[j])}`);
      }
    });
    if (overlap(tabs, actions)) say('the tab bar overlaps the action bar');
    if (tabs.right > w - 16 + 0.5 || actions.right > w - 16 + 0.5) say('a bar runs into the right margin');
    // The drawing begins below both bars.
    const drawing = doc.querySelector('#view-mouse svg').getBoundingClientRect();
    if (drawing.top < Math.max(tabs.bottom, actions.bottom)) say('the drawing starts under the bars');
    arrangement.push(Math.abs(tabs.top - actions.top) < 1 ? 'side' : 'under');
  }
  frame.remove();
  return { problems, arrangement, tabs: doc.querySelectorAll('.tabs button').length };
}

for (const scheme of ['light', 'dark']) {
  test(`every width from 320 to 1920 px in the ${scheme} palette, with the system font and a wider one`, async ({
    page,
  }) => {
    await page.emulateMedia({ colorScheme: scheme });
    await allowOwnFrames(page);
    await openPage(page, 'about');
    for (const [font, css] of [
      ['the system font', ''],
      ['a wider font', WIDER_FONT],
    ]) {
      const { problems, arrangement, tabs } = await page.evaluate(sweep, { widths: WIDTHS, height: HEIGHT, css });
      // Every view's tab, the Gamepad view's the sixth.
      expect(tabs, font).toBe(6);
      expect(problems, font).toEqual([]);
      // Side by side wherever they fit: from some width on, and at every width above it.
      const first = arrangement.indexOf('side');
      expect(first, font).toBeGreaterThan(0);
      expect(arrangement.slice(first).every((a) => a === 'side'), font).toBe(true);
    }
  });
}

// The bars' tops, read by a listener that runs right after the page's own: a change of view or of
// the theme button's words must rearrange the bars at once, not a frame later.
function recordTops() {
  window.__tops = [];
  const tops = () => ['.tabs', '.actions'].map((s) => document.querySelector(s).getBoundingClientRect().top);
  window.addEventListener('hashchange', () => window.__tops.push(tops()));
  document.getElementById('theme').addEventListener('click', () => window.__tops.push(tops()));
}
const lastTops = (page) => page.evaluate(() => window.__tops.at(-1));

test('a longer theme button word at the narrowest side-by-side width stacks the bars at once', async ({ page }) => {
  await openPage(page);
  await expect(page.locator('#theme')).toHaveText('Dark mode');
  // The narrowest window that holds both bars side by side, with the 8 px between them.
  const need = await page.evaluate(() => {
    const tabs = document.querySelector('.tabs').getBoundingClientRect();
    const actions = document.querySelector('.actions').getBoundingClientRect();
    return Math.ceil(tabs.right + 8 + actions.width + 16);
  });
  await page.setViewportSize({ width: need, height: HEIGHT });
  const tops = () =>
    page.evaluate(() => ['.tabs', '.actions'].map((s) => document.querySelector(s).getBoundingClientRect().top));
  await expect.poll(tops).toEqual([12, 12]);
  await page.evaluate(recordTops);
  await page.locator('#theme').click();
  await expect(page.locator('#theme')).toHaveText('Light mode');
  // "Light mode" is wider than "Dark mode": the action bar goes under the tab bar.
  expect(await lastTops(page)).toEqual([12, 66]);
  await page.locator('#theme').click();
  expect(await lastTops(page)).toEqual([12, 12]);
});

test('the About view, without Reset, has the bars side by side where the other views stack them', async ({ page }) => {
  // A width halfway between the narrowest that holds both bars side by side without Reset and the
  // narrowest that holds them with it.
  await openPage(page, 'about');
  const need = await page.evaluate(() => {
    const tabs = document.querySelector('.tabs').getBoundingClientRect();
    const actions = document.querySelector('.actions').getBoundingClientRect();
    return tabs.right + 8 + actions.width + 16;
  });
  await showTab(page, 'mouse');
  const withReset = await page.evaluate(() => {
    const tabs = document.querySelector('.tabs').getBoundingClientRect();
    const actions = document.querySelector('.actions').getBoundingClientRect();
    return tabs.right + 8 + actions.width + 16;
  });
  await page.setViewportSize({ width: Math.round((need + withReset) / 2), height: HEIGHT });
  await showTab(page, 'about');
  await page.evaluate(recordTops);
  const tops = () =>
    page.evaluate(() => ['.tabs', '.actions'].map((s) => document.querySelector(s).getBoundingClientRect().top));
  expect(await tops()).toEqual([12, 12]);
  await showTab(page, 'mouse');
  expect(await lastTops(page)).toEqual([12, 66]);
  await showTab(page, 'about');
  expect(await lastTops(page)).toEqual([12, 12]);
});
