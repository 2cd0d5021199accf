import { get } from 'svelte/store';
import { describe, expect, test, vi } from 'vitest';
import { ble, freshApp, settle, summary } from './harness';

type App = Awaited<ReturnType<typeof freshApp>>;

function answerAll(app: App, settings: Record<string, unknown> = {}) {
  app.mock.answer('get_ble_state', ble('idle'));
  app.mock.answer('get_monitor_state', { ble: ble('idle'), vitals: null, session: { running: false, elapsedSecs: 0 } });
  app.mock.answer('get_session_state', { active: false, sessionId: null, recordCount: 0, exportFormat: 'csv' });
  app.mock.answer('recover_session', null);
  app.mock.answer('get_timer', { running: false, elapsedSecs: 0 });
  app.mock.answer('get_overlay_state', { prefs: { activeDesktop: 'default', activeObs: 'default' }, installed: [] });
  app.mock.answer('get_overlay_size', { width: 200, height: 120 });
  app.mock.answer('is_overlay_visible', true);
  app.mock.answer('get_app_settings', { ...app.stores.defaultAppSettings(), ...settings });
  app.mock.answer('plugin:updater.check', null);
  app.mock.answer('start_session', 'session_x');
}


describe('a failed snapshot is logged and keeps the default', () => {
  test.each([
    ['initBluetooth', 'get_ble_state', 'initBluetooth: failed to load initial state'],
    ['initMonitor', 'get_monitor_state', 'initMonitor: failed to load initial state'],
    ['initSession', 'get_session_state', 'initSession: failed to load initial state'],
    ['initSession', 'recover_session', 'initSession: session recovery failed'],
    ['initTimer', 'get_timer', 'initTimer: failed to load initial state'],
    ['initOverlay', 'get_overlay_state', 'initOverlay: failed to load initial state'],
    ['initOverlay', 'get_overlay_size', 'initOverlay: failed to load overlay size'],
    ['initOverlay', 'is_overlay_visible', 'initOverlay: failed to load overlay visibility'],
    ['initSettings', 'get_app_settings', 'initSettings: failed to load settings'],
  ] as const)('%s with %s failing', async (fn, cmd, text) => {
    const app = await freshApp();
    answerAll(app);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.mock.handle(cmd, () => Promise.reject('boom'));
    await app.init[fn]();
    expect(error).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith(text, 'boom');
  });

  test('the defaults stay in place, and the subscription catches up', async () => {
    const app = await freshApp();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await app.init.initBluetooth();
    expect(get(app.stores.bleState)).toEqual(ble('idle'));
    app.mock.emit('ble-state-changed', ble('scanning'));
    expect(get(app.stores.bleState).status).toBe('scanning');
  });
});

describe('session recovery at start', () => {
  const state = (active: boolean) => ({ active, sessionId: active ? 'session_a' : null, recordCount: 0, exportFormat: 'json' });

  test('a recovered session becomes the last summary', async () => {
    const app = await freshApp();
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    app.mock.answer('get_session_state', state(false));
    app.mock.answer('recover_session', summary('session_crashed'));
    await app.init.initSession();
    expect(get(app.stores.lastSummary)).toEqual(summary('session_crashed'));
    expect(get(app.stores.exportFormat)).toBe('json');
    expect(info).toHaveBeenCalledWith('Recovered crashed session:', 'session_crashed');
  });

  test('nothing to recover leaves the last summary empty', async () => {
    const app = await freshApp();
    app.mock.answer('get_session_state', state(false));
    app.mock.answer('recover_session', null);
    await app.init.initSession();
    expect(get(app.stores.lastSummary)).toBeNull();
  });

  test('no recovery is asked for over a running recording', async () => {
    const app = await freshApp();
    app.mock.answer('get_session_state', state(true));
    await app.init.initSession();
    expect(app.mock.names()).toEqual(['get_session_state']);
  });
});

