// The page in headless Firefox ESR through WebDriver BiDi: each view's main paths, the theme,
// fragments and history, and what Firefox does differently (Quick Find keys, the context menu, the
// late-starting audio context, Ogg recordings, the output selector it cannot switch). The browser's
// sound card is a PulseAudio null sink; its microphone is Firefox's fake device.
'use strict';
const { expect } = require('@playwright/test');
const { test } = require('./lib/fixtures');
const { until, waitText, noteOf, centre, newPage } = require('./lib/firefox');
const { openPage } = require('../page/lib/page');
const { openSound, spyState } = require('../page/lib/audio');
const { breakFeatures } = require('../page/lib/robust');

const ACCEL_NOTE = (dist) =>
  "Measuring. This browser gives the pointer's movement only after the system's pointer acceleration, so the figure includes it: turn acceleration off for a true result. Move the mouse " +
  dist + ' in a straight line, then press Space or click.';

const shown = (page) =>
  page.evaluate(() => ({
    view: document.querySelector('[role=tab][aria-selected=true]').id.slice(4),
    hash: location.hash,
    visible: [...document.querySelectorAll('[id^="view-"]')].filter((p) => !p.hidden).map((p) => p.id),
  }));

// Records, in a listener that runs after the page's own, whether each event's default was cancelled.
function watchDefaults(page) {
  return page.evaluate(() => {
    window.__cancelled = [];
    for (const type of ['contextmenu', 'keydown']) {
      window.addEventListener(type, (e) =>
        window.__cancelled.push([type, e.key || (e.target && e.target.id) || '', e.defaultPrevented]),
      );
    }
  });
}

test('every view, the tabs, fragments, history and the theme work without a script error', async ({ page }) => {
  await openPage(page, '');
  expect(await shown(page)).toMatchObject({ view: 'mouse', hash: '', visible: ['view-mouse'] });
  for (const v of ['keyboard', 'dpi', 'sound', 'gamepad', 'about', 'mouse']) {
    await page.click(`#tab-${v}`);
    await until(page, (n) => !document.getElementById('view-' + n).hidden, v);
    expect(await shown(page)).toEqual({ view: v, hash: `#${v}`, visible: [`view-${v}`] });
    expect(await page.evaluate(() => document.getElementById('reset').hidden)).toBe(v === 'about');
  }
  // The tabs made history entries: back and forward move between the views.
  await page.goBack();
  await until(page, () => !document.getElementById('view-about').hidden);
  await page.goBack();
  await until(page, () => !document.getElementById('view-gamepad').hidden);
  await page.goForward();
  await until(page, () => !document.getElementById('view-about').hidden);
  expect(await page.evaluate(() => location.hash)).toBe('#about');

  // The theme: toggled, stored, and kept by the next load.
  const before = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  await page.click('#theme');
  const after = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  expect(['light', 'dark']).toContain(after);
  expect(after).not.toBe(before);
  expect(await page.evaluate(() => localStorage.getItem('ondrel-theme'))).toBe(after);
  await page.goto('about:blank');
  await openPage(page, 'sound');
  expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(after);
  expect(await shown(page)).toMatchObject({ view: 'sound', hash: '#sound' });
  await page.goto('about:blank');
  await openPage(page, 'nothing-here');
  expect(await shown(page)).toMatchObject({ view: 'mouse', hash: '#nothing-here' });
  expect(page.errors).toEqual([]);
});

test('Mouse view: buttons, wheel, no context menu whatever the target, Quick Find keys kept', async ({ page }) => {
  await openPage(page, '');
  await watchDefaults(page);
  const at = await centre(page, '#mouse');
  for (const [button, name, id] of [
    ['left', 'Left', 'b0'],
    ['middle', 'Middle', 'b1'],
    ['right', 'Right', 'b2'],
  ]) {
    await page.mouse.click(at.x, at.y, { button });
    await waitText(page, '#note', `${name} button clicked.`);
    expect(await page.evaluate((i) => document.getElementById(i).classList.contains('tested'), id)).toBe(true);
  }
  await page.mouse.wheel({ deltaY: -120 });
  await waitText(page, '#note', 'Scrolled up. Scroll up: 1 tick, scroll down: 0 ticks.');
  await page.mouse.wheel({ deltaY: 120 });
  await waitText(page, '#note', 'Scrolled down. Scroll up: 1 tick, scroll down: 1 tick.');
  expect(await page.evaluate(() => scrollY)).toBe(0);

  // The Menu key aims the context menu at the focused element, a tab button inside the tab bar.
  const menuAt = (id) =>
    page.evaluate((i) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById(i).dispatchEvent(e);
      return e.defaultPrevented;
    }, id);
  expect(await menuAt('tab-mouse')).toBe(true);
  expect(await menuAt('theme')).toBe(true);
  const rightClicks = await page.evaluate(() => window.__cancelled.filter((c) => c[0] === 'contextmenu'));
  expect(rightClicks.map((c) => c[2])).toEqual([true, true, true]);

  // Quick Find's keys are cancelled, F still asks for full screen and other keys are left alone.
  await page.evaluate(() => {
    window.__cancelled = [];
  });
  for (const key of ['/', "'", 'j']) await page.keyboard.press(key);
  expect(await page.evaluate(() => window.__cancelled.map((c) => [c[1], c[2]]))).toEqual([
    ['/', true],
    ["'", true],
    ['j', false],
  ]);
  await page.keyboard.press('f');
  await until(page, () => document.fullscreenElement === document.documentElement);
  await page.keyboard.press('f');
  await until(page, () => document.fullscreenElement === null);

  // On the Keyboard view too; the document views keep their menu.
  await page.click('#tab-keyboard');
  await until(page, () => !document.getElementById('view-keyboard').hidden);
  expect(await menuAt('tab-keyboard')).toBe(true);
  await page.click('#tab-dpi');
  await until(page, () => !document.getElementById('view-dpi').hidden);
  expect(await menuAt('tab-dpi')).toBe(false);
  expect(page.errors).toEqual([]);
});

