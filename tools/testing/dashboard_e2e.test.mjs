// End to end: the dashboard of the real application under Xvfb, its sensor the fake BlueZ on a
// private system bus, driven by WebKitWebDriver: scan and connect by clicking, heart-rate values
// that the fake sends on request, a recording started and stopped from the session panel and
// its saved file, the overlay toggle; screenshots at 1280 × 720 and 540 px, dark and light.
// Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<halvo binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/dashboard_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { freePort, portOpen, waitFor, WAIT_MS, windowShot, writeAppSettings } from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const { Builder, By } = require('selenium-webdriver');

const here = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('dashboard-e2e-artifacts');
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');
if (!process.env.XDG_DATA_HOME) throw new Error('no XDG_DATA_HOME: run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');
const SESSIONS = path.join(DATA, 'sessions');
const SENSOR = '0C:8C:DC:1A:2B:3C';

let bluez, busAddress, watcher, driverProc, driver, keepAlive;

/** The fake BlueZ with a bus of its own; values only when the test sends them. */
async function startBluez() {
  bluez = spawn('/usr/bin/python3', [path.join(here, 'fake_bluez.py'), '--spawn-bus', '--interval', '0',
    '--device', `address=${SENSOR},name=Halvo Fake HR,rssi=-55`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: bluez.stdout }).on('line', (line) => {
    lines.push(line);
    if (line.startsWith('DBUS_SYSTEM_BUS_ADDRESS=')) busAddress = line.slice('DBUS_SYSTEM_BUS_ADDRESS='.length);
  });
  await waitFor('the fake BlueZ', () => lines.includes('READY') && busAddress);
}

/** Every second a notification that is no measurement (an empty value): the link's 10 s silence
 *  time-out sees the sensor alive however slowly the test's steps run, and no value is shown.
 *  (Not connected, the fake answers false and sends nothing.) */
function startKeepAlive() {
  keepAlive = setInterval(() => execFile('gdbus', ['call', '--address', busAddress, '--dest', 'org.bluez',
    '--object-path', '/org/halvo/FakeBlueZ', '--method', 'org.halvo.FakeBlueZ.Notify', SENSOR, '', '@ay []'], () => {}), 1000);
}

/** One Heart Rate Measurement with four RR intervals, as a strap sends them between two
 *  notifications: the HRV's thirty intervals then fit the 60 s RR window (real time) however
 *  slowly the test steps through the values. */
function sendBeat(bpm) {
  const rr = Math.round(((60000 / bpm) * 1024) / 1000);
  const intervals = Array(4).fill(`${rr & 0xff}, ${rr >> 8}`).join(', ');
  execFileSync('gdbus', ['call', '--address', busAddress, '--dest', 'org.bluez', '--object-path', '/org/halvo/FakeBlueZ',
    '--method', 'org.halvo.FakeBlueZ.Notify', SENSOR, '', `[byte 0x16, ${bpm}, ${intervals}]`], { stdio: ['ignore', 'ignore', 'inherit'] });
}

const $ = (css) => driver.findElement(By.css(css));
// The text as the page holds it: the driver's rendered text leaves out a clipped name.
const textOf = async (css) => (await driver.executeScript('return document.querySelector(arguments[0]).textContent', css)).replace(/\s+/g, ' ').trim();
const exists = async (css) => (await driver.findElements(By.css(css))).length > 0;
const shot = (name) => windowShot(driver, path.join(ARTIFACTS, name));
const buttonWithText = async (label) => waitFor(`the button "${label}"`, async () => {
  for (const b of await driver.findElements(By.css('button'))) if ((await b.getText()).replace(/\s+/g, ' ').trim().includes(label)) return b;
  return null;
});
/** Counts the canvas pixels in the trace's red line. */
const redPixels = () => driver.executeScript(`
  const c = document.querySelector('[data-testid="live-trace"]');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] > 230 && d[i + 1] < 60 && d[i + 2] > 40 && d[i + 2] < 100 && d[i + 3] > 200) n += 1;
  return n;`);
