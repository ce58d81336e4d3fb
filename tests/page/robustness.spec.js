// Every optional browser feature missing or failing, one at a time: the page still loads, every view
// can be used, nothing reaches the console, and the user is told in words where a feature fails.
'use strict';
const { expect } = require('@playwright/test');
const { test } = require('./lib/audio');
const { breakFeatures, countLive } = require('./lib/robust');
const { startRun, moveBy } = require('./lib/dpi');

const LISTENING = 'Listening to Fake Default Audio Input. Speak or clap and watch the bar.';
const RECORDED =
  'Recorded. Press Play back to hear yourself. Use headphones so the speakers do not feed back into the microphone.';
const NO_SOUND = 'This browser cannot play test sounds.';
const NO_PANNER = 'This browser cannot play to one side only. Try Chrome or Edge.';
const NO_SWITCH = "This browser cannot switch the output, so the sound plays on the system's default output.";
const NO_MIC = 'This browser cannot use the microphone here.';
const NO_LOCK =
  'Your browser did not allow pointer capture, so the cursor stays visible and the system may adjust its speed. Measuring anyway. The result may be less accurate.';
const SINK_REFUSED = 'Could not switch to that output device. The previous one is still in use.';
const PLAYING = {
  left: 'Playing left. You should hear three beeps from the left side only.',
  right: 'Playing right. You should hear three beeps from the right side only.',
  both: 'Playing both left and right. You should hear three beeps from both sides.',
};
const BLOCKED =
  'Microphone access was blocked. Allow it in your browser (look near the address bar), then press Start again.';
const NOT_FOUND = 'No microphone was found. Plug one in or choose another input.';
const BUSY = 'The microphone is busy or unavailable. Close other apps that use it, then try again.';

// What a browser with every feature does; each case below names only what differs.
const NORMAL = {
  // Full screen after the first F on the Mouse view, and after the second.
  fullscreen: [true, false],
  // Whether the pad holds the pointer lock during a DPI run, and whether the warning shows.
  lock: 'held',
  lockWarning: false,
  speaker: { left: PLAYING.left, right: PLAYING.right, both: PLAYING.both, all: PLAYING.left },
  // The selector's state, and the line beside it that says why it cannot be used (or none).
  output: { disabled: false, why: '' },
  // What choosing the first listed output does: 'kept', 'refused' (warned, back to the default),
  // or null when there is nothing to choose.
  pick: 'kept',
  // Microphone messages, in turn: a text, or [error name, text] pairs for a refusing browser.
  mic: LISTENING,
  record: RECORDED,
  copy: 'Copied',
  themeKept: true,
};

