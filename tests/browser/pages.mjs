// Walking every administration page the way an operator sees it: the window sizes and themes
// to look at, the pages with what each must show before it is judged, an instance of every
// mode to fill the mode pages, and the two judges: the layout measured in the browser and
// the axe-core accessibility engine. Used by the layout test and by the screenshot script.

import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { signIn, rotate, statusText } from './harness.mjs';

const require = createRequire(path.join(process.env.CORVANTA_BROWSER_MODULES, 'noop.js'));
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// A desktop and a phone; at the desktop width every table fits its card.
export const SIZES = [
  { name: 'desktop', width: 1280, height: 800, tablesFit: true },
  { name: 'phone', width: 390, height: 844, tablesFit: false },
];
export const THEMES = ['light', 'dark'];

// The modes as their list pages name them, and what their creation dialog needs beyond its
// defaults. Instances are created disabled, so nothing listens on the default addresses.
export const MODES = [
  { key: 'dstar', fill: { reflector_designator: 'KA' } },
  { key: 'dmr', fill: { password: 'hotspot-secret-4410' } },
  { key: 'm17', fill: { reflector_designator: 'ABCDE' } },
  { key: 'nxdn', fill: {} },
  { key: 'p25', fill: {} },
  { key: 'ysf', fill: { designator: '12345', room_name: 'CORKA' } },
  { key: 'qelb', fill: {} },
];
export const INSTANCE = 'alpha';
export const OPERATOR = 'station-operator';

// Stores the theme the next page load applies before it draws.
export async function useTheme(page, theme) {
  await page.evaluate((t) => window.localStorage.setItem('cor-theme', t), theme);
}

// Waits until the page no longer moves: fonts loaded, the fade-in finished.
export async function settle(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
}

async function createInstance(page, base, mode) {
  await page.goto(`${base}/admin/${mode.key}`);
  await page.click('#create-open');
  await page.waitForSelector('#create-dialog[open]');
  await page.fill('#f-instance', INSTANCE);
  for (const [key, value] of Object.entries(mode.fill)) await page.fill('#f-' + key, value);
  await page.uncheck('#f-enabled');
  await page.click('#create-submit');
  await page.waitForSelector('#create-dialog', { state: 'hidden' });
  await page.waitForSelector(`#instance-rows tr[data-instance="${INSTANCE}"]`);
}

// The operator's view after the first sign-in: the bootstrap password changed, a second
// account, and one stopped instance of every mode. Signs in first unless the rotation page is
// already there. Returns the new password of "admin".
export async function prepare(page, server) {
  const password = 'Layout-' + Date.now() + '-pass';
  await page.goto(server.base + '/admin/');
  if (await page.locator('#login-form').count() > 0) await signIn(page, server.base, 'admin', server.bootstrapPassword);
  await rotate(page, server.base, password);
  await page.goto(server.base + '/admin/users');
  await page.waitForSelector('#new-user-role option[value="superadmin"]', { state: 'attached' });
  await page.fill('#new-username', OPERATOR);
  await page.fill('#new-user-password', 'Operator-password-7781');
  await page.selectOption('#new-user-role', 'superadmin');
  await page.click('#create-user-submit');
  await page.waitForSelector(`#user-rows select[data-role-for="${OPERATOR}"]`);
  for (const mode of MODES) await createInstance(page, server.base, mode);
  return password;
}

// Opens the create dialog of the mode list page on screen and makes the server refuse it (the
// instance exists already); returns the refusal shown in the dialog.
export async function refuseCreation(page, mode) {
  await page.click('#create-open');
  await page.waitForSelector('#create-dialog[open]');
  await page.fill('#f-instance', INSTANCE);
  for (const [key, value] of Object.entries(mode.fill)) await page.fill('#f-' + key, value);
  await page.click('#create-submit');
  return statusText(page, 'create-status');
}

const until = (fn, arg) => (page) => page.waitForFunction(fn, arg);

