// Small helpers shared by the end-to-end tests that run under run-under-xvfb.sh.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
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

// The application started by WebKitWebDriver with `env`, its window driven by selenium, the page
// loaded and its bridge up. The driver's output is the application's: WebKit writes what the page
// logs there ("CONSOLE ERROR ..."), kept in `lines`.
export async function startAppWithDriver(app, env = process.env) {
  const { Builder } = createRequire(import.meta.url)('selenium-webdriver');
  const port = await freePort();
  const proc = startChild('WebKitWebDriver', [`--port=${port}`], env);
  await waitFor('WebKitWebDriver', () => portOpen(port));
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'Halvo', 'webkitgtk:browserOptions': { binary: app, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: 30000 });
  await driver.get('halvo://localhost/index.html');
  await waitFor('the bridge', () => driver.executeScript('return !!window.__HALVO_SHELL__'));
  return { driver, proc, lines: proc.lines };
}

// One command through the page's own door: {ok: answer} or {err: text}.
export function shellCall(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__HALVO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
    cmd, args);
}

// The page's console errors among the application's output lines, less those `expected`.
export const consoleErrors = (lines, expected = []) =>
  lines.filter((l) => /CONSOLE (JS )?ERROR/.test(l) && !expected.some((re) => re.test(l)));

// Whether the desktop overlay window is mapped and viewable on the X screen.
export function overlayWindowMapped() {
  try {
    return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-name', 'Halvo Overlay'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString());
  } catch (_) {
    return false;
  }
}

// A skin package (zip) named `name` that shows the live heart rate from the overlay server's
// WebSocket in #bpm and its name in #skin.
export function skinZip(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-skin-'));
  fs.writeFileSync(path.join(dir, 'manifest.json'),
    JSON.stringify({ name, author: 'e2e', version: '1.0', description: `${name} skin` }));
  fs.writeFileSync(path.join(dir, 'overlay.html'), `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"></head>
<body><h1 id="skin">${name}</h1><div id="bpm">--</div><script>
const ws = new WebSocket('ws://' + location.host + '/ws');
ws.onmessage = (m) => { const s = JSON.parse(m.data); if (s.vitals) document.getElementById('bpm').textContent = String(s.vitals.bpm); };
</script></body></html>`);
  const zip = path.join(dir, `${name}.zip`);
  execFileSync('zip', ['-q', '-j', zip, path.join(dir, 'manifest.json'), path.join(dir, 'overlay.html')]);
  return zip;
}

// The process that listens on 127.0.0.1:9876, or null.
export function overlayServerPid() {
  const m = execFileSync('ss', ['-Htlnp', 'sport = :9876']).toString().match(/pid=(\d+)/);
  return m ? Number(m[1]) : null;
}
