// Screenshots of the sound lab for the README: the speaker map (the output's channel count set to 8
// at the app window's size and 6 at a phone's, since this machine's output is stereo) and the live
// spectrum of a fake microphone, in both palettes, into docs/screenshots/.
// Usage: node tests/page/screenshots-sndlab.js [BUILD_DIR] [PORT]
'use strict';
const fs = require('fs');
const path = require('path');
const { startPageServer, benchTarget } = require('../../bench/lib/server');
const { labFixture } = require('./lib/sndlab');
const { launchWithMic } = require('./lib/audio');

const repo = path.resolve(__dirname, '..', '..');
const target = benchTarget();
const outDir = path.join(repo, 'docs', 'screenshots');
const SIZES = { wide: { width: 1280, height: 860, channels: 8 }, narrow: { width: 360, height: 740, channels: 6 } };

// Shows `selector` in the middle of the view's scrolling column, then takes the window.
async function shoot(page, selector, file) {
  await page.locator(selector).evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: file });
  console.log(path.relative(repo, file));
}

async function main() {
  const server = await startPageServer(target);
  const browser = await launchWithMic(labFixture('voice').file);
  try {
    fs.mkdirSync(outDir, { recursive: true });
    for (const [size, { width, height, channels }] of Object.entries(SIZES)) {
      for (const scheme of ['light', 'dark']) {
        const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme });
        const page = await context.newPage();
        await page.addInitScript((n) => {
          Object.defineProperty(AudioDestinationNode.prototype, 'maxChannelCount', { get: () => n });
        }, channels);
        await page.goto(target.url + '#sound');
        await page.click('#snd-lab-out summary');
        await page.waitForSelector('#snd-map .snd-spk');
        await shoot(page, '#snd-map', path.join(outDir, `sound-map-${size}-${scheme}.png`));
        await page.click('#snd-mic');
        await page.waitForFunction(() => /^Dominant frequency \d/.test((document.getElementById('snd-peak-hz') || {}).textContent));
        // Let the analyser's averaging settle on the sound.
        await page.waitForTimeout(1500);
        await shoot(page, '#snd-spectrum', path.join(outDir, `sound-spectrum-${size}-${scheme}.png`));
        await context.close();
      }
    }
  } finally {
    await browser.close();
    server.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
