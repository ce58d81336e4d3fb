// Playwright fixtures for the Firefox lane. Each worker starts one headless Firefox (with a
// PulseAudio null sink as its sound card) and, only when a test asks for real X input, one Firefox
// window on a virtual screen of its own (with no sound card at all, as on a machine without one).
'use strict';
const { test: base } = require('@playwright/test');
const { launchFirefox, newPage, sharedHelpers, watchErrors, startPulse, startXvfb, xdotool } = require('./firefox');

const test = base.extend({
  firefox: [
    async ({}, use) => {
      const pulse = await startPulse();
      const browser = await launchFirefox({ env: pulse.env });
      await use(browser);
      await browser.close();
      pulse.stop();
    },
    { scope: 'worker' },
  ],
  // One page in its own context of the headless browser.
  page: async ({ firefox }, use) => {
    const page = await newPage(firefox);
    await use(page);
    await page.close();
  },
  // The window's one page, the display's xdotool, and the window id.
  xwindow: [
    async ({}, use) => {
      const screen = await startXvfb();
      const browser = await launchFirefox({ headless: false, env: { DISPLAY: screen.display }, viewport: null });
      const xdo = xdotool(screen.display);
      const [first] = await browser.pages();
      const page = watchErrors(sharedHelpers(first));
      // Only a real click gives the window the keyboard focus (there is no window manager): one on
      // the About view's heading, where a click does nothing.
      await page.goto('/#about');
      const at = await page.evaluate(() => {
        const r = document.querySelector('#view-about h1').getBoundingClientRect();
        return [Math.round(window.mozInnerScreenX + r.x + 5), Math.round(window.mozInnerScreenY + r.y + r.height / 2)];
      });
      xdo('mousemove', at[0], at[1], 'click', 1);
      await page.waitForFunction(() => document.hasFocus(), { timeout: 10_000 });
      await use({ browser, page, xdo });
      await browser.close();
      screen.stop();
    },
    { scope: 'worker' },
  ],
});

module.exports = { test };
