import { get } from 'svelte/store';
import { describe, expect, test, vi } from 'vitest';
import { freshApp, settle } from './harness';

type App = Awaited<ReturnType<typeof freshApp>>;

async function settingsPage(prepare: (app: App) => void = () => {}) {
  const app = await freshApp({ dom: true });
  app.mock.answer('telemetry_get_consent', true);
  app.mock.handle('update_app_settings', (a) => a.next);
  prepare(app);
  const Page = (await import('../src/pages/SettingsPage.svelte')).default;
  app.dom.render(Page);
  await settle();
  return app;
}

const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const byLabel = (label: string) => $<HTMLButtonElement>(`button[aria-label="${label}"]`);
const pressed = (label: string) => byLabel(label).getAttribute('aria-pressed');
const option = (name: string) => Array.from(document.querySelectorAll<HTMLButtonElement>('button.option')).find((b) => b.querySelector('.name')!.textContent === name)!;
const sentNext = (app: App) => app.mock.calls.filter((c) => c.cmd === 'update_app_settings').map((c) => c.args.next as Record<string, unknown>);

describe('settings writes', () => {
  const base = {
    autostartEnabled: true,
    closeBehavior: 'minimizeToTray',
    startMinimizedToTray: false,
    autoUpdateEnabled: true,
    autoUpdateMode: 'notify',
    bleAutoConnect: false,
    overlayDragShortcut: 'CommandOrControl+Shift+Space',
    onboardingCompleted: true,
    marketingEmailOptIn: false,
  };
  test.each<[string, () => HTMLElement, Record<string, unknown>]>([
    ['reconnect on launch', () => byLabel('Reconnect last device on launch'), { bleAutoConnect: true }],
    ['launch on sign-in', () => byLabel('Launch on sign-in'), { autostartEnabled: false }],
    ['start minimized', () => byLabel('Start minimized'), { startMinimizedToTray: true }],
    ['close: quit', () => $('[data-close="quit"]'), { closeBehavior: 'quit' }],
    ['close: the marked option again', () => $('[data-close="minimizeToTray"]'), { closeBehavior: 'minimizeToTray' }],
    ['automatic updates', () => byLabel('Check for updates automatically'), { autoUpdateEnabled: false }],
    ['update mode: install', () => option('Download & install'), { autoUpdateMode: 'install' }],
    ['update mode: the marked one again', () => option('Notify me'), { autoUpdateMode: 'notify' }],
  ])('%s sends exactly its key over the current settings', async (_, control, change) => {
    const app = await settingsPage((a) => a.stores.appSettings.set({ ...base } as never));
    await app.dom.fireEvent.click(control());
    await settle();
    expect(sentNext(app)).toEqual([{ ...base, ...change }]);
    // Not optimistic: the store (and so the control) waits for the settings event.
    expect(get(app.stores.appSettings)).toEqual(base);
  });

  test('with launch on sign-in off, "Start minimized" is disabled; with updates off, the modes are too but stay marked', async () => {
    const app = await settingsPage((a) =>
      a.stores.appSettings.set({ ...base, autostartEnabled: false, autoUpdateEnabled: false, autoUpdateMode: 'install' } as never),
    );
    expect(byLabel('Start minimized').disabled).toBe(true);
    expect(byLabel('Start minimized').closest('.row')!.classList.contains('disabled')).toBe(true);
    expect(option('Notify me').disabled).toBe(true);
    expect(option('Download & install').disabled).toBe(true);
    expect(option('Download & install').getAttribute('aria-pressed')).toBe('true');
    await app.dom.fireEvent.click(option('Notify me'));
    await settle();
    expect(sentNext(app)).toEqual([]);
  });

  test.each([
    ['export format', () => option('JSON'), 'set_export_format', 'Failed to set export format:'],
    ['launch on sign-in', () => byLabel('Launch on sign-in'), 'update_app_settings', 'Failed to toggle autostart:'],
  ])('a failed %s write is logged and the control stays', async (_, control, cmd, text) => {
    const app = await settingsPage();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.mock.handle(cmd, () => Promise.reject('refused'));
    const before = control().getAttribute('aria-pressed');
    await app.dom.fireEvent.click(control());
    await settle();
    expect(error).toHaveBeenCalledWith(text, 'refused');
    expect(control().getAttribute('aria-pressed')).toBe(before);
  });

  test('the export buttons send their format, also the active one, and follow the session state', async () => {
    const app = await settingsPage();
    app.mock.answer('set_export_format', null);
    await app.dom.fireEvent.click(option('CSV'));
    await app.dom.fireEvent.click(option('JSON'));
    await settle();
    expect(app.mock.calls.filter((c) => c.cmd === 'set_export_format').map((c) => c.args)).toEqual([{ format: 'csv' }, { format: 'json' }]);
    expect(option('CSV').getAttribute('aria-pressed')).toBe('true');
    app.stores.sessionState.set({ ...get(app.stores.sessionState), exportFormat: 'json' });
    await settle();
    expect(option('JSON').getAttribute('aria-pressed')).toBe('true');
  });

  test('the status dot lights only while connected', async () => {
    const app = await settingsPage();
    for (const [status, lit] of [['connected', true], ['reconnecting', false], ['scanning', false]] as const) {
      app.stores.bleState.set({ status, deviceName: 'Strap', address: 'AA', reconnectingSecs: null });
      await settle();
      expect($('[data-testid="status-dot"]').classList.contains('lit')).toBe(lit);
    }
    expect(app.dom.screen.getAllByText('Scanning…').length).toBeGreaterThan(0);
  });
});

