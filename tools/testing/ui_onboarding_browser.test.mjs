// The onboarding wizard of the built front end in headless Chromium with the mock host: a first
// start opens it, a walk through every step of "both" (the sensor linked and read, the demo
// video playing, the skins, the e-mail step without an API host in the build), both themes,
// and a text selection dragged out of the e-mail field that must not skip the tour.
//   node --test tools/testing/ui_onboarding_browser.test.mjs
// Environment: HALVO_UI_ARTIFACTS (screenshots; default a temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SETTINGS, mockHostScript, offThemeFonts, startUiBrowser } from './ui_browser_support.mjs';

let ui, browser, origin, ARTIFACTS;

before(async () => {
  ui = await startUiBrowser('halvo-ui-onboarding-');
  ({ browser, origin } = ui);
  ARTIFACTS = process.env.HALVO_UI_ARTIFACTS || path.join(ui.work, 'artifacts');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  if (ui) await ui.stop();
});

const skin = (name) => ({ name, author: 'Halvo', version: '1.0.0', description: '' });
const LINKED = { status: 'connected', deviceName: 'Halvo Fake HR', address: 'AA:BB:CC:DD:EE:FF', reconnectingSecs: null };

async function open({ theme = null } = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const script = mockHostScript({
    catalog: { prefs: { activeDesktop: 'default', activeObs: 'default' }, installed: [skin('default'), skin('Aurora')] },
    settings: { ...DEFAULT_SETTINGS, onboardingCompleted: false },
    more: `
      m.answer('telemetry_get_consent', true);
      m.answer('telemetry_set_consent', null);
      m.handle('update_app_settings', (a) => a.next);
      m.answer('scan_devices', [{ name: 'Halvo Fake HR', address: 'AA:BB:CC:DD:EE:FF', rssi: -50 }]);
      m.handle('connect_device', () => { setTimeout(() => m.emit('ble-state-changed', ${JSON.stringify(LINKED)}), 0); return null; });
      m.answer('toggle_overlay', true);
      m.answer('set_active_overlay_desktop', null);
      m.handle('reload_desktop_overlay', () => {
        setTimeout(() => m.emit('overlay-state-changed', { prefs: { activeDesktop: 'Aurora', activeObs: 'default' }, installed: [
          ${JSON.stringify(skin('default'))}, ${JSON.stringify(skin('Aurora'))}] }), 0);
        return null;
      });`,
  });
  await page.addInitScript({ content: ui.mockScript + script });
  if (theme !== null) await page.addInitScript(`localStorage.setItem('halvolab-theme', ${JSON.stringify(theme)})`);
  // The previews' overlay server, stood in for.
  await page.route('http://127.0.0.1:9876/**', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<body style="margin:0;background:#101010;color:#ff1744;font:700 40px sans-serif">72</body>' }));
  await page.goto(origin + '/');
  await page.waitForSelector('[role="dialog"][aria-label="Halvo onboarding"]');
  return { page, errors };
}

const step = (page) => page.getAttribute('[data-testid="wizard-body"]', 'data-step');
const dots = (page) => page.getAttribute('[data-testid="wizard-dots"]', 'aria-label');
const shot = (page, name) => page.screenshot({ path: path.join(ARTIFACTS, `onboarding-${name}.png`) });
const next = (page) => page.click('[data-testid="wizard-primary"]');
// Each step's texts, the buttons' included, are drawn in the theme's fonts.
const themeFonts = async (page) => assert.deepEqual(await offThemeFonts(page), [], await step(page));

test('a first start walks through every step of "both" and finishes once', async () => {
  const { page, errors } = await open();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'dialog');
  assert.equal(await dots(page), 'Step 1 of 7');
  assert.equal(await page.evaluate(() => document.body.style.overflow), 'hidden');
  await shot(page, 'welcome');
  await themeFonts(page);

  // The tour's time is the page's clock, held still: a slow machine changes nothing.
  const t0 = Date.parse('2026-01-05T10:00:00Z');
  await page.clock.setFixedTime(t0);
  await next(page);
  await page.click('[role="dialog"] [data-testid="scan-button"]');
  await page.click('[role="dialog"] [data-testid="device-row"] button');
  await page.waitForSelector('[data-testid="live-reading"]');
  await page.evaluate((ble) => window.__mock.emit('monitor-state-changed',
    { ble, vitals: { bpm: 72, rmssd: 41, sdnn: null, stress: null, timestamp: Date.now() }, session: { running: false, elapsedSecs: 0 } }), LINKED);
  await page.waitForFunction(() => document.querySelector('[data-testid="live-reading"] [data-testid="bpm-value"]')?.textContent === '72');
  await shot(page, 'sensor-live');

  await next(page);
  await page.click('[data-intent="both"]');
  assert.equal(await dots(page), 'Step 3 of 9');
  await shot(page, 'usage');
  await themeFonts(page);

  await next(page);
  assert.equal(await step(page), 'obs');
  // The demo video loads and plays.
  const video = await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid="obs-video"]');
    return v && v.readyState >= 2 && v.currentTime > 0.3 ? { w: v.videoWidth, h: v.videoHeight, d: Math.round(v.duration) } : null;
  });
  assert.deepEqual(await video.jsonValue(), { w: 1280, h: 720, d: 33 });
  await shot(page, 'obs');
  await page.dblclick('[data-testid="obs-video"]');
  await page.waitForSelector('[data-testid="video-fullscreen"]');
  await shot(page, 'obs-fullscreen');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="video-fullscreen"]', { state: 'detached' });
  assert.equal(await step(page), 'obs');

  await next(page);
  await page.click('[data-testid="onboarding-overlay-toggle"]');
  await page.waitForSelector('[data-testid="overlay-there"]');
  await shot(page, 'desktop');

  await next(page);
  await page.click('[role="dialog"] [data-testid="theme-card"]:nth-child(2)');
  await page.waitForFunction(() => document.querySelectorAll('[role="dialog"] [data-testid="theme-card"]')[1].textContent.includes('ACTIVE'));
  await shot(page, 'theme');
  await themeFonts(page);

  await next(page);
  // This build has no API host: the address never leaves the machine.
  await page.fill('#onboarding-email', 'me@halvo.test');
  assert.equal(await page.textContent('[data-testid="wizard-primary"]'), 'Subscribe & continue');
  await page.press('#onboarding-email', 'Enter');
  await page.waitForSelector('[data-testid="email-error"]');
  assert.equal(await page.textContent('[data-testid="email-error"]'), "Couldn't reach the server. Try again, or skip this step.");
  await shot(page, 'email-error');
  await themeFonts(page);
  await page.fill('#onboarding-email', '');
  await next(page);

  assert.equal(await step(page), 'telemetry');
  await shot(page, 'telemetry');
  await page.clock.setFixedTime(t0 + 75_000);
  await page.keyboard.press('ArrowRight');
  assert.equal(await step(page), 'done');
  assert.equal(await page.textContent('[data-testid="done-line"]'), 'Done in 1:15. Right on target, nicely played.');
  await shot(page, 'done');
  await themeFonts(page);
  await page.click('[data-testid="wizard-primary"]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="dialog"]', { state: 'detached' });
  const calls = await page.evaluate(() => window.__mock.calls.filter((c) => ['telemetry_set_consent', 'update_app_settings'].includes(c.cmd)));
  assert.deepEqual(calls.map((c) => c.cmd), ['telemetry_set_consent', 'update_app_settings']);
  assert.deepEqual([calls[1].args.next.onboardingCompleted, calls[1].args.next.marketingEmailOptIn], [true, false]);
  const tracked = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'telemetry_track').map((c) => c.args.event));
  assert.deepEqual(tracked.filter((e) => e.startsWith('onboarding_c') || e === 'first_bpm_displayed'), ['first_bpm_displayed', 'onboarding_completed']);
  assert.equal(await page.evaluate(() => document.body.style.overflow), '');
  assert.deepEqual(errors, []);
});

test('the light theme, and a selection dragged from the e-mail field onto the backdrop keeps the tour', async () => {
  const { page, errors } = await open({ theme: 'light' });
  await shot(page, 'welcome-light');
  for (let i = 0; i < 4; ++i) await next(page);
  assert.equal(await step(page), 'email');
  await page.fill('#onboarding-email', 'someone@halvo.test');
  const box = await page.locator('#onboarding-email').boundingBox();
  await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(5, 5, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.isVisible('[role="dialog"]'), true);
  await shot(page, 'email-light');
  await page.mouse.click(5, 5);
  await page.waitForSelector('[role="dialog"]', { state: 'detached' });
  const skipped = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'telemetry_track' && c.args.event === 'onboarding_skipped'));
  assert.deepEqual(skipped.map((c) => c.args.props), [{ at_step: 'email' }]);
  assert.deepEqual(errors, []);
});
