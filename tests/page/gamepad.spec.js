// The Gamepad view, fed from stand-in controllers (tests/page/lib/gamepad.js) whose recorded
// timelines play on the page clock: the drawing and the tested count, stick drift, circularity and
// reach, trigger range, chatter and bounce from the controllers' own stamps, connecting and
// disconnecting, a layout other than the standard one, rumble, the findings the report gathers, and
// that nothing reads the controllers while the view is hidden.
'use strict';
const { test, expect } = require('@playwright/test');
const AxeBuilder = require('@axe-core/playwright').default;
const { openPage, pauseSoon, showTab } = require('./lib/page');
const { padStub, spaced, squareRoll } = require('./lib/gamepad');

// Keeps what the page hands its lazy features, so a test can ask the page's own modules.
function keepPageModules() {
  document.addEventListener(
    'lazy-feature',
    (e) => {
      const start = e.detail.start;
      e.detail.start = (modules) => {
        window.__pageModules = modules;
        return start(modules);
      };
    },
    true,
  );
}

async function openGamepad(page, view = 'gamepad') {
  await page.addInitScript(padStub);
  await page.addInitScript(keepPageModules);
  await page.clock.install();
  await openPage(page, view);
  await pauseSoon(page);
}
const connect = (page, desc) => page.evaluate((d) => window.__pads.connect(d), desc);
const disconnect = (page, index) => page.evaluate((i) => window.__pads.disconnect(i), index);
const note = (page) => page.locator('#note');
const text = (page, id) => page.locator('#' + id);

test('buttons light while pressed, stay marked once tested, and the note counts them of 17', async ({ page }) => {
  await openGamepad(page);
  await expect(text(page, 'gp-wake')).toHaveText(/^No controller found yet\. Connect one and press any button on the controller/);
  await connect(page, {
    id: 'Stand-in pad (STANDARD GAMEPAD)',
    timeline: spaced([{ b: { 0: 1 } }, { b: { 0: 1, 12: 1, 14: 1 } }, { b: { 7: 0.5 } }, {}], 100),
  });
  await page.clock.runFor(50);
  await expect(page.locator('#gp-b0')).toHaveClass(/\bon\b/);
  await expect(note(page)).toHaveText('Bottom face button pressed. Tested 1 of 17 buttons.');
  await page.clock.runFor(100);
  await expect(note(page)).toHaveText(/^D-pad (up|left) pressed\. Tested 3 of 17 buttons\.$/);
  await expect(text(page, 'gp-dpad')).toHaveText('D-pad diagonals seen: up-left. Not yet: up-right, down-left, down-right.');
  await page.clock.runFor(100);
  // The right trigger half pressed: lit, and its fill half the trigger's height.
  await expect(page.locator('#gp-b0')).toHaveClass('gp-btn tested');
  await expect(page.locator('#gp-b7')).toHaveClass(/\bon\b/);
  expect(await page.locator('.gp-tfill').nth(1).getAttribute('height')).toBe('9');
  await page.clock.runFor(100);
  await expect(note(page)).toHaveText('Right trigger pressed. Tested 4 of 17 buttons.');
  expect(await page.locator('#gp-pad .gp-btn.tested').count()).toBe(4);
  expect(await page.locator('#gp-pad .gp-btn.on').count()).toBe(0);
  await expect(text(page, 'gp-count')).toHaveText('Tested 4 of 17 buttons.');
  await expect(text(page, 'gp-faults-sum')).toHaveText('No chatter or bounce in 4 presses.');
  // Reset forgets every mark.
  await page.click('#reset');
  expect(await page.locator('#gp-pad .gp-btn.tested').count()).toBe(0);
  await expect(note(page)).toBeHidden();
});

