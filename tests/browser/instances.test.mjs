// The instance pages of every registered mode, driven the way an operator drives them: create an
// instance from the mode's list page, open it, start it and watch its state change, stop it,
// delete it; the dashboard counts what exists, the audit trail lists what was done, hostile
// names and endpoints stay text, secrets never reach a page, and a role scoped to one mode
// shows that mode alone.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  startServer, launchBrowser, signIn, rotate, logout, statusText, hasEndpoint, freePort,
} from './harness.mjs';

const HOSTILE = '</script><img src=x onerror=alert(1)>';
const DMR_PASSWORD = 'dmr-hotspot-secret-7731';
const QELB_PASSPHRASE = 'qelb-shared-secret-5519';
// What the first test sets for "admin" at its forced password change; later tests sign in with it.
const ADMIN_PASSWORD = 'Admin-' + Date.now() + '-pass';

let server;
let browser;
// Every answer body the browser received from the server, to look for secrets afterwards.
const bodies = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  browser.context.on('response', async (resp) => {
    if (!resp.url().startsWith(server.base)) return;
    try { bodies.push(`${resp.url()}\n${await resp.text()}`); } catch { /* redirects and aborted loads have no body */ }
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

function assertClean(what) {
  assert.deepEqual(browser.watch.take(), [], `problems while ${what}`);
}

// What the creation dialog of each mode needs beyond its defaults.
const FILL = {
  dmr: (port) => ({ listen_addr: `127.0.0.1:${port}`, password: DMR_PASSWORD, public_endpoint: HOSTILE }),
  dstar: (port) => ({ reflector_designator: 'kb', dextra_listen: `127.0.0.1:${port}`, dextra_public_endpoint: HOSTILE }),
  m17: (port) => ({ listen_port: String(port), reflector_designator: 'tst', public_endpoint: HOSTILE }),
  nxdn: (port) => ({ listen_addr: `127.0.0.1:${port}`, public_endpoint: HOSTILE }),
  p25: (port) => ({ listen_addr: `127.0.0.1:${port}`, public_endpoint: HOSTILE }),
  ysf: (port) => ({ designator: '12345', room_name: 'room1', listen_addr: `127.0.0.1:${port}`, public_endpoint: HOSTILE }),
  qelb: (port) => ({
    udp_listen_addr: `127.0.0.1:${port}`, tcp_listen_addr: `127.0.0.1:${port}`, shared_passphrase: QELB_PASSPHRASE,
    udp_public_endpoint: HOSTILE,
  }),
};
const CREATED_WORD = { dmr: 'DMR', dstar: 'dstar', m17: 'm17', nxdn: 'NXDN', p25: 'P25', ysf: 'YSF', qelb: 'QELB' };

async function createInstance(page, mode, name) {
  const port = await freePort();
  await page.click('#create-open');
  await page.waitForSelector('#create-dialog[open]');
  await page.fill('#f-instance', name);
  for (const [key, value] of Object.entries(FILL[mode](port))) await page.fill('#f-' + key, value);
  await page.evaluate(() => { document.getElementById('mode-status').textContent = ''; });
  await page.click('#create-submit');
  assert.equal(await statusText(page, 'mode-status'), `created ${CREATED_WORD[mode]} instance ${name}`);
  await page.waitForSelector('#create-dialog:not([open])', { state: 'attached' });
  await page.waitForFunction((n) => [...document.querySelectorAll('#instance-rows tr')].some((tr) => tr.getAttribute('data-instance') === n), name);
}

// Clicks an action button of the instance page and returns the status line's message.
async function act(page, action) {
  await page.evaluate(() => { document.getElementById('instance-status').textContent = ''; });
  await page.click(`button[data-action="${action}"]`);
  return statusText(page, 'instance-status');
}

// Starts the instance of the open instance page, sees it run, and stops it.
async function startAndStop(page, name) {
  assert.equal(await act(page, 'start'), `start sent for ${name}`);
  await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'yes');
  assert.notEqual(await page.locator('#rt-client-count').textContent(), '-');
  assert.equal(await act(page, 'stop'), `stop sent for ${name}`);
  await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'no');
}

// Deletes the instance of the open instance page and sees it gone from the mode's list.
async function deleteFromPage(page, mode, name) {
  await page.click('#delete-open');
  await page.waitForSelector('#delete-dialog[open]');
  assert.equal(await page.locator('#delete-name').textContent(), name);
  await Promise.all([page.waitForURL(server.base + '/admin/' + mode), page.click('#delete-confirm')]);
  await page.waitForFunction(() => document.getElementById('instance-rows') !== null);
  await page.waitForTimeout(100);
  assert.equal(await page.locator('#instance-rows tr').evaluateAll((trs, n) => trs.filter((tr) => tr.getAttribute('data-instance') === n).length, name), 0);
}

