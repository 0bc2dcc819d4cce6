// The bootstrap administrator's first visit: login page, forced rotation, dashboard, account,
// theme across reloads, logout. Every page must load without a console error, a CSP
// violation or a failed request.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn, hasEndpoint } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

function assertClean(what) {
  assert.deepEqual(browser.watch.take(), [], `problems while ${what}`);
}

async function statusText(page, id) {
  await page.waitForFunction((el) => document.getElementById(el).textContent !== '', id);
  return page.locator('#' + id).textContent();
}

test('bootstrap administrator: login, rotation, dashboard, account, theme and logout', async () => {
  const page = await browser.page();
  const newPassword = 'Rotated-' + Date.now() + '-pass';

  // /admin redirects to /admin/, which shows the login page to a visitor without a session.
  await page.goto(server.base + '/admin');
  assert.equal(new URL(page.url()).pathname, '/admin/');
  assert.equal(await page.title(), 'COR | COR Admin Login');
  assertClean('loading the login page');

  // A wrong password is refused with the server's message; the button is usable again.
  browser.watch.allow('answer 401 for POST');
  browser.watch.allow('status of 401');
  await page.fill('#login-username', 'admin');
  await page.fill('#login-password', 'not the password');
  await page.click('#login-submit');
  assert.equal(await statusText(page, 'login-status'), 'invalid credentials');
  assert.equal(await page.locator('#login-submit').isDisabled(), false);
  browser.watch.clearAllowed();
  assertClean('refusing a wrong password');

  // The right one leads to the rotation page, whatever page is asked for.
  await page.fill('#login-password', server.bootstrapPassword);
  await Promise.all([page.waitForURL(server.base + '/admin/'), page.click('#login-submit')]);
  await page.waitForSelector('#rotate-form');
  assert.equal(await page.title(), 'COR | Bootstrap Credential Rotation');
  assert.equal(await page.locator('#rotation-badge').textContent(), 'rotation required');
  await page.goto(server.base + '/admin/account');
  assert.equal(await page.title(), 'COR | Bootstrap Credential Rotation');
  // Every permission flag is off while the password must change: no Access Control, no Instances.
  assert.equal(await page.locator('[aria-controls="nav-access"]').count(), 0);
  assert.equal(await page.locator('[aria-controls="nav-instances"]').count(), 0);

  // Two different entries are refused in the browser; nothing is sent.
  await page.fill('#rotate-new', newPassword);
  await page.fill('#rotate-confirm', newPassword + 'x');
  await page.click('#rotate-submit');
  assert.equal(await statusText(page, 'rotate-status'), 'password confirmation does not match');
  assert.match(await page.locator('#rotate-status').getAttribute('class'), /\berr\b/);

  await page.fill('#rotate-confirm', newPassword);
  await Promise.all([page.waitForURL(server.base + '/admin/'), page.click('#rotate-submit')]);
  await page.waitForFunction(() => !document.getElementById('rotate-form'));
  assert.equal(await page.locator('#rotation-badge').count(), 0);
  assertClean('rotating the bootstrap password');

  if (await hasEndpoint(server.base, '/api/admin/v2/dashboard/summary')) {
    // The dashboard fills its cards from the summary: one row per mode.
    assert.equal(await page.title(), 'COR | Dashboard');
    await page.waitForFunction(() => document.querySelectorAll('#mode-rows tr').length === 7);
    assert.equal(await page.locator('#total-instances').textContent(), '0');
    assert.equal(await page.locator('.cor-nav a.active').textContent(), 'Dashboard');
  } else {
    // Without the summary endpoint there is no dashboard: the start page is the account page.
    assert.equal(await page.title(), 'COR | Account Management');
    assert.equal(await page.locator('a[href="/admin/"].nav-link').count(), 0);
  }
  // The superadmin sees the Access Control group, closed on the start page, and the audit link.
  assert.equal(await page.locator('#nav-access').isHidden(), true);
  await page.click('[aria-controls="nav-access"]');
  assert.equal(await page.locator('#nav-access').isVisible(), true);
  assert.equal(await page.locator('a[href="/admin/audit"]').count(), 1);
  assertClean('loading the dashboard');

  // Account page: the profile call fills the card, the badges come from the server.
  await page.click('a[href="/admin/account"]');
  await page.waitForFunction(() => document.getElementById('profile-username').textContent === 'admin');
  const count = Number(await page.locator('#profile-permissions').textContent());
  assert.equal(count, 6);
  assert.equal(await page.locator('#permission-badges .badge').count(), 6);
  assert.notEqual(await page.locator('#profile-expires').textContent(), '-');
  await page.fill('#current-password', newPassword);
  await page.fill('#new-password', newPassword + '2');
  await page.fill('#confirm-password', newPassword + '3');
  await page.click('#password-submit');
  assert.equal(await statusText(page, 'account-status'), 'password confirmation does not match');
  assertClean('using the account page');

  // Theme: the toggle stores the choice, which survives reloads and reaches the login page.
  const initial = await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme'));
  assert.equal(initial, 'light');
  await page.click('#theme-toggle');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');
  assert.equal(await page.evaluate(() => window.localStorage.getItem('cor-theme')), 'dark');
  assert.equal(await page.locator('#theme-icon-sun').isVisible(), true);
  assert.equal(await page.locator('#theme-icon-moon').isVisible(), false);
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');

  // Logout returns to the login page, still in the chosen theme.
  await Promise.all([page.waitForURL(server.base + '/admin/'), page.click('#logout-button')]);
  await page.waitForSelector('#login-form');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');
  await page.click('#theme-toggle');
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'light');
  assertClean('logging out');
});

test('without a stored theme the page follows the system preference from the first paint', async () => {
  const dark = await launchBrowser({ colorScheme: 'dark' });
  try {
    const page = await dark.page();
    await page.goto(server.base + '/admin/');
    await page.waitForSelector('#login-form');
    assert.equal(await page.evaluate(() => window.localStorage.getItem('cor-theme')), null);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');
    assert.equal(await page.locator('#theme-icon-sun').isVisible(), true);
    assert.deepEqual(dark.watch.take(), [], 'problems on the login page in the dark theme');
  } finally {
    await dark.close();
  }
});

test('the forced rotation refuses the password it must replace, and the page says so', async () => {
  const own = await startServer();
  try {
    const page = await browser.page();
    await signIn(page, own.base, 'admin', own.bootstrapPassword);
    await page.waitForSelector('#rotate-form');
    browser.watch.allow('answer 400 for POST');
    browser.watch.allow('status of 400');
    await page.fill('#rotate-new', own.bootstrapPassword);
    await page.fill('#rotate-confirm', own.bootstrapPassword);
    await page.click('#rotate-submit');
    assert.equal(await statusText(page, 'rotate-status'), 'new password must differ from current password');
    assert.match(await page.locator('#rotate-status').getAttribute('class'), /\berr\b/);
    assert.equal(await page.locator('#rotate-submit').isDisabled(), false);
    browser.watch.clearAllowed();
    // Nothing changed: the account must still rotate.
    await page.reload();
    await page.waitForSelector('#rotate-form');
    assertClean('refusing the current password at the rotation');
  } finally {
    await own.stop();
  }
});
