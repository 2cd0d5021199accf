import { get } from 'svelte/store';
import { describe, expect, test, vi } from 'vitest';
import { freshApp, settle, summary } from './harness';

const offer = (notes: string | null = 'Faster reconnects.') => ({
  rid: 7,
  version: '0.2.0',
  currentVersion: '0.1.1',
  notes,
  pubDate: '2027-01-02T03:04:05Z',
});

async function withUpdate(settings: Record<string, unknown>, answer: unknown, recording = false) {
  const app = await freshApp();
  app.stores.appSettings.set({ ...app.stores.defaultAppSettings(), ...settings });
  app.stores.sessionState.set({ active: recording, sessionId: recording ? 's' : null, recordCount: 0, exportFormat: 'csv' });
  app.mock.handle('plugin:updater.check', () => answer);
  app.mock.answer('plugin:updater.download_and_install', null);
  app.mock.answer('plugin:process.restart', null);
  app.mock.answer('stop_session', { summary: summary('s'), savedPath: '/data/sessions/s.csv' });
  app.updateToast.subscribeUpdateToast();
  return app;
}

describe('the update check after start', () => {
  test.each([
    ['disabled', { autoUpdateEnabled: false }, offer(), false, [], false],
    ['no update', {}, null, false, ['plugin:updater.check'], false],
    ['notify', { autoUpdateMode: 'notify' }, offer(), false, ['plugin:updater.check'], true],
    [
      'install, no recording',
      { autoUpdateMode: 'install' },
      offer(),
      false,
      ['plugin:updater.check', 'plugin:updater.download_and_install', 'plugin:process.restart'],
      false,
    ],
    [
      'install while recording: the session is stopped and saved first',
      { autoUpdateMode: 'install' },
      offer(),
      true,
      ['plugin:updater.check', 'stop_session', 'plugin:updater.download_and_install', 'plugin:process.restart'],
      false,
    ],
  ])('%s', async (_what, settings, answer, recording, calls, offered) => {
    const app = await withUpdate(settings, answer, recording);
    await app.automation.checkForUpdate();
    expect(app.mock.names(true)).toEqual(calls);
    expect(get(app.stores.pendingUpdate) !== null).toBe(offered);
    expect(get(app.stores.toasts).length).toBe(offered ? 1 : 0);
    const install = app.mock.calls.find((c) => c.cmd === 'plugin:updater.download_and_install');
    if (install) expect(install.args).toEqual({ rid: 7 });
  });

  test.each([['plugin:updater.check'], ['plugin:updater.download_and_install']])('a failure of %s is only logged', async (cmd) => {
    const app = await withUpdate({ autoUpdateMode: 'install' }, offer());
    app.mock.handle(cmd, () => Promise.reject('Update check failed: the server answered 500'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await app.automation.checkForUpdate();
    expect(error).toHaveBeenCalledWith('auto-update check failed', 'Update check failed: the server answered 500');
    expect(get(app.stores.toasts)).toEqual([]);
  });

  test('the settings are read when the check is called', async () => {
    const app = await withUpdate({ autoUpdateEnabled: true }, offer());
    const check = app.automation.checkForUpdate();
    app.stores.appSettings.set({ ...app.stores.defaultAppSettings(), autoUpdateEnabled: false });
    await check;
    expect(app.mock.names(true)).toEqual(['plugin:updater.check']);
  });
});

describe('the update notice', () => {
  test.each([
    ['Faster reconnects.', 'Version 0.2.0 — Faster reconnects.'],
    ['  \n Faster reconnects. \t', 'Version 0.2.0 — Faster reconnects.'],
    [' \n\t ', 'Version 0.2.0 prête à être installée.'],
    ['', 'Version 0.2.0 prête à être installée.'],
    [null, 'Version 0.2.0 prête à être installée.'],
  ])('notes %j give the body %j', async (notes, body) => {
    const app = await withUpdate({}, offer(notes));
    await app.automation.checkForUpdate();
    const [t] = get(app.stores.toasts);
    expect(t).toMatchObject({
      id: 'update-0.2.0',
      variant: 'info',
      title: 'Mise à jour disponible',
      body,
      dismissible: false,
      action: { label: 'Mettre à jour' },
    });
  });

  test('the same version is offered once at a time', async () => {
    const app = await withUpdate({}, offer());
    await app.automation.checkForUpdate();
    await app.automation.checkForUpdate();
    expect(get(app.stores.toasts).map((t) => t.id)).toEqual(['update-0.2.0']);
  });

  test.each([
    ['an error object', new Error('Update signature refused: another key'), 'Update signature refused: another key'],
    ['a text', 'No update with rid 7 was offered', 'No update with rid 7 was offered'],
  ])('a failed install from the notice (%s) shows its message', async (_what, failure, message) => {
    const app = await withUpdate({}, offer());
    app.mock.handle('plugin:updater.download_and_install', () => Promise.reject(failure));
    await app.automation.checkForUpdate();
    const [notice] = get(app.stores.toasts);
    // What the action button does: the action, then the notice leaves.
    notice.action!.onClick();
    app.toasts.dismissToast(notice.id);
    await settle();
    expect(get(app.stores.pendingUpdate)).toBeNull();
    expect(get(app.stores.toasts)).toEqual([
      expect.objectContaining({ id: 'toast-1', variant: 'critical', title: 'Échec de la mise à jour', body: message, dismissible: true }),
    ]);
  });
});