const CASES = [
  { name: 'nothing broken', breaks: [] },
  {
    name: 'no audio context',
    breaks: ['audio-gone'],
    speaker: { left: NO_SOUND, right: NO_SOUND, both: NO_SOUND, all: NO_SOUND },
    output: { disabled: true, why: NO_SWITCH },
    pick: null,
    mic: NO_MIC,
  },
  {
    name: 'an audio context that cannot be made',
    breaks: ['audio-throws'],
    speaker: { left: NO_SOUND, right: NO_SOUND, both: NO_SOUND, all: NO_SOUND },
    mic: 'The microphone could not start (NotSupportedError).',
  },
  {
    name: 'no stereo panner',
    breaks: ['panner-gone'],
    speaker: { left: NO_PANNER, right: NO_PANNER, both: PLAYING.both, all: NO_PANNER },
  },
  {
    name: 'no output selection',
    breaks: ['sink-gone'],
    output: { disabled: true, why: NO_SWITCH },
    pick: null,
  },
  { name: 'an output selection that refuses the device', breaks: ['ctx-sink-rejects'], pick: 'refused' },
  { name: 'play back that cannot choose its output', breaks: ['media-sink-rejects'] },
  { name: 'no media devices', breaks: ['media-gone'], pick: null, mic: NO_MIC },
  {
    name: 'a microphone request refused with each error',
    breaks: ['gum-rejects'],
    mic: [
      ['NotAllowedError', BLOCKED],
      ['SecurityError', BLOCKED],
      ['NotFoundError', NOT_FOUND],
      ['OverconstrainedError', NOT_FOUND],
      ['NotReadableError', BUSY],
      ['AbortError', 'The microphone could not start (AbortError).'],
      ['', 'The microphone could not start (error).'],
    ],
  },
  { name: 'a microphone request that throws', breaks: ['gum-throws'], mic: 'The microphone could not start (TypeError).' },
  { name: 'a device list that is refused', breaks: ['enum-rejects'], pick: null },
  // Without a recorder of its own the browser still records: the sound lab's sample tap keeps the
  // raw samples as a WAV (sndlab.spec.js follows that path through).
  { name: 'no media recorder', breaks: ['recorder-gone'], record: RECORDED },
  { name: 'a media recorder that cannot be made', breaks: ['recorder-throws'], record: RECORDED },
  { name: 'no pointer lock', breaks: ['lock-gone'], lock: 'none', lockWarning: true },
  { name: 'a pointer lock without a promise', breaks: ['lock-legacy'] },
  { name: 'a pointer lock refused by event only', breaks: ['lock-legacy-refused'], lock: 'none', lockWarning: true },
  { name: 'a pointer lock that throws', breaks: ['lock-throws'], lock: 'none', lockWarning: true },
  { name: 'a pointer lock that is refused', breaks: ['lock-rejects'], lock: 'none', lockWarning: true },
  { name: 'no clipboard', breaks: ['clip-gone'], copy: 'Press Ctrl+C' },
  { name: 'a clipboard that throws', breaks: ['clip-throws'], copy: 'Press Ctrl+C' },
  { name: 'a clipboard that refuses', breaks: ['clip-rejects'], copy: 'Press Ctrl+C' },
  { name: 'local storage that throws on access', breaks: ['storage-getter-throws'], themeKept: false },
  { name: 'local storage whose reads and writes throw', breaks: ['storage-methods-throw'], themeKept: false },
  { name: 'no full screen', breaks: ['fs-gone'], fullscreen: [false, false] },
  { name: 'full screen refused', breaks: ['fs-rejects'], fullscreen: [false, false] },
  { name: 'an exit from full screen that throws', breaks: ['fs-exit-throws'], fullscreen: [true, true] },
  { name: 'no media queries', breaks: ['mm-gone'] },
  { name: 'media queries without addEventListener', breaks: ['mq-no-add-event-listener'] },
  { name: 'media queries without change listeners', breaks: ['mq-no-listeners'] },
  {
    name: 'every optional feature missing at once',
    breaks: ['audio-gone', 'media-gone', 'recorder-gone', 'lock-gone', 'clip-gone', 'storage-getter-throws', 'fs-gone', 'mm-gone'],
    fullscreen: [false, false],
    lock: 'none',
    lockWarning: true,
    speaker: { left: NO_SOUND, right: NO_SOUND, both: NO_SOUND, all: NO_SOUND },
    output: { disabled: true, why: NO_SWITCH },
    pick: null,
    mic: NO_MIC,
    copy: 'Press Ctrl+C',
    themeKept: false,
  },
];

const note = (page) => page.locator('#note');
const inFullScreen = (page) => page.evaluate(() => document.fullscreenElement === document.documentElement);

async function openView(page, view) {
  await page.locator('#tab-' + view).click();
  await expect(page.locator('#tab-' + view)).toHaveAttribute('aria-selected', 'true');
  await expect(page.locator('#view-' + view)).toBeVisible();
}

async function useMouse(page, c) {
  await openView(page, 'mouse');
  const box = await page.locator('#mouse').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await expect(page.locator('#b0')).toHaveClass(/\bon\b/);
  await page.mouse.up();
  await expect(note(page)).toHaveText('Left button clicked.');
  await page.mouse.wheel(0, -120);
  await expect(note(page)).toHaveText('Scrolled up. Scroll up: 1 tick, scroll down: 0 ticks.');
  for (const want of c.fullscreen) {
    await page.keyboard.press('f');
    await expect.poll(() => inFullScreen(page)).toBe(want);
  }
}

async function useKeyboard(page) {
  await openView(page, 'keyboard');
  await page.keyboard.press('q');
  await expect(note(page)).toHaveText('Q key pressed. Tested 1 of 104 keys.');
  await expect(page.locator('#kb [data-code=KeyQ]')).toHaveClass(/\btested\b/);
}

