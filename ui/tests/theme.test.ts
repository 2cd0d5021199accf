import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { freshApp } from './harness';

let systemLight = false;
beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  systemLight = false;
  window.matchMedia = vi.fn((query: string) => ({ matches: query === '(prefers-color-scheme: light)' && systemLight }) as MediaQueryList);
});
afterEach(() => localStorage.clear());

const shown = () => document.documentElement.getAttribute('data-theme');

describe('the stored theme at start', () => {
  test.each([
    [null, false, null, 'dark'],
    [null, true, null, 'dark'],
    ['dark', true, null, 'dark'],
    ['light', false, 'light', 'light'],
    ['system', true, 'light', 'system'],
    ['system', false, null, 'system'],
    ['', true, null, 'dark'],
    ['sepia', true, null, 'dark'],
    ['Light', false, null, 'dark'],
  ])('stored %j, system light %s: attribute %j, choice %j', async (stored, light, attribute, choice) => {
    if (stored !== null) localStorage.setItem('halvolab-theme', stored);
    systemLight = light;
    const app = await freshApp();
    app.theme.applyStoredTheme();
    await app.theme.initTheme();
    expect(shown()).toBe(attribute);
    expect(get(app.stores.currentTheme)).toBe(choice);
    // An unknown value is not rewritten until the user picks a theme.
    expect(localStorage.getItem('halvolab-theme')).toBe(stored);
  });

  test('a storage that cannot be read leaves the page dark and drawable, and initTheme fails', async () => {
    const app = await freshApp();
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    document.documentElement.setAttribute('data-theme', 'light');
    expect(() => app.theme.applyStoredTheme()).not.toThrow();
    await expect(app.theme.initTheme()).rejects.toThrow('SecurityError');
    expect(get(app.stores.currentTheme)).toBe('dark');
  });

  test('a later change of the system scheme is not followed', async () => {
    localStorage.setItem('halvolab-theme', 'system');
    systemLight = true;
    const app = await freshApp();
    app.theme.applyStoredTheme();
    systemLight = false;
    await app.theme.initTheme();
    expect(shown()).toBe('light');
  });
});

describe('setTheme', () => {
  test.each([
    ['light', false, 'light'],
    ['dark', true, null],
    ['system', true, 'light'],
    ['system', false, null],
  ] as const)('%s with system light %s shows %j, stores it and reports it', async (choice, light, attribute) => {
    const app = await freshApp();
    app.mock.answer('telemetry_track', null);
    systemLight = light;
    app.theme.setTheme(choice);
    expect(get(app.stores.currentTheme)).toBe(choice);
    expect(shown()).toBe(attribute);
    expect(localStorage.getItem('halvolab-theme')).toBe(choice);
    await Promise.resolve();
    expect(app.mock.calls).toEqual([{ cmd: 'telemetry_track', args: { event: 'theme_changed', props: { theme_id: choice } } }]);
  });
});
