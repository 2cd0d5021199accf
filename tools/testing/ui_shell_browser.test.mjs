// The built front end in headless Chromium with the mock host in place of the desktop shell:
// the shell draws in both themes, the pill and the automatic session follow the link state,
// the narrow window hides the title, and the update notice appears in French.
//   node --test tools/testing/ui_shell_browser.test.mjs
// Environment: HALVO_UI_ARTIFACTS (screenshots; default a temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mockHostScript, offThemeFonts, startUiBrowser } from './ui_browser_support.mjs';

let ui, browser, origin, ARTIFACTS;

before(async () => {
  ui = await startUiBrowser('halvo-ui-browser-');
  ({ browser, origin } = ui);
  ARTIFACTS = process.env.HALVO_UI_ARTIFACTS || path.join(ui.work, 'artifacts');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  if (ui) await ui.stop();
});

async function open({ theme = null, width = 1280, update = null } = {}) {
  const page = await browser.newPage({ viewport: { width, height: 720 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript({ content: ui.mockScript + mockHostScript({ update, more: `m.answer('start_session', 'session_20261216_120000');` }) });
  if (theme !== null) await page.addInitScript(`localStorage.setItem('halvolab-theme', ${JSON.stringify(theme)})`);
  await page.goto(origin + '/');
  await page.waitForSelector('[data-testid="page-title"]', { state: 'attached' });
  await page.waitForFunction(() => window.__mock.names().includes('get_app_settings'));
  return { page, errors };
}

const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

test('the shell draws dark by default and light from the stored choice', async () => {
  const dark = await open();
  assert.equal(await background(dark.page), 'rgb(14, 14, 14)');
  assert.equal(await dark.page.textContent('[data-testid="page-title"]'), 'Dashboard');
  assert.equal((await dark.page.textContent('[data-testid="ble-pill"]')).trim(), 'Not connected');
  await dark.page.screenshot({ path: path.join(ARTIFACTS, 'shell-dark.png') });
  const light = await open({ theme: 'light' });
  assert.equal(await background(light.page), 'rgb(240, 240, 240)');
  assert.equal(await light.page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await light.page.screenshot({ path: path.join(ARTIFACTS, 'shell-light.png') });
  const fonts = await dark.page.evaluate(async () => {
    await document.fonts.load('600 14px "Space Grotesk"');
    await document.fonts.load('400 12px "Inter"');
    return [document.fonts.check('600 14px "Space Grotesk"'), document.fonts.check('400 12px "Inter"')];
  });
  assert.deepEqual(fonts, [true, true]);
  // The sidebar's entries are buttons: they too are drawn in the theme's fonts.
  assert.deepEqual(await offThemeFonts(dark.page), []);
  assert.deepEqual([...dark.errors, ...light.errors], []);
});

test('a connect turns the pill and starts a session; the loss stops it', async () => {
  const { page } = await open();
  await page.evaluate(() => window.__mock.emit('ble-state-changed',
    { status: 'connected', deviceName: 'Halvo Fake HR', address: 'AA:BB:CC:DD:EE:FF', reconnectingSecs: null }));
  await page.waitForFunction(() => document.querySelector('[data-testid="ble-pill"]').textContent.includes('Connected'));
  await page.waitForFunction(() => window.__mock.names().includes('start_session'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'shell-connected.png') });
  await page.evaluate(() => {
    window.__mock.answer('stop_session', { summary: { sessionId: 'session_20261216_120000', startTime: 'x', endTime: 'x', durationSecs: 1,
      avgBpm: 70, maxBpm: 70, minBpm: 70, peakStress: null, avgStress: null, recordCount: 1 }, savedPath: '/tmp/s.csv' });
    window.__mock.emit('ble-state-changed', { status: 'connectionLost', deviceName: 'Halvo Fake HR', address: 'AA:BB:CC:DD:EE:FF', reconnectingSecs: null });
  });
  await page.waitForFunction(() => window.__mock.names().includes('stop_session'));
  assert.equal(await page.getAttribute('[data-testid="ble-pill"]', 'data-tone'), 'error');
});

test('a window of 720 px or less hides the page title and keeps the pill and the buttons', async () => {
  const { page } = await open({ width: 720 });
  assert.equal(await page.isVisible('[data-testid="page-title"]'), false);
  assert.equal(await page.isVisible('[data-testid="ble-pill"]'), true);
  assert.equal(await page.isVisible('button[aria-label="Close"]'), true);
  await page.screenshot({ path: path.join(ARTIFACTS, 'shell-narrow.png') });
});

test('an offered update shows the French notice without a close button', async () => {
  const { page } = await open({ update: { rid: 1, version: '0.2.0', currentVersion: '0.1.1', notes: '  ', pubDate: null } });
  const toast = await page.waitForSelector('[role="status"]');
  assert.match(await toast.textContent(), /Mise à jour disponible\s*Version 0\.2\.0 prête à être installée\./);
  assert.equal(await page.$('[role="status"] button[aria-label="Dismiss"]'), null);
  assert.equal((await page.textContent('[role="status"] button')).trim(), 'Mettre à jour');
  await page.screenshot({ path: path.join(ARTIFACTS, 'shell-update.png') });
});
