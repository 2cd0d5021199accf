// End to end: the desktop overlay window of the application under Xvfb with a compositor, the
// real overlay server on 127.0.0.1:9876 serving a probe skin, the real drag shortcut, and
// xdotool for real keys and mouse. Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/overlay_window_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { waitFor, freePort, portOpen, xWindowGeometry as windowGeometry, WAIT_MS } from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const { Builder } = require('selenium-webdriver');

const APP = process.env.HALVO_E2E_APP;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('overlay-e2e-artifacts');
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');
if (!process.env.XDG_DATA_HOME) throw new Error('no XDG_DATA_HOME: run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');
const STATE_FILE = path.join(DATA, 'overlay_state.json');
const ACL = (op) => `Command ${op} not allowed by ACL`;
const RED = 'srgb(255,0,0)';
const BLUE = 'srgb(0,128,255)';

// --- what the skin page reports ------------------------------------------------------------
const reports = [];
function startReportServer() {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      try { reports.push(JSON.parse(body)); } catch (_) {}
      res.end('ok');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A skin with a transparent page and a red square in the middle. It tries the program's
// commands and a window operation other than the drag, and reports what the page saw.
function probeSkin(reportPort) {
  return `<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent;overflow:hidden}
#heart{position:absolute;left:50%;top:50%;width:60px;height:60px;margin:-30px 0 0 -30px;background:rgb(255,0,0);color:rgb(255,0,0)}
#heart svg{display:none}
</style></head><body><div id="heart">{{HALVO_HEART}}</div><script>
const send = (r) => fetch('http://127.0.0.1:${reportPort}/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify(r) });
const s = window.__HALVO_SHELL__;
const outcome = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }));
Promise.all([
  outcome(s.invoke('toggle_overlay')),
  outcome(s.invoke('set_overlay_size', { width: 10, height: 10 })),
  outcome(s.invoke('plugin:window.hide')),
]).then(([toggle, resize, hide]) => send({ kind: 'loaded', toggle, resize, hide, flag: window.__HALVO_DRAG_MODE__ }));
let seq = 0;
window.addEventListener('halvo-dragmode', (e) => send({
  kind: 'dragmode', seq: ++seq, active: e.detail.active, flag: window.__HALVO_DRAG_MODE__, global: window.__HALVO__.dragMode }));
</script></body></html>`;
}

function writeData(reportPort) {
  const skin = path.join(DATA, 'overlays', 'probe');
  fs.mkdirSync(skin, { recursive: true });
  fs.writeFileSync(path.join(skin, 'manifest.json'),
    JSON.stringify({ name: 'probe', author: 'e2e', version: '1.0', description: 'probe skin' }));
  fs.writeFileSync(path.join(skin, 'overlay.html'), probeSkin(reportPort));
  fs.writeFileSync(path.join(DATA, 'overlay_prefs.json'), JSON.stringify({ desktop: 'probe', obs: 'default' }));
  fs.writeFileSync(STATE_FILE, '{"x":200.0,"y":150.0,"width":200.0,"height":160.0}');
}

// --- helpers ---------------------------------------------------------------------------------
const report = (pred, what) => waitFor(what, () => reports.find(pred));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function xdotool(...args) { return execFileSync('xdotool', args.map(String)).toString(); }
function screenshot(name) {
  const file = path.join(ARTIFACTS, name);
  execFileSync('import', ['-window', 'root', file]);
  return file;
}
function pixel(file, x, y) {
  return execFileSync('/usr/bin/convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']).toString().trim();
}
// The overlay is override-redirect: the X server's geometry is the window's own, no frame.
const overlayGeometry = () => windowGeometry('Halvo Overlay');
const storedState = () => { try { return JSON.parse(fs.readFileSync(STATE_FILE, 'utf8')); } catch (_) { return null; } };

// --- sessions --------------------------------------------------------------------------------
let reportServer, compositor, driverProc, driverPort, driver;

