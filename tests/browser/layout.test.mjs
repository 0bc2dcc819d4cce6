// Every administration page as it renders on a desktop (1280x800) and a phone (390x844), in
// the light and the dark theme: no two controls or headings overlap, no text overflows its
// box or breaks inside a word, on the desktop every table fits its card and no page scrolls
// sideways, and the axe-core engine finds nothing (colour contrast included, also where axe
// itself cannot decide it, and placeholders, which it does not look at). Each page is visited
// once per size and theme and judged by both; the dialogs are judged open, the create dialogs
// while they show a refusal of the server. On each visit every kind of control not met before
// at that size and theme is also hovered, focused with the Tab key and pressed, and judged in
// each of those states.
//
// Then, on a phone, an action refused on the role policy editor, the user accounts page and a
// mode's list page shows its answer inside the window.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withServerAndBrowser, signIn, assertClean, statusAfter, freePort } from './harness.mjs';
import {
  SIZES, THEMES, INSTANCE, adminPages, prepare, useTheme, settle, layoutFaults, axeFindings,
  placeholderFaults, controlFindings,
} from './pages.mjs';

const env = withServerAndBrowser();
let prepared = false;

// Judges the page as it is now and adds what is wrong to `faults`, each line prefixed by `where`.
async function judge(page, size, where, faults, extra) {
  await settle(page);
  const found = [
    ...(await layoutFaults(page, size)),
    ...(await axeFindings(page)),
    ...(await placeholderFaults(page)),
    ...(extra ? await extra(page, size) : []),
  ];
  for (const f of found) faults.push(`${where}: ${f}`);
}

// Hovers, focuses and presses the kinds of control on the page not yet in `seen`.
async function judgeControls(page, where, faults, seen) {
  for (const f of await controlFindings(page, seen)) faults.push(`${where}: ${f}`);
}

// An open dialog's title, body and refusal start on one line.
function dialogFaults(page) {
  return page.evaluate(() => {
    const dialog = document.querySelector('dialog[open]');
    const title = dialog.querySelector('.modal-title').getBoundingClientRect().left;
    const body = dialog.querySelector('.modal-body');
    const text = body.getBoundingClientRect().left + parseFloat(getComputedStyle(body).paddingLeft);
    const out = [];
    if (Math.abs(text - title) > 1) out.push(`the title starts ${Math.round(title - text)} px right of the body's text`);
    for (const status of dialog.querySelectorAll('.status')) {
      if (status.textContent === '') continue;
      const left = status.getBoundingClientRect().left;
      if (Math.abs(left - title) > 1) out.push(`the refusal "${status.textContent}" starts ${Math.round(title - left)} px left of the title`);
    }
    return out;
  });
}

// Visits every page once for each theme and size; `visit` loads it and returns what it adds.
async function walk(page, pages, faults) {
  for (const theme of THEMES) {
    await useTheme(page, theme);
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      const seen = new Set();
      for (const p of pages) {
        const where = `${p.name} at ${size.name} width in the ${theme} theme`;
        await page.goto(env.server.base + p.path);
        await p.ready(page);
        await judge(page, size, where, faults, p.faults);
        await judgeControls(page, where, faults, seen);
        if (p.dialog) {
          const dialog = await p.dialog(page);
          for (const f of dialog.faults) faults.push(`${where}, dialog open: ${f}`);
          await judge(page, size, `${where}, dialog open`, faults, dialogFaults);
          await judgeControls(page, `${where}, dialog open`, faults, seen);
          await dialog.close();
        }
      }
    }
  }
}

async function prepareOnce(page, server) {
  if (prepared) return;
  await page.goto(server.base + '/admin/');
  await useTheme(page, 'light');
  await prepare(page, server);
  prepared = true;
}

test('every page renders cleanly at both widths in both themes', async () => {
  const { server, browser } = env;
  const page = await browser.page();
  const faults = [];
  await page.goto(server.base + '/admin/');
  await walk(page, [{ name: 'login', path: '/admin/', ready: (p) => p.waitForSelector('#login-form') }], faults);

  await signIn(page, server.base, 'admin', server.bootstrapPassword);
  await walk(page, [{ name: 'rotation', path: '/admin/', ready: (p) => p.waitForSelector('#rotate-form') }], faults);

  await prepareOnce(page, server);
  // The create dialogs are refused on purpose: the instance exists already.
  browser.watch.allow('answer 409 for POST');
  browser.watch.allow('status of 409');
  await walk(page, adminPages(), faults);
  browser.watch.clearAllowed();

  assert.deepEqual(faults, [], `${faults.length} faults:\n${faults.join('\n')}`);
  assertClean(browser, 'walking every page');
});

