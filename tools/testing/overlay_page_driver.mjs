// Drives one overlay page in headless Chromium for the overlay page tests.
//
//   node overlay_page_driver.mjs <page url>
//
// Reads one step name per line on stdin, checks that step on the page and answers
// "ok <step>" or "fail <step> <reason>" on stdout. The test publishes state between steps.
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import { WAIT_MS } from './e2e_support.mjs';

const url = process.argv[2];
const answer = (text) => process.stdout.write(text.replace(/\n/g, ' ') + '\n');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});
const page = await browser.newPage({ viewport: { width: 300, height: 200 } });
page.setDefaultTimeout(WAIT_MS);
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
let socketsOpened = 0;
let socketsClosed = 0;
let closedAtArm = 0;
page.on('websocket', (ws) => {
  socketsOpened++;
  ws.on('close', () => socketsClosed++);
});
await page.addInitScript(() => {
  window.__updates = 0;
  window.addEventListener('halvo-update', (e) => {
    window.__updates++;
    window.__detailIsGlobal = e.detail === window.__HALVO__;
    // The event comes before the page's own elements change.
    window.__bpmTextAtEvent = document.getElementById('bpm').textContent;
  });
});
await page.goto(url);

// What the checks look at, read in one go.
function observe() {
  const $ = (id) => document.getElementById(id);
  const root = document.documentElement.style;
  const content = $('content');
  const heart = $('heart');
  return {
    bpm: $('bpm').textContent,
    statusClasses: [...content.classList].filter((c) => c.startsWith('status-')),
    opacity: getComputedStyle(content).opacity,
    statusText: $('status-text').textContent,
    statusShown: getComputedStyle($('status-text')).display !== 'none',
    beating: heart.classList.contains('beating'),
    pulse: heart.style.getPropertyValue('--pulse-duration'),
    heartSvg: !!heart.querySelector('svg path') && !heart.textContent.includes('HALVO_HEART'),
    stressShown: getComputedStyle($('stress-section')).display !== 'none',
    stressText: $('stress-value').textContent,
    stressColor: getComputedStyle($('stress-value')).color,
    fillWidth: $('stress-fill').style.width,
    fillColor: $('stress-fill').style.background,
    chronoShown: getComputedStyle($('chrono')).display !== 'none',
    chrono: $('chrono').textContent,
    vars: ['--halvo-bpm', '--halvo-stress', '--halvo-stress-pct', '--halvo-bpm-zone', '--halvo-ble-status']
      .map((n) => root.getPropertyValue(n)),
    // The same properties as the elements below the setter see them: none inherits, so a change
    // restyles the setter alone.
    below: [...['--halvo-bpm', '--halvo-stress', '--halvo-stress-pct', '--halvo-bpm-zone', '--halvo-ble-status']
      .map((n) => getComputedStyle(content).getPropertyValue(n)),
    getComputedStyle(heart.querySelector('svg') || heart).getPropertyValue('--pulse-duration')],
    halvo: JSON.parse(JSON.stringify(window.__HALVO__)),
    history: bpmHistory.length,
    updates: window.__updates,
    detailIsGlobal: window.__detailIsGlobal,
    bpmTextAtEvent: window.__bpmTextAtEvent,
    base: document.querySelector('base') && document.querySelector('base').getAttribute('href'),
    dragMode: document.body.classList.contains('drag-mode'),
    mark: window.__mark,
    backing: [$('graph').width, $('graph').height],
    ink: (() => {
      const c = $('graph');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
      return n;
    })(),
  };
}

