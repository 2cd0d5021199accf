// End to end: the style and settings pages of the real application under Xvfb, its sensor the
// fake BlueZ, driven by WebKitWebDriver, with xdotool answering the real GTK dialogs and
// pressing real keys: skins imported through the file dialog and previewed live, the desktop
// overlay window following the skin chosen for it, deletion after the confirmation, a recorded
// drag shortcut that is really grabbed, a preview that tries to break out of its frame, and two
// quick settings changes kept across a restart. Screenshots are kept as artefacts.
// Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<halvo binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/pages_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import {
  waitFor, portOpen, listenerPid, startChild, startWatcherAndSensor, startDriverSession, stopByTerm, shellCall, xWindowGeometry, WAIT_MS,
  liveSkinScript, writeAppSettings, keyRepeatOff, keepLines,
} from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const { By, Key } = require('selenium-webdriver');

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('pages-e2e-artifacts');
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');
if (!process.env.XDG_DATA_HOME) throw new Error('no XDG_DATA_HOME: run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');
const SETTINGS_FILE = path.join(DATA, 'app_settings.json');
const PREFS_FILE = path.join(DATA, 'overlay_prefs.json');
const OVERLAYS = path.join(DATA, 'overlays');

const SENSOR = '0C:8C:DC:1A:2B:3C';
const SENSOR_NAME = 'Halvo Fake HR';
const BPM = 97; // the fake sends 94 to 100 around it
const near = (bpm) => Math.abs(Number(bpm) - BPM) <= 3;

// The skins: one imported as a folder, two as archives, one that tries to leave its frame.
const FOLDER_SKIN = 'Folder Pulse';
const ARCHIVE_SKIN = 'Archive Pulse';
const ZIP_SKIN = 'Zip #2 & co';
const ESCAPE_SKIN = 'Escape';
const COLOURS = { [FOLDER_SKIN]: 'srgb(0,160,80)', [ARCHIVE_SKIN]: 'srgb(40,90,200)', [ZIP_SKIN]: 'srgb(200,120,0)', [ESCAPE_SKIN]: 'srgb(90,0,90)' };