// Left stick at rest at (0.12, -0.05), moved by 0.01 each way in turn; right stick at (0.01, 0)
// moved by 0.003. Each state lasts 48 ms, three frames, so every one is seen.
function restingStates(count) {
  const L = [[0.01, 0], [0, 0.01], [-0.01, 0], [0, -0.01]];
  const R = [[0.003, 0], [0, 0.003], [-0.003, 0], [0, -0.003]];
  const states = [];
  for (let k = 0; k < count; k++) {
    const l = L[k % 4];
    const r = R[k % 4];
    states.push({ a: [0.12 + l[0], -0.05 + l[1], 0.01 + r[0], r[1]] });
  }
  return states;
}

test('drift: where each untouched stick rests, how far it wanders and the dead zone that hides it', async ({ page }) => {
  await openGamepad(page);
  await test.step('a drifting left stick and a centred right one', async () => {
    await connect(page, { id: 'Drifting pad', timeline: spaced(restingStates(100), 48) });
    await page.clock.runFor(100);
    await expect(text(page, 'gp-s0-drift')).toHaveText('Drift: not measured yet.');
    await page.click('#gp-drift');
    await expect(text(page, 'gp-drift-state')).toHaveText('Measuring drift: leave both sticks alone (3 s left).');
    await expect(page.locator('#gp-drift')).toBeDisabled();
    await page.clock.runFor(3100);
    await expect(text(page, 'gp-drift-state')).toHaveText('Measured over 3 seconds.');
    // Left: resting at √(0.12² + 0.05²) = 0.13; farthest from the centre at (0.13, -0.05), 0.139,
    // plus the margin of 0.02, rounded up: 0.16.
    await expect(text(page, 'gp-s0-drift')).toHaveText(
      'Drifts: it rests at 0.13 from the centre (x 0.12, y -0.05) and wanders by up to 0.01. A dead zone of 0.16 or more hides it.',
    );
    // Right: farthest at 0.013, plus 0.02: 0.04.
    await expect(text(page, 'gp-s1-drift')).toHaveText(
      'Rests at 0.01 from the centre (x 0.01, y 0.00), wandering by up to 0.00: no drift. A dead zone of 0.04 is enough.',
    );
    await disconnect(page, 0);
    await page.click('#reset');
  });
  await test.step('a stick moved during the measurement measures nothing', async () => {
    const states = restingStates(40);
    states[20] = { a: [0.8, 0, 0, 0] };
    await connect(page, { id: 'Touched pad', timeline: spaced(states, 48) });
    await page.clock.runFor(50);
    await page.click('#gp-drift');
    await page.clock.runFor(3100);
    await expect(text(page, 'gp-drift-state')).toHaveText('A stick moved during the measurement. Leave both sticks alone and measure again.');
    await expect(text(page, 'gp-s0-drift')).toHaveText('Drift: not measured yet.');
  });
});

// The average distance from the unit circle of an outline r(θ) at every 5 degrees, and per 45-degree
// sector around right, up-right, up and so on, as percentages with one decimal.
function expectedRoundness(radius) {
  const sectors = Array.from({ length: 8 }, () => []);
  const all = [];
  for (let deg = 0; deg < 360; deg += 5) {
    const off = Math.abs(radius(deg) - 1);
    all.push(off);
    for (let s = 0; s < 8; s++) {
      const apart = Math.abs(((deg - s * 45 + 540) % 360) - 180);
      if (apart < 22.5) sectors[s].push(off);
    }
  }
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const pct = (v) => (Math.round(v * 1000) / 10).toFixed(1) + '%';
  return { mean: pct(mean(all)), sectors: sectors.map((xs) => pct(mean(xs))) };
}
const SECTORS = ['right', 'up-right', 'up', 'up-left', 'left', 'down-left', 'down', 'down-right'];

