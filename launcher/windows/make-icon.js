// Renders the page's mouse icon at the usual Windows sizes and writes them as one .ico file
// (PNG entries). Run from the repository root: node launcher/windows/make-icon.js
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('@playwright/test');

const html = fs.readFileSync(path.join(__dirname, '..', '..', 'page', 'index.html'), 'utf8');
const iconUrl = html.match(/<link rel="icon" href="([^"]+)">/)[1];
const sizes = [16, 24, 32, 48, 64, 256];

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  const page = await browser.newPage();
  const images = [];
  for (const size of sizes) {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(
      `<style>html,body{margin:0;background:transparent}</style><img src="${iconUrl}" width="${size}" height="${size}">`,
    );
    images.push(await page.screenshot({ omitBackground: true }));
  }
  await browser.close();

  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  sizes.forEach((size, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(images[i].length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += images[i].length;
  });
  fs.writeFileSync(path.join(__dirname, 'ondrel.ico'), Buffer.concat([header, ...images]));
})();
