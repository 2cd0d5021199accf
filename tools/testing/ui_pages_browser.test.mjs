// The style, settings and support pages of the built front end in headless Chromium, with the
// mock host in place of the desktop shell and a stand-in overlay server behind the previews'
// address: live previews, the frame sandbox, the drag-shortcut recorder with real key presses,
// both themes and the narrow layout.
//   node --test tools/testing/ui_pages_browser.test.mjs
// Environment: HALVO_UI_ARTIFACTS (screenshots; default a temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mockHostScript, offThemeFonts, startUiBrowser } from './ui_browser_support.mjs';

let ui, browser, origin, ARTIFACTS;

before(async () => {
  ui = await startUiBrowser('halvo-ui-pages-');
  ({ browser, origin } = ui);
  ARTIFACTS = process.env.HALVO_UI_ARTIFACTS || path.join(ui.work, 'artifacts');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  if (ui) await ui.stop();
});

const skin = (name, author = 'Halvo') => ({ name, author, version: '1.0.0', description: '' });
const SKINS = [skin('default'), skin('Neon #1 & co'), skin('Aurora', 'Studio'), skin('Escape')];

const scriptHost = (installed) =>
  mockHostScript({
    catalog: { prefs: { activeDesktop: 'Aurora', activeObs: 'default' }, installed },
    more: `
      m.answer('telemetry_get_consent', true);
      // The store follows the event, as the back end would send it after storing.
      m.handle('update_app_settings', (a) => { setTimeout(() => m.emit('settings-state-changed', a.next), 0); return a.next; });`,
  });

// The overlay server's widget page, standing in for the real one. The skin "Escape" tries every
// way out of its frame; its attempts are recorded in its own document only.
function widgetPage(name) {
  const escape = name === 'Escape' ? `
    const tried = [];
    try { top.location.href = 'http://127.0.0.1:1/escaped'; tried.push('top.location allowed'); } catch (e) { tried.push('top.location refused'); }
    try { const w = window.open('http://127.0.0.1:1/popup'); tried.push(w ? 'open allowed' : 'open refused'); } catch (e) { tried.push('open refused'); }
    try { parent.__HALVO_SHELL__.invoke('reset_app_data'); tried.push('host reached'); } catch (e) { tried.push('host refused'); }
    try { alert('x'); tried.push('alert returned'); } catch (e) { tried.push('alert refused'); }
    document.body.dataset.tried = tried.join(',');` : '';
  return `<!doctype html><html><body style="margin:0;background:#101010;color:#ff1744;font:700 40px sans-serif;
    display:flex;align-items:center;justify-content:center;height:150px">
    <span id="bpm">72</span><script>${escape}</script></body></html>`;
}

async function open({ theme = null, width = 1280, height = 900, installed = SKINS, page: pageId = 'style' } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const errors = [];
  const popups = [];
  const dialogs = [];
  const widgetNames = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('popup', (p) => popups.push(p.url()));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await page.route('http://127.0.0.1:9876/**', (route) => {
    const u = new URL(route.request().url());
    if (u.pathname !== '/widget') return route.fulfill({ status: 404, body: '' });
    const name = u.searchParams.get('overlay');
    widgetNames.push(name);
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: widgetPage(name) });
  });
  await page.addInitScript({ content: ui.mockScript + scriptHost(installed) });
  if (theme !== null) await page.addInitScript(`localStorage.setItem('halvolab-theme', ${JSON.stringify(theme)})`);
  await page.goto(origin + '/');
  await page.waitForFunction(() => window.__mock.names().includes('get_app_settings'));
  await page.click(`button[data-page="${pageId}"]`);
  await page.waitForSelector(`section[data-page="${pageId}"]`);
  return { page, errors, popups, dialogs, widgetNames };
}

const shot = (page, name) => page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });

test('the style page shows one live, scaled preview per skin and grid, in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const { page, errors, widgetNames } = await open({ theme });
    await page.waitForFunction(() => document.querySelectorAll('iframe').length === 8);
    for (const frame of page.frames().filter((f) => f.url().includes('/widget'))) await frame.waitForSelector('#bpm');
    assert.deepEqual([...new Set(widgetNames)].sort(), SKINS.map((s) => s.name).sort());
    // Laid out at 150 px and drawn over the whole 160 px card.
    const box = await page.locator('[data-group="desktop"] iframe').first().boundingBox();
    assert.deepEqual([Math.round(box.width), Math.round(box.height)], [160, 160]);
    assert.equal(await page.locator('[data-group="desktop"] [data-testid="active-badge"]').count(), 1);
    assert.equal(await page.locator('[data-group="desktop"] .card.active').getAttribute('data-skin'), 'Aurora');
    assert.equal(await page.locator('[data-group="obs"] .card.active').getAttribute('data-skin'), 'default');
    await page.hover('[data-group="obs"] .card[data-skin="Aurora"]');
    await shot(page, `style-${theme}.png`);
    assert.deepEqual(await offThemeFonts(page), []);
    assert.deepEqual(errors, []);
  }
});

test('a skin frame can neither navigate the app, open windows or dialogs, nor reach the host', async () => {
  const { page, popups, dialogs } = await open();
  const frame = await (async () => {
    for (;;) {
      const f = page.frames().find((x) => x.url().includes('overlay=Escape'));
      if (f) return f;
      await page.waitForTimeout(20);
    }
  })();
  await frame.waitForSelector('body[data-tried]');
  const tried = (await frame.getAttribute('body', 'data-tried')).split(',');
  assert.ok(!tried.includes('host reached'), tried.join());
  assert.ok(!tried.includes('open allowed'), tried.join());
  assert.equal(page.url(), origin + '/');
  assert.deepEqual(popups, []);
  assert.deepEqual(dialogs, []);
  assert.ok(!(await page.evaluate(() => window.__mock.names().includes('reset_app_data'))));
  assert.ok(await page.isVisible('section[data-page="style"]'));
});

