// The application's footprint in steady state: the real `halvo` under Xvfb with the fake BlueZ
// sending 4 values a second, driven through WebKitWebDriver and the page's own commands. For each
// scenario it waits for the app to settle, then takes 60 s of CPU (user and kernel, from
// /proc/<pid>/stat) and the memory (RSS and PSS from /proc/<pid>/smaps_rollup) of halvo and of
// every web-engine process it started. The soak run keeps scenario (b) going with 20 /ws clients
// and samples the memory every minute, with the growth per hour fitted from minute 10 on.
// Started by bench/footprint.sh (its own X server, D-Bus and network namespace):
//   node bench/footprint_bench.mjs --app <halvo> --out <folder> [--seconds 60] [--settle 20]
//        [--scenarios a,b,c,d] [--soak-minutes 60] [--clients 20]
//        [--soak-scenario b] [--page-script <file.js>] [--js-heap on]
// --page-script runs a script in the main page once the soak's scenario is up: a bench switch to
// take parts of the page out when looking for what grows. --js-heap on turns the JavaScript
// engine's collection log on for the soak and adds each page heap's size after its last
// collection, and its count of young and full collections, to every sample.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import {
  listenerPid, portOpen, shellCall, startAppWithDriver, startWatcherAndSensor, startWindowManager, stopByTerm, waitFor,
} from '../tools/testing/e2e_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const testing = path.join(here, '..', 'tools', 'testing');
const WebSocket = createRequire(path.join(testing, 'package.json'))('ws');

function options(argv) {
  const o = { seconds: 60, settle: 20, scenarios: 'a,b,c,d', soakMinutes: 0, clients: 20, fitFrom: 10, soakScenario: 'b', pageScript: '', jsHeap: '' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (!(key in o) && key !== 'app' && key !== 'out') throw new Error(`unknown option ${argv[i]}`);
    o[key] = typeof o[key] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
    if (typeof o[key] === 'number' && !Number.isFinite(o[key])) throw new Error(`${argv[i]} needs a number`);
  }
  if (!o.app || !o.out) throw new Error('--app and --out are needed');
  if (!SCENARIOS[o.soakScenario]) throw new Error(`unknown scenario ${o.soakScenario}`);
  return o;
}

const SENSOR = '0C:8C:DC:1A:2B:3C';
const SENSOR_NAME = 'Halvo Fake HR';
const TICK = 100; // USER_HZ on Linux
const PAGE = 4096;

const SCENARIOS = {
  a: { title: 'dashboard visible, connected, recording', connect: true, overlay: false, hide: false },
  b: { title: 'the same, overlay window shown', connect: true, overlay: true, hide: false },
  c: { title: 'main window hidden to the tray, overlay shown', connect: true, overlay: true, hide: true },
  d: { title: 'idle: not connected, dashboard visible', connect: false, overlay: false, hide: false },
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readStat(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = s.lastIndexOf(')');
    const name = s.slice(s.indexOf('(') + 1, close);
    const f = s.slice(close + 2).split(' '); // f[0] is field 3 (state)
    return { pid, name, ppid: Number(f[1]), utime: Number(f[11]), stime: Number(f[12]) };
  } catch (_) {
    return null;
  }
}

function readMemory(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (k) => Number((s.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
    return { rss: kb('Rss') / 1024, pss: kb('Pss') / 1024 };
  } catch (_) {
    return null;
  }
}

// halvo and every process below it (the web, network and any other engine process).
function processTree(root) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map((d) => readStat(Number(d))).filter(Boolean);
  const tree = [];
  const walk = (pid) => {
    const p = all.find((q) => q.pid === pid);
    if (p) tree.push(p);
    for (const c of all.filter((q) => q.ppid === pid)) walk(c.pid);
  };
  walk(root);
  return tree;
}

const kind = (p, root) => (p.pid === root ? 'halvo' : p.name);
const isWeb = (p, root) => p.pid !== root;

