// The Firefox lane: Debian's Firefox ESR driven through WebDriver BiDi (puppeteer-core), against the
// launcher's own page server. Playwright runs the tests; the browser is launched by the fixtures.
'use strict';
const path = require('path');
const { defineConfig } = require('@playwright/test');
const { TEST_PORT } = require('../page/lib/page');

const buildDir = path.resolve(process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
// Beside the Chromium suite's server (ONDREL_TEST_PORT), one port up.
const port = TEST_PORT + 1;
process.env.ONDREL_FIREFOX_PORT = String(port);

module.exports = defineConfig({
  testDir: __dirname,
  testMatch: '**/*.spec.js',
  outputDir: path.join(__dirname, '.artifacts'),
  // One worker: one headless browser (and one window) for the whole lane.
  workers: 1,
  retries: process.env.CI ? 1 : 0,
  timeout: 45_000,
  reporter: [['list']],
  forbidOnly: true,
  webServer: {
    command: `${path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page')} ${port}`,
    url: `http://127.0.0.1:${port}/`,
    reuseExistingServer: false,
    timeout: 20_000,
  },
});