// Follows the side bar's link to a mode, opening the Instances group first when it is closed.
async function openMode(page, mode) {
  if (await page.locator('#nav-instances').isHidden()) await page.click('[aria-controls="nav-instances"]');
  await page.click(`#nav-instances a[href="/admin/${mode}"]`);
  await page.waitForURL(server.base + '/admin/' + mode);
}

function noSecretsServed() {
  for (const body of bodies) {
    assert.ok(!body.includes(DMR_PASSWORD), `the DMR password was served: ${body.slice(0, 200)}`);
    assert.ok(!body.includes(QELB_PASSPHRASE), `the QELB passphrase was served: ${body.slice(0, 200)}`);
  }
}

test('every registered mode: create, start, stop and delete from its pages; audit; hostile text; scoped view', async () => {
  const page = await browser.page();
  await signIn(page, server.base, 'admin', server.bootstrapPassword);
  await rotate(page, server.base, ADMIN_PASSWORD);

  // The side bar lists the modes whose pages exist: at least the six that every build registers.
  const modes = await page.locator('#nav-instances a').evaluateAll((links) =>
    links.map((a) => new URL(a.href).pathname.replace('/admin/', '')));
  for (const m of ['dstar', 'dmr', 'm17', 'nxdn', 'p25', 'ysf']) assert.ok(modes.includes(m), `side bar lists ${m}: ${modes}`);
  for (const m of modes) assert.ok(FILL[m], `a mode this test does not know: ${m}`);
  // ... and every other mode exactly when the application serves its endpoints.
  for (const m of Object.keys(FILL)) {
    assert.equal(modes.includes(m), await hasEndpoint(server.base, `/api/admin/v2/${m}/instances`), `side bar and API agree on ${m}`);
  }
  assertClean('signing in');

  for (const mode of modes) {
    const name = `web-${mode}`;
    await openMode(page, mode);
    assert.match(await page.title(), / Instance Administration$/);
    assert.equal(await page.locator(`#nav-instances a.active`).getAttribute('href'), '/admin/' + mode);
    await createInstance(page, mode, name);
    const row = page.locator(`#instance-rows tr[data-instance="${name}"]`);
    assert.equal(await row.locator('td').nth(1).textContent(), 'no');
    assertClean(`creating the ${mode} instance`);

    // The instance page: start, see it run, stop, delete.
    await row.locator('a', { hasText: 'Details' }).click();
    await page.waitForURL(`${server.base}/admin/${mode}/${name}`);
    assert.match(await page.title(), / Instance Details$/);
    assert.equal(await page.locator('#instance-name').textContent(), name);
    await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'no');
    await page.waitForFunction(() => document.getElementById('config-editor').value !== '');
    const editor = JSON.parse(await page.locator('#config-editor').inputValue());
    for (const secret of ['password', 'shared_passphrase']) {
      if (secret in editor) assert.equal(editor[secret], '', `${mode} editor shows ${secret} blank`);
    }
    const endpoint = editor.public_endpoint ?? editor.dextra_public_endpoint ?? editor.udp_public_endpoint;
    assert.equal(endpoint, HOSTILE, `${mode} editor holds the endpoint as text`);

    await startAndStop(page, name);

    // Settings are refused while running and accepted while stopped; the secret stays blank.
    await page.evaluate(() => { document.getElementById('config-status').textContent = ''; });
    await page.click('#config-save');
    const saved = await statusText(page, 'config-status');
    assert.ok(saved === `saved config for ${name}` ||
      saved === 'configuration updated; restart instance if required for runtime changes', `${mode} save: ${saved}`);
    await page.waitForFunction(() => document.getElementById('config-editor').value !== '');

    await deleteFromPage(page, mode, name);
    assertClean(`running the ${mode} instance through its page`);
  }

  // A hostile instance name: the list shows it as text, the dashboard counts it, nothing runs.
  await page.goto(server.base + '/admin/dmr');
  await createInstance(page, 'dmr', HOSTILE);
  const cell = page.locator('#instance-rows tr td a').first();
  assert.equal(await cell.textContent(), HOSTILE);
  assert.equal(await page.locator('#instance-rows img').count(), 0);
  await page.goto(server.base + '/admin/');
  await page.waitForFunction(() => document.getElementById('total-instances').textContent === '1');
  assert.equal(await page.locator('#total-stopped').textContent(), '1');
  assertClean('showing a hostile instance name');

  // A name that reaches a script on the instance page: JSON there, text on the page.
  const trickyName = `x"<!--<script>\u2028alert(2)<\\script>'&amp;`;
  await page.goto(server.base + '/admin/ysf');
  await createInstance(page, 'ysf', trickyName);
  await page.goto(`${server.base}/admin/ysf/${encodeURIComponent(trickyName)}`);
  await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'no');
  assert.equal(await page.locator('#instance-name').textContent(), trickyName);
  assert.equal(await page.evaluate(() => document.querySelectorAll('main script, main img').length), 0);
  assertClean('opening an instance page whose name holds markup');

  // A name holding "/": its link carries it escaped as one path segment, and its page runs it.
  await page.goto(server.base + '/admin/dmr');
  await createInstance(page, 'dmr', 'a/b');
  await page.locator('#instance-rows tr[data-instance="a/b"] a', { hasText: 'Details' }).click();
  await page.waitForURL(server.base + '/admin/dmr/a%2Fb');
  assert.equal(await page.locator('#instance-name').textContent(), 'a/b');
  await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'no');
  await startAndStop(page, 'a/b');
  await deleteFromPage(page, 'dmr', 'a/b');
  assertClean('running an instance whose name holds "/" from its page');

  // The audit trail lists the lifecycle of each instance.
  await page.goto(server.base + '/admin/audit');
  await page.waitForFunction(() => document.getElementById('audit-status').textContent.startsWith('loaded page 1'));
  const audit = [];
  for (;;) {
    audit.push(...await page.locator('#audit-rows tr').evaluateAll((trs) => trs.map((tr) =>
      [...tr.querySelectorAll('td')].map((td) => td.textContent))));
    if (await page.locator('#audit-next').isDisabled()) break;
    const next = Number((await page.locator('#audit-page').textContent()).replace('Page ', '')) + 1;
    await page.click('#audit-next');
    await page.waitForFunction((n) => document.getElementById('audit-page').textContent === 'Page ' + n, next);
  }
  for (const mode of modes) {
    for (const action of ['create', 'start', 'stop', 'update_config', 'delete']) {
      assert.ok(audit.some((r) => r[1] === 'admin' && r[2] === `admin.instance.${action}` && r[3] === `${mode}:web-${mode}`),
        `audit lists ${action} of ${mode}`);
    }
  }
  assert.ok(audit.some((r) => r[3] === `dmr:${HOSTILE}`), 'audit lists the hostile name as text');
  assertClean('reading the audit trail');
  noSecretsServed();

  // A role scoped to one mode: its holder sees that mode alone, in the side bar and the pages.
  const api = async (path, body) => page.evaluate(async ([p, b]) => {
    const r = await fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    return r.status;
  }, [path, body]);
  assert.equal(await api('/api/admin/v2/roles', { role_name: 'nxdn-ops', description: 'nxdn only' }), 201);
  for (const permission of ['admin.dashboard.view', 'admin.instances.view', 'admin.instances.manage']) {
    assert.equal(await api('/api/admin/v2/roles/nxdn-ops/policies/set', { permission, scope_type: 'mode', scope_value: 'nxdn' }), 200);
  }
  assert.equal(await api('/api/admin/v2/users', { username: 'nxdnop', password: 'nxdn-initial-pass-1', role_name: 'nxdn-ops' }), 201);
  await page.goto(server.base + '/admin/nxdn');
  await createInstance(page, 'nxdn', 'scoped-one');
  await logout(page, server.base);

  await signIn(page, server.base, 'nxdnop', 'nxdn-initial-pass-1');
  await rotate(page, server.base, 'nxdnop-own-password-1');
  await page.waitForFunction(() => document.querySelectorAll('#mode-rows tr').length === 1);
  assert.equal(await page.locator('#mode-rows td').first().textContent(), 'nxdn');
  assert.deepEqual(await page.locator('#nav-instances a').evaluateAll((as) => as.map((a) => a.textContent)), ['NXDN']);
  await openMode(page, 'nxdn');
  await page.waitForFunction(() => document.querySelectorAll('#instance-rows tr').length === 1);
  assert.equal(await page.locator('#create-open').isDisabled(), false);
  await page.click('#instance-rows a:has-text("Details")');
  await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'no');
  assert.equal(await act(page, 'start'), 'start sent for scoped-one');
  await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'yes');
  assertClean('using the one mode of a scoped role');

  // Another mode's pages are refused with the JSON error.
  browser.watch.allow('answer 403 for GET ' + server.base + '/admin/dmr');
  browser.watch.allow('status of 403');
  const refused = await page.goto(server.base + '/admin/dmr');
  assert.equal(refused.status(), 403);
  assert.deepEqual(JSON.parse(await page.locator('body').textContent()), { error: 'forbidden', status: 403 });
  browser.watch.clearAllowed();
  assertClean('being refused another mode');
  noSecretsServed();
});

