import { get } from 'svelte/store';
import { describe, expect, test } from 'vitest';
import { freshApp, settle } from './harness';

type App = Awaited<ReturnType<typeof freshApp>>;

async function mounted(component: 'App' | 'components/TitleBar', script: (app: App) => void = () => {}) {
  const app = await freshApp({ dom: true });
  script(app);
  const C = (component === 'App' ? await import('../src/App.svelte') : await import('../src/components/TitleBar.svelte')).default;
  app.dom.render(C);
  await settle();
  return app;
}

describe('the title bar', () => {
  test('the middle button follows the maximize state, asked again after every resize', async () => {
    let maximized = false;
    const app = await mounted('components/TitleBar', (a) => a.mock.handle('plugin:window.is_maximized', () => maximized));
    const { screen } = app.dom;
    expect(screen.getByRole('button', { name: 'Maximize' })).toBeTruthy();
    maximized = true; // a double-click on the drag region, done by the shell
    app.mock.emit('halvo:window-resized', { width: 1920, height: 1080 });
    await settle();
    expect(screen.getByRole('button', { name: 'Restore' })).toBeTruthy();
    expect(app.mock.names(true).filter((n) => n === 'plugin:window.is_maximized').length).toBe(2);
  });

  test('a failed first query leaves "Maximize" and subscribes to nothing', async () => {
    const app = await mounted('components/TitleBar', (a) => a.mock.handle('plugin:window.is_maximized', () => Promise.reject('no window')));
    expect(app.dom.screen.getByRole('button', { name: 'Maximize' })).toBeTruthy();
    expect(app.mock.listenerCount('halvo:window-resized')).toBe(0);
  });

  test('removing the title bar releases the resize subscription', async () => {
    const app = await mounted('components/TitleBar', (a) => a.mock.answer('plugin:window.is_maximized', false));
    expect(app.mock.listenerCount('halvo:window-resized')).toBe(1);
    app.dom.cleanup();
    await settle();
    expect(app.mock.listenerCount('halvo:window-resized')).toBe(0);
  });

  test.each([
    ['Minimize', 'plugin:window.minimize'],
    ['Maximize', 'plugin:window.toggle_maximize'],
    ['Close', 'plugin:window.close'],
  ])('%s calls %s, and a refusal changes nothing', async (label, op) => {
    const app = await mounted('components/TitleBar', (a) => {
      a.mock.answer('plugin:window.is_maximized', false);
      a.mock.handle(op, () => Promise.reject('refused'));
    });
    await app.dom.fireEvent.click(app.dom.screen.getByRole('button', { name: label }));
    await settle();
    expect(app.mock.names(true).at(-1)).toBe(op);
    expect(app.dom.screen.getByRole('button', { name: 'Maximize' })).toBeTruthy();
  });

  test('the bar and its empty areas drag the window; the title, pill and buttons do not', async () => {
    const app = await mounted('components/TitleBar', (a) => a.mock.answer('plugin:window.is_maximized', false));
    const bar = app.dom.screen.getByTestId('titlebar');
    const marked = Array.from(bar.querySelectorAll('[data-halvo-drag-region]'));
    expect(bar.hasAttribute('data-halvo-drag-region')).toBe(true);
    expect(marked.map((e) => e.className.split(' ')[0])).toEqual(['left', 'centre']);
    for (const child of [app.dom.screen.getByTestId('page-title'), app.dom.screen.getByTestId('ble-pill'), ...bar.querySelectorAll('button')])
      expect(child.hasAttribute('data-halvo-drag-region')).toBe(false);
  });
});

describe('the application shell', () => {
  test.each([
    ['dashboard', 'Dashboard', 'dashboard'],
    ['style', 'Style', 'style'],
    ['settings', 'Settings', 'settings'],
    ['support', 'Support', 'support'],
  ])('the sidebar entry of %s shows its page and title', async (id, title, page) => {
    const app = await mounted('App');
    await app.dom.fireEvent.click(document.querySelector(`button[data-page="${id}"]`)!);
    await settle();
    expect(get(app.stores.currentPage)).toBe(id);
    expect(app.dom.screen.getByTestId('page-title').textContent).toBe(title);
    expect(document.querySelector(`section[data-page="${page}"]`)).not.toBeNull();
    const current = Array.from(document.querySelectorAll('[aria-current="page"]'));
    expect(current.map((e) => (e as HTMLElement).dataset.page)).toEqual([id]);
  });

  test('any other page value shows the support page', async () => {
    const app = await mounted('App');
    app.stores.currentPage.set('nonsense');
    await settle();
    expect(document.querySelector('section[data-page="support"]')).not.toBeNull();
  });

  test('mounting runs the start-up sequence', async () => {
    const app = await mounted('App');
    await settle(100);
    expect(app.mock.names()).toEqual(expect.arrayContaining(['get_ble_state', 'get_app_settings', 'get_overlay_size']));
  });
});