describe('privacy consent', () => {
  test('shows on before the answer, and for good when reading it fails', async () => {
    const app = await freshApp({ dom: true });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const answer = app.deferred<boolean>();
    app.mock.handle('telemetry_get_consent', () => answer.promise);
    const Page = (await import('../src/pages/SettingsPage.svelte')).default;
    app.dom.render(Page);
    await settle();
    expect(pressed('Help improve Halvo')).toBe('true');
    answer.reject('store unreadable');
    await settle();
    expect(pressed('Help improve Halvo')).toBe('true');
    expect(error).toHaveBeenCalledWith('Failed to load telemetry consent:', 'store unreadable');
  });

  test('a change flips at once; a failure reverts what that call sent and says so until the next click', async () => {
    const app = await settingsPage((a) => a.mock.answer('telemetry_get_consent', false));
    expect(pressed('Help improve Halvo')).toBe('false');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const first = app.deferred();
    const second = app.deferred();
    const answers = [first, second];
    app.mock.handle('telemetry_set_consent', () => answers.shift()!.promise);

    await app.dom.fireEvent.click(byLabel('Help improve Halvo'));
    expect(pressed('Help improve Halvo')).toBe('true');
    await app.dom.fireEvent.click(byLabel('Help improve Halvo'));
    expect(pressed('Help improve Halvo')).toBe('false');
    expect(app.mock.calls.filter((c) => c.cmd === 'telemetry_set_consent').map((c) => c.args)).toEqual([{ optIn: true }, { optIn: false }]);

    // The first call (true) fails: the switch goes to false whatever it shows by then.
    first.reject('disk full');
    await settle();
    expect(pressed('Help improve Halvo')).toBe('false');
    expect($('[data-testid="privacy-error"]').textContent).toBe("Couldn't save your choice. Try again in a moment.");
    expect(error).toHaveBeenCalledWith('Failed to update telemetry consent:', 'disk full');
    // The second (false) fails too: back to true.
    second.reject('disk full');
    await settle();
    expect(pressed('Help improve Halvo')).toBe('true');

    app.mock.answer('telemetry_set_consent', null);
    await app.dom.fireEvent.click(byLabel('Help improve Halvo'));
    await settle();
    expect(document.querySelector('[data-testid="privacy-error"]')).toBeNull();
    expect(pressed('Help improve Halvo')).toBe('false');
  });

  test('"See the full list" goes through the shell\'s open', async () => {
    const app = await settingsPage();
    app.mock.answer('plugin:shell.open', null);
    await app.dom.fireEvent.click(app.dom.screen.getByText('See the full list'));
    expect(app.mock.calls.at(-1)).toEqual({ cmd: 'plugin:shell.open', args: { url: 'https://halvo.example/privacy' } });
  });
});

