// The Mouse view's history guard, which lets the page see Back and Forward side buttons that a
// browser reports only as steps through its history (Firefox on Linux; its own lane presses the
// real buttons). Here the browser's back and forward stand in for them; Chromium itself reports the
// side buttons as mouse events, and those are counted once.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');
const { openPaused, cdp, rawButton, centre } = require('./lib/input');
const { sideButtonsAsWebKit } = require('./lib/webkit-input');

const HISTORY_NOTE = (name, way) =>
  `${name} button clicked. The browser reported it as a step ${way} in its history, not as a button press.`;
const note = (page) => page.locator('#note');
const guardAt = (page) => page.evaluate(() => history.state && history.state.ondrelGuard);

async function pressDrawing(page) {
  const at = await centre(page, '#mouse');
  await page.mouse.click(at.x, at.y);
  await expect(note(page)).toHaveText('Left button clicked.');
  await expect.poll(() => guardAt(page)).toBe('mid');
  return at;
}

test('a step back or forward on the Mouse view is counted as that side button and keeps the view', async ({ page }) => {
  await openPage(page, '');
  const before = await page.evaluate(() => history.length);
  await pressDrawing(page);
  // The guard: one entry each side of the current one, all with the same address.
  expect(await page.evaluate(() => history.length)).toBe(before + 2);
  for (const [step, id, name, way] of [
    ['goBack', 'b3', 'Back', 'back'],
    ['goForward', 'b4', 'Forward', 'forward'],
  ]) {
    await page[step]();
    await expect(note(page)).toHaveText(HISTORY_NOTE(name, way));
    await expect(page.locator(`#${id}`)).toHaveClass(/\btested\b/);
    await expect(page.locator(`#${id}`)).not.toHaveClass(/\bon\b/);
    await expect.poll(() => guardAt(page)).toBe('mid');
    expect(page.url()).toMatch(/\/$/);
    await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
  }
  expect(await page.evaluate(() => history.length)).toBe(before + 2);
});

test('before the first press there is no guard, so history moves between views as before', async ({ page }) => {
  await openPage(page, 'keyboard');
  await page.locator('#tab-mouse').click();
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
  expect(await guardAt(page)).toBeNull();
  await page.goBack();
  await expect(page.locator('#tab-keyboard')).toHaveAttribute('aria-selected', 'true');
  expect(await page.evaluate(() => document.querySelectorAll('#view-mouse .tested').length)).toBe(0);
});

test('a step the keyboard asks for (Alt+Left, Command+[) is not a side button and leaves the view as before', async ({
  page,
}) => {
  // Headless Chromium does not step for these keys itself; the step that follows stands in for it.
  for (const [keys, stepsBack] of [
    [['Alt+ArrowLeft'], true],
    [['Meta+BracketLeft'], true],
    [['Alt+ArrowRight'], false],
  ]) {
    // A fresh document each time: a jump within the page would keep the last round's press, and the
    // next click could then read as a double click.
    await page.goto('about:blank');
    await openPage(page, 'keyboard');
    await page.locator('#tab-mouse').click();
    await pressDrawing(page);
    for (const k of keys) await page.keyboard.press(k);
    if (stepsBack) {
      await page.goBack();
      await expect(page.locator('#tab-keyboard')).toHaveAttribute('aria-selected', 'true');
    } else {
      await page.goForward();
      await expect.poll(() => guardAt(page)).toBe('mid');
      await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
    }
    await page.locator('#tab-mouse').click();
    await expect(page.locator('#b3')).not.toHaveClass(/\btested\b/);
    await expect(page.locator('#b4')).not.toHaveClass(/\btested\b/);
    await expect(note(page)).not.toHaveText(/reported it as a step/);
  }
});

test('a side button the browser reported as a mouse event is not counted again by its history step', async ({
  page,
}) => {
  await openPage(page, '');
  const at = await pressDrawing(page);
  const session = await cdp(page);
  await rawButton(session, 'down', 'back', at.x, at.y);
  await rawButton(session, 'up', 'back', at.x, at.y);
  await expect(note(page)).toHaveText('Back button clicked.');
  // A browser that also steps back for the same press: the step lands on the guard and is absorbed.
  await page.goBack();
  await expect.poll(() => guardAt(page)).toBe('mid');
  await expect(note(page)).toHaveText('Back button clicked.');
  expect(page.url()).toMatch(/\/$/);
});

// A browser that reports a side button as a press of no named button (WebKitGTK) and also steps
// through its history for it; the browser's back and forward stand in for its steps.
const UNNAMED_NOTE =
  'Unnamed button clicked. The browser did not say which button this was; WebKit on Linux reports the Back and Forward buttons this way.';

