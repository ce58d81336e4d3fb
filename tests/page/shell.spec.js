// The page frame: views and fragments, history, Reset, the note line, idle prompts, window listeners.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage, pauseSoon, showTab } = require('./lib/page');

// Generous: these run beside other suites on a shared machine.
test.describe.configure({ timeout: 60_000 });

const VIEWS = ['mouse', 'keyboard', 'dpi', 'sound', 'gamepad', 'about'];
const IDLE_N = {
  mouse: 'No click or scroll detected for the last 6 seconds.',
  keyboard: 'No key press detected for the last 6 seconds.',
};
const IDLE0 = {
  mouse:
    'No click or scroll detected yet. Press any button or turn the wheel. If nothing lights up, that part may not be working.',
  keyboard:
    'No key press detected yet. Press any key on your keyboard. If a key does not light up, it may not be working.',
};

// The page clock is paused from the first instant, so every timer fires exactly when the test says.
const T0 = Date.parse('2026-11-11T10:00:00Z');
async function openPaused(page, fragment = '') {
  await page.clock.install({ time: T0 });
  // Paused a moment after the page's own clock, however long the install took on a busy machine.
  await pauseSoon(page);
  await openPage(page, fragment);
}

// The one visible panel, every tab's selection state and the fragment.
async function state(page) {
  return page.evaluate(() => ({
    visible: [...document.querySelectorAll('section.view')].filter((s) => !s.hidden).map((s) => s.id),
    selected: [...document.querySelectorAll('[role=tab]')].map((t) => t.getAttribute('aria-selected')),
    hash: location.hash,
    reset: !document.getElementById('reset').hidden,
  }));
}

async function expectView(page, view, hash) {
  const s = await state(page);
  expect(s.visible).toEqual([`view-${view}`]);
  expect(s.selected).toEqual(VIEWS.map((v) => String(v === view)));
  expect(s.reset).toBe(view !== 'about');
  if (hash !== undefined) expect(s.hash).toBe(hash);
}

// Parts added to a panel's drawing as stand-ins for held or used parts of that view.
function addParts(page, parts) {
  return page.evaluate((list) => {
    for (const [panel, id, cls] of list) {
      const el = document.createElementNS('http://www.w3.org/2000/svg', 'rect');
      el.id = id;
      if (cls) el.setAttribute('class', cls);
      const host = document.querySelector(`#${panel} svg`) || document.getElementById(panel);
      host.append(el);
    }
  }, parts);
}
const classOf = (page, id) => page.evaluate((i) => document.getElementById(i).getAttribute('class') || '', id);

