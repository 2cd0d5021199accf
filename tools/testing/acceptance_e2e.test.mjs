// The whole product from a first start to a data reset, on the real `halvo` under Xvfb: the fake
// BlueZ as its system bus, WebKitWebDriver driving the main window, headless Chromium on the
// streaming page. One scenario, its steps in order; a screenshot of each is kept. Run through
// run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/acceptance_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import {
  waitFor, portOpen, startChild, startWatcherAndSensor, shellCall, listenerPid, overlayWindowMapped, skinZip,
  startAppWithDriver, consoleErrors,
} from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('acceptance-e2e-artifacts');
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });

const SENSOR = '0C:8C:DC:1A:2B:3C';
const SENSOR_NAME = 'Halvo Fake HR';
const BPM = 97; // the fake sends 94 to 100 around it
const near = (bpm) => Math.abs(Number(bpm) - BPM) <= 3;
const SKIN = 'acceptance';

// A home of its own, with nothing in it: the data folder is the default one under it.
const HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-acceptance-'));
const DATA = path.join(HOME, '.local', 'share', 'halvo');
const SESSIONS = path.join(DATA, 'sessions');
const appEnv = () => {
  const env = { ...process.env, HOME, HALVO_LOG: 'info,halvolab_lib=debug', ASAN_OPTIONS: 'detect_leaks=0' };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  return env;
};

const start = startChild;

let step = 0;
// The X screen lags the page: let it draw what the test just changed before the grab.
async function screenshot(name) {
  const file = path.join(ARTIFACTS, `${String(++step).padStart(2, '0')}-${name}.png`);
  if (driver) {
    await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  }
  execFileSync('import', ['-window', 'root', file]);
  return file;
}

function fakeControl(method, ...args) {
  execFileSync('gdbus', ['call', '--address', process.env.DBUS_SYSTEM_BUS_ADDRESS, '--dest', 'org.bluez',
    '--object-path', '/org/halvo/FakeBlueZ', '--method', `org.halvo.FakeBlueZ.${method}`, ...args]);
}

// --- the main window through WebKitWebDriver --------------------------------------------------
let fake, watcher, driverProc, driver, browser;

// WebKit prints what a page logs as an error as "CONSOLE ERROR"; the application's output comes
// through WebKitWebDriver, from the first load on. A build without an update endpoint answers the
// start-up update check with an error, which the page logs: that one is expected here.
const EXPECTED = [
  /CONSOLE ERROR auto-update check failed Updates are not configured in this build$/,
];
let appLines = [];
const pageErrors = () => consoleErrors(appLines, EXPECTED);

async function startApp() {
  ({ driver, proc: driverProc, lines: appLines } = await startAppWithDriver(APP, appEnv()));
  await waitFor('the overlay server', () => portOpen(9876));
}

// The process that listens on 127.0.0.1:9876: the application this test started.
const serverPid = listenerPid;

// SIGTERM is the orderly exit: the application saves and ends as from the tray.
async function stopApp() {
  assert.deepEqual(pageErrors(), [], 'console errors of the main page');
  const pid = serverPid();
  assert.ok(pid, 'the application serves 127.0.0.1:9876');
  process.kill(pid, 'SIGTERM');
  await waitFor('the application to end', async () => !(await portOpen(9876)) && !fs.existsSync(`/proc/${pid}`));
  await driver.quit().catch(() => {});
  driver = null;
  driverProc.child.kill('SIGTERM');
  driverProc = null;
}

// Quit from the tray menu: its item's "Quit" entry, clicked over dbusmenu.
async function quitFromTray() {
  assert.deepEqual(pageErrors(), [], 'console errors of the main page');
  const pid = serverPid();
  const registered = watcher.lines.filter((l) => l.startsWith('registered ')).at(-1);
  assert.ok(registered, 'the tray item is registered');
  const sender = registered.split(' ')[2];
  const layout = execFileSync('gdbus', ['call', '--session', '--dest', sender, '--object-path', '/MenuBar',
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]'], { encoding: 'utf8' });
  const quitId = /\((\d+), \{[^}]*'label': <'Quit'>/.exec(layout)[1];
  execFileSync('gdbus', ['call', '--session', '--dest', sender, '--object-path', '/MenuBar',
    '--method', 'com.canonical.dbusmenu.Event', quitId, 'clicked', '<0>', '0']);
  await waitFor('the application to end', async () => !(await portOpen(9876)) && !fs.existsSync(`/proc/${pid}`));
  await driver.quit().catch(() => {});
  driver = null;
  driverProc.child.kill('SIGTERM');
  driverProc = null;
}

const call = (cmd, args = {}) => shellCall(driver, cmd, args);
async function ok(cmd, args = {}) {
  const r = await call(cmd, args);
  assert.ok(!('err' in r), `${cmd}: ${r.err}`);
  return r.ok;
}
const bleStatus = async () => (await ok('get_ble_state')).status;

const overlayMapped = overlayWindowMapped;

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the acceptance test needs it');
  ({ watcher, fake } = await startWatcherAndSensor(HERE, 0.05, `address=${SENSOR},name=${SENSOR_NAME},bpm=${BPM}`));
});