// Every page of a signed-in superadmin, with what shows that its script has filled it.
// `dialog`, when given, opens a dialog of the page and returns how to close it again.
export function adminPages() {
  const pages = [
    { name: 'dashboard', path: '/admin/', ready: until(() => document.querySelectorAll('#mode-rows tr').length === 7) },
    { name: 'account', path: '/admin/account', ready: until(() => document.getElementById('profile-username').textContent !== '-') },
    { name: 'access', path: '/admin/access', ready: async () => {} },
    {
      name: 'users',
      path: '/admin/users',
      // With a message in the status line, two lines long in the narrow card.
      async ready(page) {
        await page.waitForFunction((n) => document.querySelectorAll('#user-rows tr').length === n, 2);
        await page.click(`button[data-action="set-role"][data-user="${OPERATOR}"]`);
        await page.waitForFunction(() => document.getElementById('users-status').textContent.startsWith('updated role'));
      },
    },
    {
      name: 'roles',
      path: '/admin/access/roles',
      ready: until(() => document.getElementById('role-policy-status').textContent.startsWith('loaded ')),
    },
    {
      name: 'audit',
      path: '/admin/audit',
      ready: until(() => document.getElementById('audit-status').textContent.startsWith('loaded ')),
      // Cells are cut with an ellipsis by design, but on a desktop the time stays whole and
      // the details column inside the card.
      faults: (page, size) => page.evaluate((tablesFit) => {
        if (!tablesFit) return [];
        const out = [];
        const card = document.querySelector('.cor-audit-scroll').getBoundingClientRect();
        for (const row of document.querySelectorAll('#audit-rows tr')) {
          const time = row.cells[0];
          const details = row.cells[row.cells.length - 1];
          if (time.scrollWidth > time.clientWidth) out.push(`audit time cut: "${time.textContent}"`);
          if (details.getBoundingClientRect().right > card.right + 1) out.push('audit details out of view');
        }
        return out;
      }, size.tablesFit),
    },
  ];
  for (const mode of MODES) {
    pages.push({
      name: mode.key,
      path: `/admin/${mode.key}`,
      ready: until((n) => document.querySelector(`#instance-rows tr[data-instance="${n}"]`) !== null, INSTANCE),
      async dialog(page) {
        await refuseCreation(page, mode);
        return () => page.click('#create-cancel');
      },
    });
    pages.push({
      name: `${mode.key} instance`,
      path: `/admin/${mode.key}/${INSTANCE}`,
      ready: until(() => document.getElementById('rt-running').textContent !== '-'),
      async dialog(page) {
        await page.click('#delete-open');
        await page.waitForSelector('#delete-dialog[open]');
        return () => page.click('#delete-cancel');
      },
    });
  }
  return pages;
}

// Serious and critical findings of axe-core on the page as it is now, one line each.
export async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const open = document.querySelector('dialog[open]');
    const result = await window.axe.run(open || document, { resultTypes: ['violations'] });
    const lines = [];
    for (const v of result.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue;
      for (const node of v.nodes) {
        const why = (node.any.concat(node.all, node.none)).map((c) => c.message).join('; ');
        lines.push(`axe ${v.id} (${v.impact}) at ${node.target.join(' ')}: ${why}`);
      }
    }
    return lines;
  });
}

