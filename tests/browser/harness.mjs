// What every browser test needs: the corvanta binary running on loopback ports with a database
// in a temporary folder, the system Chromium driven by playwright-core, the content-delivery
// network's files served from the npm packages installed beside playwright-core, and a watch
// on every page for console errors, Content-Security-Policy violations, dialogs and failed
// requests.
//
// Environment (set by run.sh):
//   CORVANTA_BINARY            the server binary
//   CORVANTA_BROWSER_MODULES   the node_modules folder holding playwright-core and the Tabler packages
//   CORVANTA_CHROMIUM          the browser (default /usr/bin/chromium)

import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';

const modules = process.env.CORVANTA_BROWSER_MODULES;
if (!modules) throw new Error('CORVANTA_BROWSER_MODULES is not set (run tests/browser/run.sh)');
const require = createRequire(path.join(modules, 'noop.js'));
const { chromium } = require('playwright-core');

export const CDN_ORIGIN = 'https://cdn.jsdelivr.net';

// The CDN paths the pages use, mapped onto the installed packages: /npm/<name>@<version>/<file>.
const CDN_PACKAGES = {
  '@tabler/core': '1.0.0-beta20',
  '@tabler/icons-webfont': '3.14.0',
  'swagger-ui-dist': '5.17.14',
};

const CONTENT_TYPES = {
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.map': 'application/json',
};

// A port that no process holds for TCP or UDP on any IPv4 address right now. Checked on the
// wildcard address, because that is where some listeners bind (an M17 instance takes its port
// on every address): a port free on 127.0.0.1 alone may be held on another loopback address.
export async function freePort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const srv = net.createServer();
      srv.unref();
      srv.on('error', reject);
      srv.listen(0, '0.0.0.0', () => { const p = srv.address().port; srv.close(() => resolve(p)); });
    });
    const udpFree = await new Promise((resolve) => {
      const sock = dgram.createSocket('udp4');
      sock.unref();
      sock.once('error', () => resolve(false));
      sock.bind(port, '0.0.0.0', () => sock.close(() => resolve(true)));
    });
    if (udpFree) return port;
  }
}

async function waitHealthy(base, proc, deadlineMs) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`server exited early with code ${proc.exitCode}`);
    try {
      const r = await fetch(base + '/healthz');
      if (r.ok) return;
    } catch { /* not listening yet */ }
    if (Date.now() > end) throw new Error('server did not answer /healthz in time');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The server binary with a fresh database. `bootstrapPassword` is what the account "admin" starts with.