test('Keyboard view: keys by position and both Shift keys', async ({ page }) => {
  // (PrintScreen has no WebDriver key: the real-input lane presses it.)
  await openPage(page, 'keyboard');
  const tested = () => page.evaluate(() => [...document.querySelectorAll('#view-keyboard .tested')].map((g) => g.dataset.code));
  await page.keyboard.press('KeyA');
  await waitText(page, '#note', 'A key pressed. Tested 1 of 104 keys.');
  await page.keyboard.press('ShiftLeft');
  await waitText(page, '#note', 'Left Shift key pressed. Tested 2 of 104 keys.');
  await page.keyboard.press('ShiftRight');
  await waitText(page, '#note', 'Right Shift key pressed. Tested 3 of 104 keys.');
  await until(page, () => document.querySelectorAll('#view-keyboard .on').length === 0);
  expect((await tested()).sort()).toEqual(['KeyA', 'ShiftLeft', 'ShiftRight']);
  // Firefox tells pages neither the keyboard layout nor lets them capture every key: the lab says so.
  await waitText(page, '#kb-legends', 'US legends: this browser does not tell pages your keyboard layout.');
  await waitText(page, '#kb-max', 'Most keys held at once: 1');
  await page.click('#kb-capture');
  await waitText(
    page,
    '#note',
    'This browser cannot capture every key, so Escape, the Windows or Command key and browser shortcuts stay with the browser and the system.',
  );
  expect(await page.evaluate(() => document.fullscreenElement)).toBe(null);
  // Another layout keeps the keys tested on both.
  await page.select('#kb-layout', 'iso-60');
  await waitText(page, '#note', 'Showing the ISO 60 % layout. 3 tested keys are on both layouts and kept. Tested 3 of 61 keys.');
  expect(page.errors).toEqual([]);
});

test('DPI view: the figure is said to include acceleration when raw movement is refused', async ({ firefox, page }) => {
  // Firefox on Linux refuses unadjusted movement and grants the plain lock.
  await openPage(page, 'dpi');
  await page.click('#dpi-start');
  await waitText(page, '#note', ACCEL_NOTE('2 inches'));
  expect((await noteOf(page)).kind).toBe('warn');
  await until(page, () => document.pointerLockElement === document.getElementById('dpi-pad'));
  await page.keyboard.press(' ');
  await waitText(page, '#dpi-start', 'Start');

  // With capture refused the pointer moves over the page, and every pixel of it counts.
  const free = await newPage(firefox);
  try {
    await free.evaluateOnNewDocument(breakFeatures, ['lock-rejects']);
    await openPage(free, 'dpi');
    const start = await centre(free, '#dpi-start');
    await free.mouse.click(start.x, start.y);
    await waitText(free, '#note', /did not allow pointer capture/);
    let x = start.x;
    for (let i = 0; i < 30; i++) {
      x -= 10;
      await free.mouse.move(x, start.y + i * 4);
    }
    await waitText(free, '#dpi-big', '322 counts');
    await free.keyboard.press(' ');
    await waitText(free, '#note', 'Run 1: about 161 DPI (322 counts over 2 inches).');
    expect(free.errors).toEqual([]);
  } finally {
    await free.close();
  }
  expect(page.errors).toEqual([]);
});

