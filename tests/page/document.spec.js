// The built page document: one self-contained file, its head and its markup at load.
'use strict';
const fs = require('fs');
const path = require('path');
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');

// Generous: these run beside other suites on a shared machine.
test.describe.configure({ timeout: 60_000 });

const repo = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(process.env.ONDREL_BUILD_DIR || path.join(repo, 'build'));
const pageFile = process.env.ONDREL_PAGE || path.join(buildDir, 'page', 'index.html');
const html = fs.readFileSync(pageFile, 'utf8');

const count = (re) => (html.match(re) || []).length;
// The markup with the contents of script and style elements taken out.
const markup = html.replace(/(<script\b[^>]*>)[\s\S]*?(<\/script>)/gi, '$1$2').replace(/(<style\b[^>]*>)[\s\S]*?(<\/style>)/gi, '$1$2');
const css = [...html.matchAll(/<style\b[^>]*>([\s\S]*?)<\/style>/gi)].map((m) => m[1]);

const isInline = (v) => /^\s*(data:|#)/i.test(v);

test('the built file has one style sheet in the head, the main script at the end of the body, and each lazy feature inert before it', () => {
  expect(count(/<style\b/gi)).toBe(1);
  expect(count(/<\/style>/gi)).toBe(1);
  expect(count(/<\/body>/gi)).toBe(1);
  const headEnd = html.indexOf('</head>');
  expect(html.lastIndexOf('</style>')).toBeLessThan(headEnd);
  // Every script but the last is the only child of a template named for its lazy feature.
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  const lazy = [...html.matchAll(/<template id="lazy-([\w-]+)"><script>([\s\S]*?)<\/script><\/template>/g)];
  expect(lazy.map((m) => m[1]).sort()).toEqual(['gamepad-lab', 'kb-details', 'key-check', 'loopback', 'mouse-check', 'rate-details', 'report', 'sensor', 'sndlab']);
  expect(scripts).toHaveLength(lazy.length + 1);
  for (const m of lazy) expect(m[2]).toMatch(/^document\.dispatchEvent\(new CustomEvent\("lazy-feature"/);
  // Nothing but white space between the main script's end and the body's, and the script is strict.
  const main = scripts[scripts.length - 1];
  expect(main[1]).toBe('');
  expect(html.slice(main.index + main[0].length, html.indexOf('</body>')).trim()).toBe('');
  expect(main[2].startsWith('"use strict";')).toBe(true);
  expect(html.lastIndexOf('</template>')).toBeLessThan(main.index);
  // The sheet begins with the base rules: the few that must hold before anything else.
  expect(css[0].startsWith(':root{color-scheme:light}body{margin:0;font:14px system-ui}[hidden]{display:none!important}')).toBe(true);
});

test('the built file holds its policy as the first element after the character set', () => {
  const m = html.match(/^<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
  expect(m).not.toBeNull();
  const policy = m[1].replace(/&#39;/g, "'");
  const header = fs.readFileSync(path.join(path.dirname(pageFile), 'policy.txt'), 'utf8');
  // The same policy as the launcher's header, but for who may frame the page, which only a header can say.
  expect(policy + "; frame-ancestors 'none'").toBe(header);
  const { createHash } = require('crypto');
  const hash = (t) => "'sha256-" + createHash('sha256').update(t, 'utf8').digest('base64') + "'";
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((x) => hash(x[1]));
  const heartbeat = fs.readFileSync(path.join(path.dirname(pageFile), 'heartbeat.html'), 'utf8').match(/^<script>([\s\S]*)<\/script>$/)[1];
  const parts = policy.split('; ');
  const scriptSources = parts[1].split(' ');
  expect(scriptSources.slice(1, -1).sort()).toEqual([...scripts, hash(heartbeat)].sort());
  parts[1] = [scriptSources[0], '…', scriptSources[scriptSources.length - 1]].join(' ');
  expect(parts).toEqual([
    "default-src 'none'",
    'script-src … blob:',
    `style-src ${hash(css[0])}`,
    'img-src data:',
    'media-src blob:',
    "connect-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
  ]);
});

test('the built file refers to no external resource', () => {
  const problems = [];
  for (const m of markup.matchAll(/<([a-zA-Z][\w-]*)\b([^>]*)>/g)) {
    const tag = m[1].toLowerCase();
    if (['iframe', 'object', 'embed', 'base', 'frame', 'portal'].includes(tag)) problems.push(`<${tag}>`);
    for (const a of m[2].matchAll(/([\w:-]+)\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/g)) {
      const name = a[1].toLowerCase();
      const value = a[3] ?? a[4] ?? a[5];
      // Links the user follows are not loaded by the page; everything else must be inline.
      const loads = ['src', 'srcset', 'poster', 'data', 'background', 'action', 'formaction', 'manifest'].includes(name) ||
        ((name === 'href' || name === 'xlink:href') && tag !== 'a');
      if (loads && !isInline(value)) problems.push(`<${tag} ${name}="${value}">`);
      if (name === 'http-equiv' && value !== 'Content-Security-Policy') problems.push(`<${tag} http-equiv>`);
      if (name === 'style' && /url\(/i.test(value)) problems.push(`<${tag} style=url()>`);
    }
  }
  for (const sheet of css) {
    if (/@import\b/i.test(sheet)) problems.push('@import');
    for (const u of sheet.matchAll(/url\(\s*(['"]?)([^'")]*)\1\s*\)/gi)) if (!isInline(u[2])) problems.push(`url(${u[2]})`);
  }
  expect(problems).toEqual([]);
});

test('the icon is the inline mouse drawing', () => {
  const m = markup.match(/<link rel="icon" href="data:image\/svg\+xml,([^"]*)">/);
  expect(m).not.toBeNull();
  const svg = decodeURIComponent(m[1]);
  expect(svg).toContain('viewBox="0 0 32 32"');
  expect(svg).toContain('<rect width="32" height="32" rx="7" fill="#fff"/>');
  expect(svg).toContain('d="M8 13C8 8 11.6 4 16 4S24 8 24 13V20C24 24.4 20.4 28 16 28S8 24.4 8 20Z"');
  expect(svg).toContain('d="M16 4V12M8 13C13.3 11.6 18.7 11.6 24 13"');
  expect(svg).toContain('<rect x="14" y="7" width="4" height="6" rx="2" fill="#1d6bff"/>');
  expect(svg.match(/stroke="#14202e"/g)).toHaveLength(2);
});

test('head and markup as served, before the script has run', async ({ browser, baseURL }) => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(baseURL);
  const got = await page.evaluate(() => {
    const attrs = (el, names) => Object.fromEntries(names.map((n) => [n, el.getAttribute(n)]));
    const q = (s) => document.querySelector(s);
    const body = [...document.body.children].map((el) => el.id || el.className || el.tagName.toLowerCase());
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: q('meta[name=viewport]').content,
      description: q('meta[name=description]').content,
      body,
      tablist: attrs(q('.tabs'), ['class', 'role', 'aria-label']),
      tabs: [...document.querySelectorAll('.tabs button')].map((b) => ({
        text: b.textContent,
        ...attrs(b, ['id', 'type', 'role', 'aria-controls', 'aria-selected']),
      })),
      panels: [...document.querySelectorAll('body > section')].map((s) => ({
        ...attrs(s, ['id', 'class', 'role', 'aria-labelledby']),
        hidden: s.hidden,
      })),
      actions: [...document.querySelectorAll('.actions > *')].map((b) => ({ text: b.textContent, ...attrs(b, ['id', 'class', 'type']) })),
      actionBar: q('.actions').className,
      note: { ...attrs(q('#note'), ['class', 'role', 'aria-live']), hidden: q('#note').hidden },
    };
  });
  await context.close();
  expect(got).toEqual({
    lang: 'en',
    charset: 'UTF-8',
    title: 'Ondrel',
    viewport: 'width=device-width,initial-scale=1',
    description:
      'Press any mouse button, scroll the wheel or hit any key and watch it light up. Measure your mouse DPI. Runs entirely in your browser.',
    body: [
      'ui tabs',
      ...['mouse', 'keyboard', 'dpi', 'sound', 'gamepad', 'about'].map((v) => 'view-' + v),
      'ui actions',
      'note',
      ...['rate-details', 'mouse-check', 'kb-details', 'key-check', 'sensor', 'sndlab', 'loopback', 'gamepad-lab', 'report'].map((f) => 'lazy-' + f),
      'script',
    ],
    tablist: { class: 'ui tabs', role: 'tablist', 'aria-label': 'Test type' },
    tabs: ['Mouse', 'Keyboard', 'DPI', 'Sound', 'Gamepad', 'About'].map((text, i) => {
      const v = text.toLowerCase();
      return { text, id: `tab-${v}`, type: 'button', role: 'tab', 'aria-controls': `view-${v}`, 'aria-selected': String(i === 0) };
    }),
    panels: ['mouse', 'keyboard', 'dpi', 'sound', 'gamepad', 'about'].map((v, i) => ({
      id: `view-${v}`,
      class: i < 2 ? 'view' : 'view view-about',
      role: 'tabpanel',
      'aria-labelledby': `tab-${v}`,
      hidden: i > 0,
    })),
    actions: [
      { text: 'Report', id: 'report', class: 'toggle', type: 'button' },
      { text: 'Reset', id: 'reset', class: 'toggle', type: 'button' },
      { text: 'Dark mode', id: 'theme', class: 'toggle', type: 'button' },
    ],
    actionBar: 'ui actions',
    note: { class: 'ui note', role: 'status', 'aria-live': 'polite', hidden: true },
  });
});

test('using every view makes no request beyond the page itself', async ({ page, baseURL }) => {
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('websocket', (w) => requests.push(w.url()));
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openPage(page);
  for (const v of ['keyboard', 'dpi', 'sound', 'gamepad', 'about', 'mouse']) {
    await page.click(`#tab-${v}`);
    await expect(page.locator(`#view-${v}`)).toBeVisible();
  }
  await page.click('#theme');
  await page.click('#reset');
  // Anything the clicks set off has half a second of quiet to show up in.
  await page.waitForLoadState('networkidle');
  expect(requests).toEqual([baseURL]);
  expect(errors).toEqual([]);
});

test('the readable build: unminified, with a source map beside it that names the modules', () => {
  const os = require('os');
  const { execFileSync } = require('child_process');
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-readable-'));
  try {
    execFileSync(process.execPath, [path.join(repo, 'page', 'build.mjs'), '--out', out, '--readable']);
    const doc = fs.readFileSync(path.join(out, 'index.html'), 'utf8');
    const scripts = [...doc.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    const main = scripts[scripts.length - 1];
    expect(main.endsWith('\n//# sourceMappingURL=page.js.map')).toBe(true);
    // Readable: the modules' own names and line breaks are there.
    expect(main).toContain('function viewHooks(');
    expect(main.split('\n').length).toBeGreaterThan(1000);
    const map = JSON.parse(fs.readFileSync(path.join(out, 'page.js.map'), 'utf8'));
    for (const m of ['core/shell.js', 'mouse/rate.js', 'keyboard/keyboard.js']) {
      expect(map.sources.some((s) => s.endsWith('page/src/' + m))).toBe(true);
    }
    // Its policy allows the script it has, comment and all.
    const hash = "'sha256-" + require('crypto').createHash('sha256').update(main, 'utf8').digest('base64') + "'";
    expect(fs.readFileSync(path.join(out, 'policy.txt'), 'utf8')).toContain(hash);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