// The creation dialog covers the page's status line with its backdrop, so what a submit brings
// (a check of the page, a refusal of the server) must show inside the dialog, which stays open.
test('every mode\'s creation dialog shows its check messages and the server\'s refusals inside it', async () => {
  const page = await browser.page();
  await page.goto(server.base + '/admin/');
  if (await page.locator('#logout-button').count() > 0) await logout(page, server.base);
  await signIn(page, server.base, 'admin', ADMIN_PASSWORD);

  // A DMR instance holds a port that every mode's creation below asks for.
  const held = await freePort();
  const created = await page.evaluate(async (port) => {
    const r = await fetch('/api/admin/v2/dmr/instances', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        instance: 'port-holder', listen_addr: `127.0.0.1:${port}`, name: 'HOLDER', talk_tg: 7, module_command_base: 64000,
        unlink_command: 64000, status_command: 65000, password: 'holder-secret-4471', default_module: 'A',
      }),
    });
    return r.status;
  }, held);
  assert.equal(created, 201);
  const refusal = {
    dmr: `listen_addr port ${held}`, dstar: `dextra_listen port ${held}`, m17: `listen_port ${held}`,
    nxdn: `listen_addr port ${held}`, p25: `listen_addr port ${held}`, ysf: `listen_addr port ${held}`,
    qelb: `udp_listen_addr port ${held}`,
  };
  const modes = await page.locator('#nav-instances a').evaluateAll((links) =>
    links.map((a) => new URL(a.href).pathname.replace('/admin/', '')));
  browser.watch.allow('answer 409 for POST');
  browser.watch.allow('status of 409');

  // Waits for the dialog's message and checks that the operator can see it: the dialog is
  // still open, and the message is on top (a click there would reach it).
  async function dialogMessage() {
    const text = await statusText(page, 'create-status');
    assert.ok(await page.locator('#create-dialog[open]').count() === 1, 'the dialog stays open');
    await page.locator('#create-status').click({ trial: true, timeout: 2000 });
    assert.equal(await page.locator('#mode-status').textContent(), text, 'the status line says the same');
    return text;
  }

  for (const mode of modes) {
    await openMode(page, mode);
    await page.click('#create-open');
    await page.waitForSelector('#create-dialog[open]');
    assert.equal(await page.locator('#create-status').textContent(), '', `${mode}: the dialog opens without a message`);

    // A check of the page: a name of blanks passes the browser's "required" but not the page.
    await page.fill('#f-instance', '   ');
    await page.click('#create-submit');
    assert.equal(await dialogMessage(), 'instance name is required', mode);

    // A refusal of the server: the held port. The typed values stay for a second try.
    const name = `dup-${mode}`;
    await page.fill('#f-instance', name);
    for (const [key, value] of Object.entries(FILL[mode](held))) await page.fill('#f-' + key, value);
    if (mode === 'ysf') await page.fill('#f-designator', '54321');  // one that no instance holds
    await page.evaluate(() => { document.getElementById('create-status').textContent = ''; });
    await page.click('#create-submit');
    assert.equal(await dialogMessage(), `${refusal[mode]} is already in use by dmr/port-holder`, mode);
    assert.equal(await page.locator('#f-instance').inputValue(), name);

    // Closed and opened again, the dialog starts without the old message.
    await page.click('#create-cancel');
    await page.waitForSelector('#create-dialog:not([open])', { state: 'attached' });
    await page.click('#create-open');
    assert.equal(await page.locator('#create-status').textContent(), '');
    await page.click('#create-cancel');
    assert.equal(await page.locator(`#instance-rows tr`).evaluateAll((trs, n) =>
      trs.filter((tr) => tr.getAttribute('data-instance') === n).length, name), 0, `${mode}: nothing was created`);
  }
  browser.watch.clearAllowed();
  assertClean('being refused in the creation dialogs');
});

