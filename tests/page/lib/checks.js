// Input for the guided fault checks on the page clock: clicks of the Left button whose switch may
// add a press of its own.
'use strict';

// One click: held `hold` ms, then `rest` ms until the next. `extra` is a second press the switch
// makes: on 'press', `after` ms after the press (the first released just before it); on
// 'release', `after` ms after the release, held 3 ms.
async function click(page, { hold, rest, extra }) {
  await page.mouse.down();
  if (extra && extra.on === 'press') {
    const first = Math.min(hold, extra.after - 1);
    await page.clock.runFor(first);
    await page.mouse.up();
    await page.clock.runFor(extra.after - first);
    await page.mouse.down();
    await page.clock.runFor(hold);
    await page.mouse.up();
    await page.clock.runFor(rest);
    return;
  }
  await page.clock.runFor(hold);
  await page.mouse.up();
  if (extra && extra.on === 'release') {
    await page.clock.runFor(extra.after);
    await page.mouse.down();
    await page.clock.runFor(3);
    await page.mouse.up();
  }
  await page.clock.runFor(rest);
}

// A whole button check of `clicks` clicks at `at` on the drawing (the check's panel open): `extras`
// by click number. The last click rests long enough for the check to end.
async function buttonCheck(page, at, { button = '0', clicks = 50, hold, rest, extras = {} }) {
  await page.selectOption('#mcheck-button', button);
  await page.click('#mcheck-start');
  await page.mouse.move(at.x, at.y);
  await page.clock.runFor(1000);
  for (let n = 1; n <= clicks; n++) await click(page, { hold, rest: n === clicks ? 100 : rest, extra: extras[n] });
}

module.exports = { click, buttonCheck };