async function startApp() {
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${driverPort}`)
    .withCapabilities({ browserName: 'Halvo', 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: WAIT_MS });
  await driver.get('halvo://localhost/index.html');
  await waitFor('the overlay server', () => portOpen(9876));
}
// The process that listens on 127.0.0.1:9876: the application this test started.
function serverPid() {
  const out = execFileSync('ss', ['-Htlnp', 'sport = :9876']).toString();
  const m = out.match(/pid=(\d+)/);
  return m ? Number(m[1]) : null;
}
async function stopApp() {
  const pid = serverPid();
  if (driver) await driver.quit().catch(() => {});
  driver = null;
  // Ending the session closes main; an application that stays in the tray is asked to end.
  await sleep(2000);
  if (pid && await portOpen(9876)) process.kill(pid, 'SIGTERM');
  await waitFor('the application to end', async () => !(await portOpen(9876)) && !overlayGeometry());
}
async function call(cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__HALVO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
    cmd, args);
}

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the overlay e2e test needs it');
  reportServer = await startReportServer();
  writeData(reportServer.address().port);
  // A compositor, so that transparent pixels really show what lies below.
  compositor = spawn('xcompmgr', ['-n'], { stdio: 'ignore' });
  await sleep(300);
  driverPort = await freePort();
  driverProc = spawn('WebKitWebDriver', [`--port=${driverPort}`], { stdio: ['ignore', 'inherit', 'inherit'] });
  await waitFor('WebKitWebDriver', () => portOpen(driverPort));
  await startApp();
});

after(async () => {
  try { if (driver) await driver.quit(); } catch (_) {}
  if (driverProc) driverProc.kill('SIGTERM');
  if (compositor) compositor.kill('SIGTERM');
  if (reportServer) reportServer.close();
});

let shown;  // the overlay's geometry once shown

test('the overlay starts hidden, shows the skin at its stored place, transparent around the heart', async () => {
  assert.deepEqual(await call('is_overlay_visible'), { ok: false });
  assert.deepEqual(await call('get_overlay_size'), { ok: { width: 200, height: 160 } });
  // A window of one known colour under the overlay's place, mapped before the overlay.
  const backdrop = path.join(ARTIFACTS, 'backdrop.png');
  execFileSync('/usr/bin/convert', ['-size', '400x300', `xc:${BLUE}`, backdrop]);
  const display = spawn('/usr/bin/display', ['-title', 'halvo-e2e-backdrop', '-geometry', '+100+100', backdrop], { stdio: 'ignore' });
  try {
    await waitFor('the backdrop', () => { const g = windowGeometry('halvo-e2e-backdrop'); return g && g.mapped; });
    await sleep(300);
    assert.deepEqual(await call('toggle_overlay'), { ok: true });
    await report((r) => r.kind === 'loaded', 'the skin page');
    shown = await waitFor('the overlay to be mapped', () => { const g = overlayGeometry(); return g && g.mapped ? g : null; });
    assert.deepEqual([shown.x, shown.y, shown.width, shown.height], [200, 150, 200, 160]);
    assert.deepEqual(await call('is_overlay_visible'), { ok: true });
    const cx = shown.x + shown.width / 2, cy = shown.y + shown.height / 2;
    const corners = [[shown.x + 5, shown.y + 5], [shown.x + shown.width - 6, shown.y + shown.height - 6]];
    // The page paints some frames after the load; wait for the heart, then look around it.
    const over = await waitFor('the heart to be painted', async () => {
      const f = screenshot('overlay-shown.png');
      return pixel(f, cx, cy) === RED ? f : (await sleep(200), null);
    });
    for (const [x, y] of corners) assert.equal(pixel(over, x, y), BLUE, `the backdrop shows through at ${x},${y}`);
  } finally {
    display.kill('SIGTERM');
  }
  await waitFor('the backdrop to go', () => !windowGeometry('halvo-e2e-backdrop'));
});

test('the skin page may not call commands or window operations', async () => {
  const loaded = reports.find((r) => r.kind === 'loaded');
  assert.deepEqual(loaded.toggle, { err: ACL('toggle_overlay') });
  assert.deepEqual(loaded.resize, { err: ACL('set_overlay_size') });
  assert.deepEqual(loaded.hide, { err: ACL('plugin:window.hide') });
  assert.equal(loaded.flag, false);
  assert.deepEqual(await call('is_overlay_visible'), { ok: true });
  assert.deepEqual(await call('get_overlay_size'), { ok: { width: 200, height: 160 } });
});

test('a click on the overlay reaches the window below', async () => {
  await driver.executeScript(`window.__clicks = []; document.addEventListener('mousedown', (e) => window.__clicks.push([e.screenX, e.screenY]));`);
  const cx = shown.x + shown.width / 2, cy = shown.y + shown.height / 2;
  xdotool('mousemove', cx, cy);
  xdotool('click', 1);
  const clicks = await waitFor('the click to reach main', () => driver.executeScript('return window.__clicks.length ? window.__clicks : null'));
  assert.deepEqual(clicks[0], [cx, cy]);
});

test('holding the shortcut turns drag mode on; a drag moves the window; the release stores where it went', async () => {
  reports.length = 0;
  xdotool('keydown', 'ctrl+shift+space');
  const on = await report((r) => r.kind === 'dragmode' && r.active === true, 'drag mode on');
  assert.deepEqual([on.flag, on.global], [true, true]);
  const cx = shown.x + shown.width / 2, cy = shown.y + shown.height / 2;
  xdotool('mousemove', cx, cy);
  xdotool('mousedown', 1);
  for (let i = 1; i <= 10; ++i) { xdotool('mousemove', cx + 15 * i, cy + 10 * i); await sleep(20); }
  xdotool('mouseup', 1);
  const moved = await waitFor('the overlay to move', () => {
    const g = overlayGeometry();
    return g && g.x === shown.x + 150 && g.y === shown.y + 100 ? g : null;
  });
  screenshot('overlay-dragged.png');
  // The drag press was the overlay's own: main saw no new click.
  assert.equal(await driver.executeScript('return window.__clicks.length'), 1);
  xdotool('keyup', 'ctrl+shift+space');
  const off = await report((r) => r.kind === 'dragmode' && r.active === false, 'drag mode off');
  assert.deepEqual([off.flag, off.global], [false, false]);
  const state = await waitFor('the stored position', () => {
    const s = storedState();
    return s && s.x === moved.x && s.y === moved.y ? s : null;
  });
  assert.deepEqual(state, { x: moved.x, y: moved.y, width: 200, height: 160 });
  // Click-through again after the release.
  xdotool('mousemove', moved.x + 100, moved.y + 80);
  xdotool('click', 1);
  await waitFor('the click to reach main again', async () => (await driver.executeScript('return window.__clicks.length')) === 2);
  shown = moved;
});

test('a short tap of the shortcut leaves the window click-through', async () => {
  reports.length = 0;
  // Reports may arrive out of order; the page numbers them.
  const modes = () => reports.filter((r) => r.kind === 'dragmode').sort((a, b) => a.seq - b.seq).map((r) => r.active);
  // One tap at a time, each to its pair: a busy machine may take a while over one.
  for (let i = 1; i <= 5; ++i) {
    xdotool('key', 'ctrl+shift+space');
    await waitFor(`on/off pair ${i}`, () => modes().length >= 2 * i).catch((e) => {
      throw new Error(`${e.message}; drag modes seen: ${JSON.stringify(modes())}`);
    });
  }
  assert.deepEqual(modes(), [true, false, true, false, true, false, true, false, true, false]);
  xdotool('mousemove', shown.x + 100, shown.y + 80);
  xdotool('click', 1);
  await waitFor('the click to pass through', async () => (await driver.executeScript('return window.__clicks.length')) === 3);
});

test('the next start restores the stored position', async () => {
  assert.deepEqual(await call('toggle_overlay'), { ok: false });
  await waitFor('the overlay to be hidden', () => { const g = overlayGeometry(); return !g || !g.mapped; });
  const stored = storedState();
  assert.deepEqual([stored.x, stored.y], [shown.x, shown.y]);
  await stopApp();
  reports.length = 0;
  await startApp();
  assert.deepEqual(await call('is_overlay_visible'), { ok: false });
  assert.deepEqual(await call('toggle_overlay'), { ok: true });
  const g = await waitFor('the overlay to be mapped', () => { const w = overlayGeometry(); return w && w.mapped ? w : null; });
  assert.deepEqual([g.x, g.y, g.width, g.height], [shown.x, shown.y, 200, 160]);
  await report((r) => r.kind === 'loaded', 'the skin page after the restart');
  await sleep(300);
  screenshot('overlay-restored.png');
});