// --- what the skin pages report --------------------------------------------------------------
const reports = [];
const hits = []; // every path asked of the report server, escapes included
function startReportServer() {
  const server = createServer((req, res) => {
    hits.push(req.url);
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      if (req.method === 'POST') {
        try { reports.push(JSON.parse(body)); } catch (_) {}
      }
      res.end('ok');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
const report = (pred, what, limitMs) => waitFor(what, () => reports.find(pred), limitMs);

// A skin that paints itself in one colour and shows the live heart rate from the overlay
// server, which it also reports, at most once a second per page load. It reports where it was
// loaded (the preview's /widget or the window's /desktop) and, in the overlay window, each
// drag-mode change. The escape skin, as a preview, also tries every way out of its preview and
// reports what each attempt gave.
function skinPage(name, reportPort) {
  const report = `http://127.0.0.1:${reportPort}`;
  const escape = name !== ESCAPE_SKIN ? '' : `
  // Commands that would leave a mark: a new overlay size, the skin itself deleted.
  const resize = (id) => JSON.stringify({ id, cmd: 'set_overlay_size', args: { width: 321, height: 123 } });
  const tries = {};
  const attempt = (key, f) => { try { tries[key] = f(); } catch (e) { tries[key] = 'threw ' + e.name; } };
  attempt('topLocation', () => { top.location.href = '${report}/escaped-top'; return 'assigned'; });
  attempt('open', () => (window.open('${report}/escaped-popup') ? 'window' : 'null'));
  attempt('ownDoor', () => typeof window.__HALVO_SHELL__);
  attempt('parentDoor', () => { parent.__HALVO_SHELL__.invoke('set_overlay_size', { width: 321, height: 123 }); return 'called'; });
  attempt('parentEvent', () => {
    parent.document.dispatchEvent(new CustomEvent('__halvo-call', { detail: resize(1) }));
    return 'dispatched';
  });
  attempt('ownEvent', () => {
    document.dispatchEvent(new CustomEvent('__halvo-call', { detail: JSON.stringify({ id: 2, cmd: 'delete_overlay', args: { name: '${ESCAPE_SKIN}' } }) }));
    return 'dispatched';
  });
  attempt('handler', () => {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvo;
    if (!h) return 'none';
    h.postMessage(resize(3));
    return 'posted';
  });
  attempt('postMessage', () => { parent.postMessage(resize(4), '*'); return 'posted'; });
  // Later, on its own: a second assignment would replace the first before it was judged. And
  // only once the report is in, as a page that leaves loses the report it was still sending.
  send({ kind: 'escape', instance, tries }).catch(() => {}).then(() =>
    setTimeout(() => { try { top.location.href = location.origin + '/widget?overlay=x'; } catch (_) {} }, 300));`;
  return `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"><style>
html,body{margin:0;height:100%;overflow:hidden;background:${COLOURS[name].replace('srgb', 'rgb')};color:#fff;font:700 48px sans-serif}
body{display:flex;align-items:center;justify-content:center}
</style></head><body><div id="bpm">--</div><script>
${liveSkinScript(`${report}/report`, { skin: name })}
send({ kind: 'loaded', framed: window.top !== window });
let seq = 0;
window.addEventListener('halvo-dragmode', (e) => send({ kind: 'dragmode', seq: ++seq, active: e.detail.active }));
if (location.pathname === '/widget') {${escape}
}
</script></body></html>`;
}

// Each package in a folder of its own, so that the dialog's completion never meets a sibling.
const WORK = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-pages-e2e-'));
const folderOf = (name) => path.join(WORK, name.replace(/[^A-Za-z0-9]+/g, '-'), 'skin');
function skinFolder(name, reportPort) {
  const dir = folderOf(name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ name, author: 'e2e', version: '1.0', description: `${name} skin` }));
  fs.writeFileSync(path.join(dir, 'overlay.html'), skinPage(name, reportPort));
  return dir;
}
function skinArchive(name, reportPort, extension) {
  const dir = skinFolder(name, reportPort);
  const file = path.join(path.dirname(dir), `package.${extension}`);
  execFileSync('zip', ['-q', '-j', file, path.join(dir, 'manifest.json'), path.join(dir, 'overlay.html')]);
  return file;
}

// The user's default mail program and browser: a handler that notes each address it is given.
const OPENED = path.join(WORK, 'opened.txt');
function installLinkHandler() {
  const script = path.join(WORK, 'open-link.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> ${OPENED}\n`, { mode: 0o755 });
  const apps = path.join(process.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'halvo-e2e-links.desktop'), `[Desktop Entry]
Type=Application
Name=Link catcher
Exec=${script} %u
MimeType=x-scheme-handler/mailto;x-scheme-handler/https;
NoDisplay=true
`);
  fs.mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'), `[Default Applications]
x-scheme-handler/mailto=halvo-e2e-links.desktop
x-scheme-handler/https=halvo-e2e-links.desktop
`);
}
const opened = () => (fs.existsSync(OPENED) ? fs.readFileSync(OPENED, 'utf8').split('\n').filter(Boolean) : []);

// --- X: windows, dialogs, keys, screenshots ---------------------------------------------------
const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
/** The ids of the visible windows whose name matches `name`; null when xdotool could not tell: a
 *  window that goes away during the search ends it with an X error and the same status as
 *  finding none, and a wait must not take that for the window gone. */
const searchWindows = (name) => {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', name], { encoding: 'utf8' });
  if (r.status === 0) return r.stdout.trim().split('\n').filter(Boolean);
  return r.status === 1 && !r.stderr ? [] : null;
};
const visibleWindows = () => waitFor('the visible windows', () => searchWindows('.*'));
const windowName = (id) => { try { return xdotool('getwindowname', id).trim(); } catch (_) { return null; } };
const mainWindow = () => waitFor('the main window', () => searchWindows('^Halvo$')?.[0]);
/** Waits for a window that was not visible in `known` and answers its id. */
const newWindow = (known, what) => waitFor(what, () => searchWindows('.*')?.find((w) => !known.includes(w)));
const gone = (id, what, limitMs) => waitFor(what, () => searchWindows('.*')?.includes(id) === false, limitMs);
/** Presses `key` in the dialog until it closes: once a folder has opened in it, the dialog now
 *  and then spends the first Escape on its own view. Each press goes to the dialog only while it
 *  is still there (the focus is moved to it first, which fails once it is gone).
 *  The 3 s between presses is a pace, not a bound: the presses go on for as long as any wait. */
async function pressUntilGone(id, key, what) {
  const end = Date.now() + WAIT_MS;
  for (let i = 0; ; ++i) {
    try { focusAndKey(id, key); } catch (e) {
      if (searchWindows('.*')?.includes(id) === false) return;  // closed just before the press
      throw e;
    }
    try { return await gone(id, what, 3000); } catch (e) {
      if (i < 5) screen(`dialog-still-open-${i}`);
      if (Date.now() > end) throw e;
    }
  }
}
function focusAndKey(id, ...keys) {
  xdotool('windowfocus', '--sync', id);
  for (const k of keys) xdotool('key', '--clearmodifiers', k);
}
function typeInto(id, text) {
  xdotool('windowfocus', '--sync', id);
  xdotool('type', '--delay', 10, text);
}

let step = 0;
function screen(name) {
  const file = path.join(ARTIFACTS, `${String(++step).padStart(2, '0')}-${name}.png`);
  execFileSync('import', ['-window', 'root', file]);
  return file;
}
const pixel = (file, x, y) => execFileSync('/usr/bin/convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']).toString().trim();
const overlayWindow = () => xWindowGeometry('Halvo Overlay');
/** The colour of the overlay window above its middle (clear of the heart rate), from the screen. */
function overlayColour(name) {
  const w = overlayWindow();
  const file = path.join(ARTIFACTS, `${name}.png`);
  execFileSync('import', ['-window', 'root', file]);
  return pixel(file, w.x + Math.floor(w.width / 2), w.y + Math.floor(w.height / 6));
}

// --- the application through WebKitWebDriver -----------------------------------------------
let reportServer, watcher, fake, session, driver;

async function startApp() {
  session = await startDriverSession(APP, { stdio: ['ignore', 'pipe', 'pipe'] });
  // Kept by the listeners themselves: the application still writes while it ends.
  session.lines = keepLines(session.driverProc);
  ({ driver } = session);
  await waitFor('the bridge', () => driver.executeScript('return !!window.__HALVO_SHELL__'));
  await waitFor('the overlay server', () => portOpen(9876));
  await driver.manage().window().setRect({ width: 1280, height: 760 });
  await waitFor('the dashboard', () => exists('[data-testid="device-scanner"]'));
}
// What the main page writes to the console (skin frames write theirs under their own address).
const pageConsole = () => session.lines.filter((l) => l.startsWith('halvo://localhost/'));
// A build without an update endpoint answers the start-up update check with an error, and the
// refused archive is logged by the import.
const EXPECTED_ERRORS = [
  /CONSOLE ERROR auto-update check failed Updates are not configured in this build$/,
  /CONSOLE ERROR Import failed: manifest.json not found in overlay archive$/,
];
const keepLog = () => fs.appendFileSync(path.join(ARTIFACTS, 'app.log'), session.lines.join('\n') + '\n');
async function stopApp() {
  keepLog();
  assert.deepEqual(pageConsole().filter((l) => /CONSOLE (JS )?ERROR/.test(l) && !EXPECTED_ERRORS.some((re) => re.test(l))), [],
    'console errors of the main page');
  await stopByTerm(session);
  session = driver = null;
}
const call = (cmd, args) => shellCall(driver, cmd, args);
async function ok(cmd, args = {}) {
  const r = await call(cmd, args);
  assert.ok(!('err' in r), `${cmd}: ${r.err}`);
  return r.ok;
}

const exists = async (css) => (await driver.findElements(By.css(css))).length > 0;
const $ = (css) => waitFor(css, async () => (await driver.findElements(By.css(css)))[0]);
const textOf = async (css) => (await driver.executeScript(
  'const e = document.querySelector(arguments[0]); return e && e.textContent', css) ?? '').replace(/\s+/g, ' ').trim();
// From the X server: the driver's own screenshot asks the busy page (eight live previews) for a
// snapshot, which a loaded machine has seen it take for a hang.
// The X screen lags the page: let it draw what the test just changed before the grab.
const shot = async (name) => {
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  return screen(name);
};
async function openPage(id) {
  await (await $(`button[data-page="${id}"]`)).click();
  await $(`section[data-page="${id}"]`);
}
/** The skin names of one grid, in order. */
const gridNames = (group) => driver.executeScript(
  `return [...document.querySelectorAll('[data-group="' + arguments[0] + '"] .card')].map((c) => c.dataset.skin)`, group);
const activeIn = (group) => driver.executeScript(
  `const c = document.querySelector('[data-group="' + arguments[0] + '"] .card.active'); return c && c.dataset.skin`, group);
const card = (group, name) => `[data-group="${group}"] .card[data-skin="${name.replace(/"/g, '\\"')}"]`;
/** Waits until both previews of `name` (one per grid) have shown the live heart rate: the
 *  shell shows them apart from the page, so each reports what it shows. */
const previewsLive = (name) => waitFor(`both previews of ${name} live`, () =>
  new Set(reports.filter((r) => r.kind === 'bpm' && r.skin === name && r.path === '/widget' && near(r.bpm)).map((r) => r.instance)).size >= 2,
  120000);
const catalogue = async () => (await ok('get_overlay_state'));
const readJson = (file) => { try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch (_) { return null; } };

/** Clicks "Import skin" and answers the GTK file dialog with the path typed in its location bar. */
async function importThroughDialog(file) {
  const known = await visibleWindows();
  await (await $('button.import')).click();
  const dialog = await newWindow(known, 'the file dialog');
  focusAndKey(dialog, 'ctrl+l');
  typeInto(dialog, file);
  screen('file-dialog');
  // On a busy machine the location bar's completion can show up late and take the first Return.
  await pressUntilGone(dialog, 'Return', 'the file dialog to close');
  return dialog;
}

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the pages e2e test needs it');
  // The taps here must stay single presses: under load a Return that closed the file dialog was
  // repeated into the page, whose Import button, still focused, opened a second, modal dialog
  // that took every key typed after it.
  keyRepeatOff();
  reportServer = await startReportServer();
  // The file dialog keeps its own settings; here they stay in memory.
  process.env.GSETTINGS_BACKEND = 'memory';
  installLinkHandler();
  // Onboarding done, so the wizard does not cover the pages.
  writeAppSettings(DATA, { autoUpdateEnabled: true });
  ({ watcher, fake } = await startWatcherAndSensor(HERE, 0.2, `address=${SENSOR},name=${SENSOR_NAME},bpm=${BPM}`));
  await startApp();
  await ok('scan_devices');
  await ok('connect_device', { address: SENSOR, name: SENSOR_NAME });
  await waitFor('the link', async () => (await ok('get_ble_state')).status === 'connected');
});

