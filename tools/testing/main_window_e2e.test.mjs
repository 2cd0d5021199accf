// End to end: the main window of the real application under Xvfb with a window manager, driven
// by WebKitWebDriver and xdotool: the shell drawn in both themes, the title bar dragging and
// maximising the real window, and the theme picked on the Style page kept in the web views'
// folder under the application data, across a restart and a data reset. Screenshots are kept.
// Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<halvo binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/main_window_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import {
  listenerPid, portOpen, waitFor, startDriverSession, startWatcherAndSensor, startWindowManager, stopByTerm, windowShot, writeAppSettings, xWindowGeometry,
} from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const { By } = require('selenium-webdriver');

const here = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('main-window-e2e-artifacts');
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');
if (!process.env.XDG_DATA_HOME || !process.env.XDG_CACHE_HOME) throw new Error('run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');
const WEBVIEW = path.join(DATA, 'webview');
const WEBVIEW_CACHE = path.join(process.env.XDG_CACHE_HOME, 'halvo', 'webview');
const SCREEN = { width: 1280, height: 800 };
const DARK_BG = [14, 14, 14];
const LIGHT_BG = [240, 240, 240];

let wm, sensor, driverProc, driver;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync('xdotool', args.map(String));
const geometry = () => xWindowGeometry('Halvo');
const exists = async (css) => (await driver.findElements(By.css(css))).length > 0;
const script = (body, ...args) => driver.executeScript(body, ...args);
const call = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__HALVO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
  cmd, args);
const isMaximized = () => driver.executeAsyncScript(
  'const done = arguments[0]; window.__HALVO_SHELL__.window.getCurrent().isMaximized().then(done, (e) => done(String(e)));');
const middleButton = () => script(`return document.querySelector('[data-testid="titlebar"] .win:nth-child(2)').getAttribute('aria-label')`);
const theme = () => script(`return {
  attribute: document.documentElement.getAttribute('data-theme'),
  stored: localStorage.getItem('halvolab-theme'),
  background: getComputedStyle(document.body).backgroundColor,
}`);

/** The page as the web view draws it, kept as an artefact; answers the file. */
async function shot(name) {
  const file = path.join(ARTIFACTS, name);
  await windowShot(driver, file);
  return file;
}
/** The whole X screen, window manager and all. */
function rootShot(name) {
  const file = path.join(ARTIFACTS, name);
  execFileSync('import', ['-window', 'root', file]);
  return file;
}
/** One pixel of a PNG as [r, g, b]. */
function pixel(file, x, y) {
  const out = execFileSync('/usr/bin/convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']).toString();
  const m = out.match(/(\d+),(\d+),(\d+)/);
  if (m) return m.slice(1, 4).map(Number);
  if (/black/.test(out)) return [0, 0, 0];
  if (/white/.test(out)) return [255, 255, 255];
  throw new Error(`unreadable pixel ${out}`);
}