test('circularity per sector and outer reach: a square outline and a circle that stops at 0.87', async ({ page }) => {
  await openGamepad(page);
  // Left stick rolled around a square, the right one around a circle of radius 0.87, together.
  const square = squareRoll(0);
  const states = square.map((s, k) => {
    const a = (k * 5 * Math.PI) / 180;
    return { a: [s.a[0], s.a[1], 0.87 * Math.cos(a), -0.87 * Math.sin(a)] };
  });
  states.push({});
  await connect(page, { id: 'Rolled pad', timeline: spaced(states, 32) });
  await page.clock.runFor(32 * 40);
  await expect(text(page, 'gp-s0-round')).toHaveText(/^Circularity: roll the stick around its edge \(\d+ of 72 directions reached\)\.$/);
  await page.clock.runFor(32 * 40);
  const sq = expectedRoundness((deg) => {
    const a = (deg * Math.PI) / 180;
    return 1 / Math.max(Math.abs(Math.cos(a)), Math.abs(Math.sin(a)));
  });
  // The square's diagonals reach √2: 12.3% on average, 2.6% around the axes, 22.0% around the diagonals.
  expect(sq.mean).toBe('12.3%');
  const cases = [
    {
      stick: 0,
      round: `Circularity: average error ${sq.mean} against a circle; the outline is squarer than a circle: the stick reaches further on the diagonals, where a game that expects a circle moves faster.`,
      sectors: 'Per sector: ' + SECTORS.map((n, j) => `${n} ${sq.sectors[j]}`).join(', ') + '.',
      reach: 'Outer reach: 1.0 in every direction.',
    },
    {
      stick: 1,
      round: 'Circularity: average error 13.0% against a circle; the outline falls short of the circle.',
      sectors: 'Per sector: ' + SECTORS.map((n) => `${n} 13.0%`).join(', ') + '.',
      reach: 'Outer reach: stops short of 1.0 right (0.87), up (0.87), left (0.87), down (0.87).',
    },
  ];
  // A new state every 32 ms: over the last second of stamps (1,312 to 2,304 ms), 31 gaps in 992 ms.
  await expect(text(page, 'gp-rate')).toHaveText('The state changed 31 times a second as seen here (a new state every 32.0 ms at the median).');
  for (const c of cases) {
    await test.step(`stick ${c.stick}`, async () => {
      await expect(text(page, `gp-s${c.stick}-round`)).toHaveText(c.round);
      await expect(text(page, `gp-s${c.stick}-sectors`)).toHaveText(c.sectors);
      await expect(text(page, `gp-s${c.stick}-reach`)).toHaveText(c.reach);
    });
  }
});

test('triggers: the range reached, and a warning for one whose full press stops at 0.6', async ({ page }) => {
  await openGamepad(page);
  // Both pressed slowly in steps of 0.1, the left to 1.0 and the right to 0.6, then let go.
  const states = [];
  for (let k = 0; k <= 10; k++) states.push({ b: { 6: k / 10, 7: Math.min(k, 6) / 10 } });
  states.push({});
  await connect(page, { id: 'Trigger pad', timeline: spaced(states, 48) });
  // Half a state before the sixth (0.5) shows.
  await page.clock.runFor(48 * 5 - 24);
  // While pressed, no warning yet: the press may still go further.
  await expect(text(page, 'gp-t1-range')).toHaveText('Range: 0.00 to 0.40.');
  await page.clock.runFor(48 * 8 + 24);
  const cases = [
    { k: 0, range: 'Range: 0.00 to 1.00.', warn: false },
    {
      k: 1,
      range:
        'Range: 0.00 to 0.60. Warning: a full press reached only 0.60. A full press should reach 1.0 (0.9 at least): the trigger may be worn, or a trigger stop may be set.',
      warn: true,
    },
  ];
  for (const c of cases) {
    await expect(text(page, `gp-t${c.k}-range`)).toHaveText(c.range);
    expect(await text(page, `gp-t${c.k}-range`).evaluate((e) => e.classList.contains('gp-warn'))).toBe(c.warn);
  }
});