after(async () => {
  if (session) {
    keepLog();
    await session.driver.quit().catch(() => {});
    session.driverProc.kill('SIGTERM');
  }
  const pid = (await portOpen(9876)) ? listenerPid() : null;
  if (pid) process.kill(pid, 'SIGTERM');
  if (fake) fake.child.kill('SIGTERM');
  if (watcher) watcher.child.kill('SIGTERM');
  if (reportServer) reportServer.close();
  fs.rmSync(WORK, { recursive: true, force: true });
});

test('skins imported through the file dialog are listed with live previews of the sensor', async (t) => {
  const port = reportServer.address().port;
  await openPage('style');
  assert.deepEqual(await gridNames('desktop'), ['default']);

  await t.test('a folder cannot be picked in the dialog: Enter opens it there, Escape cancels', async () => {
    const known = await visibleWindows();
    await (await $('button.import')).click();
    const dialog = await newWindow(known, 'the file dialog');
    focusAndKey(dialog, 'ctrl+l');
    typeInto(dialog, skinFolder(FOLDER_SKIN, port) + '/');
    focusAndKey(dialog, 'Return');
    // A short look, as it proves that something does not happen (the dialog closing).
    await new Promise((r) => setTimeout(r, 500));
    assert.ok((await visibleWindows()).includes(dialog), 'the dialog is still open');
    screen('file-dialog-folder');
    await pressUntilGone(dialog, 'Escape', 'the cancelled dialog to close');
  });

  await t.test('an archive and a zip, each picked in the dialog', async () => {
    for (const [name, file] of [[ARCHIVE_SKIN, skinArchive(ARCHIVE_SKIN, port, 'halvo-overlay')], [ZIP_SKIN, skinArchive(ZIP_SKIN, port, 'zip')]]) {
      await importThroughDialog(file);
      await waitFor(`the card of ${name}`, async () => (await gridNames('desktop')).includes(name));
      assert.ok((await gridNames('obs')).includes(name));
      assert.ok(fs.existsSync(path.join(OVERLAYS, name, 'overlay.html')));
    }
    // Two imports later, the folder offered to the cancelled dialog was never taken.
    assert.ok(!(await catalogue()).installed.some((m) => m.name === FOLDER_SKIN));
    assert.ok(!fs.existsSync(path.join(OVERLAYS, FOLDER_SKIN)));
  });

  await t.test('a refused archive changes nothing; the refusal goes to the console', async () => {
    const bad = path.join(WORK, 'bad', 'no-manifest.zip');
    fs.mkdirSync(path.dirname(bad), { recursive: true });
    fs.writeFileSync(path.join(WORK, 'bad', 'overlay.html'), '<p>no manifest</p>');
    execFileSync('zip', ['-q', '-j', bad, path.join(WORK, 'bad', 'overlay.html')]);
    const before = await gridNames('desktop');
    await importThroughDialog(bad);
    await waitFor('the refusal in the console', () => pageConsole().some((l) => l.endsWith('CONSOLE ERROR Import failed: manifest.json not found in overlay archive')));
    assert.deepEqual(await gridNames('desktop'), before);
    assert.equal(await exists('[data-testid="delete-error"]'), false);
  });

  await t.test('a folder imports by its path', async () => {
    assert.equal((await ok('import_overlay', { path: folderOf(FOLDER_SKIN) })).name, FOLDER_SKIN);
    await waitFor('the card of the folder skin', async () => (await gridNames('desktop')).includes(FOLDER_SKIN));
  });

  await t.test('every preview shows the live heart rate, in both grids', async () => {
    assert.deepEqual((await gridNames('desktop')).sort(), ['default', ARCHIVE_SKIN, FOLDER_SKIN, ZIP_SKIN].sort());
    assert.deepEqual(await gridNames('obs'), await gridNames('desktop'));
    for (const name of [ARCHIVE_SKIN, ZIP_SKIN, FOLDER_SKIN]) {
      // Each preview asked for its own skin, the name with "#", "&" and blanks included.
      await previewsLive(name);
    }
    await shot('style-previews');
  });
});

