// Takes the README's screenshots of the administration pages at both window sizes:
//   CORVANTA_BINARY=... CORVANTA_BROWSER_MODULES=... node tests/browser/screenshots.mjs <folder>
// (the environment of run.sh). Not a test: run it by hand after changing how the pages look.

import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser } from './harness.mjs';
import { SIZES, MODES, adminPages, prepare, useTheme, settle, refuseCreation } from './pages.mjs';

const out = path.resolve(process.argv[2] || 'docs/screenshots');
fs.mkdirSync(out, { recursive: true });

// The pages shown, and the theme of each: both themes appear in the README.
const SHOTS = [
  { page: 'dashboard', theme: 'light' },
  { page: 'dmr', theme: 'dark', refusal: true },
  { page: 'users', theme: 'light' },
  { page: 'roles', theme: 'dark' },
];

const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.page();
  await prepare(page, server);
  const pages = adminPages();
  for (const shot of SHOTS) {
    const p = pages.find((x) => x.name === shot.page);
    await useTheme(page, shot.theme);
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      await page.goto(server.base + p.path);
      await p.ready(page);
      if (shot.refusal) await refuseCreation(page, MODES.find((m) => m.key === shot.page));
      // On a phone the side bar comes first: show the page's own content, tables from their start.
      await settle(page);
      await page.evaluate(() => document.querySelectorAll('.table-responsive').forEach((t) => { t.scrollLeft = 0; }));
      // On a phone the side bar comes first: the whole page shows the page's own content too.
      const file = path.join(out, `${shot.page}-${size.name}.png`);
      await page.screenshot({ path: file, fullPage: !size.tablesFit && !shot.refusal });
      console.log(file);
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
