'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { test, expect } = require('@playwright/test');
const { openPage, pauseSoon, showTab } = require('./lib/page');

const REPO = path.resolve(__dirname, '..', '..');
const FIXTURE_FILE = path.join(__dirname, 'fixtures', 'developer.json');
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_FILE, 'utf8'));
const DEFAULTS = JSON.parse(fs.readFileSync(path.join(REPO, 'page', 'developer.json'), 'utf8'));

// The page built with another developer configuration, the way the build takes a distributor's file
// (one build per configuration; each is kept for the tests that ask for it again).
const builtWith = new Map();
function buildWithConfig(configFile) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-page-'));
  try {
    execFileSync(process.execPath, [path.join(REPO, 'page', 'build.mjs'), '--out', out, '--config', configFile]);
    return fs.readFileSync(path.join(out, 'index.html'), 'utf8');
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}
function pageWithConfig(config) {
  const key = JSON.stringify(config);
  if (!builtWith.has(key)) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-config-'));
    try {
      const file = path.join(dir, 'developer.json');
      fs.writeFileSync(file, key);
      builtWith.set(key, buildWithConfig(file));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  return builtWith.get(key);
}

async function openWithConfig(page, config, baseURL) {
  const body = pageWithConfig(config);
  await page.route(baseURL, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body }));
  await openPage(page, 'about');
}

// Clipboards that fail in each of the ways a browser can.
function breakClipboard(how) {
  if (how === 'missing') {
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
    return;
  }
  const broken = {
    writeText:
      how === 'throwing'
        ? () => {
            throw new DOMException('Clipboard is broken.', 'InvalidStateError');
          }
        : () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')),
  };
  Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => broken, configurable: true });
}

const about = (page) => page.locator('#view-about');

