// Records what the web side answers, so two builds can be compared answer for answer:
//   node scripts/web-answers.mjs <corvanta binary> > answers.txt
// Starts the binary on a database in a temporary folder with the administration and the public
// listener on free loopback ports, logs in (rotating the bootstrap password), creates an
// instance of every mode, a second account and a role, and then asks every endpoint of the
// administration API and the public API and every administration page, as the administrator,
// as a limited account and without a session, with good and with bad input. Each answer is
// printed as its status, its headers (sorted; Date left out) and its body.
//
// What differs from one run to the next is written as a placeholder: ports (by the order they
// were handed out), timestamps, session tokens, CSP nonces, Server-Sent Events ids. Two builds
// that answer alike therefore print the same text, and `diff` shows where they do not.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2] && path.resolve(process.argv[2]);
if (!binary) {
  console.error('usage: node scripts/web-answers.mjs <corvanta binary>');
  process.exit(2);
}

const ports = new Map(); // port number -> placeholder
function freePort(kind = 'tcp') {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => {
        ports.set(String(port), `<port${ports.size + 1}:${kind}>`);
        resolve(port);
      });
    });
  });
}

const sessions = new Map(); // token -> placeholder
const PASSWORDS = { boot: 'Boot-' + crypto.randomBytes(12).toString('hex') };

function normalise(text) {
  let s = text;
  s = s.replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)?/g, '<time>');
  s = s.replace(/\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC/g, '<time-utc>');
  s = s.replace(/\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT/g, '<http-date>');
  s = s.replace(/"uptime_seconds":\d+/g, '"uptime_seconds":<n>');
  s = s.replace(/nonce-[A-Za-z0-9+/=_-]+/g, 'nonce-<nonce>');
  s = s.replace(/nonce="[^"]*"/g, 'nonce="<nonce>"');
  for (const [token, label] of sessions) s = s.split(token).join(label);
  s = s.replace(/\b\d{2,5}\b/g, (m) => ports.get(m) ?? m);
  s = s.split(PASSWORDS.boot).join('<bootstrap-password>');
  return s;
}

const out = [];
function record(title, r) {
  const headers = [...r.headers.entries()]
    .filter(([k]) => k !== 'date')
    // The length varies with the timestamps in the body; the body itself is compared.
    .map(([k, v]) => (k === 'content-length' && Number(v) === r.bytes ? [k, '<length of the body>'] : [k, v]))
    .map(([k, v]) => `${k}: ${v}`)
    .sort();
  out.push(`### ${title}\nstatus ${r.status}\n${headers.join('\n')}\n\n${r.body}\n`);
}

let adminBase;
let publicBase;

async function ask(base, method, target, { body, cookie, headers = {}, title, raw } = {}) {
  const h = { ...headers };
  if (cookie) h.cookie = cookie;
  let payload;
  if (raw !== undefined) {
    payload = raw;
    h['content-type'] = 'application/json';
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    h['content-type'] = 'application/json';
  }
  const resp = await fetch(base + target, { method, headers: h, body: payload, redirect: 'manual' });
  const bytes = Buffer.from(await resp.arrayBuffer());
  const binaryBody = (resp.headers.get('content-type') ?? '').startsWith('image/');
  const r = {
    status: resp.status,
    headers: resp.headers,
    body: binaryBody ? `sha256 ${crypto.createHash('sha256').update(bytes).digest('hex')}` : bytes.toString('utf8'),
    bytes: bytes.length,
  };
  const who = cookie ? sessions.get(cookie.split('=')[1]) ?? 'cookie' : 'anonymous';
  record(title ?? `${base === adminBase ? 'admin' : 'public'} ${method} ${target} (${who})${body ? ' ' + JSON.stringify(body) : ''}${raw !== undefined ? ' raw ' + raw : ''}`, r);
  return r;
}

