// Accessibility scan (axe-core) of every view in both palettes, with the note line showing on the
// drawing views.
'use strict';
const { test, expect } = require('@playwright/test');
const AxeBuilder = require('@axe-core/playwright').default;
const { openPage, showTab } = require('./lib/page');

const VIEWS = ['mouse', 'keyboard', 'dpi', 'sound', 'gamepad', 'about'];

// The body is fixed as tab bar, six tab panels, action bar and note line, with no main or
// navigation wrapper around them; these two best-practice rules ask for exactly such wrappers.
const FIXED_MARKUP_RULES = ['landmark-one-main', 'region'];
// The drawing views hold one labelled drawing and no heading by design.
const DRAWING_RULES = ['page-has-heading-one'];

test.describe.configure({ timeout: 180_000 });

// One page for each palette: the first view opened by its fragment, each other one through its tab.
for (const scheme of ['light', 'dark']) {
  test(`axe finds nothing on any view in the ${scheme} palette`, async ({ page }) => {
    await page.emulateMedia({ colorScheme: scheme });
    await page.clock.install();
    await openPage(page, VIEWS[0]);
    for (const view of VIEWS) {
      await test.step(`axe finds nothing on ${view} in the ${scheme} palette`, async () => {
        const drawing = view === 'mouse' || view === 'keyboard';
        await showTab(page, view);
        if (drawing) {
          // Let the first idle prompt show, so the note line is part of the scan.
          await page.clock.runFor(4000);
          await expect(page.locator('#note')).toBeVisible();
        }
        const result = await new AxeBuilder({ page })
          .disableRules(drawing ? [...FIXED_MARKUP_RULES, ...DRAWING_RULES] : FIXED_MARKUP_RULES)
          .analyze();
        const found = result.violations.map((v) => ({
          rule: v.id,
          impact: v.impact,
          nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`),
        }));
        expect(found).toEqual([]);
      });
    }
  });
}
