import { get } from 'svelte/store';
import { describe, expect, test, vi } from 'vitest';
import { formatShortcut, planSizeCommit, readSizeField } from '../src/lib/style';
import { freshApp, settle } from './harness';

type App = Awaited<ReturnType<typeof freshApp>>;

const skin = (name: string, author = 'Halvo') => ({ name, author, version: '1.0.0', description: '' });

async function stylePage(prepare: (app: App) => void = () => {}) {
  const app = await freshApp({ dom: true });
  prepare(app);
  const Page = (await import('../src/pages/StylePage.svelte')).default;
  app.dom.render(Page);
  await settle();
  return app;
}

const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const $$ = <T extends Element = HTMLElement>(sel: string) => Array.from(document.querySelectorAll<T>(sel));
const width = () => $<HTMLInputElement>('[data-testid="overlay-width"]');
const height = () => $<HTMLInputElement>('[data-testid="overlay-height"]');
const shortcutButton = () => $<HTMLButtonElement>('[data-testid="shortcut-button"]');
const sent = (app: App, cmd: string) => app.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function type(app: App, input: HTMLInputElement, text: string) {
  await app.dom.fireEvent.focus(input);
  await app.dom.fireEvent.input(input, { target: { value: text } });
}

async function leave(app: App, input: HTMLInputElement) {
  await app.dom.fireEvent.blur(input);
  await settle();
}

describe('size fields', () => {
  test.each([
    ['" 320 " is read as 320', ' 320 ', '150', { width: 320, height: 150 }],
    ['"007" is 7', '007', '150', { width: 7, height: 150 }],
    ['"0" is accepted', '0', '150', { width: 0, height: 150 }],
    ['"10000" is accepted', '10000', '150', { width: 10000, height: 150 }],
    ['only the height changed sends both', '150', '90', { width: 150, height: 90 }],
    ['"320px" is refused', '320px', '150', null],
    ['"-5" is refused', '-5', '150', null],
    ['"3.5" is refused', '3.5', '150', null],
    ['"+5" is refused', '+5', '150', null],
    ['an empty text is refused', '', '150', null],
    ['"10001" is refused', '10001', '150', null],
    ['a valid width with an invalid height is refused', '300', 'abc', null],
    ['non-ASCII digits are refused', '３２０', '150', null],
  ])('%s', async (_, w, h, expected) => {
    const app = await stylePage();
    app.mock.handle('set_overlay_size', (a) => a);
    await type(app, width(), w);
    await app.dom.fireEvent.input(height(), { target: { value: h } });
    await leave(app, width());
    if (expected) {
      expect(sent(app, 'set_overlay_size')).toEqual([expected]);
      expect(get(app.stores.overlaySize)).toEqual(expected);
    } else {
      expect(sent(app, 'set_overlay_size')).toEqual([]);
      expect([width().value, height().value]).toEqual(['150', '150']);
    }
  });

  test('typing the current size again sends nothing and keeps the texts as typed', async () => {
    const app = await stylePage();
    await type(app, width(), '0150');
    await leave(app, width());
    expect(app.mock.names()).toEqual([]);
    expect(width().value).toBe('0150');
  });

  test('Enter commits at once; moving to the height commits the width with what the height holds', async () => {
    const app = await stylePage();
    app.mock.handle('set_overlay_size', (a) => a);
    await type(app, width(), '200');
    const enter = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true, bubbles: true });
    width().focus();
    width().dispatchEvent(enter);
    await settle();
    expect(enter.defaultPrevented).toBe(true);
    expect(sent(app, 'set_overlay_size')).toEqual([{ width: 200, height: 150 }]);

    await type(app, width(), '300');
    await app.dom.fireEvent.blur(width());
    await app.dom.fireEvent.focus(height());
    await settle();
    expect(sent(app, 'set_overlay_size').at(-1)).toEqual({ width: 300, height: 150 });
  });

  test('a refused size is logged and both fields return to the current size', async () => {
    const app = await stylePage();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.mock.handle('set_overlay_size', () => Promise.reject('Overlay window is not available'));
    await type(app, width(), '400');
    await leave(app, width());
    expect(error).toHaveBeenCalledWith('Failed to resize overlay:', 'Overlay window is not available');
    expect([width().value, height().value]).toEqual(['150', '150']);
  });

  test('a new size rewrites the field without focus and leaves the one being typed in', async () => {
    const app = await stylePage();
    await type(app, height(), '12');
    app.stores.overlaySize.set({ width: 640, height: 480 });
    await settle();
    expect([width().value, height().value]).toEqual(['640', '12']);
  });

  test('"Reset overlay" shows the answered size; a refusal is logged and changes nothing', async () => {
    const app = await stylePage((a) => a.stores.overlaySize.set({ width: 500, height: 400 }));
    app.mock.answer('reset_overlay_size', { width: 150, height: 150 });
    await app.dom.fireEvent.click(app.dom.screen.getByText('Reset overlay'));
    await settle();
    expect([width().value, height().value]).toEqual(['150', '150']);

    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.stores.overlaySize.set({ width: 500, height: 400 });
    app.mock.handle('reset_overlay_size', () => Promise.reject('no window'));
    await app.dom.fireEvent.click(app.dom.screen.getByText('Reset overlay'));
    await settle();
    expect(error).toHaveBeenCalledWith('Failed to reset overlay size:', 'no window');
    expect([width().value, height().value]).toEqual(['500', '400']);
  });

  test('the pure reading agrees with the page', () => {
    expect([' 7 ', '7 px', '', '10000', '10001'].map(readSizeField)).toEqual([7, null, null, 10000, null]);
    expect(planSizeCommit('150', '150', { width: 150, height: 150 })).toEqual({ kind: 'unchanged' });
  });
});

