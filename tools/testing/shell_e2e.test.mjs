// End to end: the real shell (halvo_shell_e2e_host, with the embedded front end) driven by
// WebKitWebDriver inside Xvfb, a stand-in overlay server on 127.0.0.1:9876 and xdotool for
// real mouse input. Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_HOST=<host binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/shell_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { waitFor, freePort, portOpen, WAIT_MS, windowShot } from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const { Builder } = require('selenium-webdriver');

const HOST = process.env.HALVO_E2E_HOST;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('e2e-artifacts');
if (!HOST) throw new Error('HALVO_E2E_HOST must name the e2e host binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });

const ACL = (op) => `Command ${op} not allowed by ACL`;

// --- the stand-in overlay server -----------------------------------------------------------
const reports = [];
const pages = {
  // A foreign frame inside the main window: looks for every road to the back end.
  '/frame.html': `<!doctype html><meta charset="utf-8"><body>frame<script>
    const r = { kind: 'frame' };
    r.shell = typeof window.__HALVO_SHELL__;
    r.handlers = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvo);
    try { r.parentDocument = typeof parent.document.dispatchEvent; } catch (e) { r.parentDocument = 'blocked'; }
    try { r.topShell = typeof top.__HALVO_SHELL__; } catch (e) { r.topShell = 'blocked'; }
    // The page-side protocol, tried on the frame's own document.
    document.dispatchEvent(new CustomEvent('__halvo-call', { detail: JSON.stringify({ id: 1, cmd: 'record', args: { tag: 'frame' } }) }));
    try { parent.document.dispatchEvent(new CustomEvent('__halvo-call', { detail: JSON.stringify({ id: 2, cmd: 'record', args: { tag: 'frame-parent' } }) })); } catch (e) {}
    fetch('/report', { method: 'POST', body: JSON.stringify(r) });
  </script>`,
  // A skin page in the overlay window.
  '/skin.html': `<!doctype html><meta charset="utf-8">
    <style>html,body{margin:0;height:100%;background:#2a7}</style><body>skin<script>
    const tag = new URLSearchParams(location.search).get('tag');
    const send = (r) => fetch('/report', { method: 'POST', body: JSON.stringify(Object.assign({ tag }, r)) });
    const s = window.__HALVO_SHELL__;
    const outcome = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }));
    Promise.all([
      outcome(s.invoke('record', { tag: 'skin-' + tag })),
      outcome(s.invoke('plugin:window.hide')),
      outcome(s.listen('test-event', () => {})),
    ]).then(([command, hide, listen]) => send({ kind: 'loaded', command, hide, listen }));
    document.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      outcome(s.window.getCurrent().startDragging()).then((drag) => send({ kind: 'drag', drag }));
    });
  </script>`,
};

function startOverlayServer() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1:9876');
    if (req.method === 'POST' && url.pathname === '/report') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        try { reports.push(JSON.parse(body)); } catch (_) {}
        res.end('ok');
      });
      return;
    }
    const page = pages[url.pathname];
    if (!page) { res.statusCode = 404; res.end(); return; }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(page);
  });
  return new Promise((resolve, reject) => {
    server.once('error', (e) => reject(new Error(`port 9876 is not free (${e.code}); the e2e test needs it`)));
    server.listen(9876, '127.0.0.1', () => resolve(server));
  });
}

const report = (pred, what) => waitFor(what, () => reports.find(pred));

function xdotool(...args) { execFileSync('xdotool', args.map(String)); }
function screenshotRoot(name) {
  execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, name)]);
}

// --- session ---------------------------------------------------------------------------
let server, driverProc, driver;

async function call(cmd, args = {}) {
  const r = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__HALVO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
    cmd, args);
  return r;
}

before(async () => {
  server = await startOverlayServer();
  const port = await freePort();
  driverProc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
  await waitFor('WebKitWebDriver', () => portOpen(port));
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'Halvo',
      'webkitgtk:browserOptions': { binary: HOST, args: ['--automation'] },
    })
    .build();
  await driver.manage().setTimeouts({ script: WAIT_MS });
  // The session does not wait for the page the app loads itself.
  await driver.get('halvo://localhost/index.html');
});

after(async () => {
  try { if (driver) await driver.quit(); } catch (_) {}
  if (driverProc) driverProc.kill('SIGTERM');
  if (server) server.close();
});

