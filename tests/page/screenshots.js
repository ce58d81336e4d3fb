// Screenshots of every view at the app window's size and a phone's, in both palettes, into
// docs/screenshots/. Usage: node tests/page/screenshots.js [BUILD_DIR] [PORT]
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const { spawn } = require('child_process');
const { chromium } = require('@playwright/test');
const { CHROMIUM_PATH, QUIET_ARGS, TEST_PORT } = require('./lib/page');

const repo = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || path.join(repo, 'build'));
const port = Number(process.argv[3] || TEST_PORT);
const outDir = path.join(repo, 'docs', 'screenshots');
const SIZES = { wide: { width: 1280, height: 860 }, narrow: { width: 360, height: 740 } };
const VIEWS = ['mouse', 'keyboard', 'dpi', 'sound', 'about'];

function serverUp(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    }).on('error', () => resolve(false));
  });
}

async function main() {
  const url = `http://127.0.0.1:${port}/`;
  const server = spawn(path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page'), [String(port)], { stdio: 'inherit' });
  try {
    for (let i = 0; !(await serverUp(url)); i++) {
      if (i > 100 || server.exitCode !== null) throw new Error('the page server did not start');
      await new Promise((r) => setTimeout(r, 100));
    }
    fs.mkdirSync(outDir, { recursive: true });
    const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
    for (const [size, viewport] of Object.entries(SIZES)) {
      for (const scheme of ['light', 'dark']) {
        const context = await browser.newContext({ viewport, colorScheme: scheme });
        const page = await context.newPage();
        for (const view of VIEWS) {
          await page.goto(`${url}#${view}`);
          await page.reload();
          // A press on the drawing views, so the note line and the lit/tested tints show.
          if (view === 'mouse') {
            const box = await page.locator('#view-mouse svg').first().boundingBox();
            await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
            await page.mouse.wheel(0, 120);
          } else if (view === 'keyboard') {
            await page.keyboard.press('KeyA');
            await page.keyboard.down('KeyS');
          }
          const file = path.join(outDir, `${view}-${size}-${scheme}.png`);
          await page.screenshot({ path: file });
          console.log(path.relative(repo, file));
        }
        await context.close();
      }
    }
    await browser.close();
  } finally {
    server.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