test.describe('About view', () => {
  test('shows the document with its facts, terms and footer, and asks for nothing from the network', async ({
    page,
    baseURL,
  }) => {
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await openPage(page, 'about');
    const v = about(page);
    await expect(v.locator('h1')).toHaveText('Ondrel');
    await expect(v.locator('.ab-head .ab-lead')).toHaveText(
      'A free tool that checks every mouse button, the scroll wheel and every key on your keyboard, on your own computer.',
    );
    await expect(v.locator('.ab-head .ab-muted')).toHaveText('Version 1.2.2 · November 2026');
    await expect(v.locator('h2')).toHaveText([
      'About the software',
      'Developer',
      'Credits',
      'Terms and conditions',
      'Enjoying Ondrel?',
    ]);
    await expect(v.locator('.ab-points > li > strong')).toHaveText([
      'Mouse:',
      'Scroll wheel:',
      'Keyboard:',
      'DPI:',
      'Sound:',
      'Problem notes:',
      'Extras:',
    ]);
    await expect(v.locator('.ab-specs dt')).toHaveText([
      'Version',
      'Released',
      'Available for',
      'Works with',
      'Price',
      'Data collected',
    ]);
    await expect(v.locator('.ab-specs dd')).toHaveText([
      '1.2.2',
      'November 2026',
      'Web browsers, Windows 10 and 11, macOS and Linux',
      'Any wired, wireless or Bluetooth mouse and keyboard that your system recognizes',
      'Free',
      'None',
    ]);
    await expect(v.locator('.ab-terms > li > strong')).toHaveText([
      'Acceptance.',
      'License.',
      'Results are a guide.',
      'No warranty.',
      'Limit of liability.',
      'Privacy.',
      'Downloads.',
      'Changes.',
      'Contact.',
    ]);
    await expect(v.getByText('Last updated 11 November 2026')).toHaveClass(/ab-muted/);
    await expect(v.getByText('Questions, bug reports and ideas for new tests are welcome.')).toBeVisible();

    const footer = v.locator('footer.ab-support');
    await expect(footer).toHaveAttribute('aria-labelledby', 'ab-support-h');
    await expect(footer.locator('#ab-support-h')).toHaveText('Enjoying Ondrel?');
    await expect(footer.locator('.ab-kicker')).toHaveText('Support the developer');
    await expect(footer.locator('.ab-heart svg path')).toHaveCount(1);
    await expect(footer.locator('p')).toHaveCount(4);

    // Reset has nothing to do here; a right click keeps its menu.
    await expect(page.locator('#reset')).toBeHidden();
    const menu = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
      return document.querySelector('#view-about p').dispatchEvent(e);
    });
    expect(menu).toBe(true);

    expect(requests).toEqual([baseURL]);
    expect(errors).toEqual([]);
  });

  test('what it says of the testers holds for the page: the layouts offered, the chatter threshold, what is saved', async ({
    page,
  }) => {
    await openPage(page, 'keyboard');
    const layouts = await page.locator('#kb-layout option').count();
    expect(layouts).toBe(13);
    // Every choice the page keeps, made once: the theme, the layout and the chatter threshold.
    await page.click('#theme');
    await page.selectOption('#kb-layout', { index: 1 });
    await page.click('#kb-details-btn');
    // The threshold the text names as the default.
    await expect(page.locator('#kb-chatter')).toHaveValue('60');
    await page.selectOption('#kb-chatter', '100');
    const stored = await page.evaluate(() => Object.keys(localStorage).sort());
    expect(stored).toEqual(['ondrel-chatter-ms', 'ondrel-kb-layout', 'ondrel-theme']);
    await showTab(page, 'about');
    const point = (word) => about(page).locator('.ab-points > li', { hasText: word });
    await expect(point('Keyboard:')).toHaveText(
      `Keyboard: ${layouts} layouts to choose from (ANSI and ISO from full size down to 60 %, JIS, Mac ANSI and Mac ISO), with a running count of the keys tested.`,
    );
    await expect(point('Problem notes:')).toHaveText(
      'Problem notes: a warning when a button or key registers two presses closer together than a threshold you choose (60 ms unless you change it), or a press that follows its release too soon to be a new one, when the wheel suddenly reverses, or when nothing has been pressed for a few seconds.',
    );
    await expect(about(page).locator('.ab-terms > li', { hasText: 'Privacy.' })).toContainText(
      'The only things saved are your choices of light or dark mode, keyboard layout and chatter threshold: in a small settings file in your user folder when Ondrel is started from its program, otherwise in your browser.',
    );
    await expect(about(page)).not.toContainText('104-key');
  });

  test('the default configuration names the project and renders no chips and no donation rows', async ({ page }) => {
    await openPage(page, 'about');
    const v = about(page);
    await expect(page.locator('#dev-name')).toHaveText(DEFAULTS.name);
    await expect(page.locator('#dev-name')).toHaveText('Ondrel Project');
    await expect(page.locator('#dev-role')).toHaveText('Designer and developer');
    await expect(page.locator('#dev-email')).toHaveText(DEFAULTS.email);
    await expect(page.locator('#dev-email')).toHaveAttribute('href', 'mailto:' + DEFAULTS.email);
    expect(DEFAULTS.email).toMatch(/[@.]example(\.(com|org|net))?$/);
    await expect(page.locator('#copy-email')).toHaveText('Copy email');
    await expect(page.locator('#copy-email')).toHaveClass('toggle copy');
    await expect(v.locator('.ab-chips > *')).toHaveCount(0);
    await expect(v.locator('.ab-chips')).toBeHidden();
    await expect(v.locator('.ab-coin')).toHaveCount(0);
    await expect(v.locator('[data-copy]')).toHaveCount(0);
    await expect(v.locator('#ab-credits li')).toHaveText(DEFAULTS.credits);
    await expect(v.locator('#dev-rights')).toHaveText(DEFAULTS.rights);
    await expect(v.locator('.ab-terms li').last()).toContainText(DEFAULTS.email);
    // Without donation entries the footer speaks of no addresses or networks.
    await expect(v.locator('.ab-support')).toContainText('Support the developer');
    await expect(v.locator('.ab-support p')).toHaveCount(4);
    await expect(v.locator('#ab-pay-other')).toHaveText('To make a donation, get in touch with the developer.');
    await expect(v.locator('#ab-pay-check')).toBeHidden();
    expect(await v.locator('.ab-support').innerText()).not.toMatch(/address|network|platform/i);
  });

  test('a distributor configuration fills every element, as text', async ({ page, baseURL }) => {
    await openWithConfig(page, FIXTURE, baseURL);
    const v = about(page);
    await expect(page.locator('#dev-name')).toHaveText(FIXTURE.name);
    await expect(page.locator('#dev-email')).toHaveText(FIXTURE.email);
    await expect(page.locator('#dev-email')).toHaveAttribute('href', 'mailto:' + FIXTURE.email);
    await expect(v.locator('#dev-rights')).toHaveText(FIXTURE.rights);
    await expect(v.locator('#ab-credits li')).toHaveText(FIXTURE.credits);
    // A credit line with markup in it stays text.
    await expect(v.locator('#ab-credits b')).toHaveCount(0);

    const links = v.locator('.ab-chips a.ab-chip');
    await expect(links).toHaveCount(2);
    for (const [i, p] of FIXTURE.profiles.entries()) {
      const a = links.nth(i);
      await expect(a).toHaveAttribute('href', p.url);
      await expect(a).toHaveAttribute('target', '_blank');
      await expect(a).toHaveAttribute('rel', 'noopener noreferrer');
      await expect(a).toHaveText(p.service + ' ↗');
      await expect(a.locator('[aria-hidden="true"]')).toHaveText('↗');
      await expect(a).toHaveAccessibleName(p.service);
    }
    const chat = v.locator('.ab-chips button.ab-chip');
    const chatLabel = `${FIXTURE.chat.service}: ${FIXTURE.chat.user}`;
    await expect(chat).toHaveText(chatLabel);
    await expect(chat).toHaveAttribute('data-copy', FIXTURE.chat.user);
    await expect(chat).toHaveAttribute('data-label', chatLabel);

    // With donation entries the footer speaks of them.
    await expect(v.locator('#ab-pay-other')).toHaveText(
      'Would you rather use another platform? Get in touch with the developer.',
    );
    await expect(v.locator('#ab-pay-check')).toBeVisible();
    await expect(v.locator('#ab-pay-check')).toHaveText(
      'Check the address and the network before you send anything: a payment sent on the wrong network is lost. Donations are voluntary gifts.',
    );
    const rows = v.locator('.ab-pay .ab-coin');
    await expect(rows).toHaveCount(2);
    for (const [i, d] of FIXTURE.donations.entries()) {
      const row = rows.nth(i);
      await expect(row.locator('.ab-k')).toHaveText(d.ticker);
      await expect(row.locator('code.ab-addr')).toHaveText(d.address);
      const b = row.locator('button');
      await expect(b).toHaveText('Copy address');
      await expect(b).toHaveClass('toggle copy');
      await expect(b).toHaveAttribute('data-copy', d.address);
      await expect(b).toHaveAttribute('data-label', 'Copy address');
      const dot = await row.locator('.ab-dot').evaluate((el) => getComputedStyle(el).backgroundColor);
      const hex = d.color.replace('#', '');
      const rgb = [0, 2, 4].map((k) => parseInt(hex.slice(k, k + 2), 16));
      expect(dot).toBe(`rgb(${rgb.join(', ')})`);
    }
    // One click selects the whole address.
    await rows.nth(0).locator('.ab-addr').click();
    expect(await page.evaluate(() => String(window.getSelection()))).toBe(FIXTURE.donations[0].address);
  });

  test('addresses that are not https never become links, and odd colours never load anything', async ({
    page,
    baseURL,
  }) => {
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    await openWithConfig(
      page,
      {
        ...FIXTURE,
        name: '<img src=x onerror=alert(1)>',
        profiles: [
          { service: 'Script', url: 'javascript:alert(1)' },
          { service: 'Plain', url: 'http://plain.example/me' },
          { service: 'Data', url: 'data:text/html,<b>x</b>' },
        ],
        donations: [{ ticker: 'XMR', color: 'url(https://track.example/pixel.png)', address: 'addr-xmr' }],
      },
      baseURL,
    );
    const v = about(page);
    await expect(v.locator('.ab-chips a')).toHaveCount(0);
    await expect(v.locator('.ab-chips .ab-chip')).toHaveText([
      'Script: javascript:alert(1)',
      'Plain: http://plain.example/me',
      'Data: data:text/html,<b>x</b>',
      'Discord: mira_tw',
    ]);
    await expect(page.locator('#dev-name')).toHaveText('<img src=x onerror=alert(1)>');
    await expect(v.locator('img')).toHaveCount(0);
    await expect(v.locator('.ab-coin')).toHaveCount(1);
    await v.locator('.ab-chips .ab-chip').first().click();
    expect(requests).toEqual([baseURL]);
    expect(dialogs).toEqual([]);
  });

  test('the build embeds the configuration file it is given', async () => {
    const html = buildWithConfig(FIXTURE_FILE);
    for (const value of [FIXTURE.name, FIXTURE.email, FIXTURE.chat.user, ...FIXTURE.donations.map((d) => d.address)]) {
      expect(html).toContain(value);
    }
    expect(html).not.toContain(DEFAULTS.email);
    // The markup-looking credit line cannot end a script early: every "</script" ends one element.
    expect(html.match(/<\/script/gi)).toHaveLength(html.match(/<script\b/gi).length);
    // A file that is not a JSON object stops the build with words, not a page without details.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-config-'));
    try {
      for (const [text, words] of [
        ['[1, 2]', 'are not a JSON object'],
        ['{"name": ', 'cannot be read as JSON'],
      ]) {
        const file = path.join(dir, 'developer.json');
        fs.writeFileSync(file, text);
        let failure = '';
        try {
          buildWithConfig(file);
        } catch (e) {
          failure = String(e.stderr);
        }
        expect(failure).toContain(words);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test.describe('copying', () => {
    test.use({ permissions: ['clipboard-read', 'clipboard-write'] });

    // Counts the clipboard writes that have settled, in window.__copies. A second copy on a button
    // that already reads "Copied" changes nothing on screen, so the test waits on this count before
    // it moves the page clock.
    function countCopies() {
      window.__copies = 0;
      const write = Clipboard.prototype.writeText;
      Clipboard.prototype.writeText = function (text) {
        return write.call(this, text).finally(() => {
          window.__copies += 1;
        });
      };
    }
    const copiesSettled = (page, n) => page.waitForFunction((k) => window.__copies === k, n);

    const targets = [
      { name: 'the e-mail address', sel: '#copy-email', text: FIXTURE.email, label: 'Copy email' },
      {
        name: 'the chat user name',
        sel: '.ab-chips button',
        text: FIXTURE.chat.user,
        label: `${FIXTURE.chat.service}: ${FIXTURE.chat.user}`,
      },
      {
        name: 'a donation address',
        sel: '.ab-coin >> nth=1 >> button',
        text: FIXTURE.donations[1].address,
        label: 'Copy address',
      },
    ];

    for (const t of targets) {
      test(`copies ${t.name}, reads "Copied" for 1600 ms, then its label`, async ({ page, baseURL }) => {
        await page.clock.install();
        await openWithConfig(page, FIXTURE, baseURL);
        await pauseSoon(page);
        const b = about(page).locator(t.sel);
        await b.click();
        await expect(b).toHaveText('Copied');
        expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(t.text);
        await page.clock.runFor(1599);
        await expect(b).toHaveText('Copied');
        await page.clock.runFor(1);
        await expect(b).toHaveText(t.label);
      });
    }

    test('two copies within 1600 ms each restore on their own schedule', async ({ page, baseURL }) => {
      await page.clock.install();
      await page.addInitScript(countCopies);
      await openWithConfig(page, FIXTURE, baseURL);
      await pauseSoon(page);
      const [btc, eth] = [0, 1].map((i) => about(page).locator('.ab-coin').nth(i).locator('button'));
      await btc.click();
      await expect(btc).toHaveText('Copied');
      await page.clock.runFor(1000);
      await eth.click();
      await expect(eth).toHaveText('Copied');
      await page.clock.runFor(600);
      await expect(btc).toHaveText('Copy address');
      await expect(eth).toHaveText('Copied');
      await page.clock.runFor(999);
      await expect(eth).toHaveText('Copied');
      await page.clock.runFor(1);
      await expect(eth).toHaveText('Copy address');

      // The same button twice: the first success's restore still comes 1600 ms after it.
      await btc.click();
      await expect(btc).toHaveText('Copied');
      await copiesSettled(page, 3);
      await page.clock.runFor(1000);
      await btc.click();
      // The second write must have settled (and scheduled its restore) before the clock moves on.
      await copiesSettled(page, 4);
      await page.clock.runFor(600);
      await expect(btc).toHaveText('Copy address');
      await page.clock.runFor(1000);
      await expect(btc).toHaveText('Copy address');
    });
  });

  for (const how of ['missing', 'throwing', 'refusing']) {
    test(`with a ${how} clipboard, the text is selected and the button says "Press Ctrl+C"`, async ({
      page,
      baseURL,
    }) => {
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.clock.install();
      await page.addInitScript(breakClipboard, how);
      await openWithConfig(page, FIXTURE, baseURL);
      await pauseSoon(page);
      const v = about(page);
      const selection = () => page.evaluate(() => String(window.getSelection()));

      await page.locator('#copy-email').click();
      await expect(page.locator('#copy-email')).toHaveText('Press Ctrl+C');
      expect(await selection()).toBe(FIXTURE.email);

      const row = v.locator('.ab-coin').nth(0);
      await row.locator('button').click();
      await expect(row.locator('button')).toHaveText('Press Ctrl+C');
      expect(await selection()).toBe(FIXTURE.donations[0].address);

      // The chat chip no longer shows the name, so the name appears beside it, selected.
      await expect(v.locator('.ab-chat-user')).toBeHidden();
      await v.locator('.ab-chips button').click();
      await expect(v.locator('.ab-chips button')).toHaveText('Press Ctrl+C');
      await expect(v.locator('.ab-chat-user')).toBeVisible();
      await expect(v.locator('.ab-chat-user')).toHaveText(FIXTURE.chat.user);
      expect(await selection()).toBe(FIXTURE.chat.user);

      // The hint stays until the user acts on it.
      await page.clock.runFor(5000);
      await expect(page.locator('#copy-email')).toHaveText('Press Ctrl+C');
      await expect(row.locator('button')).toHaveText('Press Ctrl+C');
      expect(errors).toEqual([]);
    });
  }
});
