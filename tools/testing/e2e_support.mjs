// Small helpers shared by the end-to-end tests that run under run-under-xvfb.sh.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The bound of every wait for something that is meant to happen (a start, a page, an event, a
// file): minutes, so that a loaded 2-core machine meets it with room and only a fault (it never
// comes) fails a test. A test's own CTest time-out (desktop/CMakeLists.txt) is well above it, so
// the wait's message is what a fault shows. Shorter bounds are for proving that something does
// not happen, and say so where they are.
export const WAIT_MS = 3 * 60 * 1000;

// Polls `fn` every 50 ms until it gives a truthy value, which it answers.
export async function waitFor(what, fn, limitMs = WAIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Turns the X server's key repeat off. xdotool presses and releases a key in two requests; on a
// loaded machine the server can get to the release after its repeat delay (660 ms) and repeat
// the key as if it were held. Held keys then give one press and one release.
export function keyRepeatOff() {
  execFileSync('/usr/bin/python3', ['-c', `
import ctypes, sys
class State(ctypes.Structure):
    _fields_ = [('key_click_percent', ctypes.c_int), ('bell_percent', ctypes.c_int), ('bell_pitch', ctypes.c_uint),
                ('bell_duration', ctypes.c_uint), ('led_mask', ctypes.c_ulong), ('global_auto_repeat', ctypes.c_int),
                ('auto_repeats', ctypes.c_char * 32)]
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
for f in (x.XAutoRepeatOff, x.XCloseDisplay): f.argtypes = [ctypes.c_void_p]
x.XGetKeyboardControl.argtypes = [ctypes.c_void_p, ctypes.POINTER(State)]
d = x.XOpenDisplay(None)
if not d: sys.exit('cannot open the X display')
x.XAutoRepeatOff(d)
s = State()
x.XGetKeyboardControl(d, ctypes.byref(s))  # a round trip: the change is made once it answers
x.XCloseDisplay(d)
if s.global_auto_repeat != 0: sys.exit('the X server still repeats keys')
`]);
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

/**
 * Writes the settings file into the data folder `dir` (made when missing): onboarding done, so
 * the wizard covers nothing; closing the window quits; no update check; `change` over that.
 */
export function writeAppSettings(dir, change = {}) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'app_settings.json'), JSON.stringify({
    autostartEnabled: false, closeBehavior: 'quit', startMinimizedToTray: false, autoUpdateEnabled: false,
    autoUpdateMode: 'notify', bleAutoConnect: false, overlayDragShortcut: 'CommandOrControl+Shift+Space',
    onboardingCompleted: true, marketingEmailOptIn: false, ...change,
  }));
}

/**
 * Keeps the lines `proc` writes from now on (standard output and error) in `lines`, empty ones
 * left out. A pipe hands its output over in pieces that can end inside a line: each stream keeps
 * its unfinished line until the rest comes (or the stream ends).
 */
export function keepLines(proc, lines = []) {
  for (const stream of [proc.stdout, proc.stderr]) {
    let rest = '';
    stream.on('data', (chunk) => {
      const parts = (rest + chunk.toString()).split('\n');
      rest = parts.pop();
      for (const l of parts) if (l) lines.push(l);
    });
    stream.on('end', () => { if (rest) lines.push(rest); rest = ''; });
  }
  return lines;
}

// A child whose output lines are kept, with a way to wait for one and its exit.
export function startChild(cmd, args, env = process.env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = keepLines(child);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited, line: (re, what, limitMs = WAIT_MS) => waitFor(what, () => lines.find((l) => re.test(l)), limitMs) };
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
// its main page. Answers { driver, driverProc }; quit the driver, then kill driverProc. A page
// script gets the same bound as any wait.
export async function startDriverSession(app, { env = process.env, stdio = ['ignore', 'inherit', 'inherit'], scriptMs = WAIT_MS } = {}) {
  const { Builder } = createRequire(import.meta.url)('selenium-webdriver');
  const port = await freePort();
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio, env });
  await waitFor('WebKitWebDriver', () => portOpen(port));
  try {
    // Bounded: a driver whose application is gone can wait for it without end.
    const driver = await within(new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: 'Halvo', 'webkitgtk:browserOptions': { binary: app, args: ['--automation'] } })
      .build(), 'the session');
    await driver.manage().setTimeouts({ script: scriptMs, pageLoad: WAIT_MS, implicit: 0 });
    await within(driver.get('halvo://localhost/index.html'), 'the first page');
    return { driver, driverProc };
  } catch (e) {
    throw new Error(`the application's session did not start (${e.name}: ${e.message}); the driver and the application said:\n${await lastWords(driverProc)}`);
  }
}

const within = (promise, what) => Promise.race([promise, new Promise((_, reject) =>
  setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS).unref())]);

// What a driver that failed still had in its pipes (the application's output included), once
// it has ended; its last lines.
async function lastWords(proc) {
  if (!proc.stdout || !proc.stderr) return '(on this process\'s own output)';
  const lines = keepLines(proc);
  const closed = new Promise((resolve) => proc.on('close', resolve));
  proc.kill('SIGTERM');
  await Promise.race([closed, new Promise((r) => setTimeout(r, WAIT_MS))]);
  return lines.slice(-60).join('\n');
}

