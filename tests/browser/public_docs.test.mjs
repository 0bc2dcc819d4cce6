// The public API's documentation page as a visitor sees it: the public root leads to it, Swagger
// UI loads from the CDN (served here from the exact npm package, so a wrong `integrity` hash
// would block it and show as a console error), runs under the page's Content-Security-Policy
// with its nonce, and renders the operations of the served OpenAPI document.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer({ publicApi: true });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('the public root opens the API documentation, which renders every documented path', async () => {
  const page = await browser.page();
  await page.goto(server.publicBase + '/');
  assert.equal(new URL(page.url()).pathname, '/api/public/v1/docs');
  assert.equal(await page.title(), 'COR | Browser Test Public API Docs');

  const doc = await (await fetch(server.publicBase + '/api/public/v1/openapi.json')).json();
  const documented = Object.keys(doc.paths).sort();
  assert.ok(documented.length > 0);

  // Swagger UI draws one block per operation; each carries its path.
  await page.waitForSelector('.opblock', { timeout: 20000 });
  await page.waitForFunction((n) => document.querySelectorAll('.opblock').length >= n, documented.length);
  const shown = await page.$$eval('.opblock .opblock-summary-path', (els) =>
    els.map((e) => e.getAttribute('data-path') || e.textContent.replace(/\u200b/g, '').trim()));
  assert.deepEqual([...new Set(shown)].sort(), documented);
  assert.equal(await page.locator('.info .title').first().isVisible(), true);

  // Opening one operation works too (Swagger UI's own scripts, under the page's policy).
  await page.locator('.opblock-summary').first().click();
  await page.waitForSelector('.opblock.is-open');

  assert.deepEqual(browser.watch.take(), [], 'no console error, CSP violation or failed request');
});
