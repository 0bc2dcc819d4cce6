// An administrator's changes to its own standing: resetting its own password on the user
// accounts page keeps it signed in for the forced rotation, and a change that would leave
// nobody able to manage users and roles is refused in the status line of the page it was made on,
// which then shows what is stored again (also after a bundle refused halfway).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, signIn, rotate, logout, statusAfter, assertClean as assertHarnessClean,
} from './harness.mjs';

const LAST_ADMINISTRATOR = 'at least one enabled account must keep user and role management at global scope';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

function assertClean(what) {
  assertHarnessClean(browser, what);
}

// A session of its own, as another browser or a script would hold it: the cookie header.
async function apiLogin(base, username, password) {
  const r = await fetch(base + '/api/admin/v2/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password }),
  });
  return { status: r.status, cookie: (r.headers.get('set-cookie') || '').split(';')[0] };
}

test('resetting your own password keeps you signed in to choose the next one', async () => {
  const server = await startServer();
  try {
    const page = await browser.page();
    const adminPassword = 'Admin-' + Date.now() + '-pass';
    await signIn(page, server.base, 'admin', server.bootstrapPassword);
    await rotate(page, server.base, adminPassword);
    const elsewhere = await apiLogin(server.base, 'admin', adminPassword);
    assert.equal(elsewhere.status, 200);

    await page.goto(server.base + '/admin/users');
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 1);
    const listings = [];
    page.on('request', (req) => {
      if (req.method() === 'GET' && new URL(req.url()).pathname === '/api/admin/v2/users') listings.push(req.url());
    });
    const reset = await statusAfter(page, 'users-status',
      () => page.click('#user-rows button[data-action="reset-password"][data-user="admin"]'));
    const match = /^password reset for admin: (Reset-[0-9a-z]{8}#A1)$/.exec(reset);
    assert.ok(match, reset);
    assert.equal(await page.locator('#users-status').getAttribute('class'), 'status ok');
    assert.equal(await page.locator('#user-rows tr').count(), 1, 'the list stays as it was');
    assertClean('resetting the own password');

    // The other session ended with the old password; this one must rotate first.
    const profile = await fetch(server.base + '/api/admin/v2/account/profile', { headers: { Cookie: elsewhere.cookie } });
    assert.equal(profile.status, 401);
    assert.equal((await apiLogin(server.base, 'admin', adminPassword)).status, 401);
    await Promise.all([page.waitForURL(server.base + '/admin/account'), page.click('a[href="/admin/account"]')]);
    await page.waitForSelector('#rotate-form');
    assert.equal(await page.title(), 'COR | Bootstrap Credential Rotation');
    assert.deepEqual(listings, [], 'the user list was not asked for again');
    await rotate(page, server.base, 'Admin-next-' + Date.now());
    await page.goto(server.base + '/admin/users');
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 1);
    assert.equal(await page.locator('#user-rows tr td').nth(3).textContent(), 'no');
    assertClean('rotating after the reset');
    await logout(page, server.base);
    // The temporary password was replaced by the rotation.
    assert.equal((await apiLogin(server.base, 'admin', match[1])).status, 401);
  } finally {
    await server.stop();
  }
});

