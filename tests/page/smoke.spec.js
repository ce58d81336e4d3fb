'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');

test('the served page opens on the Mouse view without script errors', async ({ page }) => {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openPage(page);
  await expect(page).toHaveTitle('Ondrel');
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
  await expect(page.locator('#view-mouse')).toBeVisible();
  expect(errors).toEqual([]);
});