/** Width and height of a PNG, from its header. */
function pngSize(file) {
  const b = fs.readFileSync(file);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

/** The centre of an element of the page, in screen coordinates. */
async function onScreen(css) {
  const r = await script(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2, ratio: window.devicePixelRatio };`, css);
  const g = geometry();
  return { x: Math.round(g.x + r.x * r.ratio), y: Math.round(g.y + r.y * r.ratio) };
}

/** Local-storage files (by name) below a folder. */
function localStorageFiles(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((f) => /localstorage/i.test(f) && fs.statSync(path.join(dir, f)).isFile());
}

async function startApp() {
  ({ driver, driverProc } = await startDriverSession(APP));
  await waitFor('the shell', () => exists('[data-testid="titlebar"]'));
  await waitFor('the window on screen', () => geometry()?.mapped);
}

// SIGTERM is the orderly end, as a quit from the tray; the process serving 127.0.0.1:9876 is
// the application this test started.
async function stopApp() {
  await waitFor('the application serving its port', () => listenerPid(9876));
  await stopByTerm({ driver, driverProc });
  driver = null;
  driverProc = null;
}

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the main window e2e test needs it');
  // Onboarding done, so the wizard does not cover the shell.
  writeAppSettings(DATA);
  wm = await startWindowManager();
  sensor = await startWatcherAndSensor(here, 0, 'address=0C:8C:DC:1A:2B:3C,name=Halvo Fake HR,rssi=-55');
  await startApp();
});

after(async () => {
  try { if (driver) await driver.quit(); } catch (_) {}
  if (driverProc) driverProc.kill('SIGTERM');
  const pid = (() => { try { return listenerPid(9876); } catch (_) { return null; } })();
  if (pid) process.kill(pid, 'SIGTERM');
  if (sensor) { sensor.fake.child.kill('SIGTERM'); sensor.watcher.child.kill('SIGTERM'); }
  if (wm) wm.kill('SIGTERM');
});

test('the shell is drawn dark at first start: title bar, sidebar, pill and page', async () => {
  assert.deepEqual(await theme(), { attribute: null, stored: null, background: 'rgb(14, 14, 14)' });
  assert.equal(await script(`return document.querySelector('[data-testid="page-title"]').textContent.trim()`), 'Dashboard');
  assert.deepEqual(await script(`return [...document.querySelectorAll('nav.sidebar [data-page]')].map((e) => e.dataset.page)`),
    ['dashboard', 'style', 'settings', 'support']);
  assert.equal(await script(`return document.querySelector('[data-testid="ble-pill"]').textContent.trim()`), 'Not connected');
  const file = await shot('shell-dark.png');
  // The title bar's empty left corner shows the theme's background.
  assert.deepEqual(pixel(file, 30, 10), DARK_BG);
  rootShot('screen-dark.png');
});

test('the light theme picked on the Style page redraws the shell and is stored', async () => {
  await (await driver.findElement(By.css('nav.sidebar [data-page="style"]'))).click();
  await waitFor('the Style page', () => exists('[data-testid="theme-picker"]'));
  await (await driver.findElement(By.css('[data-theme-choice="light"]'))).click();
  await waitFor('the light theme', async () => (await theme()).attribute === 'light');
  assert.deepEqual(await theme(), { attribute: 'light', stored: 'light', background: 'rgb(240, 240, 240)' });
  await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
  const file = await shot('shell-light.png');
  assert.deepEqual(pixel(file, 30, 10), LIGHT_BG);
  rootShot('screen-light.png');
});

test('a press on the title bar drags the real window; a press on the page title does not', async () => {
  // A smaller window, clear of the screen's edges, so a move is never held back by them.
  await driver.manage().window().setRect({ x: 100, y: 80, width: 960, height: 600 });
  await waitFor('the smaller window', () => { const g = geometry(); return g && g.width === 960 && g.height === 600 && g; });
  const start = geometry();

  const title = await onScreen('[data-testid="page-title"]');
  xdotool('mousemove', title.x, title.y);
  xdotool('mousedown', 1);
  for (let i = 1; i <= 10; ++i) { xdotool('mousemove', title.x + 8 * i, title.y + 5 * i); await sleep(20); }
  xdotool('mouseup', 1);
  // A short look, as it proves that something does not happen (the window moving).
  await sleep(300);
  assert.deepEqual(geometry(), start, 'the title text is no drag region');

  const grip = await onScreen('[data-testid="titlebar"] .left');
  xdotool('mousemove', grip.x, grip.y);
  xdotool('mousedown', 1);
  for (let i = 1; i <= 10; ++i) { xdotool('mousemove', grip.x + 12 * i, grip.y + 7 * i); await sleep(20); }
  rootShot('screen-dragging.png');
  xdotool('mouseup', 1);
  const moved = await waitFor('the window to follow', () => {
    const g = geometry();
    return g && g.x === start.x + 120 && g.y === start.y + 70 && g;
  });
  assert.deepEqual({ width: moved.width, height: moved.height }, { width: 960, height: 600 });
  rootShot('screen-dragged.png');
});

test('a double click on the title bar maximises the real window and a second one restores it', async () => {
  const before = geometry();
  assert.equal(await isMaximized(), false);
  assert.equal(await middleButton(), 'Maximize');

  const grip = await onScreen('[data-testid="titlebar"] .left');
  xdotool('mousemove', grip.x, grip.y);
  xdotool('click', '--repeat', 2, '--delay', 80, 1);
  const full = await waitFor('the maximised window', () => {
    const g = geometry();
    return g && g.width === SCREEN.width && g.height === SCREEN.height && g;
  });
  assert.deepEqual({ x: full.x, y: full.y }, { x: 0, y: 0 });
  assert.equal(await isMaximized(), true);
  // The title bar heard of it through the resize event, and the page is drawn at the new size.
  await waitFor('the Restore button', async () => (await middleButton()) === 'Restore');
  await waitFor('the page drawn full size', async () => pngSize(await shot('shell-maximised.png')).width === SCREEN.width);
  rootShot('screen-maximised.png');

  const top = await onScreen('[data-testid="titlebar"] .left');
  xdotool('mousemove', top.x, top.y);
  xdotool('click', '--repeat', 2, '--delay', 80, 1);
  await waitFor('the restored window', () => {
    const g = geometry();
    return g && g.width === before.width && g.height === before.height && g.x === before.x && g.y === before.y;
  });
  assert.equal(await isMaximized(), false);
  await waitFor('the Maximize button', async () => (await middleButton()) === 'Maximize');
});

test('the theme survives a restart with the same data folder, kept under its web view folder', async () => {
  await stopApp();
  assert.ok(localStorageFiles(WEBVIEW).length > 0, `local storage under ${WEBVIEW}: ${fs.readdirSync(WEBVIEW, { recursive: true })}`);
  // Nothing of the web views lies beside the application's own files.
  const engine = fs.readdirSync(WEBVIEW);
  assert.deepEqual(fs.readdirSync(DATA).filter((f) => engine.includes(f)), []);
  assert.ok(fs.existsSync(WEBVIEW_CACHE), `the web views' cache folder ${WEBVIEW_CACHE}`);

  await startApp();
  assert.deepEqual(await theme(), { attribute: 'light', stored: 'light', background: 'rgb(240, 240, 240)' });
  await (await driver.findElement(By.css('nav.sidebar [data-page="style"]'))).click();
  await waitFor('the Style page', () => exists('[data-theme-choice="light"]'));
  assert.equal(await script(`return document.querySelector('[data-theme-choice="light"]').classList.contains('current')`), true);
  const file = await shot('shell-light-after-restart.png');
  assert.deepEqual(pixel(file, 30, 10), LIGHT_BG);
});

test('after a data reset the next start still shows the chosen theme', async () => {
  assert.deepEqual(await call('reset_app_data'), { ok: null });
  assert.ok(localStorageFiles(WEBVIEW).length > 0, 'the reset leaves the web views\' folder');
  await stopApp();
  await startApp();
  // The reset brought the onboarding back; it opens over the shell in the kept theme.
  await waitFor('the onboarding', () => exists('[data-testid="wizard-body"]'));
  assert.deepEqual(await theme(), { attribute: 'light', stored: 'light', background: 'rgb(240, 240, 240)' });
  await shot('onboarding-light-after-reset.png');
  await stopApp();
});
