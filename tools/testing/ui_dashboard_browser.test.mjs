// The built dashboard in headless Chromium with the mock host in place of the desktop shell:
// five minutes of live data drawn in both themes, the rows and breakpoints of the layout, the
// trace's fixed colours, and the scanner's own texts beside the connection pill.
//   node --test tools/testing/ui_dashboard_browser.test.mjs
// Environment: HALVO_UI_ARTIFACTS (screenshots; default a temporary folder).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SETTINGS, mockHostScript, startUiBrowser } from './ui_browser_support.mjs';

const ARTIFACTS = process.env.HALVO_UI_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-ui-dashboard-shots-'));
fs.mkdirSync(ARTIFACTS, { recursive: true });
let ui;

before(async () => {
  ui = await startUiBrowser('halvo-ui-dashboard-');
});

after(async () => {
  if (ui) await ui.stop();
});

const connected = { status: 'connected', deviceName: 'Halvo Fake HR', address: 'AA:BB:CC:DD:EE:FF', reconnectingSecs: null };
const T0 = Date.UTC(2026, 11, 16, 12, 0, 0);

const hostScript = () =>
  mockHostScript({
    settings: { ...DEFAULT_SETTINGS, autoUpdateEnabled: false },
    more: `m.answer('start_session', 'session_20261216_120000'); m.answer('toggle_overlay', true);`,
  });

