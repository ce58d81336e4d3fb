// Speaker test of the Sound view: what the page asks of Web Audio (through the spy) and what
// actually reaches the output's left and right channels (analysers on the master gain).
'use strict';
const { expect } = require('@playwright/test');
const { test, openSound, spyState } = require('./lib/audio');
const { pauseSoon, showTab } = require('./lib/page');

const LEFT_TEXT = 'Playing left. You should hear three beeps from the left side only.';
const RIGHT_TEXT = 'Playing right. You should hear three beeps from the right side only.';
const BOTH_TEXT = 'Playing both left and right. You should hear three beeps from both sides.';
const ONE_SIDE = 'This browser cannot play to one side only. Try Chrome or Edge.';
const DONE = 'Done. If you heard nothing, or the wrong side, see the tips below.';
const FINISHED = 'Finished. You should have heard left, then right, then both.';
const WAITING = 'Waiting for the sound output to start.';
const NO_OUTPUT =
  'No sound output is available. Check that speakers or headphones are connected and turned on, then try again.';

// Real-time audio on a busy machine can be slow; the page clock keeps the timings exact.
test.describe.configure({ timeout: 60_000 });

let errors;
test.afterEach(() => {
  expect(errors, 'no script errors reach the console').toEqual([]);
});

async function open(page, opts) {
  errors = await openSound(page, opts);
  if (opts && opts.clock) await pauseSoon(page);
}

const oscs = (st) => st.nodes.filter((n) => n.kind === 'osc');
const startOf = (osc) => osc.calls.find((c) => c[0] === 'start');

// The output is tapped from its first connection (`autoTap`), and a tone is held `secs` after its
// start from inside the page (`holdNext`), so a slow test never races the audio clock.
const TAPPED = { autoTap: true };
const peaks = (page, secs) => page.evaluate((s) => window.__audio.peaks(s), secs);

// Clicks a button whose tone is then held `secs` after it starts; resolves once it is held, with
// the spy's records and the tone's start time.
async function playHeld(page, button, secs) {
  await page.evaluate((s) => window.__audio.holdNext(s), secs);
  await page.click(button);
  await page.evaluate(() => window.__audio.held);
  const st = await spyState(page);
  return { st, t: startOf(oscs(st).at(-1))[1] };
}

// The status line and the note line together.
async function expectSaid(page, text, kind = 'ok') {
  await expect(page.locator('#snd-out-note')).toHaveText(text);
  await expect(page.locator('#note')).toHaveText(text);
  await expect(page.locator('#note')).toHaveAttribute('data-kind', kind);
}

// With the tone held inside its three beeps: moves the page clock far past their length and checks
// the tone still plays, so its end is the oscillator's own, not a timer's. Then lets it run on.
async function expectEndedByTone(page, button, text) {
  await page.clock.runFor(5000);
  await expect(page.locator(button)).toHaveClass(/playing/);
  await expect(page.locator('#snd-out-note')).toHaveText(text);
  await page.evaluate(() => window.__audio.thaw());
}


const SIDES = [
  { button: '#snd-l', pan: -1, text: LEFT_TEXT, peaks: [0.21, 0] },
  { button: '#snd-r', pan: 1, text: RIGHT_TEXT, peaks: [0, 0.21] },
  // Equal-power centre: each channel carries cos(pi/4) of the tone.
  { button: '#snd-both', pan: 0, text: BOTH_TEXT, peaks: [0.21 * Math.SQRT1_2, 0.21 * Math.SQRT1_2] },
];