// One refused action per page: a start of a disabled instance; the administrator giving up its
// own role; and a bundle that would take user and role management away from the role both
// accounts hold, refused halfway (its earlier updates stay, and the table is loaded again).
const REFUSALS = [
  {
    page: 'dmr',
    status: 'mode-status',
    expect: 'cannot start disabled instance',
    // A list longer than the window, scrolled down to the row: it stands at the top.
    async setup(page) {
      await page.waitForFunction(() => document.querySelectorAll('#instance-rows tr').length === 12);
      await page.locator(`#instance-rows tr[data-instance="${INSTANCE}"]`)
        .evaluate((row) => row.scrollIntoView({ block: 'start', behavior: 'instant' }));
    },
    async act(page) {
      await page.click(`#instance-rows button[data-action="start"][data-instance="${INSTANCE}"]`);
    },
  },
  {
    page: 'users',
    status: 'users-status',
    expect: 'cannot remove superadmin role from your own account',
    async act(page) {
      await page.selectOption('#user-rows select[data-role-for="admin"]', 'viewer');
      await page.click('#user-rows button[data-action="set-role"][data-user="admin"]');
    },
  },
  {
    page: 'roles',
    status: 'role-policy-status',
    expect: 'at least one enabled account must keep user and role management at global scope',
    async setup(page) {
      await statusAfter(page, 'role-policy-status', () => page.selectOption('#role-select', 'superadmin'));
      await page.selectOption('#bundle-select', 'mode_observer');
    },
    async act(page) {
      await page.click('#bundle-submit');
    },
  },
];

test('on a phone a refused action shows its answer inside the window', async () => {
  const { server, browser } = env;
  const page = await browser.page();
  await prepareOnce(page, server);
  // A second role to choose on the user accounts page, and eleven more DMR instances.
  const ports = [];
  for (let i = 0; i < 11; i++) ports.push(await freePort());
  await page.goto(server.base + '/admin/users');
  await page.evaluate(async (ports) => {
    const post = (path, body) => api('/api/admin/v2' + path, { method: 'POST', body: JSON.stringify(body) });
    await post('/roles', { role_name: 'viewer' });
    for (const [i, port] of ports.entries()) {
      await post('/dmr/instances', {
        instance: `row-${i + 10}`, enabled: false, listen_addr: `0.0.0.0:${port}`, public_endpoint: '', name: 'CORKA',
        talk_tg: 7, default_module: 'A', module_command_base: 64000, unlink_command: 64000, status_command: 65000,
        password: 'hotspot-secret-4410', user_control: true,
      });
    }
  }, ports);
  await useTheme(page, 'light');
  await page.setViewportSize({ width: 390, height: 844 });
  browser.watch.allow('answer 400 for POST');
  browser.watch.allow('status of 400');
  browser.watch.allow('answer 409 for POST');
  browser.watch.allow('status of 409');
  const pages = adminPages();
  const misses = [];
  for (const r of REFUSALS) {
    const p = pages.find((x) => x.name === r.page);
    await page.goto(server.base + p.path);
    // The users page is ready once its rows are there (its own `ready` sets a role).
    if (r.page === 'users') await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 2);
    else await p.ready(page);
    await settle(page);
    if (r.setup) await r.setup(page);
    await page.evaluate((id) => { document.getElementById(id).textContent = ''; }, r.status);
    await r.act(page);
    await page.waitForFunction((id) => document.getElementById(id).textContent !== '', r.status);
    assert.equal(await page.locator('#' + r.status).textContent(), r.expect, r.page);
    // The page may scroll smoothly: give it the time a scroll takes. A line scrolled up to an
    // edge may end a fraction of a pixel beyond it.
    const inView = await page.waitForFunction((id) => {
      const box = document.getElementById(id).getBoundingClientRect();
      return box.top > -1 && box.left > -1 && box.bottom < window.innerHeight + 1 && box.right < window.innerWidth + 1;
    }, r.status, { timeout: 3000 }).then(() => true, () => false);
    if (!inView) {
      const box = await page.locator('#' + r.status).evaluate((el) => {
        const b = el.getBoundingClientRect();
        return `${Math.round(b.left)},${Math.round(b.top)} to ${Math.round(b.right)},${Math.round(b.bottom)}`;
      });
      misses.push(`${r.page}: "${r.expect}" at ${box}, outside the 390x844 window`);
    }
  }
  browser.watch.clearAllowed();
  assert.deepEqual(misses, [], misses.join('\n'));
  assertClean(browser, 'refusing an action on a phone');
});
