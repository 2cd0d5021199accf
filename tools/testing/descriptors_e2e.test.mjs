// End to end: no descriptor of the application reaches a process it starts. The real `halvo`
// under Xvfb with the fake BlueZ: once the overlay server has served pages and a WebSocket, the
// sensor is connected, a recording runs, the overlay window shows its skin and a link went to
// the user's browser, every process below the application (web, network, the browser it
// started) is listed with its descriptors (fd_report.py). After the exit, 9876 is free at once.
// Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<halvo binary> tools/testing/run-under-xvfb.sh node --test tools/testing/descriptors_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import {
  waitFor as poll, portOpen, listenerPid, startAppWithDriver, startWatcherAndSensor, shellCall, overlayWindowMapped, writeAppSettings,
} from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
if (!APP) throw new Error('HALVO_E2E_APP must name the halvo binary');
if (!process.env.DISPLAY || !process.env.XDG_DATA_HOME) throw new Error('run under tools/testing/run-under-xvfb.sh');
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');
const SENSOR = '0C:8C:DC:1A:2B:3C';
const SENSOR_NAME = 'Halvo Fake HR';

// Generous: a sanitizer build on a loaded machine starts slowly.
const waitFor = (what, fn, limitMs = 120000) => poll(what, fn, limitMs);

// The browser the application hands links to: it notes its process and stays, so its
// descriptors can be read.
const BROWSER_PID = path.join(process.env.HOME, 'browser.pid');
function installBrowser() {
  const script = path.join(process.env.HOME, 'browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\necho $$ > ${BROWSER_PID}\nexec sleep 600\n`, { mode: 0o755 });
  const apps = path.join(process.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'halvo-e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
  fs.mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=halvo-e2e-browser.desktop\n');
}

// The inodes of 127.0.0.1:9876's listener and of the connections it accepted.
function serverSockets() {
  const out = { listener: null, accepted: new Set() };
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!fs.existsSync(file)) continue;
    for (const line of fs.readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !f[1].endsWith(':2694')) continue; // local port 9876
      if (f[3] === '0A') out.listener = `socket:[${f[9]}]`;
      else if (f[3] === '01') out.accepted.add(`socket:[${f[9]}]`);
    }
  }
  return out;
}

// What the engine hands to its processes on purpose: shared memory and GPU buffers. And one
// descriptor it leaks itself and that nothing of ours can reach in time: its random device, opened
// without close-on-exec inside the very call that launches its first web process (read-only, no
// data of ours).
const engineOwn = (target) => /^\/memfd:|^\/dev\/shm\/|^anon_inode:\[?dmabuf|^\/dmabuf:|^\/dev\/urandom$/.test(target);

let sensor, app, ws, appPid;

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; this test needs it');
  writeAppSettings(DATA, { bleAutoConnect: true });
  fs.writeFileSync(path.join(DATA, 'ble_prefs.json'), JSON.stringify({ address: SENSOR, name: SENSOR_NAME }));
  installBrowser();
  sensor = await startWatcherAndSensor(HERE, 0.2, `address=${SENSOR},name=${SENSOR_NAME},bpm=90`);
  app = await startAppWithDriver(APP, { ...process.env, HALVO_LOG: 'info' });
});

after(async () => {
  if (ws) ws.terminate();
  try { if (app) await app.driver.quit(); } catch (_) {}
  if (app) app.proc.child.kill('SIGTERM');
  if (sensor) { sensor.fake.child.kill('SIGTERM'); sensor.watcher.child.kill('SIGTERM'); }
  if (fs.existsSync(BROWSER_PID)) { try { process.kill(Number(fs.readFileSync(BROWSER_PID, 'utf8')), 'SIGKILL'); } catch (_) {} }
});