// The first event of an event stream, then the connection is dropped.
async function firstEvent(target, headers = {}) {
  const controller = new AbortController();
  const resp = await fetch(publicBase + target, { headers, signal: controller.signal });
  let text = '';
  if (resp.status === 200) {
    const reader = resp.body.getReader();
    const decoder = new TextDecoder();
    while (!text.includes('\n\n')) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
    text = text.slice(0, text.indexOf('\n\n') + 2).replace(/^id: .*$/m, 'id: <id>');
  } else {
    text = await resp.text();
  }
  controller.abort();
  record(`public GET ${target} (first event)`, { status: resp.status, headers: resp.headers, body: text, bytes: -1 });
}

async function login(username, password) {
  const r = await ask(adminBase, 'POST', '/api/admin/v2/auth/login', { body: { username, password } });
  const set = r.headers.get('set-cookie') ?? '';
  const m = /corvanta_session=([^;]+)/.exec(set) ?? /^([^=]+)=([^;]+)/.exec(set);
  if (!m) return null;
  const name = set.split('=')[0];
  const token = set.slice(name.length + 1).split(';')[0];
  sessions.set(token, `<session:${username}:${sessions.size + 1}>`);
  return `${name}=${token}`;
}

async function waitHealthy(base, proc) {
  const end = Date.now() + 60000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`server exited early with code ${proc.exitCode}`);
    try {
      if ((await fetch(base + '/healthz')).ok) return;
    } catch { /* not listening yet */ }
    if (Date.now() > end) throw new Error('server did not answer /healthz in time');
    await new Promise((r) => setTimeout(r, 100));
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-answers-'));
  const adminPort = await freePort('admin');
  const publicPort = await freePort('public');
  const config = [
    '[runtime]', 'name = "Answers Run"',
    '[logging]', 'level = "info"', 'format = "json"',
    '[database]', `url = "sqlite://${dir}/corvanta.db"`,
    '[admin]', 'enabled = true', `listen = "127.0.0.1:${adminPort}"`,
    '[metrics]', 'enabled = false',
    '[public_api]', 'enabled = true', `listen = "127.0.0.1:${publicPort}"`,
    'cors_allowed_origins = ["https://allowed.example"]', 'rate_limit_per_minute = 6000', 'rate_limit_burst = 1000',
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'corvanta.toml'), config);
  const log = fs.openSync(path.join(dir, 'server.log'), 'a');
  const proc = spawn(binary, ['-config', path.join(dir, 'corvanta.toml')], {
    cwd: dir,
    env: { ...process.env, COR_ADMIN_BOOTSTRAP_PASSWORD: PASSWORDS.boot },
    stdio: ['ignore', log, log],
  });
  adminBase = `http://127.0.0.1:${adminPort}`;
  publicBase = `http://127.0.0.1:${publicPort}`;
  try {
    await waitHealthy(adminBase, proc);
    await waitHealthy(publicBase, proc);
    await run();
  } finally {
    const exited = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGTERM');
    await Promise.race([exited, pause(20000)]);
    if (proc.exitCode === null) proc.kill('SIGKILL');
    fs.closeSync(log);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.stdout.write(normalise(out.join('\n')));
}

const MODES = ['dstar', 'dmr', 'm17', 'nxdn', 'p25', 'ysf', 'qelb'];
const PAGES = ['/', '/admin', '/admin/', '/admin/account', '/admin/users', '/admin/access', '/admin/access/roles',
  '/admin/audit', '/admin/nosuchpage'];

