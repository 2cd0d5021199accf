// End to end: the Style page's live skin previews run apart from the main page, in the real
// application under Xvfb with the fake BlueZ, driven by WebKitWebDriver. Each skin's previews
// get a web process of their own and lose it with the page; a skin that loops leaves the main
// page answering every call and scrolling, and its cards show it stopped; a skin whose process
// is killed takes only its own cards down, the other previews keep showing the live heart rate.
// The worst call latency while the looping skin runs goes to the log and the artefacts.
// Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<halvo binary> HALVO_E2E_ARTIFACTS=<folder> \
//     tools/testing/run-under-xvfb.sh node --test tools/testing/previews_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  waitFor, portOpen, listenerPid, startWatcherAndSensor, startAppWithDriver, stopByTerm, shellCall, consoleErrors, xWindowGeometry,
  startReportServer, screenGrabber, pixelAt, liveSkinScript, writeAppSettings,
} from './e2e_support.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
const ARTIFACTS = process.env.HALVO_E2E_ARTIFACTS || path.resolve('previews-e2e-artifacts');
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY || !process.env.XDG_DATA_HOME) throw new Error('run under tools/testing/run-under-xvfb.sh');
fs.mkdirSync(ARTIFACTS, { recursive: true });
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');

const SENSOR = '0C:8C:DC:1A:2B:3C';
const SENSOR_NAME = 'Halvo Fake HR';
const BPM = 97; // the fake sends 94 to 100 around it
const near = (bpm) => Math.abs(Number(bpm) - BPM) <= 3;
// Waits for things the machine may be slow at: generous, so that only a fault fails them.
const LONG = 120000;

// --- what the skin pages report --------------------------------------------------------------
const reports = [];
/** Distinct page loads of `skin` that reported a live heart rate after `since`. */
const liveInstances = (skin, since = 0) =>
  new Set(reports.filter((r) => r.skin === skin && r.kind === 'bpm' && near(r.bpm) && r.at > since).map((r) => r.instance)).size;
// Each skin is previewed twice, once per grid.
const bothLive = (skin, since) => waitFor(`both previews of ${skin} live`, () => liveInstances(skin, since) >= 2, LONG);

// A skin package that paints itself in one colour, shows the live heart rate from the overlay
// server and reports it at most once a second, then runs `extra`, which can wait for the
// promise `loaded`: the report of its load has arrived.
const WORK = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-previews-e2e-'));
function skinPackage(name, colour, reportPort, extra = '') {
  const dir = path.join(WORK, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ name, author: 'e2e', version: '1.0', description: `${name} skin` }));
  fs.writeFileSync(path.join(dir, 'overlay.html'), `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"><style>
html,body{margin:0;height:100%;overflow:hidden;background:${colour};color:#fff;font:700 48px sans-serif}
</style></head><body><div id="bpm">--</div><script>
${liveSkinScript(`http://127.0.0.1:${reportPort}/report`, { skin: name })}
const loaded = send({ kind: 'loaded' });
${extra}
</script></body></html>`);
  const zip = path.join(WORK, `${name}.zip`);
  execFileSync('zip', ['-q', '-j', zip, path.join(dir, 'manifest.json'), path.join(dir, 'overlay.html')]);
  return zip;
}
const STEADY = 'Steady';
const SPIN = 'Spin';
const BALLAST = 'Ballast';

// --- processes ---------------------------------------------------------------------------------
/** The web processes the application started, with their resident size in KiB. */
function webProcesses(parent) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const m = fs.readFileSync(`/proc/${d}/stat`, 'utf8').match(/^\d+ \((.*)\) \S (\d+)/);
      if (!m || Number(m[2]) !== parent || !m[1].startsWith('WebKitWebProces')) continue;
      const rss = Number(fs.readFileSync(`/proc/${d}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)?.[1] ?? 0);
      out.push({ pid: Number(d), rss });
    } catch (_) {}
  }
  return out;
}

// --- the application ---------------------------------------------------------------------------
let reportServer, watcher, fake, app, driver, halvo, stylePages = 0;
const call = (cmd, args) => shellCall(driver, cmd, args);
async function ok(cmd, args = {}) {
  const r = await call(cmd, args);
  assert.ok(!('err' in r), `${cmd}: ${r.err}`);
  return r.ok;
}
async function openPage(id) {
  await driver.executeScript(`document.querySelector('button[data-page="${id}"]').click()`);
  await waitFor(`the ${id} page`, () => driver.executeScript(`return !!document.querySelector('section[data-page="${id}"]')`));
  if (id === 'style') ++stylePages;
}
const stoppedCards = (name) => driver.executeScript(
  `return [...document.querySelectorAll('.card[data-skin="' + arguments[0] + '"] [data-halvo-frame-state="stopped"]')].length`, name);