// Polls until `ready(state)` holds, then applies `check(state)` (which throws on a mismatch).
async function until(what, ready, check = () => {}, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await page.evaluate(observe);
      if (ready(last)) {
        check(last);
        return last;
      }
    } catch (e) {
      if (e instanceof CheckError) throw e;
      last = String(e);  // the page is navigating
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last seen ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class CheckError extends Error {}
function expect(state, expected) {
  for (const [key, want] of Object.entries(expected)) {
    const got = state[key];
    if (JSON.stringify(got) !== JSON.stringify(want))
      throw new CheckError(`${key}: expected ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
  }
}

const steps = {
  async idle() {
    await until('the idle state', (s) => s.updates >= 1 && socketsOpened >= 2, (s) => expect(s, {
      bpm: '--', statusClasses: ['status-idle'], opacity: '0.6', statusShown: false, beating: false,
      heartSvg: true, stressShown: false, chronoShown: false, history: 0, base: '/overlays/default/',
      vars: ['0', '0', '0%', "'rest'", "'idle'"], detailIsGlobal: true,
      halvo: { ble: { status: 'idle', deviceName: null, address: null, reconnectingSecs: null },
        vitals: null, session: { running: false, elapsedSecs: 0 }, dragMode: false },
    }));
  },
  async live() {
    // The backing is sized in the page's first frame, which a busy machine may run after the
    // first state has been shown.
    await until('bpm 72 and the first frame', (s) => s.bpm === '72' && s.backing[1] !== 150, (s) => expect(s, {
      statusClasses: ['status-connected'], opacity: '1', statusShown: false, beating: true,
      pulse: `${60 / 72}s`, stressShown: true, stressText: '25', stressColor: 'rgb(0, 243, 255)',
      fillWidth: '25%', fillColor: 'rgb(0, 243, 255)', chronoShown: false, history: 1,
      vars: ['72', '25', '25%', "'rest'", "'connected'"], bpmTextAtEvent: '--', detailIsGlobal: true,
      ink: 0, backing: [300, 200], below: ['', '', '', '', '', ''],
    }));
  },
  async session() {
    await until('the session clock', (s) => s.chronoShown, (s) => expect(s, {
      chrono: '1:01:01', bpm: '150', stressText: '75', stressColor: 'rgb(255, 107, 53)',
      vars: ['150', '75', '75%', "'high'", "'connected'"], pulse: '0.4s',
    }));
  },
  async reconnecting() {
    await until('reconnecting', (s) => s.statusClasses.includes('status-reconnecting'), (s) => expect(s, {
      statusClasses: ['status-reconnecting'], opacity: '0.85', statusText: 'Reconnecting…', statusShown: true,
      bpm: '150', beating: true, chronoShown: false,
    }));
  },
  async unknown() {
    await until('an unknown status', (s) => s.statusClasses.includes('status-weird'), (s) => expect(s, {
      statusClasses: ['status-weird'], statusText: '', statusShown: false, bpm: '--', beating: false,
      stressShown: false, vars: ['0', '0', '0%', "'rest'", "'weird'"],
    }));
  },
  async connected() {
    await until('bpm 60', (s) => s.bpm === '60', (s) => expect(s, {
      statusClasses: ['status-connected'], pulse: '1s', stressShown: false, vars: ['60', '0', '0%', "'rest'", "'connected'"],
    }));
  },
  async graph() {
    // Two or more points: a trace and its fill are drawn (one point alone draws nothing).
    await until('a drawn trace', (s) => s.history >= 2 && s.ink > 0);
  },
  async quiet() {
    // The clock stands still and nothing comes: the graph is not drawn again, and from here on
    // every draw and every change of the page's elements is counted.
    await page.evaluate(async () => {
      const frozen = Date.now();
      Date.now = () => frozen;
      const frames = (n) => new Promise((r) => { const f = () => (--n > 0 ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); });
      await frames(3);
      window.__draws = 0;
      const clear = ctx.clearRect;
      ctx.clearRect = function (...a) { window.__draws++; return clear.apply(this, a); };
      window.__mutations = 0;
      new MutationObserver((list) => { window.__mutations += list.length; })
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      window.__frames = frames;
      window.__historyAtQuiet = bpmHistory.length;
      await frames(10);
    });
    expect(await page.evaluate(() => ({ draws: window.__draws, mutations: window.__mutations })), { draws: 0, mutations: 0 });
  },
  async same() {
    // The same state again: one more point, so the graph is drawn once; no element changes.
    const before = await page.evaluate(() => window.__historyAtQuiet);
    const seen = await until('the repeated state', (s) => s.history === before + 1);
    await page.evaluate(() => window.__frames(3));
    expect(await page.evaluate(() => ({ draws: window.__draws, mutations: window.__mutations })), { draws: 1, mutations: 0 });
    if (seen.bpm !== '60') throw new CheckError(`bpm: expected "60", got ${JSON.stringify(seen.bpm)}`);
  },
  async functions() {
    const got = await page.evaluate(() => ({
      chrono: [59, 3599, 3600, 36000, 12.9, null, -5, undefined, NaN].map(formatChrono),
      colors: [0, 24.9, 25, 49.9, 50, 74.9, 75, 100].map(stressColor),
      zones: [0, 79, 80, 119, 120, 159, 160].map(bpmZone),
      segments: segmentsOf([{ time: 0, bpm: 1 }, { time: 5000, bpm: 1 }, { time: 10001, bpm: 1 }]).map((s) => s.length),
    }));
    expect(got, {
      chrono: ['00:59', '59:59', '1:00:00', '10:00:00', '00:12', '00:00', '00:00', '00:00', '00:00'],
      colors: ['#00F3FF', '#00F3FF', '#fbbf24', '#fbbf24', '#FF6B35', '#FF6B35', '#FF1744', '#FF1744'],
      zones: ['rest', 'rest', 'moderate', 'moderate', 'high', 'high', 'extreme'],
      segments: [2, 1],
    });
  },
  async dragmode() {
    const flags = await page.evaluate(() => {
      const seen = [];
      const fire = (detail) => {
        window.dispatchEvent(new CustomEvent('halvo-dragmode', detail === undefined ? {} : { detail }));
        seen.push(document.body.classList.contains('drag-mode'));
      };
      fire({ active: true });
      fire({ active: false });
      fire({ active: true });
      fire(undefined);
      return { seen, dragMode: window.__HALVO__.dragMode };
    });
    expect(flags, { seen: [true, false, true, false], dragMode: false });
  },
  async mark() {
    await page.evaluate(() => { window.__mark = 1; });
  },
  async reloaded() {
    await until('a reloaded page with the current state', (s) => s.mark === undefined && s.bpm === '60',
      (s) => expect(s, { history: 1, updates: 1 }));
  },
  async armdown() {
    closedAtArm = socketsClosed;
  },
  async down() {
    await until('both sockets closed', () => socketsClosed >= closedAtArm + 2);
    await until('the last state kept', (s) => s.bpm === '60');
  },
  async restarted() {
    await until('bpm 95 after the restart', (s) => s.bpm === '95', (s) => expect(s, { statusClasses: ['status-connected'] }));
  },
  async errors() {
    if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join(' | ')}`);
  },
};

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  const step = line.trim();
  if (!step) continue;
  try {
    if (!steps[step]) throw new Error('unknown step');
    await steps[step]();
    answer(`ok ${step}`);
  } catch (e) {
    answer(`fail ${step} ${e.message}`);
  }
}
await browser.close();
