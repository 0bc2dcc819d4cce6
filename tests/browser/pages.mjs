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

// Opens the create dialog of the mode list page and returns the id of the element that has the
// focus then.
export async function openCreation(page) {
  await page.click('#create-open');
  await page.waitForSelector('#create-dialog[open]');
  return page.evaluate(() => (document.activeElement ? document.activeElement.id : ''));
}

// Opens the create dialog of the mode list page on screen and makes the server refuse it (the
// instance exists already); returns the refusal shown in the dialog.
export async function refuseCreation(page, mode) {
  await openCreation(page);
  return submitRefusedCreation(page, mode);
}

async function submitRefusedCreation(page, mode) {
  await page.fill('#f-instance', INSTANCE);
  for (const [key, value] of Object.entries(mode.fill)) await page.fill('#f-' + key, value);
  await page.click('#create-submit');
  return statusText(page, 'create-status');
}

const until = (fn, arg) => (page) => page.waitForFunction(fn, arg);

// Every page of a signed-in superadmin, with what shows that its script has filled it.
// `faults`, when given, judges what is the page's own. `dialog`, when given, opens a dialog of
// the page and returns how to close it again and what was wrong as it opened.
export function adminPages() {
  const pages = [
    {
      name: 'dashboard',
      path: '/admin/',
      ready: until(() => document.querySelectorAll('#mode-rows tr').length === 7),
      // The overview is narrow enough to fit a phone without scrolling.
      faults: (page) => page.evaluate(() => {
        const scroller = document.getElementById('mode-rows').closest('.table-responsive');
        const extra = scroller.scrollWidth - scroller.clientWidth;
        return extra > 0 ? [`the Mode Overview table scrolls sideways by ${extra} px`] : [];
      }),
    },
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
      // the details column inside the card. The page indicator stays on one line.
      faults: (page, size) => page.evaluate((tablesFit) => {
        const out = [];
        const indicator = document.getElementById('audit-page');
        const range = document.createRange();
        range.selectNodeContents(indicator);
        if (new Set(Array.from(range.getClientRects()).map((q) => Math.round(q.top))).size > 1) {
          out.push(`"${indicator.textContent}" breaks over lines`);
        }
        if (!tablesFit) return out;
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
        const focused = await openCreation(page);
        await submitRefusedCreation(page, mode);
        return {
          close: () => page.click('#create-cancel'),
          faults: focused === 'f-instance' ? [] : [`the dialog opens with the focus on "${focused}", not on "Instance Name"`],
        };
      },
    });
    pages.push({
      name: `${mode.key} instance`,
      path: `/admin/${mode.key}/${INSTANCE}`,
      ready: until(() => document.getElementById('rt-running').textContent !== '-'),
      async dialog(page) {
        await page.click('#delete-open');
        await page.waitForSelector('#delete-dialog[open]');
        return { close: () => page.click('#delete-cancel'), faults: [] };
      },
    });
  }
  return pages;
}

