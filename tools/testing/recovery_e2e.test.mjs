// End to end: the web engine as a part that fails, on the real application under Xvfb with the
// fake BlueZ. Page calls the bridge cannot run, answered with an error; then, during a recording
// with the sensor connected and the overlay shown: the main page made to hang, its web process
// killed, the overlay's killed, and a crash loop that ends on the stopped page, whose reload
// works. WebKitWebDriver ends its session when a page it drives crashes or hangs, so from the
// first failure on the test watches the application from outside: its log, what each page start
// writes to the console, the overlay server's live feed, the screen and the recovery file.
// Run through run-under-xvfb.sh (CTest does):
//   HALVO_E2E_APP=<halvo binary> tools/testing/run-under-xvfb.sh node --test tools/testing/recovery_e2e.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import {
  descendants, listenerPid, portOpen, shellCall, startAppWithDriver, startWatcherAndSensor, startWindowManager, waitFor,
  writeAppSettings, xWindowGeometry,
} from './e2e_support.mjs';

const WebSocket = createRequire(import.meta.url)('ws');

const here = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_E2E_APP;
if (!APP) throw new Error('HALVO_E2E_APP must name the application binary');
if (!process.env.DISPLAY || !process.env.XDG_DATA_HOME) throw new Error('run under tools/testing/run-under-xvfb.sh');
const DATA = path.join(process.env.XDG_DATA_HOME, 'halvo');
const SESSIONS = path.join(DATA, 'sessions');
const SENSOR = '0C:8C:DC:1A:2B:3C';
const SENSOR_NAME = 'Halvo Fake HR';
// Waits are bounds for a loaded machine, not expectations of speed.
const LIMIT = 180000;