test('the main window shows the embedded front end', async () => {
  // The shell draws its title bar; its middle button reflects the answer of the window's
  // maximize query, so the page has talked to the shell through the bridge.
  const title = await waitFor('the title bar', () =>
    driver.executeScript(`const e = document.querySelector('[data-testid="page-title"]'); return e && e.textContent;`));
  assert.equal(title, 'Dashboard');
  await waitFor('the maximize answer', () =>
    driver.executeScript(`return !!document.querySelector('button[aria-label="Maximize"], button[aria-label="Restore"]');`));
  assert.equal(await driver.executeScript(`return document.title`), 'Halvo');
  assert.equal(await driver.executeScript(`return location.origin`), 'halvo://localhost');
  // The fonts are files of the table, served with their own content type.
  const fonts = await driver.executeAsyncScript(
    `const done = arguments[0];
     Promise.all([document.fonts.load('600 14px "Space Grotesk"'), document.fonts.load('400 12px "Inter"')])
       .then(() => done([document.fonts.check('600 14px "Space Grotesk"'), document.fonts.check('400 12px "Inter"')]));`);
  assert.deepEqual(fonts, [true, true]);
  // A page name that is no file falls back to the shell page.
  const fallback = await driver.executeAsyncScript(
    `const done = arguments[0]; fetch('/settings/').then(r => r.text().then(t => done([r.status, r.headers.get('content-type'), t.includes('id="app"')])));`);
  assert.deepEqual(fallback, [200, 'text/html; charset=utf-8', true]);
  await windowShot(driver, path.join(ARTIFACTS, 'main-window.png'));
});

test('a command round-trips with its JSON intact, errors come back as text', async () => {
  const value = { a: [1, 'x', null, true], n: 72.5, s: 'é — \u2028', o: { k: {} } };
  assert.deepEqual(await call('echo', { value }), { ok: value });
  assert.deepEqual(await call('record', { tag: 'main' }), { ok: null });
  assert.deepEqual(await call('nope'), { err: 'Command nope not found' });
  assert.deepEqual(await call('echo', {}), { err: 'invalid args `value` for command `echo`: command echo missing required key value' });
  assert.deepEqual(await call('plugin:dialog.save'), { err: ACL('plugin:dialog.save') });
});

test('an event reaches a listener registered through the bridge, the newest payload last', async () => {
  const got = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = window.__HALVO_SHELL__;
    s.listen('test-event', (e) => done(e.payload)).then(() => s.invoke('emit', { event: 'test-event', payload: { n: 1 } }));`);
  assert.deepEqual(got, { n: 1 });

  const burst = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = window.__HALVO_SHELL__;
    const seen = [];
    s.listen('burst', (e) => { seen.push(e.payload); if (e.payload === 1999) done(seen); })
     .then(() => s.invoke('burst', { event: 'burst', count: 2000 }));`);
  assert.equal(burst.at(-1), 1999);
  assert.ok(burst.length <= 2000);
  for (let i = 1; i < burst.length; ++i) assert.ok(burst[i] > burst[i - 1], 'deliveries keep their order');
});