test('chatter and release bounce from the controller stamps, clean presses at 12 a second, and the findings', async ({ page }) => {
  await openGamepad(page);
  // Each state shows two frames after the one before, stamped with the browser's read time: the
  // bottom button pressed, released 3 ms later and pressed again 7 ms after its first press; the
  // right button released at 600 ms and pressed again 4 ms later; the left button pressed every
  // 83 ms for 40 ms, 12 times.
  const timeline = [
    { at: 0, ts: 0, b: { 0: 1 } },
    { at: 32, ts: 3 },
    { at: 64, ts: 7, b: { 0: 1 } },
    { at: 96, ts: 96 },
    { at: 500, b: { 1: 1 } },
    { at: 600 },
    { at: 632, ts: 604, b: { 1: 1 } },
    { at: 700 },
  ];
  for (let k = 0; k < 12; k++) timeline.push({ at: 1000 + k * 83, b: { 2: 1 } }, { at: 1040 + k * 83 });
  await connect(page, { id: 'Chattering pad', timeline });
  await test.step('press chatter: 7 ms between two presses', async () => {
    await page.clock.runFor(120);
    await expect(note(page)).toHaveText(
      'Bottom face button registered 2 presses 7 ms apart. One press should not do that, so the button may be faulty (chatter). Occurrences: 1. Tested 1 of 17 buttons.',
    );
    await expect(note(page)).toHaveAttribute('data-kind', 'warn');
  });
  await test.step('release bounce: a press 4 ms after the release', async () => {
    await page.clock.runFor(700);
    await expect(note(page)).toHaveText(
      'Right face button registered a press 4 ms after its release. No finger presses again that fast, so the button may be faulty (chatter on release). Occurrences: 2. Tested 2 of 17 buttons.',
    );
  });
  await test.step('12 clean presses a second', async () => {
    await page.clock.runFor(1200);
    await expect(note(page)).toHaveText('Left face button pressed. Tested 3 of 17 buttons.');
    const rows = await page.locator('#gp-faults tr').evaluateAll((trs) => trs.map((r) => [...r.cells].map((c) => c.textContent)));
    expect(rows).toEqual([
      ['Button', 'Presses', 'Chatter', 'Bounce', 'Shortest gap'],
      ['Bottom face button', '2', '1', '0', '7 ms'],
      ['Right face button', '2', '0', '1', '104 ms'],
      ['Left face button', '12', '0', '0', '83 ms'],
    ]);
    await expect(text(page, 'gp-faults-sum')).toHaveText('Chatter 1 time and bounce 1 time in 16 presses: the presses of each button are below.');
  });
  await test.step('the report gathers the checks', async () => {
    const found = await page.evaluate(() => window.__pageModules['core/findings.js'].collectFindings());
    const pad = found.find((f) => f.view === 'gamepad');
    expect(pad.sections[0]).toEqual({
      title: 'Controller',
      facts: [
        ['Controller', 'Chattering pad'],
        ['Buttons tested', '3 of 17'],
        ['Press chatter', '1'],
        ['Release bounce', '1'],
      ],
      table: {
        head: ['Button', 'Presses', 'Chatter', 'Bounce', 'Shortest gap'],
        rows: [
          ['Bottom face button', '2', '1', '0', '7 ms'],
          ['Right face button', '2', '0', '1', '104 ms'],
          ['Left face button', '12', '0', '0', '83 ms'],
        ],
      },
    });
    expect(pad.sections.map((s) => s.title)).toEqual(['Controller', 'Left stick', 'Right stick', 'Triggers', 'Update rate']);
    for (const s of pad.sections) expect(JSON.stringify(s)).not.toMatch(/[<>]/);
  });
  await test.step('a press and release between two frames, sent as events, are both seen', async () => {
    await expect(text(page, 'gp-events')).toBeHidden();
    await page.evaluate(() => {
      window.__pads.event('gamepadbuttondown', 0, { ts: 2500, b: { 3: 1 } });
      window.__pads.event('gamepadbuttonup', 0, { ts: 2508 });
    });
    await page.clock.runFor(50);
    await expect(note(page)).toHaveText('Top face button pressed. Tested 4 of 17 buttons.');
    await expect(page.locator('#gp-b3')).toHaveClass('gp-btn tested');
    await expect(text(page, 'gp-events')).toHaveText('This browser also sends an event for each change, so every state it read is seen here.');
  });
  await test.step('a threshold of 150 ms, chosen on another view, judges every press again', async () => {
    await page.evaluate(() => window.__pageModules['core/press.js'].setChatterMs(150));
    const rows = await page.locator('#gp-faults tr').evaluateAll((trs) => trs.slice(1).map((r) => [...r.cells].map((c) => c.textContent)));
    expect(rows).toEqual([
      ['Bottom face button', '2', '1', '0', '7 ms'],
      ['Right face button', '2', '1', '0', '104 ms'],
      ['Left face button', '12', '11', '0', '83 ms'],
      ['Top face button', '1', '0', '0', '–'],
    ]);
    await expect(text(page, 'gp-chatter-rule')).toHaveText(/^A press less than 150 ms after the last press of the same button is chatter/);
  });
});

