// The built front end in headless Chromium with the mock host in place of the desktop shell:
// the shell draws in both themes, the pill and the automatic session follow the link state,
// the narrow window hides the title, and the update notice appears in French.
//   node --test tools/testing/ui_shell_browser.test.mjs
// Environment: HALVO_UI_ARTIFACTS (screenshots; default a temporary folder).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../ui');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-ui-browser-'));
const dist = path.join(work, 'dist');
const mockDir = path.join(work, 'mock');
const ARTIFACTS = process.env.HALVO_UI_ARTIFACTS || path.join(work, 'artifacts');
fs.mkdirSync(ARTIFACTS, { recursive: true });

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2' };
let server, browser, origin;

before(async () => {
  execFileSync('npm', ['run', '--silent', 'build'], { cwd: ui, env: { ...process.env, HALVO_UI_OUT_DIR: dist }, stdio: 'inherit' });
  execFileSync('npm', ['run', '--silent', 'build:mock-host'], { cwd: ui, env: { ...process.env, HALVO_MOCK_OUT_DIR: mockDir }, stdio: 'inherit' });
  // The shell's own fallback: a path that is no file gets the HTML shell.
  server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    let file = path.join(dist, rel);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  fs.rmSync(dist, { recursive: true, force: true });
  fs.rmSync(mockDir, { recursive: true, force: true });
});

const idle = { status: 'idle', deviceName: null, address: null, reconnectingSecs: null };

// Answers for every snapshot of the start-up, then the page's own script.
function scriptHost(update) {
  return `
    const m = HalvoMockHost.createMockHost();
    window.__mock = m;
    const settings = { autostartEnabled: false, closeBehavior: 'minimizeToTray', startMinimizedToTray: false,
      autoUpdateEnabled: true, autoUpdateMode: 'notify', bleAutoConnect: false,
      overlayDragShortcut: 'CommandOrControl+Shift+Space', onboardingCompleted: true, marketingEmailOptIn: false };
    m.answer('get_ble_state', ${JSON.stringify(idle)});
    m.answer('get_monitor_state', { ble: ${JSON.stringify(idle)}, vitals: null, session: { running: false, elapsedSecs: 0 } });
    m.answer('get_session_state', { active: false, sessionId: null, recordCount: 0, exportFormat: 'csv' });
    m.answer('recover_session', null);
    m.answer('get_timer', { running: false, elapsedSecs: 0 });
    m.answer('get_overlay_state', { prefs: { activeDesktop: 'default', activeObs: 'default' }, installed: [] });
    m.answer('get_overlay_size', { width: 150, height: 150 });
    m.answer('is_overlay_visible', false);
    m.answer('get_app_settings', settings);
    m.answer('plugin:window.is_maximized', false);
    m.answer('plugin:updater.check', ${JSON.stringify(update)});
    m.answer('start_session', 'session_20261216_120000');
    m.answer('telemetry_track', null);
    window.__HALVO_SHELL__ = m.shell;`;
}

async function open({ theme = null, width = 1280, update = null } = {}) {
  const page = await browser.newPage({ viewport: { width, height: 720 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript({ content: fs.readFileSync(path.join(mockDir, 'mock-host.js'), 'utf8') + scriptHost(update) });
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