// What the layout does wrong on the page as it is now (only inside the open dialog when one
// is open, as the rest lies under its backdrop), one line each:
// - two visible controls or headings overlapping,
// - text overflowing its own box or standing out of its parent's, or a word broken across lines,
// - with `tablesFit`, a table wider than its card, and at every size a page that scrolls sideways.
// A cell cut with an ellipsis that carries its full text as its title is cut on purpose.
export function layoutFaults(page, { tablesFit }) {
  return page.evaluate((tablesFit) => {
    const faults = [];
    const root = document.querySelector('dialog[open]') || document.body;
    const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
    const name = (el) => {
      const id = el.id ? '#' + el.id : '';
      const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
      const text = (el.innerText || el.value || el.placeholder || '').trim().replace(/\s+/g, ' ').slice(0, 40);
      return `${el.tagName.toLowerCase()}${id}${cls} "${text}"`;
    };
    // The part of an element not cut away by a scrolling or clipping ancestor.
    const visibleBox = (el) => {
      const r = el.getBoundingClientRect();
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const q = a.getBoundingClientRect();
        box = {
          left: Math.max(box.left, q.left), top: Math.max(box.top, q.top),
          right: Math.min(box.right, q.right), bottom: Math.min(box.bottom, q.bottom),
        };
      }
      return box;
    };

    const controls = Array.from(root.querySelectorAll(
      'button, a[href], input:not([type="hidden"]), select, textarea, h1, h2, h3, h4, h5, h6, .badge, .status, .form-label',
    )).filter(shown).map((el) => ({ el, box: visibleBox(el) }))
      .filter((c) => c.box.right - c.box.left > 0 && c.box.bottom - c.box.top > 0);
    for (let i = 0; i < controls.length; i++) {
      for (let j = i + 1; j < controls.length; j++) {
        const a = controls[i];
        const b = controls[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        if (w > 1 && h > 1) faults.push(`overlap: ${name(a.el)} and ${name(b.el)} (${Math.round(w)}x${Math.round(h)} px)`);
      }
    }

    const scrolls = (v) => v === 'auto' || v === 'scroll';
    const texts = Array.from(root.querySelectorAll('*')).filter((el) =>
      !['SCRIPT', 'STYLE', 'TEXTAREA', 'OPTION', 'SELECT'].includes(el.tagName) &&
      Array.from(el.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '') && shown(el));
    for (const el of texts) {
      const s = getComputedStyle(el);
      const cutOnPurpose = s.textOverflow === 'ellipsis' && el.title === el.textContent;
      if (s.display !== 'inline' && !cutOnPurpose) {
        if (el.scrollWidth > el.clientWidth + 1 && !scrolls(s.overflowX)) {
          faults.push(`text overflows sideways: ${name(el)} (${el.scrollWidth} px in ${el.clientWidth} px)`);
        }
        if (el.scrollHeight > el.clientHeight + 2 && !scrolls(s.overflowY)) {
          faults.push(`text overflows downwards: ${name(el)} (${el.scrollHeight} px in ${el.clientHeight} px)`);
        }
      }
      const parent = el.parentElement;
      if (parent && !scrolls(getComputedStyle(parent).overflowX)) {
        const r = el.getBoundingClientRect();
        const p = parent.getBoundingClientRect();
        if (r.left < p.left - 1 || r.right > p.right + 1) faults.push(`text stands out of its parent: ${name(el)} in ${name(parent)}`);
      }
      for (const node of el.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        // Words, not tokens such as addresses or JSON that may have to wrap anywhere.
        for (const m of node.textContent.matchAll(/[A-Za-z]{2,20}/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const tops = new Set(Array.from(range.getClientRects()).map((q) => Math.round(q.top)));
          if (tops.size > 1) faults.push(`word broken across lines: "${m[0]}" in ${name(el)}`);
        }
      }
    }

    if (tablesFit) {
      for (const table of document.querySelectorAll('.card table')) {
        if (!shown(table)) continue;
        const card = table.closest('.card').getBoundingClientRect();
        const t = table.getBoundingClientRect();
        if (t.right > card.right + 1) faults.push(`table wider than its card by ${Math.round(t.right - card.right)} px: ${name(table.closest('.card').querySelector('.card-title') || table)}`);
      }
    }
    const sideways = document.documentElement.scrollWidth - document.documentElement.clientWidth;
    if (sideways > 0) faults.push(`page scrolls sideways by ${sideways} px`);
    return faults;
  }, tablesFit);
}