async function useDpi(page, c) {
  await openView(page, 'dpi');
  await startRun(page, { lock: c.lock });
  if (c.lockWarning) {
    await expect(note(page)).toHaveText(NO_LOCK);
    await expect(note(page)).toHaveAttribute('data-kind', 'warn');
  } else {
    await expect(note(page)).toHaveText(/^Measuring\. /);
  }
  expect(await page.evaluate(() => document.pointerLockElement !== null)).toBe(c.lock === 'held');
  await moveBy(page, 300, 0);
  await page.keyboard.press('Space');
  await expect(note(page)).toHaveText('Run 1: about 150 DPI (300 counts over 2 inches).');
  await expect(page.locator('#dpi-runs li')).toHaveCount(1);
}

async function useSpeaker(page, c) {
  const out = page.locator('#snd-out-note');
  await expect(page.locator('#snd-out option').first()).toHaveText('Default output');
  if (c.output.disabled) await expect(page.locator('#snd-out')).toBeDisabled();
  else await expect(page.locator('#snd-out')).toBeEnabled();
  if (c.output.why) await expect(page.locator('#snd-out-fixed')).toHaveText(c.output.why);
  else await expect(page.locator('#snd-out-fixed')).toBeHidden();
  const playing = Object.values(PLAYING);
  // Every text the note line shows, in turn: the announcement gives way to "Done." when the beeps
  // end, which a slow look could miss.
  await page.evaluate(() => {
    const n = document.getElementById('note');
    window.__notes = [];
    new MutationObserver(() => window.__notes.push(n.textContent)).observe(n, { childList: true, characterData: true, subtree: true });
  });
  const noted = () => page.evaluate(() => window.__notes);
  for (const [id, side] of [['#snd-l', 'left'], ['#snd-r', 'right'], ['#snd-both', 'both'], ['#snd-all', 'all']]) {
    await page.evaluate(() => (window.__notes = []));
    await page.locator(id).click();
    const want = c.speaker[side];
    if (!playing.includes(want)) {
      await expect(out).toHaveText(want);
    } else {
      // The sequence begins with the left side.
      await expect.poll(noted).toContain(want);
    }
  }
  await page.locator('#snd-vol').fill('10');
  await expect(page.locator('#snd-vol-out')).toHaveText('10%');
  await page.locator('#snd-stop').click();
  await expect(out).toHaveText('Stopped.');
  await expect(page.locator('.snd-btn.playing')).toHaveCount(0);

  const options = page.locator('#snd-out option');
  if (!c.pick) {
    // Nothing to choose: the selector is disabled, or lists the default entry only.
    if (!c.output.disabled) await expect(options).toHaveCount(1);
    return;
  }
  await expect.poll(() => options.count()).toBeGreaterThan(1);
  const id = await options.nth(1).getAttribute('value');
  await page.locator('#snd-out').selectOption(id);
  if (c.pick === 'refused') {
    await expect(note(page)).toHaveText(SINK_REFUSED);
    await expect(page.locator('#snd-out')).toHaveValue('');
  } else {
    await expect(page.locator('#snd-out')).toHaveValue(id);
  }
}

async function useMicrophone(page, c) {
  const mic = page.locator('#snd-mic');
  const said = page.locator('#snd-mic-note');
  if (Array.isArray(c.mic)) {
    for (const [name, text] of c.mic) {
      await page.evaluate((n) => {
        window.__gumError = n;
      }, name);
      await mic.click();
      await expect(said).toHaveText(text);
      await expect(note(page)).toHaveAttribute('data-kind', 'warn');
      await expect(mic).toBeEnabled();
      await expect(mic).toHaveText('Start microphone');
    }
    return;
  }
  await mic.click();
  // Opening a fake device can take seconds on a busy machine.
  await expect(said).toHaveText(c.mic, { timeout: 20_000 });
  await expect(mic).toBeEnabled();
  if (c.mic !== LISTENING) {
    await expect(mic).toHaveText('Start microphone');
    await expect(page.locator('#snd-rec')).toBeDisabled();
    return;
  }
  await expect(mic).toHaveText('Stop microphone');
  await page.locator('#snd-rec').click();
  if (c.record !== RECORDED) {
    await expect(said).toHaveText(c.record);
    await expect(page.locator('#snd-rec')).toHaveText('Record 5 seconds');
    await mic.click();
    await expect(said).toHaveText('Microphone stopped.');
    return;
  }
  // At least a second recorded (the count can pass 4 between two looks on a busy machine).
  await expect(page.locator('#snd-rec')).toHaveText(/^Recording [1-4]\.\.\.$/, { timeout: 10_000 });
  // Stopping the microphone ends the recording early; what was recorded becomes playable.
  await mic.click();
  await expect(said).toHaveText(RECORDED, { timeout: 10_000 });
  await expect(page.locator('#snd-play')).toBeEnabled();
  await page.locator('#snd-play').click();
  await expect(said).toHaveText('Playing your recording.');
  if (c.breaks.includes('media-sink-rejects')) {
    // The chosen output was asked for, refused, and the recording played anyway.
    await expect.poll(() => page.evaluate(() => window.__mediaSinks.length)).toBe(1);
  }
}