describe('data reset', () => {
  const button = () => $<HTMLButtonElement>('[data-testid="reset-button"]');
  const order = (app: App) => app.mock.names(true).filter((n) => ['plugin:dialog.ask', 'reset_app_data', 'plugin:process.restart'].includes(n));

  test('asks, resets, then restarts; the button is disabled meanwhile', async () => {
    const app = await settingsPage();
    const reset = app.deferred();
    app.mock.answer('plugin:dialog.ask', true);
    app.mock.handle('reset_app_data', () => reset.promise);
    app.mock.handle('plugin:process.restart', () => new Promise(() => {}));
    await app.dom.fireEvent.click(button());
    await settle();
    expect(app.mock.calls.find((c) => c.cmd === 'plugin:dialog.ask')!.args).toEqual({
      message:
        'Every Halvo preference, overlay, and session will be deleted. Halvo will then relaunch in a fresh state. This cannot be undone.',
      title: 'Reset application data?',
      kind: 'warning',
    });
    expect(button().disabled).toBe(true);
    expect(button().textContent!.trim()).toBe('Resetting…');
    expect(order(app)).toEqual(['plugin:dialog.ask', 'reset_app_data']);
    reset.resolve(null);
    await settle();
    expect(order(app)).toEqual(['plugin:dialog.ask', 'reset_app_data', 'plugin:process.restart']);
  });

  test('a "no" changes nothing but clears an earlier reset error', async () => {
    const app = await settingsPage();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    app.mock.answer('plugin:dialog.ask', true);
    app.mock.handle('plugin:process.restart', () => Promise.reject('restart refused'));
    app.mock.answer('reset_app_data', null);
    await app.dom.fireEvent.click(button());
    await settle();
    expect($('[data-testid="reset-error"]').textContent).toBe('restart refused');
    app.mock.answer('plugin:dialog.ask', false);
    await app.dom.fireEvent.click(button());
    await settle();
    expect(document.querySelector('[data-testid="reset-error"]')).toBeNull();
    expect(order(app)).toEqual(['plugin:dialog.ask', 'reset_app_data', 'plugin:process.restart', 'plugin:dialog.ask']);
    expect(button().disabled).toBe(false);
  });

  test.each([
    ['the reset fails: its text in a critical toast and under the row, no restart', 'reset_app_data', true],
    ['the restart fails: the text under the row, the data stays reset', 'plugin:process.restart', false],
  ])('%s', async (_, failing, toast) => {
    const app = await settingsPage();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const text = "Could not remove '/home/u/.local/share/halvo/overlays': Permission denied";
    app.mock.answer('plugin:dialog.ask', true);
    app.mock.answer('reset_app_data', null);
    app.mock.answer('plugin:process.restart', null);
    app.mock.handle(failing, () => Promise.reject(text));
    await app.dom.fireEvent.click(button());
    await settle();
    expect(error).toHaveBeenCalledWith('Reset failed:', text);
    expect($('[data-testid="reset-error"]').textContent).toBe(text);
    expect(button().disabled).toBe(false);
    expect(button().textContent!.trim()).toBe('Reset');
    expect(order(app)).toEqual(toast ? ['plugin:dialog.ask', 'reset_app_data'] : ['plugin:dialog.ask', 'reset_app_data', 'plugin:process.restart']);
    const toasts = get(app.stores.toasts);
    expect(toasts.map((t) => [t.variant, t.title, t.body])).toEqual(toast ? [['critical', 'Reset failed', text]] : []);
  });
});

test('"Copy" writes the address; the label returns 2 s after the first write, whatever came later', async () => {
  vi.useFakeTimers();
  try {
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void writes.push(t) } });
    const app = await settingsPage();
    const copy = () => $('[data-testid="copy-url"]');
    await app.dom.fireEvent.click(copy());
    await settle();
    expect(copy().textContent).toBe('Copied');
    await vi.advanceTimersByTimeAsync(1000);
    await app.dom.fireEvent.click(copy());
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(copy().textContent).toBe('Copy');
    await vi.advanceTimersByTimeAsync(1000);
    expect(copy().textContent).toBe('Copy');
    expect(writes).toEqual(['http://localhost:9876', 'http://localhost:9876']);
  } finally {
    vi.useRealTimers();
  }
});