test('a press that names no button, then a step through the history, is that side button', async ({ page }) => {
  await page.addInitScript(sideButtonsAsWebKit);
  await openPaused(page);
  const at = await pressDrawing(page);
  const session = await cdp(page);
  for (const [button, step, id, name, way] of [
    ['back', 'goBack', 'b3', 'Back', 'back'],
    ['forward', 'goForward', 'b4', 'Forward', 'forward'],
  ]) {
    await rawButton(session, 'down', button, at.x, at.y);
    await page[step]();
    const how = `The browser reported it as a press of a button it did not name, then as a step ${way} in its history.`;
    await expect(note(page)).toHaveText(`${name} button clicked. ${how}`);
    // Named while still held: lit until its release, then tested.
    await expect(page.locator(`#${id}`)).toHaveClass(/\bon\b/);
    await rawButton(session, 'up', button, at.x, at.y);
    await expect(page.locator(`#${id}`)).toHaveClass(/\btested\b/);
    await expect(page.locator(`#${id}`)).not.toHaveClass(/\bon\b/);
    await expect.poll(() => guardAt(page)).toBe('mid');
    // Named, it is not counted again once its wait is over.
    await page.clock.runFor(1000);
    await expect(note(page)).toHaveText(`${name} button clicked. ${how}`);
  }
  await expect(page.locator('#b0')).toHaveClass(/\btested\b/);
  expect(page.url()).toMatch(/\/$/);
});

test('a step soon after a press that names no button and was already counted is not counted again', async ({ page }) => {
  await page.addInitScript(sideButtonsAsWebKit);
  await openPaused(page);
  const at = await pressDrawing(page);
  const session = await cdp(page);
  await rawButton(session, 'down', 'back', at.x, at.y);
  await rawButton(session, 'up', 'back', at.x, at.y);
  await page.clock.runFor(250);
  await expect(note(page)).toHaveText(UNNAMED_NOTE);
  // Steps the page has handled: each goes onto a guard and back onto the middle entry.
  await page.evaluate(() => {
    window.steps = 0;
    window.addEventListener('popstate', () => (window.steps += 1));
  });
  // A step 999 ms after the press is that press's own, taken late.
  await page.clock.runFor(749);
  await page.goBack();
  await expect.poll(() => page.evaluate(() => window.steps)).toBe(2);
  expect(await guardAt(page)).toBe('mid');
  await expect(note(page)).toHaveText(UNNAMED_NOTE);
  await expect(page.locator('#b3')).not.toHaveClass(/\btested\b/);
  // A step a second after it is a press of its own.
  await page.clock.runFor(1);
  await page.goBack();
  await expect(note(page)).toHaveText(HISTORY_NOTE('Back', 'back'));
  await expect.poll(() => guardAt(page)).toBe('mid');
});

test('a tab clicked while the guard is set opens its view, and coming back keeps both guards', async ({ page }) => {
  await openPage(page, '');
  const at = await centre(page, '#mouse');
  // The press sets the guard and the tab is clicked at once, while the browser is still stepping.
  await page.mouse.click(at.x, at.y);
  await page.locator('#tab-keyboard').click();
  await expect(page.locator('#tab-keyboard')).toHaveAttribute('aria-selected', 'true');
  expect(await page.evaluate(() => location.hash)).toBe('#keyboard');
  await page.goBack();
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
  await expect.poll(() => guardAt(page)).toBe('mid');
  await expect(note(page)).toHaveText('Left button clicked.');
  await page.goForward();
  await expect(note(page)).toHaveText(HISTORY_NOTE('Forward', 'forward'));
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
  await page.goBack();
  await expect(note(page)).toHaveText(HISTORY_NOTE('Back', 'back'));
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
});

test('a browser that keeps its history from the page is told, and the view says so', async ({ page }) => {
  await page.addInitScript(() => {
    History.prototype.pushState = () => {
      throw new DOMException('refused by the test', 'SecurityError');
    };
  });
  await openPage(page, '');
  const at = await centre(page, '#mouse');
  await page.mouse.click(at.x, at.y);
  await expect(note(page)).toHaveText(
    'This browser does not let the page follow its history, so the Back and Forward buttons can be tested here only if the browser reports them as button presses.',
  );
  await expect(note(page)).toHaveAttribute('data-kind', 'warn');
  // Told once: later presses are counted as usual.
  await page.mouse.click(at.x, at.y, { button: 'right' });
  await expect(note(page)).toHaveText('Right button clicked.');
});

test('on the Mouse view the Quick Find keys are cancelled, other keys are not', async ({ page }) => {
  await openPage(page, '');
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented]));
  });
  for (const key of ['/', "'", 'j', 'Shift+Slash']) await page.keyboard.press(key);
  expect(await page.evaluate(() => window.__keys)).toEqual([
    ['/', true],
    ["'", true],
    ['j', false],
    ['Shift', false],
    ['?', false],
  ]);
});