// The middle of a view's drawing, away from the bars.
async function drawingCentre(page, view) {
  const box = await page.locator(`#view-${view} svg`).first().boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

const note = (page) =>
  page.evaluate(() => {
    const n = document.getElementById('note');
    return { shown: !n.hidden, text: n.textContent, kind: n.getAttribute('data-kind') };
  });

// fragment opened -> view shown; the fragment itself is never rewritten.
const FRAGMENTS = [
  ['', 'mouse'],
  ['#mouse', 'mouse'],
  ['#keyboard', 'keyboard'],
  ['#dpi', 'dpi'],
  ['#sound', 'sound'],
  ['#about', 'about'],
  ['#nonsense', 'mouse'],
  ['#Sound', 'mouse'],
  ['#sound/', 'mouse'],
  ['#<b>about</b>', 'mouse'],
];
// One page for the table: each fragment is a new document (from a blank page, so that no change of
// fragment alone reaches the page that is open).
test('opening with each fragment shows its view', async ({ page }) => {
  for (const [fragment, view] of FRAGMENTS) {
    await test.step(`opening with fragment ${JSON.stringify(fragment)} shows ${view}`, async () => {
      await page.goto('about:blank');
      await openPage(page, fragment.slice(1));
      const expected = await page.evaluate(() => location.hash);
      await expectView(page, view);
      // Whatever the browser made of the fragment, the page left it as it was.
      expect(expected).toBe(fragment === '#<b>about</b>' ? '#%3Cb%3Eabout%3C/b%3E' : fragment);
    });
  }
});

test('tabs set the fragment and back and forward move between views', async ({ page }) => {
  await openPage(page);
  await showTab(page, 'keyboard');
  await expectView(page, 'keyboard', '#keyboard');
  await showTab(page, 'about');
  await expectView(page, 'about', '#about');
  await showTab(page, 'sound');
  await expectView(page, 'sound', '#sound');
  await page.goBack();
  await expectView(page, 'about', '#about');
  await page.goBack();
  await expectView(page, 'keyboard', '#keyboard');
  await page.goBack();
  await expectView(page, 'mouse', '');
  await page.goForward();
  await expectView(page, 'keyboard', '#keyboard');
  // Reset is there on every view but About, also when coming back from About.
  for (const v of ['about', 'dpi', 'about', 'mouse', 'about', 'keyboard', 'sound']) {
    await showTab(page, v);
    await expectView(page, v, `#${v}`);
  }
});

// Opened without a fragment the Mouse tab goes through the fragment; with "#mouse" it shows directly.
for (const fragment of ['', 'mouse']) {
  test(`clicking the active Mouse tab (fragment "${fragment}") releases held parts and re-arms the prompt`, async ({
    page,
  }) => {
    await openPaused(page, fragment);
    await addParts(page, [
      ['view-mouse', 'fx-held', 'on'],
      ['view-mouse', 'fx-idle', ''],
    ]);
    await page.clock.runFor(3000);
    await page.click('#tab-mouse');
    await expect.poll(() => classOf(page, 'fx-held')).toBe('tested');
    expect(await classOf(page, 'fx-idle')).toBe('');
    await expectView(page, 'mouse', '#mouse');
    // The prompt due 4 s after load was cancelled; the new one comes 4 s after the click.
    await page.clock.runFor(3999);
    expect((await note(page)).shown).toBe(false);
    await page.clock.runFor(1);
    expect(await note(page)).toEqual({ shown: true, text: IDLE0.mouse, kind: 'idle' });
  });
}

// One page for the views: each opened as a new document (from a blank page) on the paused clock.
test('idle prompt on each view: exactly 4 s after showing on the drawing views, never on the others', async ({ page }) => {
  for (const [i, view] of VIEWS.entries()) {
    const prompts = view in IDLE0;
    await test.step(`idle prompt on ${view}: ${prompts ? 'exactly 4 s after showing' : 'never'}`, async () => {
      if (i === 0) {
        await openPaused(page, view);
      } else {
        await page.goto('about:blank');
        await openPage(page, view);
      }
      await page.clock.runFor(3999);
      expect((await note(page)).shown).toBe(false);
      await page.clock.runFor(1);
      if (prompts) {
        expect(await note(page)).toEqual({ shown: true, text: IDLE0[view], kind: 'idle' });
        // Not re-armed after it fired: the note stays as it is.
        await page.clock.runFor(60000);
        expect(await note(page)).toEqual({ shown: true, text: IDLE0[view], kind: 'idle' });
      } else {
        await page.clock.runFor(60000);
        expect((await note(page)).shown).toBe(false);
      }
    });
  }
});

test('leaving a drawing view cancels its prompt; the other views never show one', async ({ page }) => {
  await openPaused(page);
  await page.clock.runFor(3000);
  for (const v of ['dpi', 'sound', 'gamepad', 'about']) {
    await showTab(page, v);
    await expectView(page, v);
    await page.clock.runFor(20000);
    expect((await note(page)).shown).toBe(false);
  }
  await showTab(page, 'keyboard');
  await page.clock.runFor(3999);
  expect((await note(page)).shown).toBe(false);
  await page.clock.runFor(1);
  expect(await note(page)).toEqual({ shown: true, text: IDLE0.keyboard, kind: 'idle' });
  // Mouse never got its prompt: its record has no note, so the line is hidden on return.
  await showTab(page, 'mouse');
  expect((await note(page)).shown).toBe(false);
});

test('switching away and back shows the view its last note again', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.clock.runFor(4000);
  expect(await note(page)).toEqual({ shown: true, text: IDLE0.keyboard, kind: 'idle' });
  await showTab(page, 'dpi');
  expect((await note(page)).shown).toBe(false);
  await showTab(page, 'mouse');
  expect((await note(page)).shown).toBe(false);
  await showTab(page, 'keyboard');
  expect(await note(page)).toEqual({ shown: true, text: IDLE0.keyboard, kind: 'idle' });
});

