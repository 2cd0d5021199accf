// The onboarding wizard on the real `halvo` under Xvfb, driven by WebKitWebDriver: a first start
// with an empty data folder opens it; the fake sensor (the fake BlueZ as the system bus) is
// paired inside it and its heart rate shown; the demo video plays in WebKitGTK itself; the
// overlay window is shown and a skin chosen; the e-mail step is skipped and the tour finished;
// the next start does not open it. Screenshots of the steps are kept. Run through
// run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/onboarding_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  consoleErrors, listenerPid, OFF_THEME_FONTS, overlayWindowMapped, portOpen, shellCall, skinZip, startAppWithDriver,
  startWatcherAndSensor, waitFor, windowShot,
} from './e2e_support.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('onboarding-e2e-artifacts');
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');
if (!process.env.XDG_DATA_HOME) throw new Error('no XDG_DATA_HOME: run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');

const SENSOR = '0C:8C:DC:1A:2B:3C';
const BPM = 84; // the fake sends 81 to 87 around it
const near = (bpm) => Math.abs(Number(bpm) - BPM) <= 3;
const SKIN = 'onboarding';
// A build without an update endpoint answers the start-up update check with an error, which the
// page logs; the same line tells that the start-up has passed its onboarding decision.
const UPDATE_CHECK = /CONSOLE ERROR auto-update check failed Updates are not configured in this build$/;

let fake, watcher, app, starts = 0;
// The application's output of each start, kept beside the screenshots.
const keepOutput = () => fs.writeFileSync(path.join(ARTIFACTS, `app-output-${starts}.log`), app.lines.join('\n') + '\n');
const startApp = async () => {
  app = await startAppWithDriver(APP);
  starts += 1;
};

const js = (script, ...args) => app.driver.executeScript(script, ...args);
// WebKitGTK draws controls in its own "Sans" unless the page says otherwise.
const offThemeFonts = () => js(`return ${OFF_THEME_FONTS}`);
const textOf = (css) => js(`const e = document.querySelector(arguments[0]); return e && e.textContent.replace(/\\s+/g, ' ').trim();`, css);
const click = (css) => js(`document.querySelector(arguments[0]).click()`, css);
const stepNow = () => js(`const b = document.querySelector('[data-testid="wizard-body"]'); return b ? b.dataset.step : null;`);
async function ok(cmd, args = {}) {
  const r = await shellCall(app.driver, cmd, args);
  assert.ok(!('err' in r), `${cmd}: ${r.err}`);
  return r.ok;
}
let shots = 0;
// The page as the web view draws it now, and the whole X screen (with the overlay window).
async function screenshot(name) {
  const file = `${String(++shots).padStart(2, '0')}-${name}`;
  await windowShot(app.driver, path.join(ARTIFACTS, `${file}.png`));
  execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, `${file}-screen.png`)]);
}

/** Presses the wizard's main button and waits for the step after `step`. */
async function next(step) {
  assert.equal(await stepNow(), step);
  await click('[data-testid="wizard-primary"]');
  return waitFor(`the step after ${step}`, async () => { const s = await stepNow(); return s !== step && s; });
}

// SIGTERM is the orderly exit: the application saves and ends as from the tray.
async function stopApp() {
  keepOutput();
  assert.deepEqual(consoleErrors(app.lines, [UPDATE_CHECK]), [], 'console errors of the main page');
  const pid = listenerPid();
  assert.ok(pid, 'the application serves 127.0.0.1:9876');
  process.kill(pid, 'SIGTERM');
  await waitFor('the application to end', async () => !(await portOpen(9876)) && !fs.existsSync(`/proc/${pid}`));
  await app.driver.quit().catch(() => {});
  app.proc.child.kill('SIGTERM');
  app = null;
}

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the onboarding e2e test needs it');
  ({ watcher, fake } = await startWatcherAndSensor(HERE, 0.05, `address=${SENSOR},name=Halvo Fake HR,bpm=${BPM}`));
});

after(async () => {
  if (app) {
    keepOutput();
    await app.driver.quit().catch(() => {});
    app.proc.child.kill('SIGTERM');
  }
  const pid = (await portOpen(9876)) ? listenerPid() : null;
  if (pid) process.kill(pid, 'SIGTERM');
  if (fake) fake.child.kill('SIGTERM');
  if (watcher) watcher.child.kill('SIGTERM');
});

