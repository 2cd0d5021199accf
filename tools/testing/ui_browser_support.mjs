// What the front end's browser tests share: the page and the mock host built into a temporary
// folder, a static server for them with the shell's fallback, and headless Chromium.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { OFF_THEME_FONTS, WAIT_MS } from './e2e_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../ui');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2', '.mp4': 'video/mp4' };

/** Builds, serves and opens a browser; `stop` undoes all of it. */
export async function startUiBrowser(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dist = path.join(work, 'dist');
  const mockDir = path.join(work, 'mock');
  execFileSync('npm', ['run', '--silent', 'build'], { cwd: ui, env: { ...process.env, HALVO_UI_OUT_DIR: dist }, stdio: 'inherit' });
  execFileSync('npm', ['run', '--silent', 'build:mock-host'], { cwd: ui, env: { ...process.env, HALVO_MOCK_OUT_DIR: mockDir }, stdio: 'inherit' });
  // A path that is no file gets the HTML shell, as in the program.
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    let file = path.join(dist, rel);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  });
  // Every page's waits (selectors, navigation, functions) get the bound of any wait.
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => { const page = await newPage(options); page.setDefaultTimeout(WAIT_MS); return page; };
  return {
    work,
    browser,
    origin: `http://127.0.0.1:${server.address().port}`,
    mockScript: fs.readFileSync(path.join(mockDir, 'mock-host.js'), 'utf8'),
    async stop() {
      await browser.close();
      server.close();
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

/** The texts of the page drawn in neither theme font (the engine's own control font, say). */
export const offThemeFonts = (page) => page.evaluate(OFF_THEME_FONTS);

const IDLE = { status: 'idle', deviceName: null, address: null, reconnectingSecs: null };
export const DEFAULT_SETTINGS = {
  autostartEnabled: false, closeBehavior: 'minimizeToTray', startMinimizedToTray: false, autoUpdateEnabled: true,
  autoUpdateMode: 'notify', bleAutoConnect: false, overlayDragShortcut: 'CommandOrControl+Shift+Space',
  onboardingCompleted: true, marketingEmailOptIn: false,
};

/**
 * Page script that makes a mock host `m` (also `window.__mock`) answering every start-up
 * snapshot; `more` is script run before the host is put in place.
 */
export function mockHostScript({ catalog = { prefs: { activeDesktop: 'default', activeObs: 'default' }, installed: [] }, settings = DEFAULT_SETTINGS, update = null, more = '' } = {}) {
  return `
    const m = HalvoMockHost.createMockHost();
    window.__mock = m;
    m.answer('get_ble_state', ${JSON.stringify(IDLE)});
    m.answer('get_monitor_state', { ble: ${JSON.stringify(IDLE)}, vitals: null, session: { running: false, elapsedSecs: 0 } });
    m.answer('get_session_state', { active: false, sessionId: null, recordCount: 0, exportFormat: 'csv' });
    m.answer('recover_session', null);
    m.answer('get_timer', { running: false, elapsedSecs: 0 });
    m.answer('get_overlay_state', ${JSON.stringify(catalog)});
    m.answer('get_overlay_size', { width: 150, height: 150 });
    m.answer('is_overlay_visible', false);
    m.answer('get_app_settings', ${JSON.stringify(settings)});
    m.answer('plugin:window.is_maximized', false);
    m.answer('plugin:updater.check', ${JSON.stringify(update)});
    m.answer('telemetry_track', null);
    ${more}
    window.__HALVO_SHELL__ = m.shell;`;
}