for (const view of ['mouse', 'keyboard']) {
  test(`Reset on ${view} clears that panel's tints and note and re-arms the first prompt`, async ({ page }) => {
    await openPaused(page, view);
    const other = view === 'mouse' ? 'view-keyboard' : 'view-mouse';
    await addParts(page, [
      [`view-${view}`, 'fx-on', 'on'],
      [`view-${view}`, 'fx-tested', 'tested'],
      [`view-${view}`, 'fx-both', 'kcap on tested'],
      [other, 'fx-elsewhere', 'tested'],
    ]);
    await page.clock.runFor(4500);
    expect((await note(page)).shown).toBe(true);
    await page.click('#reset');
    expect(await classOf(page, 'fx-on')).toBe('');
    expect(await classOf(page, 'fx-tested')).toBe('');
    expect(await classOf(page, 'fx-both')).toBe('kcap');
    expect(await classOf(page, 'fx-elsewhere')).toBe('tested');
    expect((await note(page)).shown).toBe(false);
    await page.clock.runFor(3999);
    expect((await note(page)).shown).toBe(false);
    await page.clock.runFor(1);
    expect(await note(page)).toEqual({ shown: true, text: IDLE0[view], kind: 'idle' });
  });
}

test('Reset on DPI and Sound arms no prompt', async ({ page }) => {
  await openPaused(page, 'dpi');
  for (const v of ['dpi', 'sound']) {
    await showTab(page, v);
    await page.click('#reset');
    await page.clock.runFor(20000);
    expect((await note(page)).shown).toBe(false);
  }
});

// Focus moving into a frame is a real blur of the page's window.
async function blurWindow(page) {
  await page.evaluate(async () => {
    const f = document.createElement('iframe');
    f.srcdoc = '<button>elsewhere</button>';
    const loaded = new Promise((r) => f.addEventListener('load', r));
    document.body.append(f);
    await loaded;
    f.contentDocument.querySelector('button').focus();
  });
}
const keyClass = (page, code) =>
  page.evaluate((c) => document.querySelector(`#kb [data-code="${c}"]`).getAttribute('class'), code);
const wheelPart = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('b1');
    return { cls: el.getAttribute('class'), fill: el.style.fill };
  });

test('a key held while the window loses focus ends unlit and tested', async ({ page }) => {
  await openPage(page, 'keyboard');
  await page.keyboard.down('KeyA');
  await page.keyboard.down('ShiftRight');
  expect(await keyClass(page, 'KeyA')).toBe('key on');
  expect(await keyClass(page, 'ShiftRight')).toBe('key on');
  await blurWindow(page);
  expect(await keyClass(page, 'KeyA')).toBe('key tested');
  expect(await keyClass(page, 'ShiftRight')).toBe('key tested');
  expect(await keyClass(page, 'KeyB')).toBe('key');
});

test('a wheel button held while the window loses focus takes the tested fill', async ({ page }) => {
  await openPage(page);
  const c = await drawingCentre(page, 'mouse');
  await page.mouse.move(c.x, c.y);
  await page.mouse.down({ button: 'middle' });
  expect(await wheelPart(page)).toMatchObject({ fill: 'var(--lit)' });
  expect((await wheelPart(page)).cls.split(' ')).toContain('on');
  await blurWindow(page);
  const after = await wheelPart(page);
  expect(after.fill).toBe('var(--tested)');
  expect(after.cls.split(' ')).toContain('tested');
  expect(after.cls.split(' ')).not.toContain('on');
});

test('clicking the active tab while a button is held releases it and re-arms the prompt for 6 s', async ({ page }) => {
  await openPaused(page, 'mouse');
  const c = await drawingCentre(page, 'mouse');
  await page.mouse.move(c.x, c.y);
  await page.mouse.down({ button: 'middle' });
  const pressNote = await note(page);
  expect(pressNote).toMatchObject({ shown: true, kind: 'ok' });
  await page.clock.runFor(2000);
  await page.click('#tab-mouse');
  const after = await wheelPart(page);
  expect(after.fill).toBe('var(--tested)');
  expect(after.cls.split(' ')).not.toContain('on');
  await page.mouse.up({ button: 'middle' });
  // One press so far: the prompt after the re-show is the 6 s one, counted from the click.
  await page.clock.runFor(5999);
  expect(await note(page)).toEqual(pressNote);
  await page.clock.runFor(1);
  expect(await note(page)).toEqual({ shown: true, text: IDLE_N.mouse, kind: 'idle' });
});

// The note line's colours for each kind, reached through real presses on the Mouse view.
const PALETTES = {
  light: { lit: 'rgb(29, 107, 255)', edge: 'rgb(185, 196, 212)' },
  dark: { lit: 'rgb(77, 141, 255)', edge: 'rgb(59, 74, 99)' },
};
const ORANGE = 'rgb(232, 89, 12)';
const noteColours = (page) =>
  page.evaluate(() => {
    const n = document.getElementById('note');
    const dot = getComputedStyle(n, '::before');
    return {
      kind: n.getAttribute('data-kind'),
      dot: dot.backgroundColor,
      size: [dot.width, dot.height, dot.borderRadius],
      border: getComputedStyle(n).borderTopColor,
    };
  });