// Colour measures taken from the page's computed styles where axe-core gives no verdict: text
// on a gradient or too short for axe to call it text (axe reports such nodes as "incomplete"),
// placeholders (axe does not look at them) and the ring that shows keyboard focus. Installed in
// the page as `window.corColours`.
function colourMeasures() {
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const pen = canvas.getContext('2d', { willReadFrequently: true });
  // A computed colour as [r, g, b, alpha]; the browser writes sRGB colours as rgb() or rgba(),
  // anything else is painted and read back.
  function rgba(text) {
    const m = /^rgba?\(([^)]*)\)$/.exec(String(text).trim());
    if (m) {
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    pen.clearRect(0, 0, 1, 1);
    pen.fillStyle = text;
    pen.fillRect(0, 0, 1, 1);
    const d = pen.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  }
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const luminance = (c) => {
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  };
  const ratio = (a, b) => {
    const x = luminance(a);
    const y = luminance(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  // What may show behind the content of `el`: its own background and those of its ancestors
  // laid over each other down to the first opaque one; a gradient gives one colour per stop.
  function grounds(el) {
    const layers = [];
    let bottoms = [[255, 255, 255, 1]];
    for (let a = el; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      const own = rgba(s.backgroundColor);
      const stops = s.backgroundImage.includes('gradient(') ? (s.backgroundImage.match(/rgba?\([^)]*\)/g) || []).map(rgba) : [];
      if (stops.length > 0) {
        const base = own[3] >= 1 ? own : [255, 255, 255, 1];
        bottoms = stops.map((c) => over(c, base));
        break;
      }
      if (own[3] > 0) layers.push(own);
      if (own[3] >= 1) {
        bottoms = [layers.pop()];
        break;
      }
    }
    return bottoms.map((b) => layers.reduceRight((acc, c) => over(c, acc), b));
  }
  // The lowest contrast of `colour` (the element's text colour unless given) over what lies
  // behind `el`, faded by the opacity of `el` and its ancestors, and what it needs: 3:1 for
  // large text (24 px, or 18.66 px bold), else 4.5:1.
  function text(el, colour) {
    const s = getComputedStyle(el);
    let fade = 1;
    for (let a = el; a; a = a.parentElement) fade *= Number(getComputedStyle(a).opacity);
    const fg = rgba(colour || s.color);
    const size = parseFloat(s.fontSize);
    const weight = parseInt(s.fontWeight, 10) || 400;
    const need = size >= 24 || (size >= 18.66 && weight >= 700) ? 3 : 4.5;
    let worst = Infinity;
    let behind = null;
    for (const g of grounds(el)) {
      const shown = over([fg[0], fg[1], fg[2], fg[3] * fade], g);
      const r = ratio(shown, g);
      if (r < worst) { worst = r; behind = g; }
    }
    return { ratio: worst, need, says: `${hex(fg)} on ${hex(behind)}, ${size} px weight ${weight}` };
  }
  // The focus ring of `el` as it is now: an outline of 2 px or more with 3:1 against what it is
  // drawn on (around the control, or on the control itself when drawn inwards); the browser's
  // own two-tone ring ("auto") shows on any ground.
  function ring(el) {
    const s = getComputedStyle(el);
    if (s.outlineStyle === 'auto') return null;
    const width = parseFloat(s.outlineWidth);
    if (s.outlineStyle === 'none' || !(width >= 2)) return `no focus ring (outline ${s.outlineStyle} ${s.outlineWidth})`;
    const colour = rgba(s.outlineColor);
    const behind = parseFloat(s.outlineOffset) >= 0 && el.parentElement ? el.parentElement : el;
    for (const g of grounds(behind)) {
      const r = ratio(over(colour, g), g);
      if (r < 3) return `focus ring ${hex(colour)} on ${hex(g)} is ${r.toFixed(2)}:1, below 3:1`;
    }
    return null;
  }
  window.corColours = { rgba, grounds, text, ring, hex };
}
const COLOUR_SOURCE = `(${colourMeasures.toString()})()`;

async function install(page) {
  const has = await page.evaluate(() => [typeof window.axe === 'object', typeof window.corColours === 'object']);
  if (!has[0]) await page.evaluate(AXE_SOURCE);
  if (!has[1]) await page.evaluate(COLOUR_SOURCE);
}

// What axe-core finds on the page as it is now (inside the open dialog when one is open), or
// only the colour contrast of the element `selector` names, one line each. A contrast axe
// leaves undecided is measured from the computed styles and judged all the same.
export async function axeFindings(page, selector) {
  await install(page);
  return page.evaluate(async (selector) => {
    const open = document.querySelector('dialog[open]');
    const context = selector ? document.querySelector(selector) : open || document;
    const result = await window.axe.run(context, selector ? { runOnly: ['color-contrast'] } : {});
    const lines = [];
    for (const v of result.violations) {
      for (const node of v.nodes) {
        const why = (node.any.concat(node.all, node.none)).map((c) => c.message).join('; ');
        lines.push(`axe ${v.id} (${v.impact}) at ${node.target.join(' ')}: ${why}`);
      }
    }
    for (const v of result.incomplete) {
      if (v.id !== 'color-contrast') continue;
      for (const node of v.nodes) {
        const el = document.querySelector(node.target.join(' '));
        const m = window.corColours.text(el);
        if (m.ratio < m.need) {
          lines.push(`contrast ${m.ratio.toFixed(2)}:1 below ${m.need}:1 at ${node.target.join(' ')} (${m.says}), which axe left undecided`);
        }
      }
    }
    return lines;
  }, selector || null);
}

// Placeholders shown in empty fields (inside the open dialog when one is open) below 4.5:1.
export async function placeholderFaults(page) {
  await install(page);
  return page.evaluate(() => {
    const root = document.querySelector('dialog[open]') || document;
    const out = [];
    for (const el of root.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (el.value !== '' || el.disabled || !el.checkVisibility({ checkVisibilityCSS: true })) continue;
      const m = window.corColours.text(el, getComputedStyle(el, '::placeholder').color);
      if (m.ratio < m.need) out.push(`placeholder "${el.placeholder}" ${m.ratio.toFixed(2)}:1 below ${m.need}:1 (${m.says})`);
    }
    return out;
  });
}

// Forces CSS states on the element `selector` names through the DevTools protocol, as a press
// of the mouse button sets them; returns how to clear them again.
const devtools = new WeakMap();
async function forceStates(page, selector, states) {
  if (!devtools.has(page)) {
    const session = await page.context().newCDPSession(page);
    await session.send('DOM.enable');
    await session.send('CSS.enable');
    devtools.set(page, session);
  }
  const session = devtools.get(page);
  const { root } = await session.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await session.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  await session.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: states });
  return () => session.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: [] });
}