for (const side of SIDES) {
  test(`${side.button} plays three 440 Hz beeps panned to ${side.pan} and heard only there`, async ({ page }) => {
    await open(page, { clock: true, spy: TAPPED });
    // Held in the middle of the second beep while the test looks: every beep so far, on the
    // expected channels only.
    const { st, t } = await playHeld(page, side.button, 0.7);
    const heard = await peaks(page, 0.7);
    side.peaks.forEach((p, ch) => expect(heard[ch]).toBeCloseTo(p, 3));

    const [osc] = oscs(st);
    const env = st.nodes[osc.to[0]];
    const pan = st.nodes[env.to[0]];
    const master = st.nodes[pan.to[0]];
    expect(oscs(st)).toHaveLength(1);
    expect([env.kind, pan.kind, master.kind, master.to]).toEqual(['gain', 'pan', 'gain', ['destination']]);

    const [, start, , shape] = startOf(osc);
    expect(shape).toEqual({ type: 'sine', freq: 440 });
    expect(start - osc.read).toBeCloseTo(0.03, 9);
    expect(osc.calls.find((c) => c[0] === 'stop')[1]).toBeCloseTo(start + 1.5, 9);
    expect(pan.calls).toEqual([['pan', 'value', side.pan, expect.any(Number)]]);
    // The volume slider starts at 30: 30 / 100 * 0.7.
    expect(master.calls.at(-1).slice(0, 3)).toEqual(['gain', 'value', 0.21]);

    const expected = [[0, t]];
    for (let i = 0; i < 3; i++) {
      const s = t + 0.5 * i;
      expected.push([0, s], [1, s + 0.03], [1, s + 0.32], [0, s + 0.36]);
    }
    const got = env.calls.map(([, , v, when]) => [v, when]);
    expect(got).toHaveLength(expected.length);
    got.forEach(([v, when], i) => {
      expect(v).toBe(expected[i][0]);
      expect(when).toBeCloseTo(expected[i][1], 9);
    });
    expect(env.calls.map((c) => c[1])).toEqual(['set', ...Array(3).fill(['set', 'ramp', 'set', 'ramp']).flat()]);

    await expect(page.locator('#snd-out-note')).toHaveText(side.text);
    await expect(page.locator('#note')).toHaveText(side.text);
    await expect(page.locator('#note')).toHaveAttribute('data-kind', 'ok');
    await expect(page.locator('.snd-btn.playing')).toHaveCount(1);
    await expect(page.locator(side.button)).toHaveClass(/playing/);

    await expectEndedByTone(page, side.button, side.text);
    // The note line moves on with the status line: it never keeps "Playing" after the beeps.
    await expectSaid(page, DONE);
    await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
    const after = (await spyState(page)).nodes;
    for (const n of [osc, env, pan]) expect(after[n.id].calls).toContainEqual(['disconnect']);
    const ended = after[osc.id].calls.find((c) => c[0] === 'ended');
    expect(ended[1]).toBeGreaterThanOrEqual(start + 1.5);
  });
}

test('volume 0 plays silently; moving the slider during a beep changes the loudness at once', async ({ page }) => {
  await open(page, { clock: true, spy: TAPPED });
  const vol = page.locator('#snd-vol');
  await vol.focus();
  await page.keyboard.press('Home');
  await expect(page.locator('#snd-vol-out')).toHaveText('0%');
  await playHeld(page, '#snd-l', 1.4);
  expect(await peaks(page, 0)).toEqual([0, 0]);
  await page.evaluate(() => window.__audio.thaw());

  await vol.focus();
  await page.keyboard.press('PageUp');
  await expect(page.locator('#snd-vol-out')).toHaveText('10%');
  // Inside the first beep's hold, then the slider moves while the context stands still.
  const { t } = await playHeld(page, '#snd-l', 0.3);
  expect((await peaks(page, 0.2))[0]).toBeCloseTo(0.07, 3);
  await vol.focus();
  await page.keyboard.press('End');
  await expect(page.locator('#snd-vol-out')).toHaveText('100%');
  // The second beep's hold, at full scale (a gain of 0.7).
  await page.evaluate((a) => window.__audio.thawUntil(a), t + 0.8);
  expect((await peaks(page, 0.25))[0]).toBeCloseTo(0.7, 3);
  await page.evaluate(() => window.__audio.thaw());
  const master = (await spyState(page)).nodes.find((n) => n.to.includes('destination'));
  const gains = master.calls.map((c) => c[2]);
  expect(gains).toHaveLength(3);
  [0, 0.07, 0.7].forEach((g, i) => expect(gains[i]).toBeCloseTo(g, 9));
});