for (const [scheme, c] of Object.entries(PALETTES)) {
  test(`note kinds and dots in the ${scheme} palette; the idle prompt 6 s after a press`, async ({ page }) => {
    await page.emulateMedia({ colorScheme: scheme });
    await openPaused(page, 'mouse');
    const at = await drawingCentre(page, 'mouse');
    await page.mouse.click(at.x, at.y);
    expect(await noteColours(page)).toEqual({ kind: 'ok', dot: c.lit, size: ['10px', '10px', '50%'], border: c.edge });
    // A second press 30 ms later is chatter: a warning.
    await page.clock.runFor(30);
    await page.mouse.click(at.x, at.y);
    expect(await noteColours(page)).toEqual({ kind: 'warn', dot: ORANGE, size: ['10px', '10px', '50%'], border: ORANGE });
    await page.clock.runFor(5999);
    expect((await note(page)).kind).toBe('warn');
    await page.clock.runFor(1);
    expect(await note(page)).toEqual({ shown: true, text: IDLE_N.mouse, kind: 'idle' });
    expect(await noteColours(page)).toEqual({ kind: 'idle', dot: c.edge, size: ['10px', '10px', '50%'], border: c.edge });
  });
}

test('Reset on Mouse after real presses clears tints, counters and press times', async ({ page }) => {
  await openPaused(page, 'mouse');
  const at = await drawingCentre(page, 'mouse');
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, 120);
  await page.clock.runFor(300);
  await page.mouse.wheel(0, 120);
  await page.mouse.click(at.x, at.y, { button: 'middle' });
  await page.clock.runFor(500);
  await page.mouse.click(at.x, at.y);
  expect(await page.evaluate(() => document.querySelectorAll('#view-mouse .tested').length)).toBeGreaterThan(0);
  await page.click('#reset');
  expect(await page.evaluate(() => document.querySelectorAll('#view-mouse .on, #view-mouse .tested').length)).toBe(0);
  expect(await wheelPart(page)).toMatchObject({ fill: '' });
  expect((await note(page)).shown).toBe(false);
  // No presses left: the first prompt, 4 s after Reset.
  await page.clock.runFor(3999);
  expect((await note(page)).shown).toBe(false);
  await page.clock.runFor(1);
  expect(await note(page)).toEqual({ shown: true, text: IDLE0.mouse, kind: 'idle' });
  // The left press before Reset is forgotten: a press 100 ms after Reset is no double click.
  await page.mouse.click(at.x, at.y);
  await page.click('#reset');
  await page.clock.runFor(100);
  await page.mouse.click(at.x, at.y);
  expect((await note(page)).text).not.toMatch(/double/i);
  expect((await note(page)).kind).toBe('ok');
  await page.mouse.wheel(0, 120);
  expect((await note(page)).text).toMatch(/Scroll up: 0 ticks, scroll down: 1 tick\./);
});

test('switching from Keyboard to DPI and back shows its last note and re-arms its prompt', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.keyboard.press('KeyA');
  const last = await note(page);
  expect(last).toMatchObject({ shown: true, kind: 'ok' });
  await page.clock.runFor(3000);
  await showTab(page, 'dpi');
  expect((await note(page)).text).not.toBe(last.text);
  await page.clock.runFor(10000);
  await showTab(page, 'keyboard');
  expect(await note(page)).toEqual(last);
  await page.clock.runFor(5999);
  expect(await note(page)).toEqual(last);
  await page.clock.runFor(1);
  expect(await note(page)).toEqual({ shown: true, text: IDLE_N.keyboard, kind: 'idle' });
});

// Records whether the page cancelled the last contextmenu and auxclick; added after the page's own listeners.
async function watchDefaults(page) {
  await page.evaluate(() => {
    window.__seen = {};
    for (const type of ['contextmenu', 'auxclick']) {
      window.addEventListener(type, (e) => {
        window.__seen[type] = e.defaultPrevented;
      });
    }
  });
}
async function clickAt(page, x, y, button) {
  await page.evaluate(() => {
    window.__seen = {};
  });
  await page.mouse.click(x, y, { button });
  return page.evaluate(() => window.__seen);
}