type Step =
  | ['click']
  | ['key', Partial<KeyboardEventInit> & { code?: string; key?: string }]
  | ['blur']
  | ['answer', 'ok' | string];

describe('the drag-shortcut recorder', () => {
  const ctrlShiftA = { ctrlKey: true, shiftKey: true, code: 'KeyA', key: 'A' };
  test.each<[string, Step[], { sent: string[]; recording: boolean; error?: string }]>([
    ['Ctrl+Shift+A sends its accelerator and ends once accepted', [['click'], ['key', ctrlShiftA], ['answer', 'ok']], { sent: ['CommandOrControl+Shift+KeyA'], recording: false }],
    ['a letter without modifier sends nothing and recording goes on', [['click'], ['key', { code: 'KeyA', key: 'a' }]], { sent: [], recording: true }],
    ['Shift alone sends nothing', [['click'], ['key', { shiftKey: true, code: 'ShiftLeft', key: 'Shift' }]], { sent: [], recording: true }],
    ['Windows key with Ctrl and X leaves Super out', [['click'], ['key', { ctrlKey: true, metaKey: true, code: 'KeyX', key: 'x' }], ['answer', 'ok']], { sent: ['CommandOrControl+KeyX'], recording: false }],
    ['Super alone with a key', [['click'], ['key', { metaKey: true, code: 'F5', key: 'F5' }], ['answer', 'ok']], { sent: ['Super+F5'], recording: false }],
    ['Shift+Escape ends without sending', [['click'], ['key', { shiftKey: true, code: 'Escape', key: 'Escape' }]], { sent: [], recording: false }],
    ['losing the focus ends recording', [['click'], ['blur']], { sent: [], recording: false }],
    ['a key while not recording does nothing of the page', [['key', ctrlShiftA]], { sent: [], recording: false }],
    [
      'a refusal shows its text as received and ends recording',
      [['click'], ['key', { ctrlKey: true, code: 'KeyZ', key: 'z' }], ['answer', "Failed to register shortcut: 'CommandOrControl+KeyZ' is taken"]],
      { sent: ['CommandOrControl+KeyZ'], recording: false, error: "Failed to register shortcut: 'CommandOrControl+KeyZ' is taken" },
    ],
  ])('%s', async (_, steps, expected) => {
    const app = await stylePage();
    const pending: ReturnType<typeof app.deferred>[] = [];
    app.mock.handle('update_app_settings', () => {
      const d = app.deferred();
      pending.push(d);
      return d.promise;
    });
    for (const step of steps) {
      if (step[0] === 'click') {
        shortcutButton().focus();
        await app.dom.fireEvent.click(shortcutButton());
      } else if (step[0] === 'key') {
        const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...step[1] });
        shortcutButton().dispatchEvent(e);
      } else if (step[0] === 'blur') {
        await app.dom.fireEvent.blur(shortcutButton());
      } else {
        expect(shortcutButton().textContent!.trim()).toBe('Press a combo… (Esc to cancel)'); // still recording while the call is out
        const d = pending.shift()!;
        if (step[1] === 'ok') d.resolve((app.mock.calls.at(-1)!.args as { next: unknown }).next);
        else d.reject(step[1]);
      }
      await settle();
    }
    expect(sent(app, 'update_app_settings').map((a) => (a.next as { overlayDragShortcut: string }).overlayDragShortcut)).toEqual(expected.sent);
    expect(shortcutButton().textContent!.trim()).toBe(expected.recording ? 'Press a combo… (Esc to cancel)' : 'Ctrl + Shift + Space');
    expect(document.querySelector('[data-testid="shortcut-error"]')?.textContent ?? undefined).toBe(expected.error);
  });

  test('while recording keys do nothing else (Tab stays, Enter does not click); the new shortcut shows when the settings arrive', async () => {
    const app = await stylePage();
    app.mock.handle('update_app_settings', (a) => a.next);
    await app.dom.fireEvent.click(shortcutButton());
    const tab = new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', bubbles: true, cancelable: true });
    const outer = vi.fn();
    document.body.addEventListener('keydown', outer);
    shortcutButton().dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(outer).not.toHaveBeenCalled();
    shortcutButton().dispatchEvent(new KeyboardEvent('keydown', { ctrlKey: true, altKey: true, code: 'Digit5', key: '5', bubbles: true, cancelable: true }));
    await settle();
    expect(shortcutButton().textContent!.trim()).toBe('Ctrl + Shift + Space'); // the event has not come yet
    app.stores.appSettings.set({ ...get(app.stores.appSettings), overlayDragShortcut: 'CommandOrControl+Alt+Digit5' });
    await settle();
    expect(shortcutButton().textContent!.trim()).toBe('Ctrl + Alt + 5');
  });

  test('"Reset" sends the default; success clears the error, a refusal is logged and keeps it', async () => {
    const app = await stylePage();
    let answer: () => unknown = () => Promise.reject('Invalid shortcut');
    app.mock.handle('update_app_settings', () => answer());
    await app.dom.fireEvent.click(shortcutButton());
    shortcutButton().dispatchEvent(new KeyboardEvent('keydown', { ctrlKey: true, code: 'KeyQ', key: 'q', bubbles: true, cancelable: true }));
    await settle();
    expect($('[data-testid="shortcut-error"]').textContent).toBe('Invalid shortcut');

    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    answer = () => Promise.reject('Failed to register shortcut: busy');
    await app.dom.fireEvent.click($('[data-testid="shortcut-reset"]'));
    await settle();
    expect(error).toHaveBeenCalledWith('Failed to reset shortcut:', 'Failed to register shortcut: busy');
    expect($('[data-testid="shortcut-error"]').textContent).toBe('Invalid shortcut');

    answer = () => get(app.stores.appSettings);
    await app.dom.fireEvent.click($('[data-testid="shortcut-reset"]'));
    await settle();
    expect(document.querySelector('[data-testid="shortcut-error"]')).toBeNull();
    expect(sent(app, 'update_app_settings').map((a) => (a.next as { overlayDragShortcut: string }).overlayDragShortcut).slice(1)).toEqual([
      'CommandOrControl+Shift+Space',
      'CommandOrControl+Shift+Space',
    ]);
  });

  test.each([
    ['CommandOrControl+Shift+Space', 'Ctrl + Shift + Space'],
    ['Alt+ArrowUp', 'Alt + Up'],
    ['CommandOrControl+Digit5', 'Ctrl + 5'],
    ['Command+KeyK', 'Cmd + K'],
    ['Super+F5', 'Super + F5'],
    ['Alt+Numpad1', 'Alt + Numpad1'],
    ['Shift+Backquote', 'Shift + Backquote'],
  ])('%s shows as %s', (accelerator, shown) => {
    expect(formatShortcut(accelerator)).toBe(shown);
  });
});

