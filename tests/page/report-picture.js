// The README's picture of a printed report, docs/report.png: a visit with a button check that found
// chatter, a clean wheel check and a rollover check stopped at 6 keys, printed through Chromium's
// own print (CDP Page.printToPDF) and its first page rendered by poppler's pdftoppm.
// Usage: node tests/page/report-picture.js [BUILD_DIR] [PORT]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { execFileSync, spawn } = require('child_process');
const { chromium } = require('@playwright/test');
const { CHROMIUM_PATH, QUIET_ARGS, TEST_PORT } = require('./lib/page');
const { buttonCheck } = require('./lib/checks');

const repo = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || path.join(repo, 'build'));
const port = Number(process.argv[3] || TEST_PORT);
const out = path.join(repo, 'docs', 'report.png');

function serverUp(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    }).on('error', () => resolve(false));
  });
}

async function visit(page) {
  const box = await page.locator('#mouse').boundingBox();
  const at = { x: box.x + box.width * 0.3, y: box.y + box.height / 2 };
  await page.click('#mouse-check-open');
  await buttonCheck(page, at, {
    hold: 85, rest: 260, extras: { 12: { on: 'press', after: 8 }, 31: { on: 'press', after: 6 }, 44: { on: 'release', after: 5 } },
  });
  await page.click('#mcheck-wheel');
  await page.mouse.move(at.x, at.y);
  for (let i = 0; i < 30; i++) {
    await page.clock.runFor(180);
    await page.mouse.wheel(0, 120);
  }
  await page.click('#mcheck-wheel');
  await page.click('#tab-keyboard');
  await page.click('#kb-check-btn');
  await page.click('#kcheck-roll');
  const keys = ['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH'];
  for (const k of keys) await page.keyboard.down(k);
  for (const k of keys) await page.keyboard.up(k);
  await page.click('#report');
  await page.fill('#report-device', 'Office mouse, model M-100');
  await page.fill('#report-note', 'The left button often registers a double click on a single press.');
}

async function main() {
  const url = `http://127.0.0.1:${port}/`;
  const server = spawn(path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page'), [String(port)], { stdio: 'inherit' });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-report-'));
  try {
    for (let i = 0; !(await serverUp(url)); i++) {
      if (i > 100 || server.exitCode !== null) throw new Error('the page server did not start');
      await new Promise((r) => setTimeout(r, 100));
    }
    const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    await page.clock.install({ time: new Date('2026-12-18T10:30:00') });
    await page.goto(url);
    await page.clock.pauseAt(new Date('2026-12-18T10:30:10'));
    await visit(page);
    const session = await page.context().newCDPSession(page);
    const { data } = await session.send('Page.printToPDF', { printBackground: true });
    const pdf = path.join(dir, 'report.pdf');
    fs.writeFileSync(pdf, Buffer.from(data, 'base64'));
    execFileSync('pdftoppm', ['-r', '80', '-png', '-f', '1', '-l', '1', '-singlefile', pdf, path.join(dir, 'page')]);
    fs.copyFileSync(path.join(dir, 'page.png'), out);
    console.log(path.relative(repo, out));
    await browser.close();
  } finally {
    server.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