test('"Left" then "Right" stops the left tone at once; only the right side sounds', async ({ page }) => {
  await open(page, { clock: true, spy: TAPPED });
  // The left tone is held inside its first beep, so it is surely still playing at the next click.
  await playHeld(page, '#snd-l', 0.2);
  await expect(page.locator('#snd-l')).toHaveClass(/playing/);
  // The page resumes the held output for the right tone, which is held past the moment the left
  // tone could have begun.
  await playHeld(page, '#snd-r', 0.45);
  // The stopped left tone ended at once.
  await expect
    .poll(async () => oscs(await spyState(page))[0].calls.some((c) => c[0] === 'ended'))
    .toBe(true);
  const st = await spyState(page);
  const [left, right] = oscs(st);
  expect(left.calls.filter((c) => c[0] === 'stop')).toHaveLength(2);
  expect(left.calls).toContainEqual(['disconnect']);
  await expect(page.locator('#snd-l')).not.toHaveClass(/playing/);
  await expect(page.locator('#snd-r')).toHaveClass(/playing/);
  await expect(page.locator('#snd-out-note')).toHaveText(RIGHT_TEXT);
  // Only the right channel carries sound.
  expect(startOf(right)[3]).toEqual({ type: 'sine', freq: 440 });
  const heard = await peaks(page, 0.4);
  expect(heard[0]).toBeLessThan(1e-6);
  expect(heard[1]).toBeCloseTo(0.21, 3);
  // The left tone's end, long past, did not end the right one either.
  await expectEndedByTone(page, '#snd-r', RIGHT_TEXT);
  await expectSaid(page, DONE);
});

test('"Play left, right, both" plays each side on time and finishes when the last beeps end', async ({ page }) => {
  await open(page, { clock: true, spy: TAPPED });
  const status = page.locator('#snd-out-note');
  await page.click('#snd-all');
  const steps = [
    [0, LEFT_TEXT, '#snd-l'],
    [2000, RIGHT_TEXT, '#snd-r'],
    [4000, BOTH_TEXT, '#snd-both'],
  ];
  let now = 0;
  for (const [at, text, button] of steps) {
    if (at > 0) {
      await page.clock.runFor(at - 1 - now);
      await expect(status).not.toHaveText(text);
      // The last side's tone is held inside its beeps.
      if (at === 4000) await page.evaluate(() => window.__audio.holdNext(1.0));
      await page.clock.runFor(1);
      now = at;
    }
    await expect(status).toHaveText(text);
    await expect(page.locator('#note')).toHaveText(text);
    await expect(page.locator('.snd-btn.playing')).toHaveCount(1);
    await expect(page.locator(button)).toHaveClass(/playing/);
  }
  await page.evaluate(() => window.__audio.held);
  await expectEndedByTone(page, '#snd-both', BOTH_TEXT);
  await expectSaid(page, FINISHED);
  await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
  const st = await spyState(page);
  expect(st.nodes.filter((n) => n.kind === 'pan').map((n) => n.calls[0][2])).toEqual([-1, 1, 0]);
  for (const o of oscs(st)) expect(o.calls).toContainEqual(['disconnect']);
});

test('Stop ends the tone and cancels the rest of the sequence', async ({ page }) => {
  await open(page, { clock: true });
  await page.click('#snd-all');
  await expect(page.locator('#snd-out-note')).toHaveText(LEFT_TEXT);
  await page.clock.runFor(2500);
  await expect(page.locator('#snd-out-note')).toHaveText(RIGHT_TEXT);
  await page.click('#snd-stop');
  await expectSaid(page, 'Stopped.');
  await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
  await page.clock.runFor(6000);
  await expectSaid(page, 'Stopped.');
  const st = await spyState(page);
  expect(oscs(st)).toHaveLength(2);
  for (const o of oscs(st)) expect(o.calls).toContainEqual(['disconnect']);
});

test('without a stereo panner "Both" still plays and "Left" and "Right" refuse', async ({ page }) => {
  await open(page, { clock: true, spy: { ...TAPPED, remove: ['StereoPanner'] } });
  await playHeld(page, '#snd-both', 1.0);
  await expect(page.locator('#snd-out-note')).toHaveText(BOTH_TEXT);
  let st = await spyState(page);
  const [osc] = oscs(st);
  const env = st.nodes[osc.to[0]];
  expect(st.nodes[env.to[0]].to).toEqual(['destination']);
  expect(startOf(osc)[3]).toEqual({ type: 'sine', freq: 440 });

  for (const button of ['#snd-l', '#snd-r', '#snd-all']) {
    await page.click(button);
    await expect(page.locator('#snd-out-note')).toHaveText(ONE_SIDE);
    await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
  }
  // The sequence stops at its first side instead of claiming sides that never played.
  await page.clock.runFor(6000);
  await expect(page.locator('#snd-out-note')).toHaveText(ONE_SIDE);
  st = await spyState(page);
  expect(oscs(st)).toHaveLength(1);
});