test('a first start walks through the onboarding; the next start goes straight to the dashboard', async (t) => {
  assert.ok(!fs.existsSync(DATA), 'the data folder starts empty');
  await startApp();

  await t.test('the wizard opens at its first step', async () => {
    assert.equal(await waitFor('the wizard', stepNow), 'welcome');
    assert.equal(await js(`return document.querySelector('[role="dialog"]').getAttribute('aria-label')`), 'Halvo onboarding');
    await screenshot('welcome');
    assert.deepEqual(await offThemeFonts(), []);
    assert.equal(await next('welcome'), 'sensor');
  });

  await t.test('the fake sensor is paired inside the wizard and its heart rate shown', async () => {
    await click('[role="dialog"] [data-testid="scan-button"]');
    const connect = `[role="dialog"] [data-testid="device-row"][data-address="${SENSOR}"] button.connect`;
    await waitFor('the sensor in the list', () => js(`return !!document.querySelector(arguments[0])`, connect));
    await click(connect);
    const live = await waitFor('the live reading', async () => {
      const text = await textOf('[data-testid="live-reading"] [data-testid="bpm-value"]');
      return near(text) && text;
    });
    assert.ok(near(live), live);
    assert.equal((await ok('get_ble_state')).status, 'connected');
    await screenshot('sensor-live');
    assert.equal(await next('sensor'), 'usage');
    await click('[data-intent="both"]');
    assert.equal(await js(`return document.querySelector('[data-testid="wizard-dots"]').getAttribute('aria-label')`), 'Step 3 of 9');
    assert.equal(await next('usage'), 'obs');
  });

  await t.test('the demo video plays in the web view: its time advances and its length is known', async () => {
    const video = () => js(`const v = document.querySelector('[data-testid="obs-video"]');
      return v && { t: v.currentTime, d: v.duration, w: v.videoWidth, h: v.videoHeight, ready: v.readyState, paused: v.paused,
                    error: v.error && v.error.code };`);
    const first = await waitFor('the video playing', async () => {
      const v = await video();
      if (v && v.error) throw new Error(`the video failed to load: media error ${v.error}`);
      return v && v.ready >= 2 && v.t > 0.3 && v;
    });
    assert.deepEqual([first.w, first.h, Math.round(first.d), first.paused], [1280, 720, 33, false]);
    const later = await waitFor('the video time to advance', async () => { const v = await video(); return v.t > first.t + 0.5 && v; });
    assert.ok(later.t > first.t);
    // Well into its second scene, with the application still there to answer.
    await waitFor('the video past its first scenes', async () => (await video()).t > 9);
    await screenshot('demo-video');
    assert.equal(await next('obs'), 'desktop');
  });

  await t.test('the overlay window is shown from the wizard', async () => {
    assert.ok(!overlayWindowMapped(), 'no overlay window before');
    await click('[data-testid="onboarding-overlay-toggle"]');
    await waitFor('the wizard to say the overlay is there', () => js(`return !!document.querySelector('[data-testid="overlay-there"]')`));
    await waitFor('the overlay window on screen', () => overlayWindowMapped());
    assert.equal(await ok('is_overlay_visible'), true);
    await screenshot('overlay-shown');
    assert.equal(await next('desktop'), 'theme');
  });

  await t.test('a skin chosen in the wizard becomes the overlay window\'s', async () => {
    // A second skin to choose from; the file dialog cannot be answered headless.
    await ok('import_overlay', { path: skinZip(SKIN) });
    const card = await waitFor('the imported skin\'s card', () => js(
      `const i = [...document.querySelectorAll('[data-testid="theme-card"]')].findIndex((c) => c.textContent.includes(arguments[0]));
       return i >= 0 && i + 1;`, SKIN.toUpperCase()));
    assert.equal((await ok('get_overlay_state')).prefs.activeDesktop, 'default');
    await click(`[data-testid="theme-card"]:nth-child(${card})`);
    await waitFor('the chosen card marked active', async () => (await textOf(`[data-testid="theme-card"]:nth-child(${card})`)).includes('ACTIVE'));
    assert.equal((await ok('get_overlay_state')).prefs.activeDesktop, SKIN);
    assert.ok(overlayWindowMapped(), 'the overlay window stays on screen');
    await screenshot('skin-chosen');
    assert.deepEqual(await offThemeFonts(), []);
    // What a card shows: its text as drawn (a preview's hidden "stopped" text is no part of it).
    const cards = () => js(`return [...document.querySelectorAll('[data-testid="theme-card"]')].map((c) => c.innerText.replace(/\\s+/g, ' ').trim())`);
    assert.deepEqual(await cards(), ['DEFAULT', `ACTIVE ${SKIN.toUpperCase()}`]);
    assert.equal(await next('theme'), 'email');
  });

  await t.test('the e-mail step is skipped and the tour finished', async () => {
    assert.equal(await js(`return document.querySelector('#onboarding-email').value`), '');
    assert.equal(await textOf('[data-testid="wizard-primary"]'), 'Continue');
    assert.equal(await next('email'), 'telemetry');
    assert.equal(await next('telemetry'), 'done');
    await screenshot('done');
    assert.deepEqual(await offThemeFonts(), []);
    await click('[data-testid="wizard-primary"]');
    await waitFor('the wizard closed', async () => !(await js(`return !!document.querySelector('[role="dialog"]')`)));
    const settings = await waitFor('the finish stored', async () => { const s = await ok('get_app_settings'); return s.onboardingCompleted && s; });
    assert.equal(settings.marketingEmailOptIn, false);
    assert.ok(await js(`return !!document.querySelector('[data-testid="device-scanner"]')`), 'the dashboard behind it');
    await screenshot('dashboard');
  });

  await t.test('the next start does not open the wizard', async () => {
    await stopApp();
    await startApp();
    await waitFor('the dashboard', () => js(`return !!document.querySelector('[data-testid="device-scanner"]')`));
    // The update check is started after the decision to open the wizard; the opening itself
    // waits for one read of the consent, so after a read of our own that followed it the wizard
    // would be there.
    await app.proc.line(UPDATE_CHECK, 'the start-up\'s update check');
    await ok('telemetry_get_consent');
    await app.driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
    assert.equal(await js(`return document.querySelector('[role="dialog"]') === null`), true);
    assert.equal((await ok('get_overlay_state')).prefs.activeDesktop, SKIN);
    await screenshot('second-start');
    await stopApp();
  });
});