const screen = screenGrabber(ARTIFACTS);
// The element of the style page that scrolls.
const SCROLLER = `[...document.querySelectorAll('*')].find((e) => e.scrollHeight > e.clientHeight + 40 && /auto|scroll/.test(getComputedStyle(e).overflowY))`;
/** Scrolls a card's preview into the middle of the page, then answers the colour on the X
 *  screen at its middle, below its badge, and how far the page is scrolled. */
async function previewColour(group, name, shot) {
  const at = await driver.executeScript(`const e = document.querySelector('[data-group="' + arguments[0] + '"] .card[data-skin="' + arguments[1] + '"] .preview');
    e.scrollIntoView({ block: 'center' });
    const b = e.getBoundingClientRect(), s = ${SCROLLER};
    return { x: b.left + b.width / 2, y: b.top + b.height * 0.75, scrolled: s ? s.scrollTop : 0 };`, group, name);
  // Two frames: the page reports the new place, the shell moves the view, the screen shows it.
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));');
  const w = xWindowGeometry('Halvo');
  return { colour: pixelAt(screen(shot), Math.round(w.x + at.x), Math.round(w.y + at.y)), scrolled: at.scrolled };
}

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the previews e2e test needs it');
  reportServer = await startReportServer(reports);
  writeAppSettings(DATA);
  ({ watcher, fake } = await startWatcherAndSensor(HERE, 0.2, `address=${SENSOR},name=${SENSOR_NAME},bpm=${BPM}`));
  // The shell's notes on previews it stops are warnings; its compositing choice is information.
  process.env.HALVO_LOG = 'error,halvo_shell::frames=warn,halvo_shell::app=info';
  app = await startAppWithDriver(APP);
  ({ driver } = app);
  await waitFor('the overlay server', () => portOpen(9876), LONG);
  halvo = listenerPid();
  // Small enough that the style page scrolls.
  await driver.manage().window().setRect({ width: 1000, height: 560 });
  await ok('scan_devices');
  await ok('connect_device', { address: SENSOR, name: SENSOR_NAME });
  await waitFor('the link', async () => (await ok('get_ble_state')).status === 'connected', LONG);
});

after(async () => {
  if (app) fs.writeFileSync(path.join(ARTIFACTS, 'app.log'), app.lines.join('\n') + '\n');
  if (driver) await stopByTerm({ driver, driverProc: app.proc.child }).catch(() => {});
  if (fake) fake.child.kill('SIGTERM');
  if (watcher) watcher.child.kill('SIGTERM');
  if (reportServer) reportServer.close();
  fs.rmSync(WORK, { recursive: true, force: true });
});

test('each skin is previewed live in a process of its own, placed where its card is; leaving the page ends them', async () => {
  const port = reportServer.address().port;
  await ok('import_overlay', { path: skinPackage(STEADY, 'rgb(0,160,80)', port) });
  const before = webProcesses(halvo).length;
  await openPage('style');
  await bothLive(STEADY);
  // The built-in page and Steady: one process per address, shared by its two cards.
  await waitFor('a process per previewed address', () => webProcesses(halvo).length === before + 2, LONG)
    .catch((e) => { throw new Error(`${e.message}: ${before} before, ${webProcesses(halvo).length} now`); });
  const sizes = `web processes with two skins previewed (RSS MiB): ${webProcesses(halvo).map((p) => Math.round(p.rss / 1024)).join(' ')}`;
  console.log(sizes);
  fs.writeFileSync(path.join(ARTIFACTS, 'processes.txt'), sizes + '\n');
  // Where its card is, and where its card has gone once the page scrolled.
  const first = await waitFor('the desktop preview on its card', async () => {
    const p = await previewColour('desktop', STEADY, 'steady');
    return p.colour === 'srgb(0,160,80)' && p;
  }, LONG);
  await waitFor('the stream preview on its card', async () => {
    const p = await previewColour('obs', STEADY, 'steady-scrolled');
    return p.colour === 'srgb(0,160,80)' && p.scrolled !== first.scrolled;
  }, LONG);

  await openPage('dashboard');
  await waitFor('the previews\' processes gone with the page', () => webProcesses(halvo).length === before, LONG)
    .catch((e) => { throw new Error(`${e.message}: ${before} before, ${webProcesses(halvo).length} now`); });
});