async function stillness(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
}

// Every kind of control on the page as it is now (inside the open dialog when one is open) that
// `seen` does not hold yet, judged in the states an operator puts it in: hovered with the mouse,
// focused with the Tab key, and pressed. In each, axe-core judges the contrast of its text, and
// once focused it must show a focus ring. A kind is the element with its button, form and
// navigation classes on the colour behind it: the same kind looks the same wherever it stands,
// so each is judged once and added to `seen`. One line per fault.
export async function controlFindings(page, seen) {
  await install(page);
  const probes = await page.evaluate((known) => {
    const root = document.querySelector('dialog[open]') || document;
    const found = [];
    const kinds = new Set(known);
    const candidates = root.querySelectorAll('button, a[href], input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])');
    for (const el of candidates) {
      if (el.disabled || el.closest('[inert]') || !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      const box = el.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) continue;
      const type = el.tagName === 'INPUT' ? `[type=${el.type}]` : '';
      const classes = Array.from(el.classList)
        .filter((c) => /^(btn|form-|nav-link$|active$)/.test(c) && !/^btn-(sm|lg|icon)$/.test(c)).sort();
      const ground = window.corColours.hex(window.corColours.grounds(el.parentElement || el)[0]);
      const kind = `${el.tagName.toLowerCase()}${type}${classes.map((c) => '.' + c).join('')} on ${ground}`;
      if (kinds.has(kind)) continue;
      kinds.add(kind);
      el.setAttribute('data-cor-probe', String(found.length));
      found.push(kind);
    }
    return found;
  }, Array.from(seen));
  const out = [];
  // Tabler's controls fade to their hover and focus colours unless motion is to be reduced:
  // the end is the same, without the wait for it.
  if (probes.length > 0) await page.emulateMedia({ reducedMotion: 'reduce' });
  for (let i = 0; i < probes.length; i++) {
    const kind = probes[i];
    seen.add(kind);
    const selector = `[data-cor-probe="${i}"]`;
    const control = page.locator(selector);
    const judged = async (state, extra) => {
      await stillness(page);
      const lines = await axeFindings(page, selector);
      if (extra) {
        const more = await control.evaluate(extra);
        if (more) lines.push(more);
      }
      for (const line of lines) out.push(`${kind}, ${state}: ${line}`);
    };

    await control.hover();
    await judged('hovered');
    await page.mouse.move(0, 0);

    // Focus lands on it from the control before it, as the Tab key brings it there, or for
    // the first control of the page, from the one after it.
    const reached = () => control.evaluate((el) => document.activeElement === el && el.matches(':focus-visible'));
    await control.evaluate((el) => el.focus());
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    if (!(await reached())) {
      await control.evaluate((el) => el.focus());
      await page.keyboard.press('Tab');
      await page.keyboard.press('Shift+Tab');
    }
    if (await reached()) {
      await judged('focused with the keyboard', (el) => window.corColours.ring(el));
    } else {
      out.push(`${kind}: the Tab key does not bring the focus back to it`);
    }
    await control.evaluate((el) => el.blur());

    const release = await forceStates(page, selector, ['hover', 'active']);
    await judged('pressed');
    await release();
    await control.evaluate((el) => el.removeAttribute('data-cor-probe'));
  }
  if (probes.length > 0) await page.emulateMedia({ reducedMotion: null });
  return out;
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
