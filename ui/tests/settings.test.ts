import { get } from 'svelte/store';
import { expect, test } from 'vitest';
import { freshApp, settle } from './harness';

const stored = (next: Record<string, unknown>) => ({ ...next });

test('an empty change sends the current settings unchanged and leaves the store alone', async () => {
  const app = await freshApp();
  app.mock.handle('update_app_settings', (a) => stored(a.next as Record<string, unknown>));
  const current = { ...get(app.stores.appSettings), onboardingCompleted: true };
  app.stores.appSettings.set(current);
  await expect(app.commands.updateSettings({})).resolves.toEqual(current);
  expect(app.mock.calls).toEqual([{ cmd: 'update_app_settings', args: { next: current } }]);
  expect(get(app.stores.appSettings)).toEqual(current);
});

test('two quick changes both reach the stored settings, in order', async () => {
  const app = await freshApp();
  const first = app.deferred<unknown>();
  let n = 0;
  app.mock.handle('update_app_settings', (a) => (++n === 1 ? first.promise : stored(a.next as Record<string, unknown>)));
  const one = app.commands.updateSettings({ bleAutoConnect: true });
  const two = app.commands.updateSettings({ closeBehavior: 'quit' });
  await settle();
  expect(app.mock.calls.length).toBe(1); // the second waits for the first answer
  first.resolve(stored(app.mock.calls[0].args.next as Record<string, unknown>));
  await Promise.all([one, two]);
  const second = app.mock.calls[1].args.next as Record<string, unknown>;
  expect(second.bleAutoConnect).toBe(true);
  expect(second.closeBehavior).toBe('quit');
});

test('a change issued after the answer but before its event still builds on the answer', async () => {
  const app = await freshApp();
  app.mock.handle('update_app_settings', (a) => stored(a.next as Record<string, unknown>));
  await app.commands.updateSettings({ bleAutoConnect: true });
  await app.commands.updateSettings({ autoUpdateEnabled: false });
  expect(app.mock.calls[1].args.next).toMatchObject({ bleAutoConnect: true, autoUpdateEnabled: false });
});

test('a newer value in the store wins over an older answer', async () => {
  const app = await freshApp();
  app.mock.handle('update_app_settings', (a) => stored(a.next as Record<string, unknown>));
  await app.commands.updateSettings({ bleAutoConnect: true });
  // The data reset published the defaults after that answer.
  const defaults = app.stores.defaultAppSettings();
  app.stores.appSettings.set(defaults);
  await app.commands.updateSettings({ closeBehavior: 'quit' });
  expect(app.mock.calls[1].args.next).toEqual({ ...defaults, closeBehavior: 'quit' });
});

test('a refused change rejects with the text and the next change does not carry it', async () => {
  const app = await freshApp();
  let n = 0;
  app.mock.handle('update_app_settings', (a) => {
    if (++n === 1) throw "Invalid shortcut 'Ctrl+': missing key";
    return stored(a.next as Record<string, unknown>);
  });
  await expect(app.commands.updateSettings({ overlayDragShortcut: 'Ctrl+' })).rejects.toBe("Invalid shortcut 'Ctrl+': missing key");
  await app.commands.updateSettings({ bleAutoConnect: true });
  expect(app.mock.calls[1].args.next).toMatchObject({
    overlayDragShortcut: 'CommandOrControl+Shift+Space',
    bleAutoConnect: true,
  });
});