test('with pages served, the sensor connected, a recording and the overlay shown, no child holds a descriptor of ours', async () => {
  const { driver } = app;
  appPid = listenerPid();
  assert.ok(appPid, 'the application serves 127.0.0.1:9876');

  // The link comes up by itself (the remembered sensor), and its first beats start a recording.
  await waitFor('the sensor connected', async () => (await shellCall(driver, 'get_ble_state')).ok?.status === 'connected');
  if (!(await shellCall(driver, 'get_session_state')).ok.active) assert.ok((await shellCall(driver, 'start_session')).ok);
  await waitFor('records in the session', async () => (await shellCall(driver, 'get_session_state')).ok.recordCount >= 3);

  // Pages and a live feed of the overlay server, from outside and from the overlay window.
  for (const route of ['/', '/desktop', '/overlay.html']) {
    const res = await fetch(`http://127.0.0.1:9876${route}`);
    assert.equal(res.status, 200, route);
    await res.text();
  }
  ws = new WebSocket('ws://127.0.0.1:9876/ws');
  const first = new Promise((resolve, reject) => { ws.once('message', resolve); ws.once('error', reject); });
  await first;
  assert.deepEqual(await shellCall(driver, 'toggle_overlay'), { ok: true });
  await waitFor('the overlay window on screen', overlayWindowMapped);
  await waitFor('the overlay window\'s live feed', () => serverSockets().accepted.size >= 2);

  // A program the application starts itself.
  assert.deepEqual(await shellCall(driver, 'plugin:shell.open', { url: 'https://example.invalid/' }), { ok: null });
  await waitFor('the browser', () => fs.existsSync(BROWSER_PID));

  // The launcher forks twice: the browser ends up below init, not below the application.
  const browser = Number(fs.readFileSync(BROWSER_PID, 'utf8'));
  const report = JSON.parse(execFileSync('/usr/bin/python3', [path.join(HERE, 'fd_report.py'), String(appPid), String(browser)],
    { encoding: 'utf8' }));
  if (process.env.HALVO_E2E_ARTIFACTS) {
    fs.mkdirSync(process.env.HALVO_E2E_ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(process.env.HALVO_E2E_ARTIFACTS, 'descriptors.json'), JSON.stringify(report, null, 1));
  }
  const kinds = report.children.map((c) => c.comm);
  const summary = report.children.map((c) => `${c.pid} ${c.comm}: ${c.fds.map((f) => `${f.fd}=${f.target}`).join(' ')}`).join('\n');
  console.log(`kcmp ${report.kcmp}; ${report.root.fds.length} descriptors in the application; children:\n${summary}`);
  assert.ok(kinds.filter((k) => k.startsWith('WebKitWebProces')).length >= 2, `web processes of both windows: ${kinds}`);
  assert.ok(kinds.some((k) => k.startsWith('WebKitNetworkPr')), `the network process: ${kinds}`);

  // Every descriptor of the application is close-on-exec: none is there to be inherited.
  const open = report.root.fds.filter((f) => f.fd > 2 && f.cloexec === false);
  assert.deepEqual(open.map((f) => `${f.fd}=${f.target}`), [], 'descriptors of the application without close-on-exec');

  const { listener, accepted } = serverSockets();
  assert.ok(report.root.fds.some((f) => f.target === listener), 'the application holds the listener');
  const faults = [];
  for (const c of report.children) {
    for (const f of c.fds) {
      const where = `${c.comm} (${c.pid}) fd ${f.fd} -> ${f.target}`;
      if (f.target === listener) faults.push(`${where}: the 9876 listener`);
      if (accepted.has(f.target)) faults.push(`${where}: a connection of the overlay server`);
      if (f.target.startsWith(`${DATA}/`) || f.target === DATA) faults.push(`${where}: a file of the application's folder`);
    }
  }
  for (const s of report.shared) {
    const c = report.children.find((x) => x.pid === s.pid);
    // The engine gives its processes our standard output and error, so their logs land with ours.
    if (s.root_fd <= 2) continue;
    if (!engineOwn(s.target)) faults.push(`${c.comm} (${s.pid}) fd ${s.fd} -> ${s.target}: the application's fd ${s.root_fd}`);
  }
  // The browser gets its standard streams and nothing else.
  const extra = report.children.find((c) => c.pid === browser).fds.filter((f) => f.fd > 2);
  for (const f of extra) faults.push(`browser fd ${f.fd} -> ${f.target}`);
  assert.deepEqual(faults, []);
});

test('after the exit 9876 can be bound at once, and no process holds it', async () => {
  process.kill(appPid, 'SIGTERM');
  await waitFor('the application gone', () => !fs.existsSync(`/proc/${appPid}`));
  const bound = await new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', (e) => resolve(e.code));
    s.listen(9876, '127.0.0.1', () => s.close(() => resolve('bound')));
  });
  assert.equal(bound, 'bound');
  assert.equal(execFileSync('ss', ['-Htlnp', 'sport = :9876'], { encoding: 'utf8' }).trim(), '');
});
