// Managing access from the pages: a role scoped to one mode built in the role policy editor, a
// user created and reset on the user accounts page, that user's forced password change and
// narrowed view, and the audit trail of it all, where hostile text stays text.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, signIn, rotate, logout, statusText, statusAfter, hasEndpoint,
  assertClean as assertHarnessClean,
} from './harness.mjs';

const HOSTILE = '</script><img src=x onerror=alert(1)>';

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
  assertHarnessClean(browser, what);
}

test('a role scoped to one mode, a user holding it, and the audit trail of both', async () => {
  const page = await browser.page();
  const adminPassword = 'Admin-' + Date.now() + '-pass';
  await signIn(page, server.base, 'admin', server.bootstrapPassword);
  await rotate(page, server.base, adminPassword);
  assertClean('signing in as the bootstrap administrator');

  // Role policy editor: a new role typed with capitals is chosen in lower case.
  await page.goto(server.base + '/admin/access/roles');
  assert.equal(await page.title(), 'COR | Role Policy Editor');
  assert.equal(await statusText(page, 'role-policy-status'), 'loaded superadmin policies');
  assert.equal(await page.locator('#bundle-scope-value').inputValue(), '*');
  assert.equal(await page.locator('#bundle-scope-value').isDisabled(), true);
  await page.fill('#new-role-name', 'DMR.Ops');
  await page.fill('#new-role-description', 'runs the DMR reflectors');
  assert.equal(await statusAfter(page, 'role-policy-status', () => page.click('#create-role-submit')), 'created role DMR.Ops');
  await page.waitForFunction(() => document.getElementById('role-policy-status').textContent === 'loaded dmr.ops policies');
  assert.equal(await page.locator('#role-select').inputValue(), 'dmr.ops');
  assert.equal(await page.locator('#policy-rows tr').count(), 6);

  // Apply the operator bundle at the mode DMR: the value is sent in lower case.
  await page.selectOption('#bundle-select', 'mode_operator');
  await page.selectOption('#bundle-scope-type', 'mode');
  assert.equal(await page.locator('#bundle-scope-value').isDisabled(), false);
  await page.fill('#bundle-scope-value', 'DMR');
  await page.evaluate(() => { document.getElementById('role-policy-status').textContent = ''; });
  await page.click('#bundle-submit');
  await page.waitForFunction(() => document.getElementById('role-policy-status').textContent.startsWith('loaded'));
  const rows = await page.locator('#policy-rows tr').evaluateAll((trs) => trs.map((tr) => ({
    permission: tr.getAttribute('data-permission'),
    type: tr.querySelector('select').value,
    value: tr.querySelector('input').value,
  })));
  const byName = Object.fromEntries(rows.map((r) => [r.permission, r]));
  for (const p of ['admin.dashboard.view', 'admin.instances.view', 'admin.instances.manage']) {
    assert.deepEqual([byName[p].type, byName[p].value], ['mode', 'dmr'], p);
  }
  for (const p of ['admin.users.manage', 'admin.roles.manage', 'admin.audit.view']) {
    assert.deepEqual([byName[p].type, byName[p].value], ['none', ''], p);
  }
  assertClean('building the role');

  // User accounts: create a user with that role, then reset its password.
  await page.click('a[href="/admin/users"]');
  assert.equal(await page.title(), 'COR | User Management');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 1);
  await page.waitForFunction(() => document.querySelectorAll('#new-user-role option').length > 1);
  assert.equal(await statusAfter(page, 'users-status', () => page.click('#create-user-submit')), 'role is required');
  await page.fill('#new-username', 'dmrop');
  await page.fill('#new-user-password', 'initial-password-123');
  await page.selectOption('#new-user-role', 'dmr.ops');
  assert.equal(await statusAfter(page, 'users-status', () => page.click('#create-user-submit')), 'created user dmrop with role dmr.ops');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 2);
  const row = page.locator('#user-rows tr', { hasText: 'dmrop' });
  assert.equal(await row.locator('select').inputValue(), 'dmr.ops');
  assert.equal(await row.locator('td').nth(4).textContent(), 'never');
  const reset = await statusAfter(page, 'users-status', () => row.locator('button[data-action="reset-password"]').click());
  const match = /^password reset for dmrop: (Reset-[0-9a-z]{8}#A1)$/.exec(reset);
  assert.ok(match, reset);
  const temporary = match[1];
  assertClean('creating the user');

  await logout(page, server.base);

  // A login attempt with a hostile user name: refused, and recorded in the audit trail.
  browser.watch.allow('answer 401 for POST');
  browser.watch.allow('status of 401');
  await page.fill('#login-username', HOSTILE);
  await page.fill('#login-password', 'whatever-password');
  assert.equal(await statusAfter(page, 'login-status', () => page.click('#login-submit')), 'invalid credentials');
  browser.watch.clearAllowed();
  assertClean('refusing the hostile login');

  // The new user must choose a password first, then sees its one mode and nothing else.
  await signIn(page, server.base, 'dmrop', temporary);
  assert.equal(await page.title(), 'COR | Bootstrap Credential Rotation');
  await rotate(page, server.base, 'dmrop-own-password-1');
  if (await hasEndpoint(server.base, '/api/admin/v2/dashboard/summary')) {
    await page.waitForFunction(() => document.querySelectorAll('#mode-rows tr').length === 1);
    assert.equal(await page.locator('#mode-rows td').first().textContent(), 'dmr');
  }
  assert.equal(await page.locator('[aria-controls="nav-access"]').count(), 0);
  assert.equal(await page.locator('a[href="/admin/audit"]').count(), 0);
  assertClean('signing in as the scoped user');

  // A page outside the grant answers the JSON refusal.
  browser.watch.allow('answer 403 for GET ' + server.base + '/admin/users');
  browser.watch.allow('status of 403');
  const refused = await page.goto(server.base + '/admin/users');
  assert.equal(refused.status(), 403);
  assert.deepEqual(JSON.parse(await page.locator('body').textContent()), { error: 'forbidden', status: 403 });
  browser.watch.clearAllowed();
  await page.goto(server.base + '/admin/');
  await logout(page, server.base);

  // The audit trail lists what happened, newest first; the hostile name is shown as text.
  await signIn(page, server.base, 'admin', adminPassword);
  await page.goto(server.base + '/admin/audit');
  assert.equal(await page.title(), 'COR | Audit Trail');
  await page.waitForFunction(() => document.getElementById('audit-status').textContent.startsWith('loaded page 1'));
  const text = await page.locator('#audit-rows').textContent();
  for (const fragment of ['dmr.ops', 'dmrop']) assert.ok(text.includes(fragment), `audit rows mention ${fragment}`);
  const cells = await page.locator('#audit-rows td').allTextContents();
  assert.ok(cells.some((c) => c.includes(HOSTILE)), 'the hostile user name appears verbatim');
  assert.equal(await page.locator('#audit-rows img').count(), 0);
  assert.equal(await page.locator('#audit-page').textContent(), 'Page 1');
  assert.equal(await page.locator('#audit-prev').isDisabled(), true);
  if (await page.locator('#audit-next').isEnabled()) {
    await page.click('#audit-next');
    await page.waitForFunction(() => document.getElementById('audit-page').textContent === 'Page 2');
    assert.equal(await page.locator('#audit-prev').isDisabled(), false);
  }
  assertClean('reading the audit trail');
});