test('Sound view: left and right beeps, each played whole once the audio context runs', async ({ page }) => {
  const errors = await openSound(page, { spy: {} });
  for (const [side, pan] of [
    ['l', -1],
    ['r', 1],
  ]) {
    await page.click(`#snd-${side}`);
    // The audio context's own time when "Done." first shows (read within a frame of it).
    const doneAt = await until(
      page,
      () => {
        if (!document.getElementById('snd-out-note').textContent.startsWith('Done.')) return false;
        const A = window.__audio;
        return A.live[A.nodes.filter((n) => n.kind === 'osc').pop().id].context.currentTime || false;
      },
      undefined,
      15_000,
    );
    const { nodes } = await spyState(page);
    const osc = nodes.filter((n) => n.kind === 'osc').pop();
    const start = osc.calls.find((c) => c[0] === 'start');
    expect(start[3]).toEqual({ type: 'sine', freq: 440 });
    const panner = nodes.filter((n) => n.kind === 'pan').pop();
    expect(panner.calls.filter((c) => c[0] === 'pan').map((c) => c[2])).toEqual([pan]);
    // Not cut short: the three beeps (1.5 s from the start) had all played, in the context's own
    // time, when the page said it was done, and nothing stopped the tone before that.
    expect(doneAt).toBeGreaterThanOrEqual(start[1] + 1.5 - 0.001);
    for (const stop of osc.calls.filter((c) => c[0] === 'stop' && c[1] === null)) {
      expect(stop[2]).toBeGreaterThanOrEqual(start[1] + 1.5 - 0.001);
    }
  }
  expect(errors).toEqual([]);
});

test("Sound view: Firefox's fake microphone, a recording labelled and named by its own type, the output selector at 360 px", async ({
  page,
}) => {
  const errors = await openSound(page, { spy: {} });
  await page.click('#snd-mic');
  await waitText(page, '#snd-mic-note', /^Listening to .+\. Speak or clap and watch the bar\.$/);
  await waitText(page, '#snd-level', /^Level -?\d+ dB, peak -?\d+ dB, \w/);
  await page.click('#snd-rec');
  await waitText(page, '#snd-rec', /^Recording \d\.\.\.$/);
  await waitText(page, '#snd-rec', 'Recording 4...');
  // Stopping the microphone ends the recording early; what was recorded is kept.
  await page.click('#snd-mic');
  await waitText(page, '#snd-mic-note', /^Recorded\./);
  const { created } = await spyState(page);
  expect(created).toHaveLength(1);
  expect(created[0].size).toBeGreaterThan(0);
  // Firefox records Ogg with Opus and leaves the recorder's type empty: the data's own type is used.
  expect(created[0].type).toMatch(/^audio\/ogg/);
  // The recorder's file is saved as .ogg: Firefox renames an Ogg file with any other ending (.webm,
  // .opus, .oga) to .ogx. The save itself is left out; its name is what the page asks for.
  await until(page, () => {
    const b = document.getElementById('snd-rec-file');
    return !!b && !b.hidden && !b.disabled;
  });
  await page.evaluate(() => {
    window.__saved = [];
    HTMLAnchorElement.prototype.click = function () {
      window.__saved.push(this.download);
    };
  });
  await page.click('#snd-rec-file');
  expect(await page.evaluate(() => window.__saved)).toEqual(['ondrel-recording.ogg']);
  await page.click('#snd-play');
  await waitText(page, '#snd-mic-note', 'Playing your recording.');

  // Firefox cannot switch the audio context's output: the selector is disabled and its text fits.
  await page.setViewport({ width: 360, height: 800 });
  const fit = await page.evaluate(() => {
    const sel = document.getElementById('snd-out');
    const cs = getComputedStyle(sel);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.font;
    const text = sel.options[sel.selectedIndex].text;
    const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 16;
    return { disabled: sel.disabled, text, width: Math.ceil(ctx.measureText(text).width), room };
  });
  expect(fit.disabled).toBe(true);
  expect(fit.width, JSON.stringify(fit)).toBeLessThanOrEqual(fit.room);
  // Why it cannot be used is told beside it, in a line of its own inside the narrow window.
  const why = await page.evaluate(() => {
    const el = document.getElementById('snd-out-fixed');
    const r = el.getBoundingClientRect();
    return { hidden: el.hidden, text: el.textContent, left: r.left, right: r.right, room: innerWidth - 16 };
  });
  expect(why, JSON.stringify(why)).toMatchObject({
    hidden: false,
    text: "This browser cannot switch the output, so the sound plays on the system's default output.",
  });
  expect(why.left).toBeGreaterThanOrEqual(16);
  expect(why.right, JSON.stringify(why)).toBeLessThanOrEqual(why.room);
  expect(errors).toEqual([]);
});

test('About view: the copy button copies', async ({ page }) => {
  await openPage(page, 'about');
  await page.click('#copy-email');
  await waitText(page, '#copy-email', 'Copied');
  expect(page.errors).toEqual([]);
});