test('script in an event payload or an answer is data, never code', async () => {
  const nasty = [
    '</script><script>window.__pwned = 1</script>',
    '"); window.__pwned = 2; ("',
    "'); window.__pwned = 3; ('",
    '`${window.__pwned = 4}`',
    '\u2028\u2029\\"}]})',
    '\ud83d\udc93',
  ];
  const got = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = window.__HALVO_SHELL__;
    s.listen('nasty', (e) => done(e.payload)).then(() => s.invoke('emit', { event: 'nasty', payload: { list: arguments[0] } }));`, nasty);
  assert.deepEqual(got, { list: nasty });
  assert.deepEqual(await call('echo', { value: nasty }), { ok: nasty });
  assert.equal(await driver.executeScript('return window.__pwned'), null);
});

test('a frame of the overlay server inside main reaches nothing', async () => {
  await driver.executeScript(`
    const f = document.createElement('iframe');
    f.src = 'http://127.0.0.1:9876/frame.html';
    document.body.appendChild(f);`);
  const r = await report((x) => x.kind === 'frame', 'the frame report');
  assert.equal(r.shell, 'undefined');
  assert.equal(r.handlers, false);
  assert.equal(r.parentDocument, 'blocked');
  assert.equal(r.topShell, 'blocked');
  // Give any stray call time to land before the log is read.
  assert.deepEqual(await call('echo', { value: 0 }), { ok: 0 });
  assert.deepEqual(await call('call_log'), { ok: ['main'] });
});

test('a skin page in the overlay window may drag the window and do nothing else', async () => {
  const x = 400, y = 300;
  assert.deepEqual(await call('open_window', {
    label: 'overlay', url: 'http://127.0.0.1:9876/skin.html?tag=ip', x, y, width: 200, height: 150, popup: true,
  }), { ok: null });
  const loaded = await report((r) => r.kind === 'loaded' && r.tag === 'ip', 'the skin page');
  assert.deepEqual(loaded.command, { err: ACL('record') });
  assert.deepEqual(loaded.hide, { err: ACL('plugin:window.hide') });
  assert.deepEqual(loaded.listen, { err: ACL('plugin:event.listen') });

  const before = (await call('window_geometry', { label: 'overlay' })).ok;
  assert.deepEqual([before.x, before.y, before.width, before.height], [x, y, 200, 150]);

  // A real press on the overlay starts the drag; the window follows the pointer.
  xdotool('mousemove', x + 50, y + 50);
  xdotool('mousedown', 1);
  const drag = await report((r) => r.kind === 'drag' && r.tag === 'ip', 'the drag start');
  assert.deepEqual(drag.drag, { ok: null });
  for (let i = 1; i <= 10; ++i) xdotool('mousemove', x + 50 + 10 * i, y + 50 + 7 * i);
  screenshotRoot('overlay-dragging.png');
  xdotool('mouseup', 1);
  const moved = await waitFor('the overlay to move', async () => {
    const g = (await call('window_geometry', { label: 'overlay' })).ok;
    return g.x === x + 100 && g.y === y + 70 ? g : null;
  });
  assert.equal(moved.width, 200);
  assert.deepEqual(await call('call_log'), { ok: ['main'] });
});

test('with pass-through on, clicks on the overlay reach the window below', async () => {
  await driver.executeScript(`window.__clicks = []; document.addEventListener('mousedown', (e) => window.__clicks.push([e.screenX, e.screenY]));`);
  const g = (await call('window_geometry', { label: 'overlay' })).ok;
  assert.deepEqual(await call('set_ignore_cursor_events', { label: 'overlay', ignore: true }), { ok: null });
  xdotool('mousemove', g.x + 30, g.y + 30);
  xdotool('click', 1);
  const clicks = await waitFor('the click to reach main', () => driver.executeScript('return window.__clicks.length ? window.__clicks : null'));
  assert.deepEqual(clicks[0], [g.x + 30, g.y + 30]);
  screenshotRoot('overlay-click-through.png');
  // And off again: the overlay takes the press itself (its page asks for a drag).
  assert.deepEqual(await call('set_ignore_cursor_events', { label: 'overlay', ignore: false }), { ok: null });
  reports.length = 0;
  xdotool('mousedown', 1);
  await report((r) => r.kind === 'drag', 'the overlay to take the press again');
  xdotool('mouseup', 1);
  assert.equal((await driver.executeScript('return window.__clicks.length')), 1);
});

test('the undecorated main window resizes from its edge', async () => {
  const g = (await call('window_geometry', { label: 'main' })).ok;
  const right = g.x + g.width - 2, bottom = g.y + g.height - 2;
  xdotool('mousemove', right, bottom);
  xdotool('mousedown', 1);
  for (let i = 1; i <= 10; ++i) xdotool('mousemove', right - 10 * i, bottom - 5 * i);
  xdotool('mouseup', 1);
  const after = await waitFor('main to shrink', async () => {
    const n = (await call('window_geometry', { label: 'main' })).ok;
    return n.width < g.width && n.height < g.height ? n : null;
  });
  assert.deepEqual([after.x, after.y], [g.x, g.y], 'the opposite corner stays');
  screenshotRoot('main-resized.png');
});

test('the same page under localhost:9876 may not drag', async () => {
  assert.deepEqual(await call('navigate', { label: 'overlay', url: 'http://localhost:9876/skin.html?tag=name' }), { ok: null });
  const loaded = await report((r) => r.kind === 'loaded' && r.tag === 'name', 'the skin page under localhost');
  assert.deepEqual(loaded.command, { err: ACL('record') });
  const g = (await call('window_geometry', { label: 'overlay' })).ok;
  xdotool('mousemove', g.x + 20, g.y + 20);
  xdotool('mousedown', 1);
  const drag = await report((r) => r.kind === 'drag' && r.tag === 'name', 'the refused drag');
  xdotool('mouseup', 1);
  assert.deepEqual(drag.drag, { err: ACL('plugin:window.start_dragging') });
  screenshotRoot('overlay-localhost.png');
  assert.deepEqual(await call('call_log'), { ok: ['main'] });
});

test('main may not leave the app pages, and the app pages stay out of other windows', async () => {
  assert.deepEqual(await call('navigate', { label: 'main', url: 'http://127.0.0.1:9876/skin.html?tag=main' }),
    { err: "this window shows only the application's own pages" });
  assert.deepEqual(await call('navigate', { label: 'overlay', url: 'halvo://localhost/index.html' }),
    { err: "the application's own pages cannot be shown in this window" });
  // A page trying to go elsewhere by itself stays where it is.
  await driver.executeScript(`location.href = 'http://127.0.0.1:9876/skin.html?tag=escape'`);
  // A short pause for the attempt to be made: what follows waits for the page it must stay on.
  await driver.executeAsyncScript(`setTimeout(arguments[0], 500)`).catch(() => {});
  await waitFor('main to show the app page again', async () =>
    (await driver.executeScript('return location.origin').catch(() => null)) === 'halvo://localhost');
  // Whatever the page saw on its way, it reached no command.
  assert.deepEqual(await call('call_log'), { ok: ['main'] });
});
