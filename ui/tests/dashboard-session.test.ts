import { get } from 'svelte/store';
import { describe, expect, test, vi } from 'vitest';
import { freshApp, settle, summary } from './harness';

type App = Awaited<ReturnType<typeof freshApp>>;

const COMPONENTS = {
  'components/dashboard/SessionPanel': () => import('../src/components/dashboard/SessionPanel.svelte'),
  'components/dashboard/LiveTraceGraph': () => import('../src/components/dashboard/LiveTraceGraph.svelte'),
  'pages/DashboardPage': () => import('../src/pages/DashboardPage.svelte'),
};

async function mounted(path: keyof typeof COMPONENTS, script: (app: App) => void = () => {}) {
  const app = await freshApp({ dom: true });
  script(app);
  const C = (await COMPONENTS[path]()).default;
  app.dom.render(C);
  await settle();
  return app;
}

const byId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const words = (e: Element | null) => e?.textContent!.replace(/\s+/g, ' ').trim() ?? null;
const active = (recordCount = 0) => ({ active: true, sessionId: 'session_1', recordCount, exportFormat: 'csv' as const });

describe('the session panel', () => {
  test.each([
    ['ready', {}, '▶ START SESSION', 'SESSION READY', null, null],
    ['recording, the last summary hidden', { session: active(12), summary: true, path: '/s/a.csv' }, '■ STOP SESSION', 'RECORDING • 12', null, null],
    ['after a recovered session: no saved row', { summary: true }, '▶ START SESSION', 'SESSION READY', 'AVG: 71 BPM PEAK: 90 300 RECORDS', null],
    ['after a stop that saved', { summary: true, path: '/s/a.csv' }, '▶ START SESSION', 'SESSION READY', 'AVG: 71 BPM PEAK: 90 300 RECORDS', 'SAVED OPEN FOLDER'],
    ['a path without a summary shows nothing', { path: '/s/a.csv' }, '▶ START SESSION', 'SESSION READY', null, null],
  ])('%s', async (_, s: { session?: ReturnType<typeof active>; summary?: boolean; path?: string }, button, status, summaryRow, savedRow) => {
    await mounted('components/dashboard/SessionPanel', (app) => {
      if (s.session) app.stores.sessionState.set(s.session);
      if (s.summary) app.stores.lastSummary.set({ ...summary(), avgBpm: 70.5 });
      if (s.path) app.stores.lastSavedPath.set(s.path);
    });
    expect(words(byId('session-button'))).toBe(button);
    expect(words(byId('session-status'))).toBe(status);
    expect(words(byId('session-summary'))).toBe(summaryRow);
    expect(words(byId('session-saved'))).toBe(savedRow);
  });

  test('the clock follows the timer', async () => {
    const app = await mounted('components/dashboard/SessionPanel');
    expect(words(byId('session-clock'))).toBe('00:00');
    app.stores.timerState.set({ running: true, elapsedSecs: 125.7 });
    await settle();
    expect(words(byId('session-clock'))).toBe('02:05');
  });

  test('start, then stop: the summary and the saved file follow the answer', async () => {
    const app = await mounted('components/dashboard/SessionPanel', (a) => {
      a.mock.answer('start_session', 'session_2');
      a.mock.answer('stop_session', { summary: summary('session_2'), savedPath: '/data/sessions/session_2.csv' });
    });
    await app.dom.fireEvent.click(byId('session-button')!);
    await settle();
    expect(app.mock.names()).toEqual(['start_session']);
    app.stores.sessionState.set(active(3)); // as the session-state event would
    await settle();
    await app.dom.fireEvent.click(byId('session-button')!);
    await settle();
    expect(app.mock.names()).toEqual(['start_session', 'stop_session']);
    app.stores.sessionState.set({ ...active(3), active: false });
    await settle();
    expect(words(byId('session-saved'))).toBe('SAVED OPEN FOLDER');

    app.mock.answer('reveal_session_folder', null);
    await app.dom.fireEvent.click(app.dom.screen.getByText('OPEN FOLDER'));
    await settle();
    expect(app.mock.calls.at(-1)).toEqual({ cmd: 'reveal_session_folder', args: { path: '/data/sessions/session_2.csv' } });
  });

  test('the store is read at the click, and a second click while the first is pending calls again', async () => {
    const app = await mounted('components/dashboard/SessionPanel');
    const pending = app.deferred<string>();
    app.mock.handle('start_session', () => pending.promise);
    await app.dom.fireEvent.click(byId('session-button')!);
    await app.dom.fireEvent.click(byId('session-button')!);
    await settle();
    expect(app.mock.names()).toEqual(['start_session', 'start_session']);
    pending.resolve('session_3');
  });

  test.each([
    ['start', false, 'start_session', 'Failed to start session:'],
    ['stop', true, 'stop_session', 'Failed to stop session:'],
  ])('a failed %s is logged and keeps the previous summary', async (_, isActive, cmd, logText) => {
    const app = await mounted('components/dashboard/SessionPanel', (a) => {
      a.stores.sessionState.set({ ...active(), active: isActive });
      a.stores.lastSummary.set(summary('session_old'));
      a.stores.lastSavedPath.set('/data/sessions/session_old.csv');
      a.mock.handle(cmd, () => Promise.reject('No active session'));
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await app.dom.fireEvent.click(byId('session-button')!);
    await settle();
    expect(error).toHaveBeenCalledWith(logText, 'No active session');
    expect(get(app.stores.lastSummary)?.sessionId).toBe('session_old');
    expect(get(app.stores.lastSavedPath)).toBe('/data/sessions/session_old.csv');
  });

  test('a refused reveal is logged', async () => {
    const app = await mounted('components/dashboard/SessionPanel', (a) => {
      a.stores.lastSummary.set(summary());
      a.stores.lastSavedPath.set('/data/sessions/session_1.csv');
      a.mock.handle('reveal_session_folder', () => Promise.reject('Path is outside the sessions folder'));
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await app.dom.fireEvent.click(app.dom.screen.getByText('OPEN FOLDER'));
    await settle();
    expect(error).toHaveBeenCalledWith('Failed to reveal session folder:', 'Path is outside the sessions folder');
  });
});

describe('the dashboard page', () => {
  test('the panels in their rows, labelled', async () => {
    await mounted('pages/DashboardPage');
    const labels = (row: string) => Array.from(document.querySelectorAll(`.${row} .label`), (e) => e.textContent);
    expect(labels('top')).toEqual(['Heart rate', 'Live trace', 'Stress index']);
    expect(labels('middle')).toEqual(['Device', 'Session']);
    for (const id of ['bpm-display', 'live-trace', 'stress-gauge', 'device-scanner', 'session-panel', 'hrv-panel', 'overlay-toggle'])
      expect(byId(id), id).not.toBeNull();
  });

  test('the overlay toggle follows the answer; a refusal is logged and changes nothing', async () => {
    const app = await mounted('pages/DashboardPage');
    const toggle = byId('overlay-toggle')!;
    expect([toggle.textContent!.trim(), toggle.getAttribute('aria-pressed')]).toEqual(['Show overlay', 'false']);
    app.mock.answer('toggle_overlay', true);
    await app.dom.fireEvent.click(toggle);
    await settle();
    expect([toggle.textContent!.trim(), toggle.getAttribute('aria-pressed')]).toEqual(['Hide overlay', 'true']);

    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.mock.handle('toggle_overlay', () => Promise.reject('no overlay window'));
    await app.dom.fireEvent.click(toggle);
    await settle();
    expect(error).toHaveBeenCalledWith('Toggle overlay failed:', 'no overlay window');
    expect(get(app.stores.overlayVisible)).toBe(true);
    expect(toggle.textContent!.trim()).toBe('Hide overlay');
  });
});

describe('the live trace', () => {
  test('asks for a frame when mounted, cancels it when removed, and stops without a drawing context', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
    const cancel = vi.spyOn(window, 'cancelAnimationFrame').mockImplementation(() => {});
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);

    const app = await mounted('components/dashboard/LiveTraceGraph');
    expect(frames).toHaveLength(1);
    frames[0](0); // no context: no further frame
    expect(getContext).toHaveBeenCalled();
    expect(frames).toHaveLength(1);

    app.dom.cleanup();
    const again = await mounted('components/dashboard/LiveTraceGraph');
    expect(frames).toHaveLength(2);
    again.dom.cleanup();
    expect(cancel).toHaveBeenCalledWith(2);
  });
});
