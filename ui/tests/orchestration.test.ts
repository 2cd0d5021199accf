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

  test('once the store has caught up with the started session, it alone decides', async () => {
    const app = await orchestrated('idle', false);
    app.stores.bleState.set(ble('connected') as never);
    await settle();
    // The user stopped the recording from the dashboard; a later loss has nothing to stop.
    app.stores.sessionState.set({ active: false, sessionId: 'session_new', recordCount: 3, exportFormat: 'csv' });
    app.stores.bleState.set(ble('connectionLost') as never);
    await settle();
    expect(app.mock.names()).toEqual(['start_session']);
  });

  test.each([
    ['start_session', 'idle', false, 'connected', 'orchestration: auto-start session failed'],
    ['stop_session', 'connected', true, 'idle', 'orchestration: auto-stop session failed'],
  ])('a failed %s is logged', async (cmd, previous, active, next, text) => {
    const app = await orchestrated(previous, active);
    app.mock.handle(cmd, () => Promise.reject('No active session'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.stores.bleState.set(ble(next) as never);
    await settle();
    expect(error).toHaveBeenCalledWith(text, 'No active session');
  });

  test('it installs only once', async () => {
    const app = await orchestrated('idle', false);
    app.automation.startSessionOrchestration();
    app.stores.bleState.set(ble('connected') as never);
    await settle();
    expect(app.mock.names()).toEqual(['start_session']);
  });
});