async function useAbout(page, c) {
  await openView(page, 'about');
  const btn = page.locator('#copy-email');
  await btn.click();
  await expect(btn).toHaveText(c.copy);
  if (c.copy !== 'Copied') {
    const email = await page.locator('#dev-email').textContent();
    expect(await page.evaluate(() => String(window.getSelection()))).toBe(email);
  }
}

async function useTheme(page, c) {
  const theme = page.locator('#theme');
  // Headless Chromium prefers light, and a browser without media queries is taken as light.
  await expect(theme).toHaveText('Dark mode');
  await theme.click();
  await expect(theme).toHaveText('Light mode');
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  await page.reload();
  await expect(page.locator('#tab-about')).toHaveAttribute('aria-selected', 'true');
  if (c.themeKept) {
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
    await expect(theme).toHaveText('Light mode');
  } else {
    await expect(page.locator('html')).not.toHaveAttribute('data-theme', /.*/);
    await expect(theme).toHaveText('Dark mode');
  }
}

for (const row of CASES) {
  const c = { ...NORMAL, ...row };
  test(`with ${c.name}, every view works and failures are told in words`, async ({ micBrowser, baseURL }) => {
    test.setTimeout(120_000);
    // A steady tone, so the silence warning cannot overwrite the microphone messages.
    const context = await (await micBrowser('tone')).newContext({ baseURL, viewport: { width: 1280, height: 860 } });
    try {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
      page.on('console', (m) => {
        if (m.type() === 'error') errors.push(`console: ${m.text()}`);
      });
      await page.addInitScript(breakFeatures, c.breaks);
      await page.goto('/');
      await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
      const held = await page.evaluate(() => Object.entries(window.__broken).map(([k, f]) => [k, f()]));
      expect(held).toEqual(c.breaks.map((b) => [b, true]));

      await useMouse(page, c);
      await useKeyboard(page);
      await useDpi(page, c);
      await openView(page, 'sound');
      await useSpeaker(page, c);
      await useMicrophone(page, c);
      await useAbout(page, c);
      await useTheme(page, c);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });
}

// A stopped track that still has a listener stays alive in Chromium, so every start and stop of
// the microphone would leave one behind.
test('starting and stopping the microphone leaves no listener or track behind', async ({ micBrowser, baseURL }) => {
  test.setTimeout(120_000);
  const context = await (await micBrowser('tone')).newContext({ baseURL });
  try {
    const page = await context.newPage();
    await page.addInitScript(countLive);
    await page.goto('/#sound');
    await expect(page.locator('#tab-sound')).toHaveAttribute('aria-selected', 'true');
    const session = await context.newCDPSession(page);
    await session.send('Performance.enable');
    const listeners = async () => {
      await session.send('HeapProfiler.collectGarbage');
      await session.send('HeapProfiler.collectGarbage');
      const { metrics } = await session.send('Performance.getMetrics');
      return metrics.find((m) => m.name === 'JSEventListeners').value;
    };
    const cycle = async () => {
      await page.locator('#snd-mic').click();
      await expect(page.locator('#snd-mic-note')).toHaveText(LISTENING, { timeout: 20_000 });
      await page.locator('#snd-mic').click();
      await expect(page.locator('#snd-mic-note')).toHaveText('Microphone stopped.');
    };
    // The first cycle sets up what every later one reuses.
    await cycle();
    const before = await listeners();
    for (let i = 0; i < 5; i++) await cycle();
    expect(await listeners()).toBe(before);
    expect(await page.evaluate(() => [window.__live.made().tracks, window.__live.tracks()])).toEqual([6, 0]);
  } finally {
    await context.close();
  }
});
