import { describe, expect, test, vi } from 'vitest';
import { ble, freshApp, settle, summary } from './harness';

async function orchestrated(previous: string, active: boolean) {
  const app = await freshApp();
  app.mock.handle('start_session', () => 'session_new');
  app.mock.answer('stop_session', { summary: summary(), savedPath: '/data/sessions/session_1.csv' });
  app.stores.bleState.set(ble(previous) as never);
  app.stores.sessionState.set({ active, sessionId: active ? 'session_1' : null, recordCount: 0, exportFormat: 'csv' });
  app.automation.startSessionOrchestration();
  await settle();
  return app;
}

describe('automatic session start and stop', () => {
  test.each([
    ['idle', 'connected', false, ['start_session']],
    ['idle', 'connected', true, []],
    ['connecting', 'connected', false, ['start_session']],
    ['reconnecting', 'connected', false, ['start_session']],
    ['reconnecting', 'connected', true, []],
    ['connected', 'connected', false, []],
    ['connected', 'reconnecting', true, []],
    ['connected', 'connectionLost', true, ['stop_session']],
    ['connected', 'idle', true, ['stop_session']],
    ['reconnecting', 'connectionLost', true, ['stop_session']],
    ['reconnecting', 'idle', true, ['stop_session']],
    ['connecting', 'idle', true, ['stop_session']],
    ['connecting', 'connectionLost', true, ['stop_session']],
    ['scanning', 'idle', true, []],
    ['idle', 'idle', true, []],
    ['connected', 'connectionLost', false, []],
    ['connected', 'scanning', true, []],
  ])('%s -> %s, active %s calls %j', async (previous, next, active, expected) => {
    const app = await orchestrated(previous, active);
    expect(app.mock.names()).toEqual([]); // installing it does nothing
    app.stores.bleState.set(ble(next) as never);
    await settle();
    expect(app.mock.names()).toEqual(expected);
  });

  test('a stop sets the last summary and saved path', async () => {
    const app = await orchestrated('connected', true);
    app.stores.bleState.set(ble('connectionLost') as never);
    await settle();
    const { get } = await import('svelte/store');
    expect(get(app.stores.lastSummary)).toEqual(summary());
    expect(get(app.stores.lastSavedPath)).toBe('/data/sessions/session_1.csv');
  });

  test('a loss while the start is still pending is followed by the stop, and the reconnect starts nothing more', async () => {
    const app = await orchestrated('idle', false);
    const start = app.deferred<string>();
    app.mock.handle('start_session', () => start.promise);
    app.stores.bleState.set(ble('connected') as never);
    app.stores.bleState.set(ble('reconnecting') as never);
    app.stores.bleState.set(ble('connected') as never);
    app.stores.bleState.set(ble('connectionLost') as never);
    await settle();
    expect(app.mock.names()).toEqual(['start_session']);
    start.resolve('session_new'); // answered before any "session-state-changed" told us
    await settle();
    expect(app.mock.names()).toEqual(['start_session', 'stop_session']);
  });

  // What the store shows after the automatic start was answered, then the loss.
  const state = (active: boolean, sessionId: string | null, recordCount = 0) => ({ active, sessionId, recordCount, exportFormat: 'csv' as const });
  test.each([
    ['the user stopped it', [state(false, 'session_new', 3)]],
    ['the data reset dropped it', [state(true, 'session_new', 1), state(false, null)]],
    ['the user started one of their own and stopped it', [state(true, 'session_new', 1), state(true, 'session_user'), state(false, 'session_user', 5)]],
  ])('once the store has shown the started session it alone decides: %s, and a loss stops nothing', async (_, shown) => {
    const app = await orchestrated('idle', false);
    app.stores.bleState.set(ble('connected') as never);
    await settle();
    for (const s of shown) app.stores.sessionState.set(s);
    app.stores.bleState.set(ble('connectionLost') as never);
    await settle();
    expect(app.mock.names()).toEqual(['start_session']);
  });

  test('a session state that arrived before the start answered counts as seen', async () => {
    const app = await orchestrated('idle', false);
    const start = app.deferred<string>();
    app.mock.handle('start_session', () => start.promise);
    app.stores.bleState.set(ble('connected') as never);
    await settle();
    app.stores.sessionState.set(state(true, 'session_new'));
    app.stores.sessionState.set(state(false, null));
    start.resolve('session_new');
    await settle();
    app.stores.bleState.set(ble('idle') as never);
    await settle();
    expect(app.mock.names()).toEqual(['start_session']);
  });

  test.each([
    ['start_session', 'idle', false, 'connected', 'Not allowed', ['orchestration: auto-start session failed', 'Not allowed']],
    ['start_session', 'idle', false, 'connected', 'No active session', ['orchestration: auto-start session failed', 'No active session']],
    ['stop_session', 'connected', true, 'idle', 'Not allowed', ['orchestration: auto-stop session failed', 'Not allowed']],
    // The loss overtook the news that the back end dropped the session: nothing was left to stop.
    ['stop_session', 'connected', true, 'idle', 'No active session', null],
  ])('a failed %s (%s, active %s, to %s) answering %j logs %j', async (cmd, previous, active, next, answer, logged) => {
    const app = await orchestrated(previous, active);
    app.mock.handle(cmd, () => Promise.reject(answer));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.stores.bleState.set(ble(next) as never);
    await settle();
    expect(app.mock.names()).toEqual([cmd]);
    expect(error.mock.calls).toEqual(logged ? [logged] : []);
    error.mockRestore();
  });

  test('it installs only once', async () => {
    const app = await orchestrated('idle', false);
    app.automation.startSessionOrchestration();
    app.stores.bleState.set(ble('connected') as never);
    await settle();
    expect(app.mock.names()).toEqual(['start_session']);
  });
});