// SIGTERM is the orderly exit: the application saves and ends as from the tray (a sanitizer
// build on a loaded machine takes its time to save and let go).
export async function stopByTerm({ driver, driverProc }, limitMs = WAIT_MS) {
  const pid = listenerPid();
  if (!pid) throw new Error('nothing serves 127.0.0.1:9876');
  process.kill(pid, 'SIGTERM');
  await waitFor('the application to end', async () => !(await portOpen(9876)) && !fs.existsSync(`/proc/${pid}`), limitMs);
  await driver.quit().catch(() => {});
  driverProc.kill('SIGTERM');
}

// The application started by WebKitWebDriver with `env`, the page loaded and its bridge up. The
// driver's output is the application's: WebKit writes what the page logs there ("CONSOLE
// ERROR ..."), kept in `lines`; `proc` is the driver, its lines and a wait for one of them.
export async function startAppWithDriver(app, env = process.env) {
  const { driver, driverProc } = await startDriverSession(app, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  // The pipes hold what came before these listeners.
  const lines = keepLines(driverProc);
  const line = (re, what, limitMs = WAIT_MS) => waitFor(what, () => lines.find((l) => re.test(l)), limitMs);
  await waitFor('the bridge', () => driver.executeScript('return !!window.__HALVO_SHELL__'));
  return { driver, proc: { child: driverProc, lines, line }, lines };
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

/**
 * Page expression (for `page.evaluate`, or after "return " for WebDriver) that lists the texts
 * drawn in neither of the theme's two fonts, as 'tag "text": font-family'. Code is monospace
 * on purpose; a text field counts with its placeholder or value.
 */
export const OFF_THEME_FONTS = `(() => {
  const computed = (family) => {
    const e = document.createElement('span');
    e.style.fontFamily = family;
    document.body.append(e);
    const f = getComputedStyle(e).fontFamily;
    e.remove();
    return f;
  };
  const theme = [computed('var(--font-body)'), computed('var(--font-display)')];
  const field = 'input:not([type=checkbox]):not([type=radio]):not([type=range]), textarea, select';
  const off = [];
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('code, svg, script, style') || el.getClientRects().length === 0) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    const text = own || (el.matches(field) ? el.value || el.placeholder || '(field)' : '');
    const family = getComputedStyle(el).fontFamily;
    if (text && !theme.includes(family)) off.push(el.tagName.toLowerCase() + ' "' + text + '": ' + family);
  }
  return off;
})()`;

/**
 * The main window as the X server shows it, written to `file` as PNG, once the page has drawn
 * two more frames. Not the driver's screenshot: that one never answers on a view that does not
 * composite, which is what the application runs on a machine without a GPU.
 */
export async function windowShot(driver, file, name = 'Halvo') {
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const out = execFileSync('xwininfo', ['-name', name]).toString();
  execFileSync('import', ['-window', out.match(/Window id: (0x[0-9a-f]+)/)[1], file]);
}

// Whether the desktop overlay window is mapped and viewable on the X screen.
export const overlayWindowMapped = () => xWindowGeometry('Halvo Overlay')?.mapped === true;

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

// An HTTP server on 127.0.0.1 (port 0: any) that keeps the JSON body of every request in
// `reports`, with the time it arrived as `at`; bodies that are not JSON are dropped.
export function startReportServer(reports) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      try { reports.push({ ...JSON.parse(body), at: Date.now() }); } catch (_) {}
      res.end('ok');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Grabs of the whole X screen into `dir`, numbered in the order taken; answers the file.
export function screenGrabber(dir) {
  let step = 0;
  return (name) => {
    const file = path.join(dir, `${String(++step).padStart(2, '0')}-${name}.png`);
    execFileSync('import', ['-window', 'root', file]);
    return file;
  };
}

// The colour of one pixel of an image, as ImageMagick writes it ("srgb(0,160,80)").
export const pixelAt = (file, x, y) =>
  execFileSync('/usr/bin/convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']).toString().trim();

// The script of a test skin page: it shows the live heart rate from the overlay server in #bpm
// and reports it at most once a second to `reportUrl`. Every report (`send`) carries `fields`,
// the page's path and `instance`, which names this load of the page.
export function liveSkinScript(reportUrl, fields) {
  return `const instance = Math.random().toString(36).slice(2);
const send = (r) => fetch(${JSON.stringify(reportUrl)}, { method: 'POST', mode: 'no-cors',
  body: JSON.stringify({ ...${JSON.stringify(fields)}, path: location.pathname, instance, ...r }) });
let sent = 0;
const ws = new WebSocket('ws://' + location.host + '/ws');
ws.onmessage = (m) => {
  const s = JSON.parse(m.data);
  if (!s.vitals) return;
  document.getElementById('bpm').textContent = String(s.vitals.bpm);
  if (Date.now() - sent > 1000) { sent = Date.now(); send({ kind: 'bpm', bpm: s.vitals.bpm }); }
};`;
}

// The processes below `pid` (its children, theirs, ...) whose name starts with `name`, oldest
// first: the web engine's processes of the application are found as WebKitWebProcess.
export function descendants(pid, name = '') {
  const all = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8'); } catch (_) { continue; }
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    all.push({
      pid: Number(d), ppid: Number(fields[1]), state: fields[0], comm: stat.slice(stat.indexOf('(') + 1, close), start: Number(fields[19]),
    });
  }
  const below = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) if (!below.has(p.pid) && below.has(p.ppid)) { below.add(p.pid); grew = true; }
  }
  return all.filter((p) => p.pid !== pid && below.has(p.pid) && p.comm.startsWith(name))
    .sort((a, b) => a.start - b.start || a.pid - b.pid);
}
