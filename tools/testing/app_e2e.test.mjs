// End to end: the real `halvo` under Xvfb with the fake BlueZ as its system bus, a
// StatusNotifier watcher on the session bus, WebKitWebDriver driving the main page and a real
// WebSocket client of the overlay server. Run through run-under-xvfb.sh (CTest does):
//   HALVO_APP=<halvo binary> tools/testing/run-under-xvfb.sh node --test tools/testing/app_e2e.test.mjs
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { waitFor, freePort, portOpen, startChild, startWatcherAndSensor, WAIT_MS } from './e2e_support.mjs';

const require = createRequire(import.meta.url);
const { Builder } = require('selenium-webdriver');
const WebSocket = require('ws');

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP = process.env.HALVO_APP;
if (!APP) throw new Error('HALVO_APP must name the halvo binary');
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under tools/testing/run-under-xvfb.sh');

const SENSOR = '0C:8C:DC:1A:2B:3C';
const SENSOR_NAME = 'Halvo Fake HR';
const BPM = 97; // the fake sends 94 to 100 around it

const start = startChild;

const visibleMainWindows = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Halvo$'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).length;
  } catch (_) { return 0; } // xdotool answers 1 when it finds nothing
};

// Its own home for each run of the application: settings, sessions, autostart, runtime folder.
function freshHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-app-e2e-'));
  const env = {
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
  };
  for (const d of Object.values(env)) fs.mkdirSync(d, { recursive: true });
  return { root, env, data: path.join(env.XDG_DATA_HOME, 'halvo') };
}

let fake, watcher, home, driverProc, driver;
const appEnv = () => ({ ...process.env, ...home.env, HALVO_LOG: 'info,halvolab_lib=debug', ASAN_OPTIONS: 'detect_leaks=0' });

before(async () => {
  ({ watcher, fake } = await startWatcherAndSensor(HERE, 0.2, `address=${SENSOR},name=${SENSOR_NAME},bpm=${BPM}`));
});

after(async () => {
  try { if (driver) await driver.quit(); } catch (_) {}
  if (driverProc) driverProc.kill('SIGTERM');
  if (fake) fake.child.kill('SIGTERM');
  if (watcher) watcher.child.kill('SIGTERM');
});

async function call(cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__HALVO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
    cmd, args);
}

test('connect through the command road: the page gets the events, an overlay WebSocket the heart rate', async () => {
  home = freshHome();
  Object.assign(process.env, home.env); // WebKitWebDriver hands its environment to the app
  process.env.HALVO_LOG = 'info,halvolab_lib=debug';
  const port = await freePort();
  driverProc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'], env: appEnv() });
  await waitFor('WebKitWebDriver', () => portOpen(port));
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'Halvo', 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: WAIT_MS });
  await driver.get('halvo://localhost/index.html');
  await waitFor('the bridge', () => driver.executeScript('return !!window.__HALVO_SHELL__'));

  // The page listens before the link changes.
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = window.__HALVO_SHELL__;
    window.__seen = { ble: [], monitor: [] };
    Promise.all([
      s.listen('ble-state-changed', (e) => window.__seen.ble.push(e.payload)),
      s.listen('monitor-state-changed', (e) => window.__seen.monitor.push(e.payload)),
    ]).then(() => done(true));`);

  // A real overlay client: the first message is the state, then every publish.
  const snapshots = [];
  const ws = new WebSocket('ws://127.0.0.1:9876/ws', { headers: { Origin: 'http://127.0.0.1:9876' } });
  ws.on('message', (m) => { try { snapshots.push(JSON.parse(m.toString())); } catch (_) {} });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });

  const scan = await call('scan_devices');
  assert.ok(scan.ok, JSON.stringify(scan));
  assert.ok(scan.ok.some((d) => d.address === SENSOR && d.name === SENSOR_NAME), JSON.stringify(scan.ok));
  assert.deepEqual(await call('connect_device', { address: SENSOR, name: SENSOR_NAME }), { ok: null });

  const live = await waitFor('a MonitorSnapshot with the sensor\'s heart rate', () =>
    snapshots.find((s) => s.ble && s.ble.status === 'connected' && s.vitals && Math.abs(s.vitals.bpm - BPM) <= 3));
  assert.equal(live.ble.deviceName, SENSOR_NAME);
  assert.equal(live.ble.address, SENSOR);
  assert.equal(typeof live.session.elapsedSecs, 'number');
  ws.close();

  const seen = await waitFor('both events in the page', async () => {
    const s = await driver.executeScript('return window.__seen');
    return s.ble.some((b) => b.status === 'connected') && s.monitor.some((m) => m.vitals && m.vitals.bpm) ? s : null;
  });
  assert.deepEqual(seen.ble.find((b) => b.status === 'connected'),
    { status: 'connected', deviceName: SENSOR_NAME, address: SENSOR, reconnectingSecs: null });

  // The last-sensor writer remembered it.
  const prefs = await waitFor('ble_prefs.json', () => fs.existsSync(path.join(home.data, 'ble_prefs.json')) &&
    fs.readFileSync(path.join(home.data, 'ble_prefs.json'), 'utf8'));
  assert.equal(prefs, `{\n  "address": "${SENSOR}",\n  "name": "${SENSOR_NAME}"\n}`);
});

test('a second launch ends at once and brings the first one\'s main window forward', async () => {
  await waitFor('the main window on screen', () => visibleMainWindows() === 1);
  assert.deepEqual(await call('plugin:window.hide'), { ok: null });
  await waitFor('the main window hidden', () => visibleMainWindows() === 0);
  const second = start(APP, [], appEnv());
  const { code } = await second.exited;
  assert.equal(code, 0, second.lines.join('\n'));
  await waitFor('the main window shown again', () => visibleMainWindows() === 1);
});

// The application WebKitWebDriver started for the session: the driver's child.
function appPid() {
  for (const task of fs.readdirSync(`/proc/${driverProc.pid}/task`)) {
    const kids = fs.readFileSync(`/proc/${driverProc.pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    for (const k of kids) {
      try { if (fs.readlinkSync(`/proc/${k}/exe`) === fs.realpathSync(APP)) return Number(k); } catch (_) {}
    }
  }
  return null;
}
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };

test('SIGTERM during a recording writes the recovery file before the orderly exit', async () => {
  const pid = appPid();
  assert.ok(pid, 'the application process');
  // The front end started a session when the link connected; make sure one records.
  let state = (await call('get_session_state')).ok;
  if (!state.active) assert.ok((await call('start_session')).ok);
  state = await waitFor('records in the session', async () => {
    const s = (await call('get_session_state')).ok;
    return s.active && s.recordCount >= 3 ? s : null;
  });
  const file = path.join(home.data, 'sessions', 'active_session.json');
  fs.rmSync(file, { force: true }); // only the exit may write it now (the periodic flush is 60 s away)
  process.kill(pid, 'SIGTERM');
  await waitFor('the application gone', () => !alive(pid));
  const recovery = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(recovery.session_id, state.sessionId);
  assert.ok(recovery.records.length >= state.recordCount, `${recovery.records.length} records`);
  assert.ok(recovery.records.every((r) => Math.abs(r.bpm - BPM) <= 3), JSON.stringify(recovery.records[0]));
  try { await driver.quit(); } catch (_) {}
  driver = null;
  driverProc.kill('SIGTERM');
  driverProc = null;
});

// Processes whose environment carries this HOME (each run has its own).
function processesWithHome(homeDir) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${homeDir}`)) out.push(Number(pid));
    } catch (_) {}
  }
  return out;
}

// Started as a person starts it (no WebDriver): its output and exit status are the test's.
const running = [];
function launch() {
  const app = start(APP, [], appEnv());
  running.push(app);
  return app;
}
afterEach(async () => {
  for (const app of running.splice(0)) {
    if (app.child.exitCode !== null || app.child.signalCode !== null) continue;
    console.log(app.lines.slice(-40).join('\n'));
    app.child.kill('SIGKILL');
    await app.exited;
  }
});

test('the next start recovers the interrupted session; SIGTERM ends it with status 0', async () => {
  const app = launch(); // the same home
  const recovered = await app.line(/ INFO  halvo_core::session::manager: Recovered session: session_\d{8}_\d{6} \(\d+ records\)$/,
    'the recovered session');
  assert.ok(!/\(0 records\)/.test(recovered), recovered);
  app.child.kill('SIGTERM');
  const { code, signal } = await app.exited;
  assert.equal(signal, null, app.lines.join('\n'));
  assert.equal(code, 0, app.lines.slice(-30).join('\n'));
  assert.ok(app.lines.some((l) => / INFO  halvolab_lib: Signal 15 received \u2014 exiting$/.test(l)));
});

test('the remembered sensor reconnects at start; quit from the tray ends with status 0', async () => {
  home = freshHome();
  fs.mkdirSync(home.data, { recursive: true });
  fs.writeFileSync(path.join(home.data, 'app_settings.json'), JSON.stringify({ bleAutoConnect: true }));
  fs.writeFileSync(path.join(home.data, 'ble_prefs.json'), JSON.stringify({ address: SENSOR, name: SENSOR_NAME }));
  const before = watcher.lines.filter((l) => l.startsWith('registered ')).length;
  const app = launch();
  await app.line(/ INFO  halvolab_lib: BLE auto-connect: attempting Halvo Fake HR \(0C:8C:DC:1A:2B:3C\)$/, 'the auto-connect');
  await app.line(/ INFO  halvo_core::ble::connection: Receiving HR data$/, 'the link receiving');
  const registered = await waitFor('the tray item', () => watcher.lines.filter((l) => l.startsWith('registered '))[before]);
  const sender = registered.split(' ')[2];
  const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', sender, ...args], { encoding: 'utf8' });
  const layout = gdbus('--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.GetLayout', '0', '1', '[]');
  assert.match(layout, /'Show Halvo'/);
  const quitId = /\((\d+), \{[^}]*'label': <'Quit'>/.exec(layout);
  assert.ok(quitId, layout);
  gdbus('--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.Event', quitId[1], 'clicked', '<0>', '0');
  const { code, signal } = await app.exited;
  assert.equal(signal, null);
  assert.equal(code, 0, app.lines.slice(-30).join('\n'));
  // No helper process of this run (web views, network) outlives it.
  await waitFor('no process of the run left', () => processesWithHome(home.env.HOME).length === 0);
  // The sensor was remembered again by this run's first connection.
  assert.equal(fs.readFileSync(path.join(home.data, 'ble_prefs.json'), 'utf8'),
    `{\n  "address": "${SENSOR}",\n  "name": "${SENSOR_NAME}"\n}`);
});
