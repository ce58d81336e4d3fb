// Shared helpers for the page's browser tests.
'use strict';

// The launch options every test browser shares: Debian's Chromium, no traffic of its own.
const CHROMIUM_PATH = '/usr/bin/chromium';
const QUIET_ARGS = [
  '--disable-quic',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The page server's port for the browser tests unless ONDREL_TEST_PORT names one: below the range
// the system hands out for the local end of connections (32768 and up on Linux), so no client of
// another test running beside can be holding it.
const TEST_PORT = Number(process.env.ONDREL_TEST_PORT || 29311);

// Opens the page on a view ('' for no fragment) and waits until the script has shown it.
async function openPage(page, fragment = '') {
  await page.goto(fragment ? `/#${fragment}` : '/');
  await page.waitForFunction(() => document.querySelector('[role=tab][aria-selected=true]') !== null);
}

// Stops an installed page clock `aheadMs` from the page's own time. The page's clock can run ahead
// of this process's (timers catching up on a busy machine), so a target taken from Date.now() here
// could already be in the page's past.
async function pauseSoon(page, aheadMs = 1000) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + aheadMs);
}

// Clicks a view's tab and waits until the view is shown. A tab sets the fragment, and the view
// changes in the hashchange listener a task later: a test that moves the page clock or reads the
// view right after the click must wait for that first.
async function showTab(page, view) {
  await page.click(`#tab-${view}`);
  await page.waitForFunction(
    (v) => document.getElementById('tab-' + v).getAttribute('aria-selected') === 'true',
    view,
  );
}

// The page's policy lets it make no frame of its own (default-src 'none'). Tests that put the page
// in a frame of itself take the top document's reply with frame-src 'self' added to its policy,
// header and <meta> alike; the rest of the policy stays.
async function topAllowsFrames(route) {
  const reply = await route.fetch();
  const headers = { ...reply.headers() };
  const withFrames = (policy) => policy.replace("default-src 'none'", "default-src 'none'; frame-src 'self'");
  if (headers['content-security-policy']) headers['content-security-policy'] = withFrames(headers['content-security-policy']);
  const body = (await reply.text()).replace(/(<meta http-equiv="Content-Security-Policy" content=")([^"]*)"/, (m, a, p) => a + withFrames(p) + '"');
  await route.fulfill({ response: reply, headers, body });
}

// Lets the top document frame its own origin; the page's reply to the frame still forbids it.
async function hostOwnFrames(page) {
  await page.route(
    (url) => url.pathname === '/',
    (route) => (route.request().frame() === page.mainFrame() ? topAllowsFrames(route) : route.continue()),
  );
}

// The page's reply forbids every frame. Tests that show the page inside itself (a frame is a
// viewport of any width without resizing the window) take the page's replies to frames without the
// two headers that forbid it, and the top document lets itself make them.
async function allowOwnFrames(page) {
  await page.route(
    (url) => url.pathname === '/',
    async (route) => {
      if (route.request().frame() === page.mainFrame()) return topAllowsFrames(route);
      const reply = await route.fetch();
      const headers = { ...reply.headers() };
      delete headers['content-security-policy'];
      delete headers['x-frame-options'];
      await route.fulfill({ response: reply, headers });
    },
  );
}

module.exports = { CHROMIUM_PATH, QUIET_ARGS, TEST_PORT, allowOwnFrames, hostOwnFrames, openPage, pauseSoon, showTab };
