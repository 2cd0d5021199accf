// The theme choice: dark (the default), light, or following the system's colour scheme as read
// at start and whenever the user chooses. The choice is kept in one local-storage entry.
import { trackEvent } from './commands';
import { THEME_STORAGE_KEY } from './constants';
import { logError } from './log';
import { LOG } from './texts';
import { currentTheme } from './stores';
import type { ThemeChoice } from './types';

const CHOICES: readonly string[] = ['dark', 'light', 'system'];

function systemPrefersLight(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: light)').matches;
}

/** "system" becomes "light" or "dark" as the system prefers; anything else is returned as it is. */
export function resolveTheme(choice: string): string {
  if (choice === 'system') return systemPrefersLight() ? 'light' : 'dark';
  return choice;
}

export function applyTheme(choice: string): void {
  const root = document.documentElement;
  if (resolveTheme(choice) === 'light') root.setAttribute('data-theme', 'light');
  else root.removeAttribute('data-theme');
}

/**
 * Before the first component is drawn: shows the stored theme. The page stays dark when
 * nothing is stored or the storage cannot be read, so a failure never keeps the page from
 * mounting.
 */
export function applyStoredTheme(): void {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    if (stored) applyTheme(stored);
  } catch {
    // Dark it is; initTheme reports the storage failure.
  }
}

let themeRead = false;

/** Reads the stored choice into `currentTheme` once; a storage failure rejects. */
export async function initTheme(): Promise<void> {
  if (themeRead) return;
  themeRead = true;
  const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
  if (stored !== null && CHOICES.includes(stored)) currentTheme.set(stored as ThemeChoice);
}

export function setTheme(choice: ThemeChoice): void {
  currentTheme.set(choice);
  applyTheme(choice);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, choice);
  } catch (e) {
    logError(LOG.themeStore, e);
  }
  void trackEvent('theme_changed', { theme_id: choice });
}