// The delete dialog covers the page's status line too: a delete refused because another tab
// deleted the instance first shows inside the dialog, which stays open with "Delete" usable.
test('the delete dialog shows a refused delete inside it and keeps "Delete" usable', async () => {
  const page = await browser.page();
  await page.goto(server.base + '/admin/');
  if (await page.locator('#logout-button').count() > 0) await logout(page, server.base);
  await signIn(page, server.base, 'admin', ADMIN_PASSWORD);
  const name = 'deleted-elsewhere';
  await page.goto(server.base + '/admin/dmr');
  await createInstance(page, 'dmr', name);
  await page.goto(server.base + '/admin/dmr/' + name);
  await page.waitForFunction(() => document.getElementById('rt-running').textContent === 'no');
  await page.click('#delete-open');
  await page.waitForSelector('#delete-dialog[open]');
  assert.equal(await page.locator('#delete-status').textContent(), '', 'the dialog opens without a message');

  const other = await browser.context.newPage();
  await other.goto(server.base + '/admin/dmr/' + name);
  await other.click('#delete-open');
  await Promise.all([other.waitForURL(server.base + '/admin/dmr'), other.click('#delete-confirm')]);
  await other.close();
  assertClean('deleting the instance from another tab');

  // From here on the instance's requests are refused: the deletes (400) and the page's own
  // refreshes (404).
  browser.watch.allow(`for POST ${server.base}/api/admin/v2/dmr/instances/${name}/delete`);
  browser.watch.allow(`answer 404 for GET ${server.base}/api/admin/v2/dmr/instances/${name}`);
  browser.watch.allow('status of 400');
  browser.watch.allow('status of 404');
  for (const attempt of ['first', 'second']) {
    await page.evaluate(() => { document.getElementById('delete-status').textContent = ''; });
    await page.click('#delete-confirm');
    assert.equal(await statusText(page, 'delete-status'), 'instance not found', `${attempt} attempt`);
    assert.equal(await page.locator('#delete-dialog[open]').count(), 1, 'the dialog stays open');
    // The message is on top of the backdrop: a click there would reach it.
    await page.locator('#delete-status').click({ trial: true, timeout: 2000 });
    assert.equal(await page.locator('#delete-status').getAttribute('class'), 'status me-auto mt-0 err');
    assert.equal(await page.locator('#instance-status').textContent(), 'instance not found', 'the status line says the same');
    assert.equal(await page.locator('#instance-status').getAttribute('class'), 'status err');
    assert.ok(await page.locator('#delete-confirm').isEnabled(), `"Delete" is usable after the ${attempt} refusal`);
  }
  assert.equal(page.url(), server.base + '/admin/dmr/' + name, 'the page stays');

  // Closed and opened again, the dialog starts without the old message.
  await page.click('#delete-cancel');
  await page.waitForSelector('#delete-dialog:not([open])', { state: 'attached' });
  await page.click('#delete-open');
  await page.waitForSelector('#delete-dialog[open]');
  assert.equal(await page.locator('#delete-status').textContent(), '');
  await page.click('#delete-cancel');
  browser.watch.clearAllowed();
  assertClean('being refused in the delete dialog');
});