// With `publicApi` the public listener runs too, on its own port (`publicBase`).
export async function startServer({ publicApi = false } = {}) {
  const binary = process.env.CORVANTA_BINARY;
  if (!binary) throw new Error('CORVANTA_BINARY is not set');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-browser-'));
  const port = await freePort();
  const publicPort = publicApi ? await freePort() : 0;
  const config = [
    '[runtime]', 'name = "Browser Test"',
    '[logging]', 'level = "info"', 'format = "json"',
    '[database]', `url = "sqlite://${dir}/corvanta.db"`,
    '[admin]', 'enabled = true', `listen = "127.0.0.1:${port}"`,
    '[metrics]', 'enabled = false',
    '[public_api]', `enabled = ${publicApi}`, ...(publicApi ? [`listen = "127.0.0.1:${publicPort}"`] : []),
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'corvanta.toml'), config);
  const bootstrapPassword = 'Boot-' + crypto.randomBytes(12).toString('hex');
  const log = fs.openSync(path.join(dir, 'server.log'), 'a');
  const proc = spawn(binary, ['-config', path.join(dir, 'corvanta.toml')], {
    cwd: dir,
    env: { ...process.env, COR_ADMIN_BOOTSTRAP_PASSWORD: bootstrapPassword },
    stdio: ['ignore', log, log],
  });
  const base = `http://127.0.0.1:${port}`;
  const publicBase = publicApi ? `http://127.0.0.1:${publicPort}` : null;
  try {
    await waitHealthy(base, proc, 30000);
    if (publicBase) await waitHealthy(publicBase, proc, 30000);
  } catch (err) {
    proc.kill('SIGKILL');
    throw new Error(`${err.message}\n${fs.readFileSync(path.join(dir, 'server.log'), 'utf8')}`);
  }
  return {
    base,
    publicBase,
    dir,
    bootstrapPassword,
    log: () => fs.readFileSync(path.join(dir, 'server.log'), 'utf8'),
    async stop() {
      if (proc.exitCode === null) {
        const exited = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGTERM');
        await Promise.race([exited, new Promise((r) => setTimeout(r, 20000))]);
        if (proc.exitCode === null) proc.kill('SIGKILL');
      }
      fs.closeSync(log);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Answers a request for the CDN from the installed package, or null when it is not one of ours.
function cdnFile(url) {
  const u = new URL(url);
  if (u.origin !== CDN_ORIGIN || !u.pathname.startsWith('/npm/')) return null;
  const rest = u.pathname.slice('/npm/'.length);
  for (const [name, version] of Object.entries(CDN_PACKAGES)) {
    const prefix = `${name}@${version}/`;
    if (!rest.startsWith(prefix)) continue;
    const root = path.join(modules, name);
    const file = path.normalize(path.join(root, rest.slice(prefix.length)));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) return null;
    return { body: fs.readFileSync(file), type: CONTENT_TYPES[path.extname(file)] || 'application/octet-stream' };
  }
  return null;
}

// A browser with a fresh profile. Every page opened through it is watched (see Watch).
export async function launchBrowser({ colorScheme = 'light' } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CORVANTA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    colorScheme,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const watch = new Watch();
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith('http://127.0.0.1:')) return route.continue();
    const file = cdnFile(url);
    if (file) {
      return route.fulfill({
        status: 200,
        body: file.body,
        headers: { 'content-type': file.type, 'access-control-allow-origin': '*', 'cache-control': 'max-age=3600' },
      });
    }
    watch.problems.push(`request outside the test: ${url}`);
    return route.abort('blockedbyclient');
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`csp violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  context.on('page', (page) => watch.attach(page));
  for (const page of context.pages()) watch.attach(page);
  return {
    context,
    watch,
    async page() {
      const existing = context.pages().find((p) => !p.isClosed() && p.url() === 'about:blank');
      return existing || context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects what must never happen on a page: console errors (CSP violations are reported to
// the console too), page errors, dialogs (an injected alert would open one), failed requests
// and answers with an error status. A test that provokes one on purpose names it in `allow`.
export class Watch {
  constructor() {
    this.problems = [];
    this.allowed = [];
  }
  attach(page) {
    page.on('console', (msg) => {
      if (msg.type() === 'error') this.report(`console error on ${page.url()}: ${msg.text()}`);
    });
    page.on('pageerror', (err) => this.report(`page error on ${page.url()}: ${err.message}`));
    page.on('dialog', async (dialog) => {
      this.report(`dialog opened on ${page.url()}: ${dialog.message()}`);
      await dialog.dismiss();
    });
    page.on('requestfailed', (req) => {
      // A request the browser cancels because the page moved on (a font still loading when a
      // link is followed) is no failure of the page.
      if (req.failure() && req.failure().errorText === 'net::ERR_ABORTED') return;
      this.report(`request failed: ${req.method()} ${req.url()} ${req.failure() ? req.failure().errorText : ''}`);
    });
    page.on('response', (resp) => {
      if (resp.status() >= 400) this.report(`answer ${resp.status()} for ${resp.request().method()} ${resp.url()}`);
    });
  }
  // Problems whose text contains `fragment` are expected from now on.
  allow(fragment) {
    this.allowed.push(fragment);
  }
  clearAllowed() {
    this.allowed = [];
  }
  report(text) {
    if (this.allowed.some((a) => text.includes(a))) return;
    this.problems.push(text);
  }
  take() {
    const p = this.problems;
    this.problems = [];
    return p;
  }
}

// Signs in through the login page and waits for the page that follows (dashboard or rotation).
export async function signIn(page, base, username, password) {
  await page.goto(base + '/admin/');
  await page.waitForSelector('#login-form');
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/admin/v2/auth/login')),
    page.click('#login-submit'),
  ]);
  await page.waitForSelector('#logout-button');
}

// Passes the forced password change and waits for the start page that follows.
export async function rotate(page, base, newPassword) {
  await page.waitForSelector('#rotate-form');
  await page.fill('#rotate-new', newPassword);
  await page.fill('#rotate-confirm', newPassword);
  await Promise.all([page.waitForURL(base + '/admin/'), page.click('#rotate-submit')]);
  await page.waitForFunction(() => !document.getElementById('rotate-form') && document.getElementById('logout-button'));
}

export async function logout(page, base) {
  await Promise.all([page.waitForURL(base + '/admin/'), page.click('#logout-button')]);
  await page.waitForSelector('#login-form');
}

// Waits until the status line `id` shows a message and returns it.
export async function statusText(page, id) {
  await page.waitForFunction((el) => document.getElementById(el).textContent !== '', id);
  return page.locator('#' + id).textContent();
}

// Empties the status line `id`, runs `action` and returns the status line's next message.
export async function statusAfter(page, id, action) {
  await page.evaluate((el) => { document.getElementById(el).textContent = ''; }, id);
  await action();
  return statusText(page, id);
}

// Fails with `what` when the browser's watch has seen a problem since the last call.
export function assertClean(browser, what) {
  assert.deepEqual(browser.watch.take(), [], `problems while ${what}`);
}

// Whether the server has a GET endpoint at `path`: an anonymous request is refused (401)
// rather than unknown (404). Pages appear only once the endpoints they call exist.
export async function hasEndpoint(base, path) {
  const r = await fetch(base + path);
  return r.status !== 404;
}

// Starts a server and a browser before the file's tests and stops both after them. The
// returned object's `server` and `browser` are set once the tests run.
export function withServerAndBrowser(options = {}) {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer(options.server);
    env.browser = await launchBrowser(options.browser);
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.stop();
  });
  return env;
}