// --- what the skin reports: one line per load of its page --------------------------------------
const loads = [];
let reportServer;
function startReportServer() {
  const server = createServer((req, res) => {
    if (req.url.startsWith('/loaded')) loads.push(Date.now());
    res.end('ok');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function writeData(reportPort) {
  // The update check at the end of every page start fails in a build without an update
  // endpoint, and the page logs it: one console line per start that got that far.
  writeAppSettings(DATA, { autoUpdateEnabled: true });
  const skin = path.join(DATA, 'overlays', 'probe');
  fs.mkdirSync(skin, { recursive: true });
  fs.writeFileSync(path.join(skin, 'manifest.json'),
    JSON.stringify({ name: 'probe', author: 'e2e', version: '1.0', description: 'probe skin' }));
  fs.writeFileSync(path.join(skin, 'overlay.html'), `<!doctype html><html><head><meta charset="utf-8"></head>
<body><div id="bpm">--</div><script>
fetch('http://127.0.0.1:${reportPort}/loaded', { mode: 'no-cors' });
const ws = new WebSocket('ws://' + location.host + '/ws');
ws.onmessage = (m) => { const s = JSON.parse(m.data); if (s.vitals) document.getElementById('bpm').textContent = String(s.vitals.bpm); };
</script></body></html>`);
  fs.writeFileSync(path.join(DATA, 'overlay_prefs.json'), JSON.stringify({ desktop: 'probe', obs: 'default' }));
}

// --- the application ---------------------------------------------------------------------------
let wm, sensor, app, feed, heartbeat;
const call = (cmd, args = {}) => shellCall(app.driver, cmd, args);
const script = (body, ...args) => app.driver.executeScript(body, ...args);
const logged = (re) => app.lines.filter((l) => re.test(l));
// Every start of the front end that read its state through the bridge ends with this line.
const pageStarts = () => logged(/CONSOLE ERROR auto-update check failed/).length;
// Oldest first; a process on its way out is no longer counted.
const webProcesses = () => descendants(listenerPid(), 'WebKitWebProces').filter((p) => p.state !== 'Z').map((p) => p.pid);
let overlayProcess;
/** The main window's web process: the newest that is not the overlay's. */
function mainProcess() {
  const others = webProcesses().filter((p) => p !== overlayProcess);
  assert.ok(others.length >= 1, 'the main window has a web process');
  return others.at(-1);
}

/** gdbus's arguments for one value from the fake sensor, `value` in GVariant text. */
const notifyArgs = (value) => ['call', '--address', process.env.DBUS_SYSTEM_BUS_ADDRESS, '--dest', 'org.bluez',
  '--object-path', '/org/halvo/FakeBlueZ', '--method', 'org.halvo.FakeBlueZ.Notify', SENSOR, '', value];

/** One Heart Rate Measurement with an RR interval, as a strap sends it. */
function sendBeat(bpm) {
  const rr = Math.round(((60000 / bpm) * 1024) / 1000);
  execFileSync('gdbus', notifyArgs(`[byte 0x16, ${bpm}, ${rr & 0xff}, ${rr >> 8}]`), { stdio: ['ignore', 'ignore', 'inherit'] });
}

/**
 * The link's own heartbeat: an empty value every 2 s, which keeps the sensor from going silent
 * for the app's 10 s while a step waits on a recovery (on a slow machine that wait is long), and
 * which is no measurement, so it adds no record. A process of its own, as steps block this one.
 */
function startHeartbeat() {
  return spawn('sh', ['-c', 'while :; do gdbus "$@" >/dev/null; sleep 2; done', 'sh', ...notifyArgs('@ay []')], { stdio: 'ignore' });
}

/** The overlay server's live feed, as a skin gets it: the latest snapshot. */
function startFeed() {
  const f = { last: null, ws: new WebSocket('ws://127.0.0.1:9876/ws', { headers: { Origin: 'http://127.0.0.1:9876' } }) };
  f.ws.on('message', (m) => { try { f.last = JSON.parse(m.toString()); } catch (_) {} });
  return f;
}

/** Sends each beat and waits until the back end shows it in its live feed. */
async function beats(bpms) {
  for (const bpm of bpms) {
    sendBeat(bpm);
    await waitFor(`${bpm} bpm in the live feed (last: ${JSON.stringify(feed.last)})`, () => feed.last?.vitals?.bpm === bpm, LIMIT);
  }
  assert.equal(feed.last.session.running, true);
}
const SENT = [];
const beatsRecorded = async (bpms) => { SENT.push(...bpms); await beats(bpms); };

/** The main window's title bar corner on screen, as [r, g, b]. */
function titleBarPixel() {
  const g = xWindowGeometry('Halvo');
  const out = execFileSync('import', ['-window', 'root', '-crop', `1x1+${g.x + 30}+${g.y + 10}`, '-depth', '8', 'txt:-']).toString();
  const m = out.match(/\((\d+),(\d+),(\d+)/);
  return m ? m.slice(1, 4).map(Number) : null;
}

before(async () => {
  if (await portOpen(9876)) throw new Error('port 9876 is taken; the recovery e2e test needs it');
  reportServer = await startReportServer();
  writeData(reportServer.address().port);
  wm = await startWindowManager();
  sensor = await startWatcherAndSensor(here, 0, `address=${SENSOR},name=${SENSOR_NAME},rssi=-55`);
  app = await startAppWithDriver(APP, { ...process.env, HALVO_LOG: 'info', ASAN_OPTIONS: 'detect_leaks=0' });
  await waitFor('the overlay server', () => portOpen(9876), LIMIT);
  await waitFor('the first page start', () => pageStarts() === 1, LIMIT);
  feed = startFeed();
  heartbeat = startHeartbeat();
});

after(async () => {
  if (heartbeat) heartbeat.kill('SIGTERM');
  if (feed) feed.ws.terminate();
  const pid = (() => { try { return listenerPid(); } catch (_) { return null; } })();
  if (pid) process.kill(pid, 'SIGTERM');
  if (app) {
    await app.driver.quit().catch(() => {});
    app.proc.child.kill('SIGTERM');
  }
  if (sensor) { sensor.fake.child.kill('SIGTERM'); sensor.watcher.child.kill('SIGTERM'); }
  if (wm) wm.kill('SIGTERM');
  if (reportServer) reportServer.close();
});

test('page calls the bridge cannot run are answered with an error that says why', async () => {
  // JSON.stringify writes a broken UTF-16 text as the escape "\ud800".
  const lone = await call('import_overlay', { path: '/tmp/skin\ud800x.zip' });
  assert.equal(lone.err, 'invalid args `path` for command `import_overlay`: the text holds a lone UTF-16 surrogate '
    + '\\ud800, which is no character; it is refused, not replaced');
  // A message that is not JSON, sent the way the page's own script sends calls.
  const malformed = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    document.addEventListener('__halvo-reply', (e) => { const m = JSON.parse(e.detail); if (m.id === 'probe-1') done(m.reply); });
    document.dispatchEvent(new CustomEvent('__halvo-call', { detail: '{"id":"probe-1","cmd":"get_timer","args":{' }));`);
  assert.equal(malformed.ok, false);
  assert.equal(malformed.value, 'unreadable page call: parse error at line 1, column 43: syntax error while parsing object key - '
    + 'unexpected end of input; expected string literal');
  // The bridge still runs well-formed calls.
  assert.equal((await call('get_timer')).ok.running, false);
});

let started;

test('a main page that stops answering during a recording is ended and loaded again; nothing else changes', async () => {
  assert.equal((await call('scan_devices')).ok.length, 1);
  assert.deepEqual(await call('connect_device', { address: SENSOR, name: SENSOR_NAME }), { ok: null });
  // The front end starts a recording when the link comes up.
  started = await waitFor('the recording the link started', async () => {
    const s = (await call('get_session_state')).ok;
    return s?.active && s;
  }, LIMIT);
  assert.deepEqual(await call('toggle_overlay'), { ok: true });
  await waitFor('the skin in the overlay window', () => loads.length === 1, LIMIT);
  // The main window's process was started first, the overlay's next.
  const procs = webProcesses();
  assert.equal(procs.length, 2);
  overlayProcess = procs[1];
  await script(`localStorage.setItem('halvolab-theme', 'light'); document.documentElement.setAttribute('data-theme', 'light');`);
  await waitFor('the light title bar', () => titleBarPixel()?.join() === '240,240,240', LIMIT);
  await beatsRecorded([60, 61, 62, 63, 64]);

  // The loop starts after the script has answered.
  await script('setTimeout(() => { for (;;) {} }, 500); return true;');
  await beatsRecorded([65, 66, 67]);
  await waitFor('the recovery line', () =>
    logged(/window main: its page stopped answering and its web process was ended; loading its page again/).length === 1, LIMIT);
  await waitFor('the page started again', () => pageStarts() === 2, LIMIT);
  await beatsRecorded([68, 69]);
  assert.equal(feed.last.ble.status, 'connected');
  await waitFor('the theme kept in local storage', () => titleBarPixel()?.join() === '240,240,240', LIMIT);
  assert.equal(loads.length, 1, 'the overlay page was not touched');
});

test('the main page\'s web process killed: the page comes back and the recording goes on', async () => {
  process.kill(mainProcess(), 'SIGKILL');
  await beatsRecorded([70, 71, 72]);
  await waitFor('the recovery line', () => logged(/window main: its web process crashed; loading its page again/).length === 1, LIMIT);
  await waitFor('the page started again', () => pageStarts() === 3, LIMIT);
  await beatsRecorded([73, 74]);
  assert.equal(feed.last.ble.status, 'connected');
  await waitFor('the theme kept in local storage', () => titleBarPixel()?.join() === '240,240,240', LIMIT);
});

test('the overlay\'s web process killed: its skin comes back', async () => {
  const main = mainProcess();
  process.kill(overlayProcess, 'SIGKILL');
  await waitFor('the recovery line', () => logged(/window overlay: its web process crashed; loading its page again/).length === 1, LIMIT);
  await waitFor('the skin loaded again', () => loads.length === 2, LIMIT);
  overlayProcess = await waitFor('the overlay\'s new process', () => webProcesses().find((p) => p !== main), LIMIT);
});

test('a crash loop ends on the stopped page, whose reload brings the interface back', async () => {
  const gaveUp = /window main: .*; its page failed 3 times within 60 s and is not loaded again/;
  const starts = pageStarts();
  // The failures of the last minute above count too: kill until the window gives up.
  for (let kills = 0; logged(gaveUp).length === 0; ++kills) {
    assert.ok(kills < 3, 'three failures within a minute are a loop');
    const seen = logged(/window main: /).length;
    const before = mainProcess();
    process.kill(before, 'SIGKILL');
    await waitFor('the window acting on the failure', () => logged(/window main: /).length > seen, LIMIT);
    await waitFor('the window\'s next process', () => webProcesses().some((p) => p !== before && p !== overlayProcess), LIMIT);
  }
  assert.equal(logged(gaveUp).length, 1);
  // The stopped page has the focus on its button: Return reloads the interface.
  const id = execFileSync('xdotool', ['search', '--name', '^Halvo$']).toString().trim().split('\n')[0];
  await waitFor('the reload', async () => {
    execFileSync('xdotool', ['windowactivate', '--sync', id]);
    execFileSync('xdotool', ['key', 'Return']);
    return waitFor('the interface again', () => pageStarts() > starts, 20000).then(() => true, () => false);
  }, LIMIT);
  assert.equal(logged(gaveUp).length, 1, 'given up once');
});

test('through every failure the recording went on: one session, every record, saved at exit', async () => {
  const pid = listenerPid();
  process.kill(pid, 'SIGTERM');
  await waitFor('the application to end', async () => !(await portOpen(9876)) && !fs.existsSync(`/proc/${pid}`), LIMIT);
  const recovery = JSON.parse(fs.readFileSync(path.join(SESSIONS, 'active_session.json'), 'utf8'));
  assert.equal(recovery.session_id, started.sessionId);
  assert.deepEqual(recovery.records.map((r) => r.bpm), SENT);
  const saved = fs.readdirSync(SESSIONS).filter((f) => f !== 'active_session.json' && !f.startsWith('.'));
  assert.deepEqual(saved, [], 'no session was stopped and saved');
  assert.equal(logged(/Session started/).length, 1);
  assert.equal(logged(/Session stopped|Recovered session/).length, 0);
  assert.deepEqual(logged(/assuming device lost|Attempting reconnect|Notification stream ended/), [], 'the link stayed up');
  assert.equal(logged(/initBluetooth: failed|initSession: failed|initMonitor: failed/).length, 0);
});