test('the skin chosen for the desktop is what the overlay window loads', async () => {
  assert.deepEqual(await ok('toggle_overlay'), true);
  await waitFor('the overlay window', () => overlayWindow()?.mapped);
  assert.notEqual(overlayColour('overlay-default'), COLOURS[ZIP_SKIN]);
  assert.equal(await activeIn('desktop'), 'default');

  const loads = reports.filter((r) => r.path === '/desktop' && r.kind === 'loaded').length;
  await (await $(`${card('desktop', ZIP_SKIN)} button.select`)).click();
  await waitFor('the badge on the chosen card', async () => (await activeIn('desktop')) === ZIP_SKIN);
  assert.equal(await activeIn('obs'), 'default');
  const loaded = await report((r) => r.path === '/desktop' && r.kind === 'loaded', 'the overlay window loading a skin');
  assert.equal(loaded.skin, ZIP_SKIN);
  assert.equal(loaded.framed, false);
  assert.equal(reports.filter((r) => r.path === '/desktop' && r.kind === 'loaded').length, loads + 1);
  await waitFor('the chosen skin painted', () => overlayColour('overlay-chosen') === COLOURS[ZIP_SKIN]);
  assert.deepEqual(readJson(PREFS_FILE), { desktop: ZIP_SKIN, obs: 'default' });
  await shot('style-desktop-chosen');
});