test('without Web Audio every play button says so and nothing else happens', async ({ page }) => {
  await open(page, { clock: true, spy: { remove: ['AudioContext'] } });
  for (const button of ['#snd-l', '#snd-both', '#snd-r', '#snd-all']) {
    await page.click(button);
    await expect(page.locator('#snd-out-note')).toHaveText('This browser cannot play test sounds.');
  }
  await page.clock.runFor(6000);
  await expect(page.locator('#snd-out-note')).toHaveText('This browser cannot play test sounds.');
  await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
  await page.locator('#snd-vol').fill('55');
  await expect(page.locator('#snd-vol-out')).toHaveText('55%');
});

const CANNOT_SWITCH = "This browser cannot switch the output, so the sound plays on the system's default output.";

// The selector's chosen entry, measured in the selector's own font: does it fit inside the box
// (less its padding and the arrow)?
function selectorTextFits(page) {
  return page.locator('#snd-out').evaluate((sel) => {
    const cs = getComputedStyle(sel);
    const probe = document.createElement('span');
    probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${cs.font}`;
    probe.textContent = sel.options[sel.selectedIndex].text;
    document.body.append(probe);
    const need = probe.getBoundingClientRect().width + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + 20;
    probe.remove();
    return need <= sel.getBoundingClientRect().width;
  });
}

for (const [label, remove, disabled] of [
  ['with', [], false],
  ['without', ['setSinkId'], true],
]) {
  for (const width of [360, 1280]) {
    test(`${label} output selection at ${width} px the output selector is ${disabled ? 'disabled and says why beside it' : 'enabled'}`, async ({
      page,
    }) => {
      await page.setViewportSize({ width, height: 800 });
      await open(page, { spy: { remove } });
      const out = page.locator('#snd-out');
      await expect(out.locator('option').first()).toHaveText('Default output');
      const why = page.locator('#snd-out-fixed');
      if (disabled) {
        await expect(out).toBeDisabled();
        await expect(why).toBeVisible();
        await expect(why).toHaveText(CANNOT_SWITCH);
        const box = await why.boundingBox();
        expect(box.x + box.width).toBeLessThanOrEqual(width - 16);
      } else {
        await expect(out).toBeEnabled();
        await expect(why).toBeHidden();
      }
      expect(await selectorTextFits(page)).toBe(true);
    });
  }
}

const DEVICES = [
  { deviceId: 'default', kind: 'audiooutput', label: '', groupId: 'g' },
  { deviceId: 'o1', kind: 'audiooutput', label: '', groupId: 'g' },
  { deviceId: 'o2', kind: 'audiooutput', label: '<b>Desk</b> speakers', groupId: 'g' },
  { deviceId: 'default', kind: 'audioinput', label: '', groupId: 'g' },
  { deviceId: 'i1', kind: 'audioinput', label: '', groupId: 'g' },
];

test('device lists skip "default", number unnamed devices and fall back when the chosen output goes', async ({
  page,
}) => {
  await open(page, { spy: { devices: DEVICES, sinks: 'ok' } });
  const out = page.locator('#snd-out option');
  await expect(out).toHaveText(['Default output', 'Output 1', '<b>Desk</b> speakers']);
  expect(await out.evaluateAll((os) => os.map((o) => o.value))).toEqual(['', 'o1', 'o2']);
  await expect(page.locator('#snd-in option')).toHaveText(['Default microphone', 'Microphone 1']);
  await expect(page.locator('#snd-out b')).toHaveCount(0);

  // Chosen before any sound: the context takes it when it is made.
  await page.selectOption('#snd-out', 'o2');
  await page.click('#snd-both');
  await expect.poll(async () => (await spyState(page)).ctxSinks).toEqual(['o2']);

  // A device list change that keeps the chosen output keeps the choice.
  await page.evaluate(() => {
    window.__audio.devices = window.__audio.devices.filter((d) => d.deviceId !== 'o1');
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await expect(out).toHaveText(['Default output', '<b>Desk</b> speakers']);
  await expect(page.locator('#snd-out')).toHaveValue('o2');

  // Unplugged: the selector falls back to the default entry, and the sound follows it.
  await page.evaluate(() => {
    window.__audio.devices = window.__audio.devices.filter((d) => d.deviceId !== 'o2');
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await expect(out).toHaveText(['Default output']);
  await expect(page.locator('#snd-out')).toHaveValue('');
  await expect.poll(async () => (await spyState(page)).ctxSinks).toEqual(['o2', '']);
});

test('a refused output switch warns and the selector shows the output still in use', async ({ page }) => {
  await open(page, { spy: { ...TAPPED, devices: DEVICES, sinks: 'fail' } });
  await playHeld(page, '#snd-both', 1.0);
  await expect(page.locator('#note')).toHaveText(BOTH_TEXT);
  await page.selectOption('#snd-out', 'o1');
  await expect(page.locator('#note')).toHaveText(
    'Could not switch to that output device. The previous one is still in use.',
  );
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'warn');
  await expect(page.locator('#snd-out')).toHaveValue('');
});

test('leaving during a beep: on return nothing plays, and the note line does not say it does', async ({ page }) => {
  await open(page, { clock: true, spy: TAPPED });
  await playHeld(page, '#snd-l', 1.0);
  await expectSaid(page, LEFT_TEXT);
  // Left during the beeps: nothing plays on return, and the note does not say it does.
  await showTab(page, 'mouse');
  await showTab(page, 'sound');
  await expect(page.locator('#note')).toBeHidden();
  await expect(page.locator('#snd-out-note')).toHaveText('Nothing playing.');
  await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
  // The tone stopped when the view was left, so its end never comes to write a note.
  await page.clock.runFor(5000);
  await expect(page.locator('#note')).toBeHidden();
});

test('an output that starts late: nothing is scheduled or announced until it runs, then all three beeps play', async ({
  page,
}) => {
  await open(page, { clock: true, spy: { ...TAPPED, outputStart: 'held' } });
  await page.click('#snd-r');
  await expect(page.locator('#snd-out-note')).toHaveText(WAITING);
  await expect(page.locator('#note')).toBeHidden();
  await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
  // Firefox's output takes up to about a second and a half; the page waits up to 3 s.
  await page.clock.runFor(2999);
  expect(oscs(await spyState(page))).toHaveLength(0);
  const releasedAt = await page.evaluate(() => {
    window.__audio.holdNext(1.0);
    window.__audio.startOutput();
    return window.__audio.contexts[0].currentTime;
  });
  await expectSaid(page, RIGHT_TEXT);
  await expect(page.locator('#snd-r')).toHaveClass(/playing/);
  const st = await spyState(page);
  expect(st.resumes).toBeGreaterThanOrEqual(1);
  const [osc] = oscs(st);
  const start = startOf(osc)[1];
  // Scheduled from the running clock, so the whole first beep is there to hear.
  expect(start).toBeGreaterThanOrEqual(releasedAt);
  await page.evaluate(() => window.__audio.held);
  await expectEndedByTone(page, '#snd-r', RIGHT_TEXT);
  await expectSaid(page, DONE);
  const calls = (await spyState(page)).nodes[osc.id].calls;
  // Until it ended it was stopped only by its own schedule, at the end of the third beep.
  const untilEnd = calls.slice(0, calls.findIndex((c) => c[0] === 'ended'));
  expect(untilEnd.filter((c) => c[0] === 'stop').map((c) => c[1])).toEqual([start + 1.5]);
});

test('an output that never starts: the page says plainly that there is no sound output', async ({ page }) => {
  await open(page, { clock: true, spy: { outputStart: 'never' } });
  for (const button of ['#snd-l', '#snd-all']) {
    await page.click(button);
    await expect(page.locator('#snd-out-note')).toHaveText(WAITING);
    await page.clock.runFor(2999);
    await expect(page.locator('#snd-out-note')).toHaveText(WAITING);
    await page.clock.runFor(1);
    await expectSaid(page, NO_OUTPUT, 'warn');
    await expect(page.locator('.snd-btn.playing')).toHaveCount(0);
  }
  // Stop while waiting: the wait is over, and its time limit says nothing later.
  await page.click('#snd-both');
  await expect(page.locator('#snd-out-note')).toHaveText(WAITING);
  await page.click('#snd-stop');
  await expectSaid(page, 'Stopped.');
  await page.clock.runFor(5000);
  await expectSaid(page, 'Stopped.');
  expect(oscs(await spyState(page))).toHaveLength(0);
});
