// Every administration page as it renders on a desktop (1280x800) and a phone (390x844), in
// the light and the dark theme: no two controls or headings overlap, no text overflows its
// box or breaks inside a word, on the desktop every table fits its card and no page scrolls
// sideways, and the axe-core engine finds nothing serious or critical (colour contrast
// included). Each page is visited once per size and theme and judged by both; the dialogs
// are judged open, the create dialogs while they show a refusal of the server.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withServerAndBrowser, signIn, assertClean } from './harness.mjs';
import { SIZES, THEMES, adminPages, prepare, useTheme, settle, layoutFaults, axeFindings } from './pages.mjs';

const env = withServerAndBrowser();

// Judges the page as it is now and adds what is wrong to `faults`, each line prefixed by `where`.
async function judge(page, size, where, faults, extra) {
  await settle(page);
  const found = [
    ...(await layoutFaults(page, size)),
    ...(await axeFindings(page)),
    ...(extra ? await extra(page, size) : []),
  ];
  for (const f of found) faults.push(`${where}: ${f}`);
}

// Visits every page once for each theme and size; `visit` loads it and returns what it adds.
async function walk(page, pages, faults) {
  for (const theme of THEMES) {
    await useTheme(page, theme);
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      for (const p of pages) {
        const where = `${p.name} at ${size.name} width in the ${theme} theme`;
        await page.goto(env.server.base + p.path);
        await p.ready(page);
        await judge(page, size, where, faults, p.faults);
        if (p.dialog) {
          const close = await p.dialog(page);
          await judge(page, size, `${where}, dialog open`, faults);
          await close();
        }
      }
    }
  }
}

test('every page renders cleanly at both widths in both themes', async () => {
  const { server, browser } = env;
  const page = await browser.page();
  const faults = [];
  await page.goto(server.base + '/admin/');
  await walk(page, [{ name: 'login', path: '/admin/', ready: (p) => p.waitForSelector('#login-form') }], faults);

  await signIn(page, server.base, 'admin', server.bootstrapPassword);
  await walk(page, [{ name: 'rotation', path: '/admin/', ready: (p) => p.waitForSelector('#rotate-form') }], faults);

  await useTheme(page, 'light');
  await prepare(page, server);
  // The create dialogs are refused on purpose: the instance exists already.
  browser.watch.allow('answer 409 for POST');
  browser.watch.allow('status of 409');
  await walk(page, adminPages(), faults);
  browser.watch.clearAllowed();

  assert.deepEqual(faults, [], `${faults.length} faults:\n${faults.join('\n')}`);
  assertClean(browser, 'walking every page');
});