test('the size fields resize the overlay window; a bad value sends nothing; the reset centres it at 150 × 150', async () => {
  await openPage('style');
  if (!(await ok('is_overlay_visible'))) await ok('toggle_overlay');
  await waitFor('the overlay window', () => overlayWindow()?.mapped);
  const width = await $('[data-testid="overlay-width"]');
  const height = await $('[data-testid="overlay-height"]');
  // Real keys into the field clicked: its text replaced, then Enter or Tab if asked. The driver's
  // next click takes another road than the X server's keys, so it waits for the text to arrive.
  const typeIn = async (field, text, key) => {
    await field.click();
    await waitFor('the field focused', () => driver.executeScript('return document.activeElement === arguments[0]', field));
    focusAndKey(await mainWindow(), 'ctrl+a');
    if (text) {
      xdotool('type', '--delay', 20, text);
      await waitFor(`"${text}" in the field`, async () => (await field.getAttribute('value')) === text)
        .catch(async (e) => {
          const windows = (await visibleWindows()).map(windowName);
          throw new Error(`${e.message}: it holds ${JSON.stringify(await field.getAttribute('value'))}, windows ${JSON.stringify(windows)}`);
        });
    }
    if (key) xdotool('key', key);
  };
  await typeIn(width, ' 320 ', 'Return');
  await waitFor('the size sent', async () => (await ok('get_overlay_size')).width === 320);
  assert.deepEqual(await ok('get_overlay_size'), { width: 320, height: 150 });
  assert.equal(await width.getAttribute('value'), '320');
  await waitFor('the wider window', () => { const w = overlayWindow(); return w && w.width === 320 && w.height === 150; })
    .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(overlayWindow())}`); });
  // Moving from the height to the width field commits the height with whatever the width holds.
  await typeIn(height, '240');
  await typeIn(width, '320px');
  await waitFor('the taller window', () => { const w = overlayWindow(); return w && w.width === 320 && w.height === 240; })
    .catch(async (e) => {
      throw new Error(`${e.message}: window ${JSON.stringify(overlayWindow())}, size ${JSON.stringify(await ok('get_overlay_size'))}, ` +
        `fields ${await width.getAttribute('value')} × ${await height.getAttribute('value')}`);
    });
  await typeIn(width, '', 'Tab');
  await waitFor('both fields back to the size', async () =>
    (await width.getAttribute('value')) === '320' && (await height.getAttribute('value')) === '240');
  assert.deepEqual(await ok('get_overlay_size'), { width: 320, height: 240 });
  await shot('style-size');
  await (await $('button.reset-size')).click();
  const centred = await waitFor('the reset window', () => { const w = overlayWindow(); return w && w.width === 150 && w.height === 150 && w; });
  assert.deepEqual([centred.x, centred.y], [(1280 - 150) / 2, (800 - 150) / 2]);
  await waitFor('the fields at 150', async () =>
    (await width.getAttribute('value')) === '150' && (await height.getAttribute('value')) === '150');
});

test('a shortcut recorded on the page is the one held to drag the overlay', async () => {
  const button = await $('[data-testid="shortcut-button"]');
  assert.equal(await button.getText(), 'Ctrl + Shift + Space');
  await button.click();
  await waitFor('the recording prompt', async () => (await button.getText()) === 'Press a combo… (Esc to cancel)');
  await shot('shortcut-recording');
  // Real keys from the X server: a modifier alone and a plain letter are not shortcuts.
  const main = await mainWindow();
  focusAndKey(main, 'shift', 'd');
  focusAndKey(main, 'ctrl+alt+d');
  await waitFor('the new shortcut shown', async () => (await button.getText()) === 'Ctrl + Alt + D');
  assert.equal(readJson(SETTINGS_FILE).overlayDragShortcut, 'CommandOrControl+Alt+KeyD');
  assert.equal(await exists('[data-testid="shortcut-error"]'), false);
  // Keys typed now go to no recording.
  await driver.executeScript('document.activeElement.blur()');

  reports.length = 0;
  // The old combination no longer reaches the overlay; the new one, held, does.
  xdotool('keydown', 'ctrl+shift+space');
  xdotool('keyup', 'ctrl+shift+space');
  xdotool('keydown', 'ctrl+alt+d');
  const on = await report((r) => r.kind === 'dragmode' && r.active === true, 'drag mode on');
  xdotool('keyup', 'ctrl+alt+d');
  await report((r) => r.kind === 'dragmode' && r.active === false, 'drag mode off');
  const modes = reports.filter((r) => r.kind === 'dragmode').sort((a, b) => a.seq - b.seq);
  assert.deepEqual(modes.map((r) => [r.seq - on.seq, r.active]), [[0, true], [1, false]]);
  assert.equal(on.skin, ZIP_SKIN);
});

// Another X client holding Ctrl+Alt+G on the root window, as a program of the desktop might.
const GRABBER = `
import ctypes, signal
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]; x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XStringToKeysym.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]; x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
kc = x.XKeysymToKeycode(d, x.XStringToKeysym(b'g'))
for extra in (0, 2, 16, 18):  # CapsLock and NumLock as well
    x.XGrabKey(d, kc, 4 | 8 | extra, x.XDefaultRootWindow(d), 0, 1, 1)  # Control | Mod1 (Alt)