describe('subscribe before the snapshot', () => {
  test('a change that arrives while the snapshot is on its way is kept', async () => {
    const app = await freshApp();
    const snapshot = app.deferred<unknown>();
    const done = app.deferred<void>();
    app.mock.handle('get_app_settings', () => snapshot.promise);
    const init = app.init.initSettings().then(done.resolve);
    await settle();
    const completed = { ...app.stores.defaultAppSettings(), onboardingCompleted: true };
    app.mock.emit('settings-state-changed', completed);
    snapshot.resolve(app.stores.defaultAppSettings()); // read before the change was stored
    await init;
    expect(get(app.stores.appSettings)).toEqual(completed);
  });

  test('each init runs once; a second call shares the first', async () => {
    const app = await freshApp();
    app.mock.answer('get_timer', { running: false, elapsedSecs: 0 });
    await Promise.all([app.init.initTimer(), app.init.initTimer()]);
    await app.init.initTimer();
    expect(app.mock.names(true)).toEqual(['plugin:event.listen', 'get_timer']);
    expect(app.mock.listenerCount('timer-state-changed')).toBe(1);
  });

  test('every payload replaces its store whole', async () => {
    const app = await freshApp();
    app.mock.answer('get_overlay_state', { prefs: { activeDesktop: 'neon', activeObs: 'neon' }, installed: [] });
    await app.init.initOverlay();
    app.mock.emit('overlay-state-changed', { prefs: { activeDesktop: 'default', activeObs: 'neon' }, installed: [{ name: 'default', author: 'Halvo', version: '1.0', description: 'Clean, minimal, dark' }] });
    expect(get(app.stores.activeDesktop)).toBe('default');
    expect(get(app.stores.overlays).map((o) => o.name)).toEqual(['default']);
  });
});

describe('the start-up sequence', () => {
  test('reads every state in order, then installs the automation and opens the onboarding', async () => {
    const app = await freshApp();
    answerAll(app);
    const onboarding = vi.fn(async () => {});
    await app.startup.runStartup(onboarding);
    const snapshots = app.mock.names().filter((n) => n.startsWith('get_') || n === 'is_overlay_visible');
    expect(snapshots.slice(0, 6)).toEqual([
      'get_ble_state',
      'get_monitor_state',
      'get_session_state',
      'get_timer',
      'get_overlay_state',
      'get_app_settings',
    ]);
    expect(get(app.stores.overlaySize)).toEqual({ width: 200, height: 120 });
    expect(get(app.stores.overlayVisible)).toBe(true);
    expect(app.mock.names(true)).toContain('plugin:updater.check');
    expect(onboarding).toHaveBeenCalledTimes(1);
    app.mock.emit('ble-state-changed', ble('connected', { deviceName: 'Strap', address: 'AA:BB:CC:DD:EE:FF' }));
    await settle();
    expect(app.mock.names()).toContain('start_session');
    expect(get(app.stores.connectedDevice)).toEqual({ name: 'Strap', address: 'AA:BB:CC:DD:EE:FF', rssi: null });
  });

  test('no onboarding once it was completed', async () => {
    const app = await freshApp();
    answerAll(app, { onboardingCompleted: true });
    const onboarding = vi.fn(async () => {});
    await app.startup.runStartup(onboarding);
    expect(onboarding).not.toHaveBeenCalled();
  });

  test.each([
    ['an event subscription cannot be made', (app: App) => app.mock.handle('plugin:event.listen', () => Promise.reject('Command plugin:event.listen not allowed by ACL'))],
    ['the local storage cannot be read', () => vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => { throw new Error('SecurityError'); })],
  ])('stops after the inits when %s', async (_what, breakIt) => {
    const app = await freshApp();
    answerAll(app);
    breakIt(app);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onboarding = vi.fn(async () => {});
    await app.startup.runStartup(onboarding);
    expect(error).toHaveBeenCalledWith('startup: initialisation failed:', expect.anything());
    expect(app.mock.names(true)).not.toContain('plugin:updater.check');
    expect(onboarding).not.toHaveBeenCalled();
    app.stores.bleState.set(ble('connected') as never);
    await settle();
    expect(app.mock.names()).not.toContain('start_session');
  });
});