async function run() {
  const A = adminBase;
  const P = publicBase;
  const v2 = '/api/admin/v2';

  // Without a session.
  for (const p of [...PAGES, ...MODES.map((m) => `/admin/${m}`), '/healthz', '/admin/assets/corvanta-logo.svg',
    '/admin/assets/corvanta-logo-black.png', '/admin/assets/missing.png', '/api/public/v1/overview']) {
    await ask(A, 'GET', p);
  }
  for (const p of [`${v2}/dashboard/summary`, `${v2}/account/profile`, `${v2}/users`, `${v2}/dmr/instances`]) {
    await ask(A, 'GET', p);
  }
  await ask(A, 'POST', `${v2}/auth/login`, { body: { username: 'admin', password: 'wrong-password' } });
  await ask(A, 'POST', `${v2}/auth/login`, { raw: '{"username":' });
  await ask(A, 'POST', `${v2}/auth/login`, { body: { username: 'admin', password: 'x' }, headers: { origin: 'https://evil.example' } });

  // The bootstrap login must rotate first.
  let admin = await login('admin', PASSWORDS.boot);
  for (const p of ['/admin/', '/admin/users', '/admin/dmr']) await ask(A, 'GET', p, { cookie: admin });
  await ask(A, 'GET', `${v2}/dashboard/summary`, { cookie: admin });
  await ask(A, 'GET', `${v2}/account/profile`, { cookie: admin });
  await ask(A, 'POST', `${v2}/auth/rotate-bootstrap`, { cookie: admin, body: { new_password: 'short' } });
  await ask(A, 'POST', `${v2}/auth/rotate-bootstrap`, { cookie: admin, body: { new_password: 'Admin-Password-2026!' } });
  admin = await login('admin', 'Admin-Password-2026!');

  // Instances of every mode, on free ports.
  const dmrPort = await freePort('dmr');
  const dstarPort = await freePort('dstar');
  const m17Port = await freePort('m17');
  const nxdnPort = await freePort('nxdn');
  const p25Port = await freePort('p25');
  const ysfPort = await freePort('ysf');
  const qelbUdp = await freePort('qelb-udp');
  const qelbTcp = await freePort('qelb-tcp');
  const dmrNumbers = { talk_tg: 91, module_command_base: 64000, unlink_command: 64000, status_command: 65000, default_module: 'b' };
  const creations = {
    dstar: { instance: 'Alpha', reflector_designator: 'ab1', dextra_listen: `127.0.0.1:${dstarPort}`, modules_enabled: ['A', 'B'] },
    dmr: { instance: 'Main', listen_addr: `127.0.0.1:${dmrPort}`, password: 'Hotspot-Secret-1', name: 'CORVANTA', ...dmrNumbers },
    m17: { instance: 'm17-east', reflector_designator: 'EAST', listen_port: m17Port, public_endpoint: 'm17.example:17000' },
    nxdn: { instance: 'Nx', talkgroup: 7, listen_addr: `127.0.0.1:${nxdnPort}` },
    p25: { instance: 'Pe', talkgroup: 10200, listen_addr: `127.0.0.1:${p25Port}`, enabled: false },
    ysf: { instance: 'Yankee', designator: '12345', room_name: 'ROOM1', description: 'A room', listen_addr: `127.0.0.1:${ysfPort}` },
    qelb: { instance: 'Hub', udp_listen_addr: `127.0.0.1:${qelbUdp}`, tcp_listen_addr: `127.0.0.1:${qelbTcp}`, name: 'Hub One', shared_passphrase: 'Pass-Phrase-9' },
  };
  for (const mode of MODES) {
    await ask(A, 'POST', `${v2}/${mode}/instances`, { cookie: admin, body: creations[mode] });
    await ask(A, 'POST', `${v2}/${mode}/instances`, { cookie: admin, body: creations[mode] }); // taken
    await ask(A, 'POST', `${v2}/${mode}/instances`, { cookie: admin, body: { instance: '  ' } });
    await ask(A, 'POST', `${v2}/${mode}/instances`, { cookie: admin, raw: '[1]' });
  }
  // A second instance of DMR on a port another mode holds, and a stopped one.
  await ask(A, 'POST', `${v2}/dmr/instances`, { cookie: admin, body: { instance: 'clash', listen_addr: `127.0.0.1:${ysfPort}` } });
  const dmr2 = await freePort('dmr2');
  await ask(A, 'POST', `${v2}/dmr/instances`, { cookie: admin, body: { instance: 'second', listen_addr: `127.0.0.1:${dmr2}`, name: 'SECOND', ...dmrNumbers, talk_tg: 7, password: 'Other-Secret-2', enabled: false } });

  const names = { dstar: 'Alpha', dmr: 'Main', m17: 'm17-east', nxdn: 'Nx', p25: 'Pe', ysf: 'Yankee', qelb: 'Hub' };
  for (const mode of MODES) {
    const name = names[mode];
    await ask(A, 'POST', `${v2}/${mode}/instances/${name}/start`, { cookie: admin, body: {} });
  }
  await pause(300);
  for (const mode of MODES) {
    const name = names[mode];
    const base = `${v2}/${mode}/instances`;
    await ask(A, 'GET', base, { cookie: admin });
    await ask(A, 'GET', `${base}/${name}`, { cookie: admin });
    await ask(A, 'GET', `${base}/${name.toUpperCase()}`, { cookie: admin });
    await ask(A, 'GET', `${base}/nosuch`, { cookie: admin });
    await ask(A, 'GET', `${base}/${name}/config`, { cookie: admin });
    await ask(A, 'GET', `${base}/nosuch/config`, { cookie: admin });
    await ask(A, 'POST', `${base}/${name}/frobnicate`, { cookie: admin, body: {} });
    await ask(A, 'GET', `/admin/${mode}`, { cookie: admin });
    await ask(A, 'GET', `/admin/${mode}/${name}`, { cookie: admin });
    await ask(A, 'GET', `/admin/${mode}/nosuch`, { cookie: admin });
  }
  await ask(A, 'GET', `${v2}/m17/instances/east`, { cookie: admin });
  await ask(A, 'GET', '/admin/m17/east', { cookie: admin });
  await ask(A, 'GET', `${v2}/nosuchmode/instances`, { cookie: admin });

  // Settings updates: kept secret, refused port, bad bodies.
  const dmrConfig = JSON.parse((await ask(A, 'GET', `${v2}/dmr/instances/second/config`, { cookie: admin })).body).config;
  await ask(A, 'PUT', `${v2}/dmr/instances/second/config`, { cookie: admin, body: { config: { ...dmrConfig, talk_tg: 92 } } });
  await ask(A, 'PUT', `${v2}/dmr/instances/second/config`, { cookie: admin, body: { config: { ...dmrConfig, listen_addr: `127.0.0.1:${dmrPort}` } } });
  await ask(A, 'PUT', `${v2}/dmr/instances/second/config`, { cookie: admin, body: { config: [1] } });
  await ask(A, 'PUT', `${v2}/dmr/instances/second/config`, { cookie: admin, raw: 'nope' });
  const qelbConfig = JSON.parse((await ask(A, 'GET', `${v2}/qelb/instances/Hub/config`, { cookie: admin })).body).config;
  await ask(A, 'PUT', `${v2}/qelb/instances/Hub/config`, { cookie: admin, body: { config: { ...qelbConfig, tcp_listen_addr: '127.0.0.1:x' } } });
  const ysfConfig = JSON.parse((await ask(A, 'GET', `${v2}/ysf/instances/Yankee/config`, { cookie: admin })).body).config;
  await ask(A, 'PUT', `${v2}/ysf/instances/Yankee/config`, { cookie: admin, body: { config: { ...ysfConfig, description: 'Changed' } } });
  for (const action of ['stop', 'start', 'restart', 'disable', 'enable']) {
    await ask(A, 'POST', `${v2}/dmr/instances/second/${action}`, { cookie: admin, body: {} });
  }

  // Accounts, roles, policies and grants.
  await ask(A, 'GET', `${v2}/roles`, { cookie: admin });
  await ask(A, 'POST', `${v2}/roles`, { cookie: admin, body: { role_name: 'dmr-watch', description: 'Watches DMR' } });
  await ask(A, 'POST', `${v2}/roles`, { cookie: admin, body: { role_name: 'dmr-watch', description: 'again' } });
  await ask(A, 'POST', `${v2}/roles`, { cookie: admin, body: { role_name: '' } });
  await ask(A, 'GET', `${v2}/roles/dmr-watch/policies`, { cookie: admin });
  await ask(A, 'POST', `${v2}/roles/dmr-watch/policies/set`, { cookie: admin, body: { permission: 'admin.instances.view', scope_type: 'mode', scope_value: 'dmr' } });
  await ask(A, 'POST', `${v2}/roles/dmr-watch/policies/set`, { cookie: admin, body: { permission: 'admin.dashboard.view', scope_type: 'global', scope_value: '' } });
  await ask(A, 'POST', `${v2}/roles/dmr-watch/policies/set`, { cookie: admin, body: { permission: 'no.such', scope_type: 'global' } });
  await ask(A, 'GET', `${v2}/roles/dmr-watch/policies`, { cookie: admin });
  await ask(A, 'GET', `${v2}/roles/nosuch/policies`, { cookie: admin });
  await ask(A, 'GET', `${v2}/users`, { cookie: admin });
  await ask(A, 'POST', `${v2}/users`, { cookie: admin, body: { username: 'watcher', password: 'Watcher-Pass-77', role_name: 'dmr-watch' } });
  await ask(A, 'POST', `${v2}/users`, { cookie: admin, body: { username: 'watcher', password: 'Watcher-Pass-77', role_name: 'dmr-watch' } });
  await ask(A, 'POST', `${v2}/users`, { cookie: admin, body: { username: 'weak', password: 'x', role_name: 'dmr-watch' } });
  await ask(A, 'POST', `${v2}/users`, { cookie: admin, body: { username: 'other', password: 'Other-Pass-7788', role_name: 'superadmin' } });
  await ask(A, 'POST', `${v2}/users/other/set-enabled`, { cookie: admin, body: { enabled: false } });
  await ask(A, 'POST', `${v2}/users/other/set-enabled`, { cookie: admin, body: { enabled: true } });
  await ask(A, 'POST', `${v2}/users/other/role/set`, { cookie: admin, body: { role_name: 'dmr-watch' } });
  await ask(A, 'POST', `${v2}/users/other/role/set`, { cookie: admin, body: { role_name: 'nosuch' } });
  await ask(A, 'POST', `${v2}/users/other/reset-password`, { cookie: admin, body: { new_password: 'Reset-Pass-7788' } });
  await ask(A, 'POST', `${v2}/users/nosuch/reset-password`, { cookie: admin, body: { new_password: 'Reset-Pass-7788' } });
  await ask(A, 'POST', `${v2}/users/watcher/roles/grant`, { cookie: admin, body: { role_name: 'dmr-watch', scope_type: 'instance', scope_value: 'ysf/Yankee' } });
  await ask(A, 'POST', `${v2}/users/watcher/roles/grant`, { cookie: admin, body: { role_name: 'nosuch', scope_type: 'global' } });
  await ask(A, 'GET', `${v2}/users/watcher/roles`, { cookie: admin });
  await ask(A, 'GET', `${v2}/users/watcher/role-assignments`, { cookie: admin });
  await ask(A, 'POST', `${v2}/users/watcher/roles/revoke`, { cookie: admin, body: { role_name: 'dmr-watch', scope_type: 'instance', scope_value: 'ysf/Yankee' } });
  await ask(A, 'GET', `${v2}/users/watcher/role-assignments`, { cookie: admin });
  await ask(A, 'GET', `${v2}/users/nosuch/roles`, { cookie: admin });
  await ask(A, 'GET', `${v2}/users`, { cookie: admin });
  await ask(A, 'GET', `${v2}/roles`, { cookie: admin });

  // Own account and the dashboard.
  await ask(A, 'GET', `${v2}/account/profile`, { cookie: admin });
  await ask(A, 'GET', `${v2}/dashboard/summary`, { cookie: admin });
  await ask(A, 'POST', `${v2}/account/change-password`, { cookie: admin, body: { current_password: 'wrong', new_password: 'Admin-Password-2027!' } });
  await ask(A, 'POST', `${v2}/account/change-password`, { cookie: admin, body: { current_password: 'Admin-Password-2026!', new_password: 'Admin-Password-2027!' } });
  admin = await login('admin', 'Admin-Password-2027!');

  // Every page as the administrator.
  for (const p of PAGES) await ask(A, 'GET', p, { cookie: admin });

  // The limited account: DMR only, no administration of accounts.
  const watcher = await login('watcher', 'Watcher-Pass-77');
  for (const p of [...PAGES, ...MODES.map((m) => `/admin/${m}`), '/admin/dmr/Main', '/admin/ysf/Yankee']) {
    await ask(A, 'GET', p, { cookie: watcher });
  }
  for (const p of ['/dashboard/summary', '/account/profile', '/users', '/roles', '/audit/events', '/dmr/instances',
    '/dmr/instances/Main', '/dmr/instances/Main/config', '/ysf/instances', '/users/watcher/roles']) {
    await ask(A, 'GET', v2 + p, { cookie: watcher });
  }
  await ask(A, 'POST', `${v2}/dmr/instances/Main/stop`, { cookie: watcher, body: {} });
  await ask(A, 'POST', `${v2}/dmr/instances`, { cookie: watcher, body: {} });
  await ask(A, 'POST', `${v2}/auth/logout`, { cookie: watcher, body: {} });
  await ask(A, 'GET', `${v2}/account/profile`, { cookie: watcher });

  // The audit trail, with its query checks.
  for (const q of ['', '?limit=5', '?limit=2&offset=3', '?limit=0', '?offset=-1', '?limit=x']) {
    await ask(A, 'GET', `${v2}/audit/events${q}`, { cookie: admin });
  }

  // Paths of the other listener and methods that are not routed.
  await ask(A, 'GET', '/api/public/v1/openapi.json', { cookie: admin });
  await ask(A, 'DELETE', `${v2}/users`, { cookie: admin });
  await ask(A, 'GET', '/nosuch', { cookie: admin });

  // The public API.
  await pause(700); // beyond the views' 500 ms reuse window
  const pv1 = '/api/public/v1';
  for (const p of ['/', '/healthz', '/admin/', `${v2}/dashboard/summary`, `${pv1}/overview`, `${pv1}/activity`,
    `${pv1}/liveness`, `${pv1}/openapi.json`, `${pv1}/docs`, `${pv1}/nosuch`]) {
    await ask(P, 'GET', p);
  }
  for (const mode of MODES) {
    const name = names[mode];
    for (const n of [name, name.toUpperCase(), ` ${name} `, 'nosuch']) {
      await ask(P, 'GET', `${pv1}/instances/${mode}/${encodeURIComponent(n)}`);
      await ask(P, 'GET', `${pv1}/liveness/${mode}/${encodeURIComponent(n)}`);
    }
  }
  await ask(P, 'GET', `${pv1}/instances/m17/east`);
  await ask(P, 'GET', `${pv1}/instances/nosuchmode/x`);
  await ask(P, 'GET', `${pv1}/instances/dmr/second`);
  await ask(P, 'GET', `${pv1}/overview`, { headers: { origin: 'https://allowed.example' } });
  await ask(P, 'GET', `${pv1}/overview`, { headers: { origin: 'https://other.example' } });
  await ask(P, 'OPTIONS', `${pv1}/overview`, { headers: { origin: 'https://allowed.example', 'access-control-request-method': 'GET' } });
  await ask(P, 'OPTIONS', `${pv1}/overview`, { headers: { origin: 'https://other.example', 'access-control-request-method': 'GET' } });
  await ask(P, 'POST', `${pv1}/overview`, { body: {} });
  await firstEvent(`${pv1}/events/overview`);
  await firstEvent(`${pv1}/events/activity`);
  await firstEvent(`${pv1}/events/instances/dmr/Main`);
  await firstEvent(`${pv1}/events/instances/dmr/nosuch`);

  // Logging out ends the session.
  await ask(A, 'POST', `${v2}/auth/logout`, { cookie: admin, body: {} });
  await ask(A, 'GET', '/admin/', { cookie: admin });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