after(async () => {
  // What the app logged (its recoveries among it) stays with the screenshots.
  if (appLines) fs.writeFileSync(path.join(ARTIFACTS, 'app.log'), appLines.join('\n') + '\n');
  if (browser) await browser.close().catch(() => {});
  try { if (driver) await driver.quit(); } catch (_) {}
  if (driverProc) driverProc.child.kill('SIGTERM');
  const pid = await portOpen(9876) ? serverPid() : null;
  if (pid) process.kill(pid, 'SIGTERM');
  if (fake) fake.child.kill('SIGTERM');
  if (watcher) watcher.child.kill('SIGTERM');
});

test('from a first start to a data reset', async (t) => {
  assert.ok(!fs.existsSync(DATA), 'the data folder starts empty');
  await startApp();
  await screenshot('first-start');

  await t.test('the onboarding pairs the sensor and is finished', async () => {
    const stepNow = () => driver.executeScript(
      `const b = document.querySelector('[data-testid="wizard-body"]'); return b ? b.dataset.step : null;`);
    const click = (css) => driver.executeScript(`document.querySelector(arguments[0]).click()`, css);
    assert.equal(await waitFor('the wizard', stepNow), 'welcome');
    const seen = [];
    for (let step = await stepNow(); step; step = await stepNow()) {
      seen.push(step);
      if (step === 'sensor') {
        // The page's own scanner: scan, then connect the fake sensor's row.
        await click('[data-testid="scan-button"]');
        await waitFor('the sensor in the list', () => driver.executeScript(
          `return !!document.querySelector('[data-testid="device-row"][data-address="${SENSOR}"] button.connect')`));
        await click(`[data-testid="device-row"][data-address="${SENSOR}"] button.connect`);
        const live = await waitFor('the live reading in the wizard', () => driver.executeScript(
          `const e = document.querySelector('[data-testid="live-reading"] [data-testid="bpm-value"]'); return e && e.textContent;`)
          .then((text) => near(text) && text));
        assert.ok(near(live));
        await screenshot('onboarding-sensor');
      }
      await click('[data-testid="wizard-primary"]');
      await waitFor(`the step after ${step}`, async () => (await stepNow()) !== step);
    }
    assert.ok(seen.includes('sensor') && seen.at(-1) === 'done', seen.join(' > '));
    await waitFor('the finish stored', async () => (await ok('get_app_settings')).onboardingCompleted === true);
    assert.equal(await bleStatus(), 'connected');
  });

  await t.test('the dashboard shows the live heart rate and its trace canvas', async () => {
    const shown = await waitFor('the live bpm on the dashboard', async () => {
      const text = await driver.executeScript(`const e = document.querySelector('[data-testid="bpm-value"]'); return e && e.textContent;`);
      return near(text) && text;
    });
    assert.ok(near(shown));
    assert.ok(await driver.executeScript(`return !!document.querySelector('[data-testid="live-trace"]')`));
    await screenshot('dashboard-live');
  });

  await t.test('a session records and stops; its CSV holds the bpm the fake sent', async () => {
    // The front end may have started one when the link came up; a new start saves that first.
    const id = await ok('start_session');
    assert.match(id, /^session_\d{8}_\d{6}$/);
    // 30 s of records at the fake's 20 values a second come in a few seconds.
    await waitFor('600 records', async () => (await ok('get_session_state')).recordCount >= 600);
    await screenshot('recording');
    await ok('stop_session');
    const csv = path.join(SESSIONS, `${id}.csv`);
    await waitFor('the saved CSV', () => fs.existsSync(csv));
    const rows = fs.readFileSync(csv, 'utf8').trim().split('\n');
    assert.match(rows[0], /^timestamp,/);
    const records = rows.slice(1).map((r) => r.split(','));
    assert.ok(records.length >= 600, `${records.length} records`);
    assert.ok(Number(records.at(-1)[1]) - Number(records[0][1]) >= 0, 'elapsed seconds never go back');
    assert.ok(records.every((r) => near(r[2])), rows.slice(1, 4).join('\n'));
  });

  await t.test('an imported skin is streamed with the live bpm', async () => {
    // The file dialog cannot be answered headless: the path goes straight to the command.
    const manifest = await ok('import_overlay', { path: skinZip(SKIN) });
    assert.equal(manifest.name, SKIN);
    await ok('set_active_overlay_obs', { name: SKIN });
    assert.equal((await ok('get_overlay_state')).prefs.activeObs, SKIN);

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
    });
    const page = await browser.newPage();
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto('http://127.0.0.1:9876/');
    assert.equal(await page.textContent('#skin'), SKIN);
    await page.waitForFunction((bpm) => Math.abs(Number(document.getElementById('bpm').textContent) - bpm) <= 3, BPM);
    await page.screenshot({ path: path.join(ARTIFACTS, `${String(++step).padStart(2, '0')}-streaming-page.png`) });
    assert.deepEqual(errors, [], 'console errors of the streaming page');
    await browser.close();
    browser = null;
  });

  await t.test('the desktop overlay toggles on and off', async () => {
    assert.equal(await ok('is_overlay_visible'), false);
    await ok('toggle_overlay');
    await waitFor('the overlay window on screen', () => overlayMapped());
    assert.equal(await ok('is_overlay_visible'), true);
    await screenshot('overlay-on');
    await ok('toggle_overlay');
    await waitFor('the overlay window gone', () => !overlayMapped());
    assert.equal(await ok('is_overlay_visible'), false);
    await screenshot('overlay-off');
  });

  await t.test('a changed setting is kept across a restart', async () => {
    const settings = await ok('get_app_settings');
    assert.equal(settings.autoUpdateEnabled, true);
    await ok('update_app_settings', { next: { ...settings, autoUpdateEnabled: false } });
    await waitFor('the tray item', () => watcher.lines.some((l) => l.startsWith('registered ')));
    await quitFromTray();
    await startApp();
    assert.equal((await ok('get_app_settings')).autoUpdateEnabled, false);
    await screenshot('restarted');
  });

  await t.test('the link comes back after the sensor is gone and returns', async () => {
    // A new start does not connect by itself (auto-connect is off by default).
    await ok('scan_devices');
    await ok('connect_device', { address: SENSOR, name: SENSOR_NAME });
    await waitFor('the link', async () => await bleStatus() === 'connected');
    fakeControl('Vanish', SENSOR);
    await waitFor('the link lost', async () => await bleStatus() !== 'connected');
    await screenshot('sensor-gone');
    fakeControl('Return', SENSOR);
    await waitFor('the link back', async () => await bleStatus() === 'connected');
    const monitor = await waitFor('fresh heart rate', async () => {
      const m = await ok('get_monitor_state');
      return m.vitals && near(m.vitals.bpm) && m;
    });
    assert.equal(monitor.ble.address, SENSOR);
    await screenshot('reconnected');
  });

  await t.test('the data reset clears the folder and the next start opens the onboarding', async () => {
    assert.ok(fs.readdirSync(SESSIONS).some((f) => f.endsWith('.csv')));
    await ok('reset_app_data');
    const left = fs.existsSync(SESSIONS) ? fs.readdirSync(SESSIONS) : [];
    assert.deepEqual(left, []);
    assert.ok(!fs.existsSync(path.join(DATA, 'ble_prefs.json')));
    assert.ok(!fs.existsSync(path.join(DATA, 'overlays', SKIN)));
    const settings = await ok('get_app_settings');
    assert.equal(settings.autoUpdateEnabled, true);
    assert.equal(settings.onboardingCompleted, false);
    await screenshot('reset');
    await stopApp();
    await startApp();
    await waitFor('the wizard again', () => driver.executeScript(
      `const b = document.querySelector('[data-testid="wizard-body"]'); return b && b.dataset.step === 'welcome';`));
    await screenshot('onboarding-again');
    await stopApp();
  });
});