async function measureCpu(root, seconds) {
  const before = new Map(processTree(root).map((p) => [p.pid, p]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const rows = [];
  for (const p of processTree(root)) {
    const b = before.get(p.pid) || { utime: 0, stime: 0 }; // started meanwhile: all of its time
    const pct = (ticks) => (ticks / TICK / wall) * 100;
    rows.push({ pid: p.pid, name: kind(p, root), web: isWeb(p, root), user: pct(p.utime - b.utime), kernel: pct(p.stime - b.stime),
      memory: readMemory(p.pid) });
  }
  for (const r of rows) r.total = r.user + r.kernel;
  return { wall, rows };
}

function summarise(rows) {
  const sum = (list, k) => list.reduce((a, r) => a + (k === 'rss' || k === 'pss' ? (r.memory ? r.memory[k] : 0) : r[k]), 0);
  const web = rows.filter((r) => r.web);
  const halvo = rows.filter((r) => !r.web);
  const part = (list) => ({ user: sum(list, 'user'), kernel: sum(list, 'kernel'), total: sum(list, 'total'), rss: sum(list, 'rss'), pss: sum(list, 'pss') });
  return { all: part(rows), halvo: part(halvo), web: part(web) };
}

// Least squares slope of y over x.
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; ++i) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den > 0 ? num / den : 0;
}

function freshHome(root, connectAtStart) {
  const dirs = { HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache') };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  const data = path.join(dirs.XDG_DATA_HOME, 'halvo');
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'app_settings.json'), JSON.stringify({
    autostartEnabled: false, closeBehavior: 'minimizeToTray', startMinimizedToTray: false, autoUpdateEnabled: false,
    autoUpdateMode: 'notify', bleAutoConnect: connectAtStart, overlayDragShortcut: 'CommandOrControl+Shift+Space',
    onboardingCompleted: true, marketingEmailOptIn: false,
  }));
  return dirs;
}

// The overlay server's clients as a streaming page is one: reads every push, comes back a
// second after a close.
function wsClients(count) {
  const state = { stopped: false, messages: 0, sockets: [] };
  const open = (i) => {
    if (state.stopped) return;
    const ws = new WebSocket('ws://127.0.0.1:9876/ws', { headers: { Origin: 'http://127.0.0.1:9876' } });
    state.sockets[i] = ws;
    ws.on('message', () => { state.messages += 1; });
    ws.on('error', () => {});
    ws.on('close', () => setTimeout(() => open(i), 1000));
  };
  for (let i = 0; i < count; ++i) open(i);
  state.stop = () => { state.stopped = true; for (const s of state.sockets) s?.terminate(); };
  return state;
}

async function startScenario(o, key, extraEnv = {}) {
  const sc = SCENARIOS[key];
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `halvo-footprint-${key}-`));
  const env = { ...process.env, ...freshHome(root, false), HALVO_LOG: process.env.HALVO_LOG || 'info', ...extraEnv };
  const app = await startAppWithDriver(o.app, env);
  const { driver } = app;
  const call = async (cmd, args) => {
    const r = await shellCall(driver, cmd, args);
    if (r.err !== undefined) throw new Error(`${cmd}: ${r.err}`);
    return r.ok;
  };
  await driver.manage().window().setRect({ width: 1280, height: 720 });
  await waitFor('the dashboard', () => driver.executeScript('return !!document.querySelector(\'[data-testid="device-scanner"]\')'), 60000);
  // A settings file the app refuses brings back its defaults and the onboarding wizard over the
  // dashboard, which would be measured instead.
  const settings = await call('get_app_settings');
  if (!settings.onboardingCompleted) throw new Error(`the app did not take the bench's settings: ${JSON.stringify(settings)}`);
  if (sc.connect) {
    await call('scan_devices');
    await call('connect_device', { address: SENSOR, name: SENSOR_NAME });
    await waitFor('the automatic recording', async () => (await call('get_session_state')).active, 60000);
  }
  if (sc.overlay) {
    if (!(await call('toggle_overlay'))) throw new Error('the overlay did not show');
  }
  if (sc.hide) await call('plugin:window.hide');
  const page = await pageState(driver);
  const pid = await waitFor('halvo on 127.0.0.1:9876', () => listenerPid(), 60000);
  return { app, call, page, pid, root, lines: app.lines, stop: () => stopByTerm({ driver, driverProc: app.proc.child }) };
}

