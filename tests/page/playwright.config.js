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
  // One worker: on the virtual machines this runs on, Chromium's work is bound by the kernel
  // (page faults, process and IPC traffic), so more workers took as long in wall time (7.4 min
  // with four on eight processors against 7.2 min with one) for three times the processor time,
  // and made tests that time events to the millisecond less steady.
  workers: process.env.ONDREL_PW_WORKERS ? Number(process.env.ONDREL_PW_WORKERS) : 1,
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