describe('the skin grids', () => {
  const catalog = (installed: ReturnType<typeof skin>[], activeDesktop = 'default', activeObs = 'default') => ({
    prefs: { activeDesktop, activeObs },
    installed,
  });
  const group = (key: string) => $(`[data-group="${key}"]`);
  const cards = (key: string) => Array.from(group(key).querySelectorAll<HTMLElement>('.card'));

  test('before the catalogue is read both groups say there is no skin', async () => {
    await stylePage();
    expect($$('.empty').map((e) => e.textContent)).toEqual([
      'No skin available. Import one to get started.',
      'No skin available. Import one to get started.',
    ]);
  });

  test('one sandboxed live preview per skin and grid, each keyed by place and name', async () => {
    await stylePage((a) => a.stores.overlayCatalog.set(catalog([skin('default'), skin('Neon #1 & a+b 100%'), skin('Twin'), skin('Twin')], 'Twin', 'missing')));
    const frames = $$<HTMLIFrameElement>('[data-group="desktop"] iframe');
    expect(frames.map((f) => f.getAttribute('src'))).toEqual([
      'http://127.0.0.1:9876/widget?overlay=default',
      'http://127.0.0.1:9876/widget?overlay=Neon%20%231%20%26%20a%2Bb%20100%25',
      'http://127.0.0.1:9876/widget?overlay=Twin',
      'http://127.0.0.1:9876/widget?overlay=Twin',
    ]);
    expect(new URL(frames[1].src).searchParams.get('overlay')).toBe('Neon #1 & a+b 100%');
    for (const f of $$<HTMLIFrameElement>('iframe')) {
      expect(f.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin');
      expect(f.getAttribute('width')).toBe('150');
    }
    expect($$('iframe').map((f) => f.getAttribute('title'))).toHaveLength(8);
    // Both "Twin" cards are marked in the desktop grid; no card carries the badge for a missing name.
    expect(cards('desktop').map((c) => c.querySelector('[data-testid="active-badge"]')?.textContent ?? '')).toEqual(['', '', 'ACTIVE', 'ACTIVE']);
    expect(group('obs').querySelectorAll('[data-testid="active-badge"]')).toHaveLength(0);
    expect(cards('desktop').map((c) => c.querySelector('.name')!.textContent)).toEqual(['DEFAULT', 'NEON #1 & A+B 100%', 'TWIN', 'TWIN']);
  });

  test('under the desktop shell a preview is an element the shell covers, never a frame of this page', async () => {
    // The real page global, not the mock behind the door: only the shell says frames are apart.
    const app = await freshApp({ dom: true });
    (await import('../src/lib/host')).useShell(null);
    window.__HALVO_SHELL__ = app.mock.shell;
    window.__HALVO_FRAMES_APART__ = true;
    try {
      app.stores.overlayCatalog.set(catalog([skin('default'), skin('Neon #1 & a+b 100%')], 'Neon #1 & a+b 100%'));
      app.dom.render((await import('../src/pages/StylePage.svelte')).default);
      await settle();
      expect($$('iframe')).toHaveLength(0);
      const marked = $$('[data-group="desktop"] [data-halvo-frame]');
      expect(marked.map((e) => [e.dataset.halvoFrame, e.dataset.halvoFrameLayout, e.title])).toEqual([
        ['http://127.0.0.1:9876/widget?overlay=default', '150', 'default'],
        ['http://127.0.0.1:9876/widget?overlay=Neon%20%231%20%26%20a%2Bb%20100%25', '150', 'Neon #1 & a+b 100%'],
      ]);
      expect($$('[data-group="obs"] [data-halvo-frame]')).toHaveLength(2);
      // What the page draws over a preview stays over it: the badge and the delete control.
      const neon = cards('desktop')[1];
      expect(neon.hasAttribute('data-halvo-frame-host')).toBe(true);
      expect(neon.querySelector('[data-testid="active-badge"]')!.hasAttribute('data-halvo-above')).toBe(true);
      expect(neon.querySelector('.delete')!.hasAttribute('data-halvo-above')).toBe(true);
      expect(neon.querySelector('[data-testid="preview-stopped"]')!.textContent).toBe('PREVIEW STOPPED');
    } finally {
      delete window.__HALVO_FRAMES_APART__;
      delete window.__HALVO_SHELL__;
    }
  });

  test('"default" never has a delete control; every other card has one, beside its button in both grids', async () => {
    await stylePage((a) => a.stores.overlayCatalog.set(catalog([skin('default'), skin('Aurora')])));
    for (const key of ['desktop', 'obs']) {
      const [def, aurora] = cards(key);
      expect(def.querySelector('.delete')).toBeNull();
      const x = aurora.querySelector<HTMLButtonElement>('.delete')!;
      expect(x.getAttribute('aria-label')).toBe('Delete Aurora');
      expect(x.title).toBe('Delete overlay');
      expect(x.closest('button.select')).toBeNull();
      expect(x.parentElement).toBe(aurora);
    }
  });

  test('a click on a card chooses it for its grid, then reloads that host only after success', async () => {
    const app = await stylePage((a) => a.stores.overlayCatalog.set(catalog([skin('default'), skin('Aurora')])));
    app.mock.answer('set_active_overlay_desktop', null);
    app.mock.answer('reload_desktop_overlay', null);
    app.mock.handle('set_active_overlay_obs', () => Promise.reject("Overlay 'Aurora' not found"));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await app.dom.fireEvent.click(cards('desktop')[1].querySelector('button.select')!);
    await settle();
    await app.dom.fireEvent.click(cards('obs')[1].querySelector('button.select')!);
    await settle();
    expect(app.mock.calls).toEqual([
      { cmd: 'set_active_overlay_desktop', args: { name: 'Aurora' } },
      { cmd: 'reload_desktop_overlay', args: {} },
      { cmd: 'set_active_overlay_obs', args: { name: 'Aurora' } },
    ]);
    expect(error).toHaveBeenCalledWith('Failed to set OBS overlay:', "Overlay 'Aurora' not found");
    // The badge moves with the catalogue, not with the click.
    expect(cards('desktop')[0].querySelector('[data-testid="active-badge"]')).not.toBeNull();
  });

  describe('delete', () => {
    const ask = (app: App) => app.mock.calls.filter((c) => c.cmd === 'plugin:dialog.ask').map((c) => c.args);
    async function clickDelete(app: App) {
      await app.dom.fireEvent.click(cards('obs')[1].querySelector('.delete')!);
      await settle();
    }

    test.each([
      ['a "no" deletes nothing', false, null, []],
      ['a "yes" deletes the skin and shows nothing', true, null, [{ name: 'Aurora' }]],
      ['a refusal shows its text at the foot of the page', true, "Failed to delete overlay 'Aurora': busy", [{ name: 'Aurora' }]],
    ])('%s', async (_, yes, refusal, deletes) => {
      const app = await stylePage((a) => a.stores.overlayCatalog.set(catalog([skin('default'), skin('Aurora')])));
      const error = vi.spyOn(console, 'error').mockImplementation(() => {});
      app.mock.answer('plugin:dialog.ask', yes);
      app.mock.handle('delete_overlay', () => (refusal ? Promise.reject(refusal) : null));
      await clickDelete(app);
      expect(ask(app)).toEqual([
        { message: 'The skin "Aurora" will be removed from this machine. This cannot be undone.', title: 'Delete this skin?', kind: 'warning' },
      ]);
      expect(sent(app, 'delete_overlay')).toEqual(deletes);
      expect(sent(app, 'set_active_overlay_obs')).toEqual([]); // the click did not reach the card
      const shown = document.querySelector('[data-testid="delete-error"]')?.textContent ?? null;
      expect(shown).toBe(refusal ? `Could not delete "Aurora": ${refusal}` : null);
      if (refusal) expect(error).toHaveBeenCalledWith('Failed to delete overlay:', refusal);

      // The next use of a delete control clears the text first; a failed question deletes nothing.
      app.mock.handle('plugin:dialog.ask', () => Promise.reject('no dialog'));
      await clickDelete(app);
      expect(document.querySelector('[data-testid="delete-error"]')).toBeNull();
      expect(sent(app, 'delete_overlay')).toEqual(deletes);
    });
  });

  test('import opens one file under the "Halvo Overlay" filter; a cancel sends nothing', async () => {
    const app = await stylePage();
    app.mock.answer('plugin:dialog.open', null);
    await app.dom.fireEvent.click(app.dom.screen.getByText('Import skin'));
    await settle();
    expect(app.mock.calls).toEqual([
      { cmd: 'plugin:dialog.open', args: { filters: [{ name: 'Halvo Overlay', extensions: ['halvo-overlay', 'zip'] }] } },
    ]);
    app.mock.answer('plugin:dialog.open', '/home/u/Neon.halvo-overlay');
    app.mock.answer('import_overlay', skin('Neon'));
    await app.dom.fireEvent.click(app.dom.screen.getByText('Import skin'));
    await settle();
    expect(sent(app, 'import_overlay')).toEqual([{ path: '/home/u/Neon.halvo-overlay' }]);
  });
});

test('the theme buttons set the theme, also the current one again, and mark the current choice', async () => {
  const app = await stylePage();
  app.mock.answer('telemetry_track', null);
  const choice = (id: string) => $<HTMLButtonElement>(`[data-theme-choice="${id}"]`);
  expect([...document.querySelectorAll('[data-theme-choice]')].map((b) => b.textContent!.trim())).toEqual(['DARK', 'LIGHT', 'SYSTEM']);
  expect(choice('dark').classList.contains('current')).toBe(true);
  await app.dom.fireEvent.click(choice('light'));
  await app.dom.fireEvent.click(choice('light'));
  await settle();
  expect(get(app.stores.currentTheme)).toBe('light');
  expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  expect(choice('light').classList.contains('current')).toBe(true);
  expect(sent(app, 'telemetry_track')).toEqual([
    { event: 'theme_changed', props: { theme_id: 'light' } },
    { event: 'theme_changed', props: { theme_id: 'light' } },
  ]);
  document.documentElement.removeAttribute('data-theme');
});