test('both previews of a skin on screen at once are drawn and stay live', async () => {
  // Two views of one process shown together. Under Xvfb the application composites nothing,
  // and there such a pair crashed its process as soon as both were shown.
  assert.ok(app.lines.some((l) => l.includes('web views: accelerated compositing off')), 'the views composite nothing here');
  await openPage('style');
  // The desktop card at the top of the page, so that the stream card below it is in view too.
  const points = () => driver.executeScript(`const s = ${SCROLLER};
    const e = (g) => document.querySelector('[data-group="' + g + '"] .card[data-skin="' + arguments[0] + '"] .preview');
    if (!s || !e('desktop') || !e('obs')) return null;
    s.scrollTop += e('desktop').getBoundingClientRect().top - s.getBoundingClientRect().top;
    return ['desktop', 'obs'].map((g) => {
      const b = e(g).getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height * 0.75, inView: b.top >= 0 && b.bottom <= innerHeight };
    });`, STEADY);
  let seen = [];
  const drawn = await waitFor('both previews of Steady drawn at once', async () => {
    const at = await points();
    if (!at || !at.every((p) => p.inView)) return false;
    await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));');
    const w = xWindowGeometry('Halvo');
    const file = path.join(ARTIFACTS, 'steady-both.png');
    execFileSync('import', ['-window', 'root', file]);
    seen = at.map((p) => pixelAt(file, Math.round(w.x + p.x), Math.round(w.y + p.y)));
    return seen.every((c) => c === 'srgb(0,160,80)') && Date.now();
  }, LONG).catch((e) => { throw new Error(`${e.message}: the screen showed ${seen.join(' and ') || 'no card in view'}`); });
  // Still running once both were drawn: each reports the live heart rate again, none stopped.
  await bothLive(STEADY, drawn);
  assert.equal(await stoppedCards(STEADY), 0);
  assert.ok(!app.lines.some((l) => l.includes(`overlay=${STEADY} stopped`)), 'no preview of Steady stopped');
  await openPage('dashboard');
});

test('a skin that loops: the main page answers every call and scrolls; its cards show it stopped, the rest go on', async () => {
  await ok('import_overlay', { path: skinPackage(SPIN, 'rgb(40,90,200)', reportServer.address().port, 'loaded.then(() => setTimeout(() => { for (;;) {} }, 1000));') });
  const since = Date.now();
  await openPage('style');
  await waitFor('both previews of the looping skin loaded', () =>
    new Set(reports.filter((r) => r.skin === SPIN && r.kind === 'loaded' && r.at > since).map((r) => r.instance)).size >= 2, LONG);
  // Calls one after the other until the looping skin is seen stopped, at least 20 of them.
  const latencies = [];
  for (let i = 0; latencies.length < 20 || (await stoppedCards(SPIN)) < 2; ++i) {
    const t0 = Date.now();
    const r = await call('get_monitor_state');
    latencies.push(Date.now() - t0);
    assert.ok(!('err' in r), `call ${i}: ${r.err}`);
    assert.equal(r.ok.ble.status, 'connected');
    if (Date.now() - since > 5 * 60000) assert.fail('the looping skin was never stopped');
  }
  const worst = Math.max(...latencies);
  const text = `calls while a preview looped: ${latencies.length}, worst ${worst} ms, median ${latencies.sort((a, b) => a - b)[latencies.length >> 1]} ms, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`;
  console.log(text);
  fs.writeFileSync(path.join(ARTIFACTS, 'loop-latency.txt'), text + '\n');
  const scrolled = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const s = ${SCROLLER};
    const before = s.scrollTop; s.scrollTop = before === 0 ? 40 : 0;
    requestAnimationFrame(() => done(s.scrollTop !== before));`);
  assert.ok(scrolled, 'the page scrolled');
  assert.ok(app.lines.some((l) => l.includes(`skin preview http://127.0.0.1:9876/widget?overlay=${SPIN} stopped`)), 'the stop is logged');
  screen('spin-stopped');
  await bothLive(STEADY, Date.now());
});

test('a skin whose process dies takes only its own cards down', async () => {
  const older = new Set(webProcesses(halvo).map((p) => p.pid));
  await ok('import_overlay', { path: skinPackage(BALLAST, 'rgb(200,120,0)', reportServer.address().port,
    // 320 MiB, filled a part at a time so that the page keeps answering.
    `loaded.then(async () => {
      window.ballast = [];
      for (let i = 0; i < 10; ++i) {
        window.ballast.push(new Uint8Array(32 * 1024 * 1024).fill(1));
        await new Promise((r) => setTimeout(r, 50));
      }
      send({ kind: 'ballast' });
    });`) });
  await waitFor('the ballast held', () => reports.some((r) => r.skin === BALLAST && r.kind === 'ballast'), LONG);
  // Its two cards share the one process that holds the ballast, one the page did not have before.
  const heavy = await waitFor('the process with the ballast', () => {
    const big = webProcesses(halvo).filter((p) => !older.has(p.pid) && p.rss > 300 * 1024);
    return big.length === 1 && big[0];
  }, LONG);
  process.kill(heavy.pid, 'SIGKILL');
  await waitFor('the ballast cards stopped', async () => (await stoppedCards(BALLAST)) === 2, LONG);
  assert.equal((await ok('get_ble_state')).status, 'connected');
  await bothLive(STEADY, Date.now());
  await waitFor('the other previews still drawn', async () => (await previewColour('desktop', STEADY, 'after-crash')).colour === 'srgb(0,160,80)', LONG);
  assert.deepEqual(consoleErrors(app.lines.filter((l) => l.startsWith('halvo://localhost/'))), []);
});