const fmt1 = (v) => v.toFixed(1);

// What the engine does with a page nobody sees: its visibility and the animation frames it runs
// in two seconds.
const pageState = (driver) => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  let frames = 0;
  const tick = () => { frames += 1; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  setTimeout(() => done({ visibility: document.visibilityState, frames }), 2000);`);

async function runScenario(o, key, log) {
  const s = await startScenario(o, key);
  log(`halvo: scenario ${key} (${SCENARIOS[key].title}), pid ${s.pid}: ${o.settle} s to settle, ${o.seconds} s measured`);
  await sleep(o.settle * 1000);
  const m = await measureCpu(s.pid, o.seconds);
  const choice = s.lines.find((l) => l.includes('accelerated compositing')) || '(no compositing line logged)';
  log(`  ${choice.replace(/^.*(web views:)/, '$1')}; the page ${s.page.visibility}, ${s.page.frames} frames in 2 s`);
  let minimised = null;
  if (key === 'a') {
    await s.call('plugin:window.minimize');
    await sleep(1000);
    minimised = await pageState(s.app.driver);
    log(`  minimised: the page ${minimised.visibility}, ${minimised.frames} frames in 2 s`);
  }
  await s.stop();
  fs.rmSync(s.root, { recursive: true, force: true });
  const sum = summarise(m.rows);
  log(`  whole app ${fmt1(sum.all.total)} %, halvo ${fmt1(sum.halvo.total)} %, web ${fmt1(sum.web.total)} %; ` +
      `RSS ${fmt1(sum.all.rss)} MB, PSS ${fmt1(sum.all.pss)} MB`);
  for (const r of m.rows)
    log(`    ${r.name.padEnd(22)} pid ${String(r.pid).padEnd(8)} user ${fmt1(r.user).padStart(6)} %  kernel ${fmt1(r.kernel).padStart(6)} %` +
        `  RSS ${fmt1(r.memory?.rss ?? 0).padStart(7)} MB  PSS ${fmt1(r.memory?.pss ?? 0).padStart(7)} MB`);
  return { key, title: SCENARIOS[key].title, wall: m.wall, rows: m.rows, sum, compositing: choice, page: s.page, minimised };
}

// The engine's collection log (JSC_logGC, on the web processes' stderr, which is halvo's): per
// heap, the young ("Eden") and full collections and the size after the last one. A record comes
// in pieces as its collection goes on, on lines of their own with other lines between them, so
// the output is read as one stream: a record's end belongs to the last record begun. The engine names a heap by its
// address only; the page's is the one that collects most.
function jsHeaps(lines) {
  const heaps = {};
  let open = null;
  const record = /GC<(0x[0-9a-f]+)>: START [A-Z] \d+kb => (Eden|Full)Collection|=> (\d+)kb, p=[^\]]*END\]/g;
  for (const m of lines.join('').matchAll(record)) {
    if (m[1]) {
      open = { id: m[1], full: m[2] === 'Full' };
    } else if (open) {
      const h = (heaps[open.id] ??= { eden: 0, full: 0, afterKb: 0 });
      h[open.full ? 'full' : 'eden'] += 1;
      h.afterKb = Number(m[3]);
      open = null;
    }
  }
  return Object.entries(heaps).sort((x, y) => y[1].eden + y[1].full - (x[1].eden + x[1].full)).map(([id, h]) => ({ id, ...h }));
}

async function runSoak(o, log, write) {
  const key = o.soakScenario;
  const s = await startScenario(o, key, o.jsHeap === 'on' ? { JSC_logGC: '1' } : {});
  if (o.pageScript) log(`halvo: the main page ran ${o.pageScript}: ${JSON.stringify(await s.app.driver.executeScript(fs.readFileSync(o.pageScript, 'utf8')))}`);
  const clients = wsClients(o.clients);
  log(`halvo: soak of scenario ${key} with ${o.clients} /ws clients, ${o.soakMinutes} min, pid ${s.pid}`);
  const samples = [];
  const t0 = Date.now();
  for (let minute = 0; minute <= o.soakMinutes; ++minute) {
    const wait = t0 + minute * 60000 - Date.now();
    if (wait > 0) await sleep(wait);
    const rows = processTree(s.pid).map((p) => ({ pid: p.pid, name: kind(p, s.pid), web: isWeb(p, s.pid), memory: readMemory(p.pid) }));
    const sum = summarise(rows.map((r) => ({ ...r, user: 0, kernel: 0, total: 0 })));
    const heaps = o.jsHeap === 'on' ? jsHeaps(s.lines) : undefined;
    samples.push({ minute, halvo: sum.halvo, web: sum.web, messages: clients.messages,
      processes: rows.map((r) => ({ pid: r.pid, name: r.name, ...r.memory })), jsHeaps: heaps });
    log(`  minute ${String(minute).padStart(2)}: halvo RSS ${fmt1(sum.halvo.rss)} PSS ${fmt1(sum.halvo.pss)} MB; web RSS ${fmt1(sum.web.rss)} ` +
        `PSS ${fmt1(sum.web.pss)} MB; ${clients.messages} messages to the clients` +
        (heaps ? `; JS heaps ${heaps.filter((h) => h.eden + h.full > 2).map((h) => `${fmt1(h.afterKb / 1024)} MB (${h.eden} young, ${h.full} full)`).join(', ')}` : ''));
    write(samples);
  }
  clients.stop();
  await s.stop();
  fs.rmSync(s.root, { recursive: true, force: true });
  const fit = samples.filter((x) => x.minute >= o.fitFrom);
  const perHour = (pick) => slope(fit.map((x) => x.minute), fit.map(pick)) * 60;
  const growth = fit.length >= 2 ? {
    halvoRss: perHour((x) => x.halvo.rss), halvoPss: perHour((x) => x.halvo.pss),
    webRss: perHour((x) => x.web.rss), webPss: perHour((x) => x.web.pss),
  } : null;
  if (growth)
    log(`  growth from minute ${o.fitFrom} on (linear fit): halvo ${fmt1(growth.halvoRss)} MB/h RSS, ${fmt1(growth.halvoPss)} MB/h PSS; ` +
        `web ${fmt1(growth.webRss)} MB/h RSS, ${fmt1(growth.webPss)} MB/h PSS`);
  return { minutes: o.soakMinutes, clients: o.clients, fitFrom: o.fitFrom, samples, growth };
}

async function main() {
  const o = options(process.argv.slice(2));
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: start through bench/footprint.sh');
  if (await portOpen(9876)) throw new Error('127.0.0.1:9876 is taken');
  fs.mkdirSync(o.out, { recursive: true });
  const logFile = path.join(o.out, 'footprint.txt');
  const log = (line) => { console.log(line); fs.appendFileSync(logFile, line + '\n'); };
  const result = { started: new Date().toISOString(), load: os.loadavg(), cores: os.cpus().length, seconds: o.seconds, settle: o.settle,
    scenarios: [], soak: null };
  const save = () => fs.writeFileSync(path.join(o.out, 'footprint.json'), JSON.stringify(result, null, 2));
  const { watcher, fake } = await startWatcherAndSensor(testing, 0.25, `address=${SENSOR},name=${SENSOR_NAME}`);
  const wm = await startWindowManager();
  try {
    for (const key of o.scenarios.split(',').filter(Boolean)) {
      if (!SCENARIOS[key]) throw new Error(`unknown scenario ${key}`);
      result.scenarios.push(await runScenario(o, key, log));
      save();
    }
    if (o.soakMinutes > 0) {
      result.soak = { samples: [] };
      result.soak = await runSoak(o, log, (samples) => { result.soak.samples = samples; save(); });
    }
  } finally {
    result.ended = new Date().toISOString();
    result.loadAtEnd = os.loadavg();
    save();
    wm.kill('SIGTERM');
    fake.child.kill('SIGTERM');
    watcher.child.kill('SIGTERM');
  }
  log(`halvo: figures in ${path.join(o.out, 'footprint.json')}`);
}

main().then(() => process.exit(0), (e) => {
  console.error(`footprint bench: ${e.stack || e}`);
  process.exit(1);
});