/** The page on a fake clock, so five minutes of data arrive in a moment. */
async function open({ theme = 'dark', width = 1280, height = 720 } = {}) {
  const page = await ui.browser.newPage({ viewport: { width, height } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.clock.install({ time: T0 });
  await page.addInitScript({ content: ui.mockScript + hostScript() });
  await page.addInitScript(`localStorage.setItem('halvolab-theme', ${JSON.stringify(theme)})`);
  await page.goto(ui.origin + '/');
  await page.clock.runFor(100);
  await page.waitForSelector('[data-testid="session-panel"]');
  await page.waitForFunction(() => window.__mock.names().includes('get_app_settings'));
  await page.evaluate(() => document.fonts.ready);
  return { page, errors };
}

const vitals = (bpm) => ({ bpm, stress: 38.4, stressBand: 'low', rmssd: 42, sdnn: 55.25, pnn50: 18.2 });

/** One reading a second for five minutes, with a 20 s dropout in the middle; then a recording. */
async function live(page) {
  await page.evaluate((s) => window.__mock.emit('ble-state-changed', s), connected);
  for (let t = 0; t < 300; t += 1) {
    if (t >= 140 && t <= 160) continue;
    // Each reading is received at its own time on the page's clock; no frame runs in between.
    await page.clock.setSystemTime(T0 + t * 1000);
    const bpm = Math.round(72 + 14 * Math.sin(t / 23) + 6 * Math.sin(t / 5));
    await page.evaluate((p) => window.__mock.emit('monitor-state-changed', p), { ble: connected, vitals: vitals(bpm), session: { running: true, elapsedSecs: t } });
  }
  await page.evaluate(() => {
    window.__mock.emit('session-state-changed', { active: true, sessionId: 'session_20261216_120000', recordCount: 2980, exportFormat: 'csv' });
    window.__mock.emit('timer-state-changed', { running: true, elapsedSecs: 298.4 });
  });
  await page.clock.runFor(200);
}

const text = (page, id) => page.textContent(`[data-testid="${id}"]`).then((t) => t.replace(/\s+/g, ' ').trim());
const boxes = (page, selectors) => Promise.all(selectors.map((s) => page.locator(s).boundingBox()));

/** Counts the canvas pixels in the trace's fixed red. */
const redPixels = (page) =>
  page.evaluate(() => {
    const c = document.querySelector('[data-testid="live-trace"]');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 230 && d[i + 1] < 60 && d[i + 2] > 40 && d[i + 2] < 100 && d[i + 3] > 200) n += 1;
    return n;
  });

for (const theme of ['dark', 'light']) {
  test(`five minutes of live data at 1280 × 720, ${theme}`, async () => {
    const { page, errors } = await open({ theme });
    await live(page);
    assert.equal(await text(page, 'bpm-value'), String(Math.round(72 + 14 * Math.sin(299 / 23) + 6 * Math.sin(299 / 5))));
    assert.equal(await text(page, 'bpm-signal'), 'RR LINKED');
    assert.equal(await text(page, 'stress-value'), '38');
    assert.equal(await text(page, 'stress-of'), '38 / 100');
    assert.equal(await text(page, 'session-clock'), '04:58');
    assert.equal(await text(page, 'session-status'), 'RECORDING • 2980');
    assert.equal(await text(page, 'session-button'), '■ STOP SESSION');
    assert.equal(await page.locator('[data-testid="link-row"]').textContent().then((t) => t.replace(/\s+/g, ' ').trim()), 'Halvo Fake HR CONNECTED DISCONNECT');
    // The trace keeps its red in both themes.
    assert.ok((await redPixels(page)) > 200);
    // Three panels side by side in the proportions 1 : 1.5 : 1.
    const [bpm, trace, stress] = await boxes(page, ['[data-panel="heart-rate"]', '[data-panel="live-trace"]', '[data-panel="stress"]']);
    assert.equal(bpm.y, trace.y);
    assert.equal(trace.y, stress.y);
    assert.ok(Math.abs(trace.width / bpm.width - 1.5) < 0.02, `${trace.width} / ${bpm.width}`);
    assert.ok(bpm.height >= 200);
    await page.screenshot({ path: path.join(ARTIFACTS, `dashboard-${theme}.png`) });

    await page.click('[data-testid="overlay-toggle"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="overlay-toggle"]').getAttribute('aria-pressed') === 'true');
    assert.equal(await text(page, 'overlay-toggle'), 'Hide overlay');
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('the empty dashboard at 720 and 540 px: the trace on its own line, then the bottom bar stacked', async () => {
  for (const theme of ['dark', 'light']) {
    for (const width of [720, 540]) {
      const { page, errors } = await open({ theme, width, height: 1300 });
      await page.evaluate(() => {
        window.__mock.answer('scan_devices', [
          { name: 'Halvo Fake HR', address: 'AA:BB:CC:DD:EE:FF', rssi: -52 },
          { name: 'Chest Strap <b>2</b>', address: 'AA:BB:CC:DD:EE:01', rssi: -71 },
          { name: 'Far Away Band', address: 'AA:BB:CC:DD:EE:02', rssi: null },
        ]);
      });
      await page.click('[data-testid="scan-button"]');
      await page.waitForSelector('[data-testid="device-row"]');
      await page.clock.runFor(100);
      assert.equal(await text(page, 'bpm-value'), '--');
      assert.equal(await text(page, 'bpm-signal'), 'AWAITING SIGNAL');
      assert.equal(await text(page, 'stress-value'), '--');
      assert.equal(await page.locator('[data-testid="device-row"]').count(), 3);
      assert.equal(await page.locator('[data-testid="device-row"] b').count(), 0);

      const [bpm, trace, stress, device, session, hrv, toggle] = await boxes(page, [
        '[data-panel="heart-rate"]', '[data-panel="live-trace"]', '[data-panel="stress"]',
        '[data-panel="device"]', '[data-panel="session"]', '.bottom > .hrv', '[data-testid="overlay-toggle"]',
      ]);
      assert.equal(bpm.y, stress.y, 'heart rate and stress share the first line');
      assert.ok(trace.y > bpm.y + bpm.height && Math.abs(trace.width - (stress.x + stress.width - bpm.x)) < 1, 'the trace spans both columns');
      assert.ok(bpm.height >= 160 && trace.height >= 160);
      assert.ok(session.y > device.y + device.height && device.width === session.width, 'the middle row is one column');
      if (width === 540) assert.ok(toggle.y > hrv.y + hrv.height && toggle.width === hrv.width, 'the bottom bar stacks');
      else assert.equal(toggle.y, hrv.y);
      await page.screenshot({ path: path.join(ARTIFACTS, `dashboard-empty-${width}-${theme}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    }
  }
});

test('the scanner says "SCANNING..." while the pill says "Scanning…"', async () => {
  const { page } = await open({ width: 1280 });
  await page.evaluate(() => {
    window.__mock.handle('scan_devices', () => new Promise(() => {}));
    window.__mock.emit('ble-state-changed', { status: 'scanning', deviceName: null, address: null, reconnectingSecs: null });
  });
  await page.click('[data-testid="scan-button"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="scan-button"]').disabled);
  assert.equal(await text(page, 'scan-button'), 'SCANNING...');
  assert.equal(await text(page, 'ble-pill'), 'Scanning…');
  assert.equal(await page.$eval('[data-testid="scan-button"]', (b) => getComputedStyle(b).cursor), 'wait');
  assert.equal(await text(page, 'live-trace').catch(() => ''), '');
  await page.screenshot({ path: path.join(ARTIFACTS, 'dashboard-scanning.png') });
  await page.close();
});