test('a change that would leave no administrator is refused in the status line', async () => {
  const server = await startServer();
  try {
    const page = await browser.page();
    await signIn(page, server.base, 'admin', server.bootstrapPassword);
    await rotate(page, server.base, 'Admin-' + Date.now() + '-pass');
    // keymaster holds every permission through a role of its own; viewer holds none.
    await page.evaluate(async () => {
      const post = (path, body) => api('/api/admin/v2' + path, { method: 'POST', body: JSON.stringify(body) });
      await post('/roles', { role_name: 'keymaster' });
      await post('/roles', { role_name: 'viewer' });
      for (const permission of ['admin.dashboard.view', 'admin.instances.view', 'admin.instances.manage',
        'admin.users.manage', 'admin.roles.manage', 'admin.audit.view']) {
        await post('/roles/keymaster/policies/set', { permission, scope_type: 'global' });
      }
      await post('/users', { username: 'keymaster', password: 'keymaster-initial-1', role_name: 'keymaster' });
    });
    await logout(page, server.base);
    await signIn(page, server.base, 'keymaster', 'keymaster-initial-1');
    await rotate(page, server.base, 'keymaster-own-password-1');
    assertClean('preparing the accounts');

    // Users page: the bootstrap administrator may go while keymaster remains; then keymaster may
    // not give up its own rights.
    await page.goto(server.base + '/admin/users');
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 2);
    assert.equal(await statusAfter(page, 'users-status',
      () => page.click('#user-rows button[data-action="disable"][data-user="admin"]')), 'updated admin');
    await page.waitForFunction(() => document.querySelector('#user-rows button[data-action="enable"]') !== null);
    browser.watch.allow('answer 400 for POST');
    browser.watch.allow('status of 400');
    await page.selectOption('#user-rows select[data-role-for="keymaster"]', 'viewer');
    assert.equal(await statusAfter(page, 'users-status',
      () => page.click('#user-rows button[data-action="set-role"][data-user="keymaster"]')), LAST_ADMINISTRATOR);
    assert.equal(await page.locator('#users-status').getAttribute('class'), 'status err');
    // The list is loaded again: the choice shows the stored role, and the refusal stays.
    await page.waitForFunction(() => document.querySelector('#user-rows select[data-role-for="keymaster"]').value === 'keymaster');
    assert.equal(await page.locator('#users-status').textContent(), LAST_ADMINISTRATOR);

    // Role policy editor: keymaster's role keeps user management at global scope.
    await page.goto(server.base + '/admin/access/roles');
    await page.waitForFunction(() => document.getElementById('role-policy-status').textContent.startsWith('loaded'));
    // The page may have chosen keymaster itself; choosing it again loads its policies again, and
    // that answer must be in before the save, or it overwrites the save's message.
    assert.equal(await statusAfter(page, 'role-policy-status', () => page.selectOption('#role-select', 'keymaster')),
      'loaded keymaster policies');
    const policy = page.locator('#policy-rows tr[data-permission="admin.users.manage"]');
    await policy.locator('select').selectOption('none');
    assert.equal(await statusAfter(page, 'role-policy-status', () => policy.locator('button[data-save]').click()),
      LAST_ADMINISTRATOR);
    assert.equal(await page.locator('#role-policy-status').getAttribute('class'), 'status err');
    // The policies are loaded again: the row shows the stored scope, and the refusal stays.
    await page.waitForFunction(() => {
      const row = document.querySelector('#policy-rows tr[data-permission="admin.users.manage"]');
      return row.querySelector('select').value === 'global' && row.querySelector('input').value === '*';
    });
    assert.equal(await page.locator('#role-policy-status').textContent(), LAST_ADMINISTRATOR);
    browser.watch.clearAllowed();
    assertClean('refusing the changes');

    // Nothing was changed: keymaster still manages users and roles.
    const kept = await page.evaluate(async () => (await api('/api/admin/v2/users/keymaster/role-assignments')).assignments);
    assert.deepEqual(kept, [{ role_name: 'keymaster', scope_type: 'global', scope_value: '*' }]);
    assertClean('reading the assignments');
  } finally {
    await server.stop();
  }
});

// A bundle is sent one permission after the other and stops at the first refusal, leaving the
// updates before it in force; the table then shows what is stored, not what it showed before.
test('a bundle refused halfway leaves the role editor showing the stored policies and the refusal', async () => {
  const server = await startServer();
  try {
    const page = await browser.page();
    await signIn(page, server.base, 'admin', server.bootstrapPassword);
    await rotate(page, server.base, 'Admin-' + Date.now() + '-pass');
    await page.goto(server.base + '/admin/access/roles');
    await page.waitForFunction(() => document.getElementById('role-policy-status').textContent.startsWith('loaded'));
    assert.equal(await statusAfter(page, 'role-policy-status', () => page.selectOption('#role-select', 'superadmin')),
      'loaded superadmin policies');
    const shown = () => page.locator('#policy-rows tr').evaluateAll((trs) => trs.map((tr) => ({
      permission: tr.getAttribute('data-permission'),
      scope: tr.querySelector('select').value,
      value: tr.querySelector('input').value,
    })));
    assert.ok((await shown()).every((row) => row.scope === 'global'), 'the administrator starts with everything global');

    await page.selectOption('#bundle-select', 'full_admin');
    await page.selectOption('#bundle-scope-type', 'mode');
    await page.fill('#bundle-scope-value', 'dmr');
    browser.watch.allow('answer 400 for POST');
    browser.watch.allow('status of 400');
    assert.equal(await statusAfter(page, 'role-policy-status', () => page.click('#bundle-submit')), LAST_ADMINISTRATOR);

    // What is stored: the updates before the refused one hold, the refused one and those after it not.
    const stored = (await page.evaluate(async () => (await api('/api/admin/v2/roles/superadmin/policies')).policies))
      .map((p) => ({ permission: p.permission, scope: p.enabled ? (p.scope_type || 'global') : 'none', value: p.enabled ? p.scope_value : '' }));
    assert.ok(stored.some((p) => p.scope === 'mode' && p.value === 'dmr'), JSON.stringify(stored));
    assert.deepEqual(stored.find((p) => p.permission === 'admin.users.manage'), { permission: 'admin.users.manage', scope: 'global', value: '*' });
    await page.waitForFunction((want) => {
      const rows = [...document.querySelectorAll('#policy-rows tr')].map((tr) => ({
        permission: tr.getAttribute('data-permission'),
        scope: tr.querySelector('select') && tr.querySelector('select').value,
        value: tr.querySelector('input') && tr.querySelector('input').value,
      }));
      return JSON.stringify(rows) === JSON.stringify(want);
    }, stored);
    assert.deepEqual(await shown(), stored);
    assert.equal(await page.locator('#role-policy-status').textContent(), LAST_ADMINISTRATOR);
    assert.equal(await page.locator('#role-policy-status').getAttribute('class'), 'status err');
    assert.ok(await page.locator('#bundle-submit').isEnabled());
    browser.watch.clearAllowed();
    assertClean('applying a bundle that is refused halfway');
  } finally {
    await server.stop();
  }
});