x.XSync(d, 0)
print('grabbed', flush=True)
signal.pause()
`;

test('a shortcut another program holds is refused with its reason; the one before stays registered', async () => {
  const grabber = startChild('/usr/bin/python3', ['-c', GRABBER]);
  try {
    await grabber.line(/^grabbed$/, 'the other program\'s grab');
    await openPage('style');
    const button = await $('[data-testid="shortcut-button"]');
    assert.equal(await button.getText(), 'Ctrl + Alt + D');
    await button.click();
    await waitFor('the recording prompt', async () => (await button.getText()) === 'Press a combo… (Esc to cancel)');
    // Through the driver: real keys of that combination would go to the program holding it.
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys('g').keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
    const error = await waitFor('the refusal under the shortcut', () => textOf('[data-testid="shortcut-error"]'));
    assert.match(error, /^Failed to register shortcut: .*CommandOrControl\+Alt\+KeyG.* is already taken by another program$/);
    assert.equal(await button.getText(), 'Ctrl + Alt + D');
    assert.equal(readJson(SETTINGS_FILE).overlayDragShortcut, 'CommandOrControl+Alt+KeyD');
    await shot('shortcut-refused');
    await driver.executeScript('document.activeElement.blur()');
    reports.length = 0;
    xdotool('keydown', 'ctrl+alt+d');
    await report((r) => r.kind === 'dragmode' && r.active === true, 'drag mode on with the shortcut kept');
    xdotool('keyup', 'ctrl+alt+d');
    await report((r) => r.kind === 'dragmode' && r.active === false, 'drag mode off');
  } finally {
    grabber.child.kill('SIGTERM');
  }
});

test('a preview that tries to leave its frame changes nothing', async () => {
  const known = await visibleWindows();
  const before = await catalogue();
  const size = await ok('get_overlay_size');
  assert.equal(await ok('is_overlay_visible'), true);
  const skin = skinArchive(ESCAPE_SKIN, reportServer.address().port, 'zip');
  await importThroughDialog(skin);
  // Two previews, one per grid; each tries and reports.
  await waitFor('both escape attempts', () => reports.filter((r) => r.kind === 'escape').length >= 2, 120000);
  const tries = reports.find((r) => r.kind === 'escape').tries;
  fs.writeFileSync(path.join(ARTIFACTS, 'escape-tries.json'), JSON.stringify(tries, null, 2));
  await shot('style-escape');
  // Give a navigation or a command that slipped through the time to show (short: it proves that
  // none happens, so there is no event to wait for).
  await new Promise((r) => setTimeout(r, 1000));
  // A preview is a page of its own: it reaches neither the app's door nor its handler, and
  // whatever it assigns to its location, it stays where it is.
  assert.equal(tries.ownDoor, 'undefined', JSON.stringify(tries));
  assert.equal(tries.handler, 'none', JSON.stringify(tries));
  assert.notEqual(tries.parentDoor, 'called', JSON.stringify(tries));
  assert.equal(tries.open, 'null', JSON.stringify(tries));
  // Held to its address: a load elsewhere is stopped, or its own page loaded again.
  const since = reports.length;
  await waitFor('the escape previews on their own page', () =>
    new Set(reports.slice(since).filter((r) => r.kind === 'bpm' && r.skin === ESCAPE_SKIN && r.path === '/widget').map((r) => r.instance)).size >= 2,
  120000);
  // The app stays on its page, with no window more and no command run.
  assert.equal(await driver.getCurrentUrl(), 'halvo://localhost/index.html');
  assert.ok(await exists('section[data-page="style"]'));
  assert.deepEqual((await driver.getAllWindowHandles()).length, 1);
  assert.deepEqual((await visibleWindows()).filter((w) => !known.includes(w)).map(windowName), []);
  assert.deepEqual(hits.filter((h) => h.startsWith('/escaped')), []);
  assert.equal(await ok('is_overlay_visible'), true);
  assert.deepEqual(await ok('get_overlay_size'), size);
  const after = await catalogue();
  assert.deepEqual(after.installed.map((m) => m.name).sort(), [...before.installed.map((m) => m.name), ESCAPE_SKIN].sort());
  assert.deepEqual(after.prefs, before.prefs);
  assert.equal(await gridNames('desktop').then((n) => n.includes(ESCAPE_SKIN)), true);
});

test('a skin is deleted only after the confirmation; deleting the desktop skin falls back to the default', async () => {
  const askDelete = async (name) => {
    const known = await visibleWindows();
    await driver.actions().move({ origin: await $(card('desktop', name)) }).perform();
    await (await $(`${card('desktop', name)} button.delete`)).click();
    const id = await newWindow(known, 'the delete question');
    assert.equal(windowName(id), 'Delete this skin?');
    return id;
  };
  let dialog = await askDelete(ZIP_SKIN);
  screen('delete-question');
  focusAndKey(dialog, 'alt+n');
  await gone(dialog, 'the question answered no');
  assert.ok((await gridNames('desktop')).includes(ZIP_SKIN));
  assert.ok(fs.existsSync(path.join(OVERLAYS, ZIP_SKIN)));

  const loads = reports.filter((r) => r.path === '/desktop' && r.kind === 'loaded').length;
  dialog = await askDelete(ZIP_SKIN);
  focusAndKey(dialog, 'alt+y');
  await gone(dialog, 'the question answered yes');
  await waitFor('the card gone', async () => !(await gridNames('desktop')).includes(ZIP_SKIN) && !(await gridNames('obs')).includes(ZIP_SKIN));
  assert.ok(!fs.existsSync(path.join(OVERLAYS, ZIP_SKIN)));
  await waitFor('the badge back on the default', async () => (await activeIn('desktop')) === 'default');
  assert.deepEqual(readJson(PREFS_FILE), { desktop: 'default', obs: 'default' });
  // The overlay window shows the default page again, which is none of the skins.
  await waitFor('the overlay repainted', () => overlayColour('overlay-after-delete') !== COLOURS[ZIP_SKIN]);
  assert.equal(reports.filter((r) => r.path === '/desktop' && r.kind === 'loaded').length, loads);
  assert.equal(await exists('[data-testid="delete-error"]'), false);
  await shot('style-deleted');
});

test('the support page mails and the privacy link open in the user\'s programs, not in the app', async () => {
  await openPage('support');
  await (await $('[data-testid="mail-support"]')).click();
  await waitFor('the support mail', () => opened().length === 1);
  await (await $('[data-testid="mail-commission"]')).click();
  await waitFor('the commission mail', () => opened().length === 2);
  await shot('support');
  await openPage('settings');
  await (await $('[data-section="privacy"] button.link')).click();
  await waitFor('the privacy page', () => opened().length === 3);
  assert.deepEqual(opened(), [
    'mailto:support@halvo.example?subject=Halvo%20support',
    'mailto:commissions@halvo.example?subject=Halvo%20custom%20overlay%20request',
    'https://halvo.example/privacy',
  ]);
  assert.equal(await driver.getCurrentUrl(), 'halvo://localhost/index.html');
  assert.deepEqual((await driver.getAllWindowHandles()).length, 1);
});

test('two settings changed one right after the other are both kept across a restart', async () => {
  await openPage('settings');
  const updates = 'button[aria-label="Check for updates automatically"]';
  const tray = 'button[data-close="minimizeToTray"]';
  assert.equal(await (await $(updates)).getAttribute('aria-pressed'), 'true');
  assert.equal(await (await $('button[data-close="quit"]')).getAttribute('aria-checked'), 'true');
  // Both clicks in one turn of the page's event loop: the second is sent before the first is answered.
  await driver.executeScript(`document.querySelector(arguments[0]).click(); document.querySelector(arguments[1]).click();`, updates, tray);
  await waitFor('both changes stored', () => {
    const s = readJson(SETTINGS_FILE);
    return s && s.autoUpdateEnabled === false && s.closeBehavior === 'minimizeToTray';
  });
  await driver.executeScript(`document.querySelector('[data-section="close"]').scrollIntoView({ block: 'center' })`);
  await shot('settings-changed');
  await stopApp();
  const stored = readJson(SETTINGS_FILE);
  assert.deepEqual([stored.autoUpdateEnabled, stored.closeBehavior, stored.overlayDragShortcut],
    [false, 'minimizeToTray', 'CommandOrControl+Alt+KeyD']);

  await startApp();
  await openPage('settings');
  await waitFor('the stored values on the page', async () =>
    (await (await $(updates)).getAttribute('aria-pressed')) === 'false' && (await (await $(tray)).getAttribute('aria-checked')) === 'true');
  assert.equal(await (await $('button[data-close="quit"]')).getAttribute('aria-checked'), 'false');
  await driver.executeScript(`document.querySelector('[data-section="close"]').scrollIntoView({ block: 'center' })`);
  await shot('settings-after-restart');
  await openPage('style');
  assert.equal(await (await $('[data-testid="shortcut-button"]')).getText(), 'Ctrl + Alt + D');
  await stopApp();
});