test('a click on a preview reaches its card; the delete "x" asks first and leaves the card alone', async () => {
  const { page } = await open();
  await page.evaluate(() => {
    window.__mock.answer('set_active_overlay_desktop', null);
    window.__mock.answer('reload_desktop_overlay', null);
    window.__mock.answer('plugin:dialog.ask', false);
  });
  await page.click('[data-group="desktop"] .card[data-skin="Neon #1 & co"] iframe', { force: true });
  await page.waitForFunction(() => window.__mock.names().includes('reload_desktop_overlay'));
  await page.hover('[data-group="desktop"] .card[data-skin="Aurora"]');
  await page.click('[data-group="desktop"] .card[data-skin="Aurora"] .delete');
  await page.waitForFunction(() => window.__mock.names(true).includes('plugin:dialog.ask'));
  const calls = await page.evaluate(() => window.__mock.calls.filter((c) => !c.cmd.startsWith('plugin:event') && !c.cmd.startsWith('get_') && !['recover_session', 'is_overlay_visible', 'plugin:updater.check', 'plugin:window.is_maximized'].includes(c.cmd)));
  assert.deepEqual(calls, [
    { cmd: 'set_active_overlay_desktop', args: { name: 'Neon #1 & co' } },
    { cmd: 'reload_desktop_overlay', args: {} },
    { cmd: 'plugin:dialog.ask', args: { message: 'The skin "Aurora" will be removed from this machine. This cannot be undone.', title: 'Delete this skin?', kind: 'warning' } },
  ]);
});

test('the shortcut recorder takes real key presses and shows the stored combination', async () => {
  const { page } = await open();
  const button = page.locator('[data-testid="shortcut-button"]');
  assert.equal((await button.textContent()).trim(), 'Ctrl + Shift + Space');
  await button.focus();
  await page.keyboard.press('Enter');
  assert.equal((await button.textContent()).trim(), 'Press a combo… (Esc to cancel)');
  await shot(page, 'style-recording.png');
  await page.keyboard.press('Tab'); // held in the button while recording
  await page.keyboard.press('a');
  assert.ok(await button.evaluate((b) => b === document.activeElement));
  await page.keyboard.press('Control+Alt+KeyD');
  await page.waitForFunction(() => document.querySelector('[data-testid="shortcut-button"]').textContent.trim() === 'Ctrl + Alt + D');
  const sent = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'update_app_settings').map((c) => c.args.next.overlayDragShortcut));
  assert.deepEqual(sent, ['CommandOrControl+Alt+KeyD']);
});

test('the size fields take text: "320px" goes back, " 320 " and Enter commit', async () => {
  const { page } = await open();
  await page.evaluate(() => window.__mock.handle('set_overlay_size', (a) => a));
  assert.equal(await page.getAttribute('[data-testid="overlay-width"]', 'inputmode'), 'numeric');
  await page.fill('[data-testid="overlay-width"]', '320px');
  await page.focus('[data-testid="overlay-height"]');
  assert.equal(await page.inputValue('[data-testid="overlay-width"]'), '150');
  await page.fill('[data-testid="overlay-width"]', ' 320 ');
  await page.press('[data-testid="overlay-width"]', 'Enter');
  await page.waitForFunction(() => window.__mock.names().includes('set_overlay_size'));
  assert.equal(await page.inputValue('[data-testid="overlay-width"]'), '320');
  assert.deepEqual(await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'set_overlay_size').map((c) => c.args)), [{ width: 320, height: 150 }]);
});

test('narrow and empty: the style page stacks its lines and says there is no skin', async () => {
  const { page, errors } = await open({ width: 600, installed: [] });
  assert.equal(await page.locator('.empty').count(), 2);
  const [a, b] = await page.locator('.shortcut-line > *').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
  assert.ok(b > a, 'the shortcut line stacks');
  await shot(page, 'style-narrow-empty.png');
  assert.deepEqual(errors, []);
});

test('settings and support draw in both themes and the theme fonts; a failed reset shows its text in a critical toast and does not restart', async () => {
  for (const theme of ['dark', 'light']) {
    for (const id of ['settings', 'support']) {
      const { page, errors } = await open({ theme, page: id });
      await shot(page, `${id}-${theme}.png`);
      assert.deepEqual(await offThemeFonts(page), [], id);
      assert.deepEqual(errors, []);
    }
  }
  const { page } = await open({ page: 'settings' });
  await page.evaluate(() => {
    window.__mock.answer('plugin:dialog.ask', true);
    window.__mock.handle('reset_app_data', () => Promise.reject("Could not remove '/home/u/.local/share/halvo/overlays': Permission denied"));
  });
  await page.click('[data-testid="reset-button"]');
  await page.waitForSelector('[data-testid="reset-error"]');
  await page.waitForSelector('[role="status"]');
  assert.match(await page.textContent('[role="status"]'), /Reset failed.*Permission denied/);
  assert.ok(!(await page.evaluate(() => window.__mock.names(true).includes('plugin:process.restart'))));
  await page.locator('[data-testid="reset-error"]').scrollIntoViewIfNeeded();
  await shot(page, 'settings-reset-failed.png');
});