// One page for the views: the first opened by its fragment, each other one through its tab.
test('on the drawing views the context menu is cancelled everywhere, on the others kept; middle clicks are cancelled outside the bars', async ({
  page,
}) => {
  await openPage(page, VIEWS[0]);
  await watchDefaults(page);
  for (const view of VIEWS) {
    const drawing = view === 'mouse' || view === 'keyboard';
    await test.step(`on ${view} the context menu is ${drawing ? 'cancelled everywhere' : 'kept'}`, async () => {
      await showTab(page, view);
      const vp = page.viewportSize();
      expect(await clickAt(page, vp.width / 2, vp.height / 2, 'right')).toEqual({ contextmenu: drawing, auxclick: true });
      expect(await clickAt(page, vp.width / 2, vp.height / 2, 'middle')).toEqual({ auxclick: true });
      // Over the tab bar and the action bar the browser keeps its middle click; its context menu only
      // off the drawing views (the Menu key right after a tab was clicked aims the menu at that tab).
      const bars = ['#tab-about', '#theme'];
      for (const sel of bars) {
        const box = await page.locator(sel).boundingBox();
        const x = box.x + box.width / 2;
        const y = box.y + box.height / 2;
        expect(await clickAt(page, x, y, 'right')).toEqual({ contextmenu: drawing, auxclick: false });
        expect(await clickAt(page, x, y, 'middle')).toEqual({ auxclick: false });
      }
      await expectView(page, view);
    });
  }
});

// viewport -> where the bars, the drawing and a long note sit. Side by side from the width that
// holds both bars (877 px for the six tabs and the action bar with Report, with this machine's
// DejaVu Sans); below it the action bar goes under the tab bar, and below 437 px the tabs take two
// rows, which pushes both down by the second row.
const LAYOUTS = [
  { width: 1280, height: 860, under: false },
  { width: 900, height: 700, under: false },
  { width: 800, height: 700, under: true },
  { width: 700, height: 700, under: true },
  { width: 600, height: 700, under: true },
  { width: 560, height: 700, under: true },
  { width: 440, height: 740, under: true },
  { width: 360, height: 740, under: true, rows: 2 },
  { width: 320, height: 640, under: true, rows: 2 },
];
// One page for the table: each size loads the page anew, on the paused clock.
test('layout at each window size', async ({ page }) => {
  for (const [i, { width, height, under, rows = 1 }] of LAYOUTS.entries()) {
    await test.step(`layout at ${width}x${height}`, () => layoutAt(page, i, width, height, under, rows));
  }
});

// One size: the page loaded at it (the first time with the clock installed), its first prompt shown.
async function layoutAt(page, i, width, height, under, rows) {
  await page.setViewportSize({ width, height });
  if (i === 0) {
    await openPaused(page, 'mouse');
  } else {
    await page.goto('about:blank');
    await openPage(page, 'mouse');
  }
  await page.clock.runFor(4000);
  const r = await page.evaluate(() => {
    const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
    const tabTops = [...document.querySelectorAll('.tabs button')].map((b) => b.getBoundingClientRect().top);
    return {
      tabs: box('.tabs'),
      actions: box('.actions'),
      note: box('#note'),
      svg: box('#view-mouse svg'),
      rows: new Set(tabTops).size,
      extra: tabTops.at(-1) - tabTops[0],
    };
  });
  expect([r.tabs.left, r.tabs.top]).toEqual([16, 12]);
  expect(r.rows).toBe(rows);
  if (rows === 1) expect(r.extra).toBe(0);
  else expect(r.extra).toBeGreaterThan(30);
  if (under) {
    expect([r.actions.left, r.actions.top]).toEqual([16, 66 + r.extra]);
  } else {
    expect([r.actions.right, r.actions.top]).toEqual([width - 16, 12]);
  }
  expect(r.tabs.right).toBeLessThanOrEqual(width - 16);
  // The long first prompt is as wide as the note line may get, centred 16px above the bottom.
  expect(r.note.bottom).toBe(height - 16);
  expect(r.note.width).toBeCloseTo(Math.min(0.92 * width, 540), 0);
  expect(Math.abs(r.note.left - (width - r.note.right))).toBeLessThanOrEqual(1);
  // The drawing fills the panel inside its padding.
  expect(r.svg.top).toBe(12 + (under ? 108 : 52) + r.extra);
  expect(r.svg.bottom).toBe(height - 12 - 70);
  expect([r.svg.left, r.svg.right]).toEqual([16, width - 16]);
}