test('connecting and disconnecting, a layout of its own, and rumble offered or not', async ({ page }) => {
  await openGamepad(page);
  const list = () => page.locator('#gp-pads li').allTextContents();
  await test.step('a standard pad that can rumble', async () => {
    await connect(page, { id: 'Rumble pad (STANDARD GAMEPAD)', rumble: ['dual-rumble', 'trigger-rumble'] });
    await page.clock.runFor(50);
    expect(await list()).toEqual(['Rumble pad (STANDARD GAMEPAD): standard layout, 17 buttons, 4 axes, can rumble.']);
    await expect(text(page, 'gp-wake')).toHaveText('One controller connected.');
    await expect(page.locator('#gp-pick')).toBeHidden();
    for (const [kind, params] of [
      ['weak', { startDelay: 0, duration: 800, weakMagnitude: 1, strongMagnitude: 0 }],
      ['both', { startDelay: 0, duration: 800, weakMagnitude: 1, strongMagnitude: 1 }],
      ['triggers', { startDelay: 0, duration: 800, leftTrigger: 1, rightTrigger: 1 }],
    ]) {
      await page.click('#gp-rumble-' + kind);
      const last = await page.evaluate(() => window.__pads.effects.at(-1));
      expect(last).toEqual({ pad: 'Rumble pad (STANDARD GAMEPAD)', type: kind === 'triggers' ? 'trigger-rumble' : 'dual-rumble', params });
    }
    await expect(text(page, 'gp-rumble-result')).toHaveText('The trigger motors played for 0.8 s. If you felt nothing, it may not be working.');
  });
  await test.step('a second pad with a layout of its own and no rumble', async () => {
    await connect(page, {
      id: 'Odd stick',
      mapping: '',
      buttons: 6,
      axes: 3,
      timeline: [{ at: 0 }, { at: 100, b: { 5: 1 }, a: [0, 0.5, -1] }],
    });
    await page.clock.runFor(50);
    expect(await list()).toEqual([
      'Rumble pad (STANDARD GAMEPAD): standard layout, 17 buttons, 4 axes, can rumble.',
      'Odd stick: its own layout, not the standard one, 6 buttons, 3 axes, no rumble offered.',
    ]);
    await expect(text(page, 'gp-wake')).toHaveText('2 controllers connected. Choose the one to test.');
    await page.selectOption('#gp-pick', '1');
    await page.clock.runFor(100);
    await expect(text(page, 'gp-layout')).toHaveText(/^This controller does not use the standard layout/);
    await expect(page.locator('#gp-pad')).toHaveClass(/gp-off/);
    await expect(note(page)).toHaveText('Button 5 pressed. Tested 1 of 6 buttons.');
    const raw = await page.locator('#gp-raw tr').evaluateAll((trs) => trs.map((r) => [...r.cells].map((c) => c.textContent).join(' ')));
    expect(raw).toEqual([
      'Input Value Pressed',
      ...[0, 1, 2, 3, 4].map((i) => `Button ${i} 0.00 no`),
      'Button 5 1.00 yes',
      'Axis 0 0.00 ',
      'Axis 1 0.50 ',
      'Axis 2 -1.00 ',
    ]);
    await expect(text(page, 'gp-rumble')).toHaveText(/^This controller offers no rumble to this page/);
    await expect(page.locator('#gp-rumble-both')).toBeHidden();
  });
  await test.step('unplugged one by one', async () => {
    await disconnect(page, 0);
    await page.clock.runFor(50);
    expect(await list()).toEqual(['Odd stick: its own layout, not the standard one, 6 buttons, 3 axes, no rumble offered.']);
    await disconnect(page, 1);
    await page.clock.runFor(50);
    expect(await list()).toEqual([]);
    await expect(text(page, 'gp-wake')).toHaveText(/^No controller found yet/);
    await expect(text(page, 'gp-layout')).toHaveText('The controller Odd stick was disconnected. Its results stay here until Reset or until another controller is tested.');
  });
});

