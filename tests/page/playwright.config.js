// Browser tests of the page, in Debian's Chromium, against the launcher's own page server.
'use strict';
const path = require('path');
const { defineConfig } = require('@playwright/test');
const { TEST_PORT } = require('./lib/page');

const buildDir = path.resolve(process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
const port = TEST_PORT;

module.exports = defineConfig({
  testDir: __dirname,
  testMatch: '**/*.spec.js',
  outputDir: path.join(__dirname, '.artifacts'),
  fullyParallel: true,
  // Two workers: with cases that share a page run as tables in one page, the suite took 476-487 s
  // on two processors with one worker and 369-372 s with two. Tests time events from the page
  // clock or from stamps they set, not from the machine, so a second worker does not shake them.
  workers: process.env.ONDREL_PW_WORKERS ? Number(process.env.ONDREL_PW_WORKERS) : 2,
  // In CI a test that fails once is run once more; one that fails twice fails the run.
  retries: process.env.CI ? 1 : 0,
  timeout: 30_000,
  expect: { timeout: 5_000 },
  reporter: [['list']],
  forbidOnly: true,
  use: {
    baseURL: `http://127.0.0.1:${port}/`,
    viewport: { width: 1280, height: 860 },
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--disable-quic',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
  webServer: {
    command: `${path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page')} ${port}`,
    url: `http://127.0.0.1:${port}/`,
    reuseExistingServer: false,
    timeout: 20_000,
  },
});
