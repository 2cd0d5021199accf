// Small helpers shared by the end-to-end tests that run under run-under-xvfb.sh.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';

// Polls `fn` every 50 ms until it gives a truthy value, which it answers.
export async function waitFor(what, fn, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Whether something accepts connections on 127.0.0.1:`port`.
export function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// A child whose output lines are kept, with a way to wait for one and its exit.
export function startChild(cmd, args, env = process.env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const take = (chunk) => { for (const l of chunk.toString().split('\n')) if (l) lines.push(l); };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited, line: (re, what, limitMs = 30000) => waitFor(what, () => lines.find((l) => re.test(l)), limitMs) };
}

// The StatusNotifier watcher and the fake BlueZ with one sensor on a private bus, which becomes
// this process's system bus for the application started next.
export async function startWatcherAndSensor(here, interval, device) {
  const watcher = startChild('/usr/bin/python3', [path.join(here, 'sni_watcher.py')]);
  await watcher.line(/^ready$/, 'the StatusNotifier watcher');
  const fake = startChild('/usr/bin/python3', [path.join(here, 'fake_bluez.py'), '--spawn-bus', '--interval', String(interval),
    '--device', device]);
  await fake.line(/^READY$/, 'the fake BlueZ');
  process.env.DBUS_SYSTEM_BUS_ADDRESS = fake.lines.find((l) => l.startsWith('DBUS_SYSTEM_BUS_ADDRESS=')).slice(24);
  return { watcher, fake };
}

// A top-level window as the X server sees it, found by its exact title; null when there is none.
export function xWindowGeometry(name) {
  let out;
  try { out = execFileSync('xwininfo', ['-name', name], { stdio: ['ignore', 'pipe', 'ignore'] }).toString(); }
  catch (_) { return null; }
  const num = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
    width: num('Width'), height: num('Height'), mapped: /Map State: IsViewable/.test(out),
  };
}

// An EWMH window manager on this display (maximising needs one), ready once it has announced
// itself on the root window. Kill the child it answers to stop it.
export async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await waitFor('the window manager', () => {
    try { return /window id #/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString()); }
    catch (_) { return false; }
  });
  return wm;
}

// The process that listens on 127.0.0.1:`port` (the application binds 9876), or null.
export function listenerPid(port = 9876) {
  const m = execFileSync('ss', ['-Htlnp', `sport = :${port}`]).toString().match(/pid=(\d+)/);
  return m ? Number(m[1]) : null;
}

// WebKitWebDriver on a free port, and a session that starts `app` with --automation and shows
// its main page. Answers { driver, driverProc }; quit the driver, then kill driverProc.
export async function startDriverSession(app, { env = process.env, stdio = ['ignore', 'inherit', 'inherit'], scriptMs = 20000 } = {}) {
  const { Builder } = createRequire(import.meta.url)('selenium-webdriver');
  const port = await freePort();
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio, env });
  await waitFor('WebKitWebDriver', () => portOpen(port));
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'Halvo', 'webkitgtk:browserOptions': { binary: app, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: scriptMs, implicit: 0 });
  await driver.get('halvo://localhost/index.html');
  return { driver, driverProc };
}