test('a pad unplugged with a button held leaves that button unlit and tested', async ({ page }) => {
  await openGamepad(page);
  await connect(page, { id: 'Unplugged pad', timeline: [{ at: 0 }, { at: 50, b: { 0: 1 } }] });
  await page.clock.runFor(100);
  await expect(page.locator('#gp-b0')).toHaveClass('gp-btn on tested');
  await disconnect(page, 0);
  await page.clock.runFor(50);
  await expect(page.locator('#gp-b0')).toHaveClass('gp-btn tested');
});

test('the controllers are read only while the view is shown', async ({ page }) => {
  await openGamepad(page, 'mouse');
  const reads = () => page.evaluate(() => window.__pads.reads);
  await connect(page, { id: 'Idle pad' });
  await page.clock.runFor(500);
  // Never shown: the lab was never built.
  expect(await reads()).toBe(0);
  expect(await page.evaluate(() => window.__pageModules)).toBeUndefined();
  await showTab(page, 'gamepad');
  await page.clock.runFor(500);
  const shown = await reads();
  expect(shown).toBeGreaterThan(20);
  await showTab(page, 'mouse');
  const left = await reads();
  await page.clock.runFor(1000);
  expect(await reads()).toBe(left);
});

test('a browser without the Gamepad API is told in words, with no script error', async ({ page }) => {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => {
    delete Navigator.prototype.getGamepads;
  });
  await openPage(page, 'gamepad');
  await expect(text(page, 'gp-wake')).toHaveText(
    'This browser gives pages no access to game controllers (it lacks the Gamepad API), so nothing can be tested here.',
  );
  await expect(page.locator('#gp-drift')).toBeDisabled();
  await expect(text(page, 'gp-rumble')).toHaveText('Rumble can be tried once a controller is connected.');
  expect(errors).toEqual([]);
});

for (const scheme of ['light', 'dark']) {
  test(`axe finds nothing on the view mid-check in the ${scheme} palette`, async ({ page }) => {
    await page.emulateMedia({ colorScheme: scheme });
    await openGamepad(page);
    // A short trigger press (its warning shows), a chattering button, the presses table open.
    const states = [];
    for (let k = 0; k <= 6; k++) states.push({ b: { 7: k / 10 } });
    states.push({}, { b: { 0: 1 } }, {}, { b: { 0: 1 } }, {});
    await connect(page, { id: 'Checked pad', rumble: ['dual-rumble'], timeline: spaced(states, 32).map((s, i) => (i >= 8 ? { ...s, ts: 300 + i } : s)) });
    await page.clock.runFor(32 * 14);
    await expect(text(page, 'gp-t1-range')).toHaveClass(/gp-warn/);
    await expect(text(page, 'gp-faults-sum')).toHaveClass(/gp-warn/);
    await page.click('#gp-faults-box summary');
    // axe waits on timers of its own.
    await page.clock.resume();
    const result = await new AxeBuilder({ page }).include('#view-gamepad').analyze();
    expect(result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
  });
}