const call = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__HALVO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
  cmd, args);

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the dashboard e2e test needs it');
  // Onboarding done: the dashboard is what shows at start.
  writeAppSettings(DATA);
  // A tray host on the session bus, as a desktop has.
  watcher = spawn('/usr/bin/python3', [path.join(here, 'sni_watcher.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const watching = [];
  readline.createInterface({ input: watcher.stdout }).on('line', (l) => watching.push(l));
  await waitFor('the StatusNotifier watcher', () => watching.includes('ready'));
  await startBluez();
  startKeepAlive();
  const driverPort = await freePort();
  driverProc = spawn('WebKitWebDriver', [`--port=${driverPort}`], {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: busAddress },
  });
  await waitFor('WebKitWebDriver', () => portOpen(driverPort));
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${driverPort}`)
    .withCapabilities({ browserName: 'Halvo', 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: WAIT_MS, implicit: 0 });
  await driver.manage().window().setRect({ width: 1280, height: 720 });
  await driver.get('halvo://localhost/index.html');
  await waitFor('the dashboard', () => exists('[data-testid="device-scanner"]'));
});

after(async () => {
  clearInterval(keepAlive);
  try { if (driver) await driver.quit(); } catch (_) {}
  if (driverProc) driverProc.kill('SIGTERM');
  if (bluez) bluez.kill('SIGTERM');
  if (watcher) watcher.kill('SIGTERM');
});

test('scan and connect by clicking: the sensor is listed with its signal, then shown connected', async () => {
  assert.equal(await textOf('[data-testid="bpm-signal"]'), 'AWAITING SIGNAL');
  await shot('dashboard-start.png');
  await (await $('[data-testid="scan-button"]')).click();
  const row = await waitFor('the scan result', async () => (await exists('[data-testid="device-row"]')) && textOf('[data-testid="device-row"]'));
  await shot('dashboard-scanned.png');
  assert.equal(row, 'Halvo Fake HR SIGNAL: STRONG CONNECT');
  await (await buttonWithText('CONNECT')).click();
  const link = await waitFor('the connected row', async () => (await exists('[data-testid="link-row"]')) && textOf('[data-testid="link-row"]'));
  assert.equal(link, 'Halvo Fake HR CONNECTED DISCONNECT');
  assert.equal(await textOf('[data-testid="ble-pill"]'), 'Connected');
  // The link coming up starts a recording by itself.
  await waitFor('the automatic session', async () => (await textOf('[data-testid="session-status"]')).startsWith('RECORDING • '));
});

test('forty values (the HRV needs thirty intervals): the heart rate, its RR line, HRV and the trace follow', async () => {
  const before = await redPixels();
  for (let i = 0; i < 40; ++i) {
    sendBeat(60 + i);
    await waitFor(`value ${60 + i}`, async () => (await textOf('[data-testid="bpm-value"]')) === String(60 + i));
  }
  assert.equal(await textOf('[data-testid="bpm-signal"]'), 'RR LINKED');
  assert.match(await textOf('[data-testid="hrv-panel"]'), /^RMSSD ?\d+\.\d ?ms ?SDNN ?\d+\.\d ?ms ?pNN50 ?\d+\.\d ?%$/);
  const after = await waitFor('the trace to be drawn', async () => { const n = await redPixels(); return n > before + 50 && n; });
  assert.ok(after > before);
  await shot('dashboard-live-1280-dark.png');
  await driver.executeScript(`document.documentElement.setAttribute('data-theme', 'light')`);
  await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
  // The trace keeps its red in the light theme.
  assert.ok((await redPixels()) > 50);
  await shot('dashboard-live-1280-light.png');
  await driver.manage().window().setRect({ width: 540, height: 1300 });
  await waitFor('the narrow layout', () => driver.executeScript(
    `const h = document.querySelector('.bottom > .hrv').getBoundingClientRect(), t = document.querySelector('[data-testid="overlay-toggle"]').getBoundingClientRect();
     return t.top >= h.bottom;`));
  await shot('dashboard-live-540-light.png');
  await driver.executeScript(`document.documentElement.removeAttribute('data-theme')`);
  await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
  await shot('dashboard-live-540-dark.png');
  await driver.manage().window().setRect({ width: 1280, height: 720 });
});

test('stop and start a recording from the session panel; the stop saves its file', async () => {
  await (await buttonWithText('STOP SESSION')).click();
  await waitFor('the saved row', () => exists('[data-testid="session-saved"]'));
  assert.match(await textOf('[data-testid="session-summary"]'), /^AVG: \d+ BPM PEAK: \d+ \d+ RECORDS$/);
  assert.equal(await textOf('[data-testid="session-status"]'), 'SESSION READY');
  const first = fs.readdirSync(SESSIONS).filter((f) => f.endsWith('.csv'));
  assert.equal(first.length, 1);

  await (await buttonWithText('START SESSION')).click();
  await waitFor('the new recording', async () => (await textOf('[data-testid="session-status"]')).startsWith('RECORDING • '));
  for (let i = 0; i < 5; ++i) sendBeat(80);
  await (await buttonWithText('STOP SESSION')).click();
  await waitFor('the second saved file', () => fs.readdirSync(SESSIONS).filter((f) => f.endsWith('.csv')).length === 2);
  await waitFor('the saved row', () => exists('[data-testid="session-saved"]'));
  await shot('dashboard-saved.png');
});

test('the overlay toggle shows and hides the overlay window', async () => {
  const toggle = await $('[data-testid="overlay-toggle"]');
  assert.equal(await toggle.getText(), 'Show overlay');
  await toggle.click();
  await waitFor('the pressed toggle', async () => (await toggle.getAttribute('aria-pressed')) === 'true');
  assert.equal(await toggle.getText(), 'Hide overlay');
  assert.deepEqual(await call('is_overlay_visible'), { ok: true });
  await shot('dashboard-overlay-shown.png');
  await toggle.click();
  await waitFor('the released toggle', async () => (await toggle.getAttribute('aria-pressed')) === 'false');
  assert.deepEqual(await call('is_overlay_visible'), { ok: false });
});

test('disconnect: the scan view returns without rows', async () => {
  await (await buttonWithText('DISCONNECT')).click();
  await waitFor('the scan view', async () => (await exists('[data-testid="scan-button"]')) && !(await exists('[data-testid="device-row"]')));
  assert.equal(await textOf('[data-testid="scan-button"]'), 'SCAN DEVICES');
});