// A database from an earlier version may hold two names of one mode that differ in letter case
// alone. The page of each works on its own instance: the page script's canonical-name step keeps
// the byte-equal listed name, as the server's lookup does.
test('an instance page stays on its own name beside a stored name that differs in letter case alone', async () => {
  // The pages of the tests before keep refreshing instances that are gone; this test watches its own.
  for (const open of browser.context.pages()) await open.close();
  browser.watch.take();
  const page = await browser.page();
  await page.goto(server.base + '/admin/');
  if (await page.locator('#logout-button').count() > 0) await logout(page, server.base);
  await signIn(page, server.base, 'admin', ADMIN_PASSWORD);
  await page.goto(server.base + '/admin/dmr');
  await createInstance(page, 'dmr', 'Pair');
  // The other one as an earlier version left it in the store: disabled, no settings row.
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(server.dir, 'corvanta.db'),
    "INSERT INTO instances (mode, instance_id, enabled, state) VALUES ('dmr', 'pair', 0, 'disabled')"]);

  for (const [name, other] of [['pair', 'Pair'], ['Pair', 'pair']]) {
    const loaded = page.waitForResponse((r) => /\/api\/admin\/v2\/dmr\/instances\/(pair|Pair)$/.test(r.url()));
    await page.goto(server.base + '/admin/dmr/' + name);
    const view = await loaded;
    assert.ok(view.url().endsWith('/' + name), `the page loads ${name}, not ${other}: ${view.url()}`);
    assert.equal(await page.locator('#instance-name').textContent(), name);
    assert.equal(await page.locator('#delete-name').textContent(), name);
    assert.equal(new URL(page.url()).pathname, '/admin/dmr/' + name);
  }
  assertClean('opening the pages of two names that differ in letter case');
});
